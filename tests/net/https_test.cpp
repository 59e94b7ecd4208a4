// tsan
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "net/https.hpp"
#include "net/tls.hpp"
#include "rooms/run_task.hpp"
#include "rooms/test_server.hpp"

using namespace testing_support;
using net::HttpRequest;

namespace {

// Fixture for the request tests. The certificates are built once for the whole suite and freed
// after it. Each test gets its own runtime, and request() blocks on that runtime until the
// request's task finishes.
class Https : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certs = new TestCerts(); }
    static void TearDownTestSuite() {
        delete certs;
        certs = nullptr;
    }
    // Runs one request to completion on this fixture's runtime, so each test reads the result
    // synchronously.
    auto request(HttpRequest r) { return run_task(runtime, net::http_request(std::move(r))); }
    // A GET of /hi from `server` over TLS, trusting the test root.
    auto request_hi(const TestServer& server) {
        HttpRequest r;
        r.url = "https://localhost:" + std::to_string(server.port()) + "/hi";
        // Only the test root is trusted here, so the server's certificate verifies. An empty
        // roots_pem falls back to the built-in set, which the refusal test shows fails against
        // this server.
        r.roots_pem = certs->ca_pem;
        return request(std::move(r));
    }
    // An inline static, so one TestCerts pointer is shared by every test in the suite; it is null
    // outside SetUpTestSuite and TearDownTestSuite.
    static inline TestCerts* certs = nullptr;
    rt::Runtime runtime{2};
};

}  // namespace

TEST(Url, Parsing) {
    // The host is lowercased and the fragment dropped, while the query stays in the target. The
    // Host header keeps the port because 8443 is not the scheme's default.
    auto u = net::parse_url("https://Relay.Example:8443/base/api?x=1#frag");
    ASSERT_TRUE(u);
    EXPECT_TRUE(u->tls);
    EXPECT_EQ(u->host, "relay.example");
    EXPECT_EQ(u->port, 8443);
    EXPECT_EQ(u->target, "/base/api?x=1");
    EXPECT_EQ(u->host_header, "relay.example:8443");

    // For an IPv6 literal, host loses its brackets but host_header keeps them. A URL without a
    // path gets the target "/".
    auto v6 = net::parse_url("http://[::1]:9000");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, "::1");
    EXPECT_EQ(v6->target, "/");
    EXPECT_EQ(v6->host_header, "[::1]:9000");

    // Space, CR and LF in the path become %20, %0D and %0A, so the text cannot split the request
    // line into an extra header. With no port given, http gets 80 and the Host header leaves it
    // out.
    auto plain = net::parse_url("http://localhost/api/rooms/a b\r\nX: y/password");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->port, 80);
    EXPECT_EQ(plain->host_header, "localhost");
    EXPECT_EQ(plain->target, "/api/rooms/a%20b%0D%0AX:%20y/password");

    // Each of these is refused: empty text, a relative path, an unsupported scheme, an empty or
    // space-holding host, a port of 0, above 65535 or not numeric, an unclosed IPv6 bracket, and
    // credentials in the URL.
    for (const char* bad : {"", "/api/rooms", "ftp://x/", "https://", "https://:443/", "https://a b/",
                            "https://host:0/", "https://host:65536/", "https://host:x/", "https://[::1/",
                            "https://user:pw@host/"})
        EXPECT_FALSE(net::parse_url(bad)) << bad;
    // printable_url drops the user and password part, even though parse_url refuses such a URL
    // outright.
    EXPECT_EQ(net::printable_url("https://user:pw@host/x"), "https://host/x");
}

TEST(Tls, BuiltinRootsAreEmbedded) {
    auto pem = net::builtin_roots();
    EXPECT_GT(pem.size(), 100000u);
    EXPECT_EQ(pem.substr(0, 27), "-----BEGIN CERTIFICATE-----");
    // With no argument the context is built from the built-in set; text holding no certificate
    // gives an empty result.
    EXPECT_TRUE(net::make_client_context());
    EXPECT_FALSE(net::make_client_context("no certificates here"));
}

namespace {
// The certificates of a PEM text, each from its BEGIN line to its END line.
std::vector<std::string> pem_certificates(std::string_view pem) {
    // Each search resumes from the last END marker, so certificates come back in text order. A
    // BEGIN with no later END stops the scan, and that partial block is dropped.
    constexpr std::string_view BEGIN = "-----BEGIN CERTIFICATE-----", END = "-----END CERTIFICATE-----";
    std::vector<std::string> out;
    for (auto at = pem.find(BEGIN); at != std::string_view::npos; at = pem.find(BEGIN, at)) {
        auto end = pem.find(END, at);
        if (end == std::string_view::npos) break;
        // The length runs through the END marker, so each piece is one whole block with both
        // marker lines.
        out.emplace_back(pem.substr(at, end + END.size() - at));
        at = end;
    }
    return out;
}
}  // namespace

TEST(Tls, BuiltinRootsAreThePublicSetOnly) {
    // The package's Mozilla set, not whatever the build machine's trust store adds to it.
    const std::filesystem::path mozilla = "/usr/share/ca-certificates/mozilla";
    // Skipped rather than failed on machines without that directory.
    if (!std::filesystem::is_directory(mozilla)) GTEST_SKIP() << "no " << mozilla;
    std::set<std::string> expected;
    for (const auto& e : std::filesystem::directory_iterator(mozilla))
        if (e.path().extension() == ".crt")
            for (auto& c : pem_certificates(read_text(e.path()))) expected.insert(std::move(c));
    auto embedded = pem_certificates(net::builtin_roots());
    std::set<std::string> got(embedded.begin(), embedded.end());
    // Equal sizes of the set and the list show that the embedded text holds no certificate twice.
    EXPECT_EQ(got.size(), embedded.size());
    std::size_t foreign = 0;
    // Counts embedded certificates found in none of the directory's .crt files. Zero here plus
    // equal set sizes means the two sets are identical.
    for (const auto& c : got) foreign += expected.count(c) == 0;
    EXPECT_EQ(foreign, 0u) << "certificates outside the public set are embedded";
    EXPECT_EQ(got.size(), expected.size());
}

TEST_F(Https, PlainRequestAndAnswer) {
    TestServer server([](const TestServer::Request&) { return response(201, R"({"ok":true})"); });
    HttpRequest r;
    r.method = "PUT";
    r.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/x";
    // The server stores header names in lower case, which is why the check below looks up
    // "authorization".
    r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer s3cret", true}};
    r.body = R"({"name":"a"})";
    auto res = request(r);
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 201u);
    EXPECT_TRUE(res->body_read);
    EXPECT_EQ(res->body, R"({"ok":true})");
    ASSERT_FALSE(res->headers.empty());
    EXPECT_EQ(res->headers[0].name, "Content-Type");
    EXPECT_EQ(res->headers[0].value, "application/json");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "PUT");
    EXPECT_EQ(reqs[0].target, "/api/x");
    EXPECT_EQ(reqs[0].headers["authorization"], "Bearer s3cret");
    EXPECT_EQ(reqs[0].headers["host"], "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(reqs[0].body, R"({"name":"a"})");
}

TEST_F(Https, PostWithoutBodySendsZeroLength) {
    TestServer server([](const TestServer::Request&) { return response(200, "{}"); });
    HttpRequest r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/rooms";
    ASSERT_TRUE(request(r));
    EXPECT_EQ(server.requests().at(0).headers["content-length"], "0");
}

TEST_F(Https, BodyLeftUnreadChunksAndLimit) {
    std::string big(200000, 'x');
    TestServer server([&](const TestServer::Request&) { return response(200, big, "text/plain"); });
    auto url = "http://127.0.0.1:" + std::to_string(server.port()) + "/file";

    HttpRequest skip;
    skip.url = url;
    // Declining the body for status 200 leaves it unread, yet content_length still reports the
    // 200000 bytes announced in the head.
    skip.want_body = [](const net::HttpHead& h) { return h.status != 200; };
    auto r1 = request(skip);
    ASSERT_TRUE(r1);
    EXPECT_FALSE(r1->body_read);
    EXPECT_EQ(r1->content_length, big.size());

    std::size_t total = 0, pieces = 0;
    HttpRequest chunks;
    chunks.url = url;
    // Chunks go to this callback instead of res->body, which therefore stays empty. The 200000
    // bytes arrive in more than one piece.
    chunks.on_chunk = [&](std::string_view c) -> rt::Task<bool> {
        total += c.size();
        ++pieces;
        co_return true;
    };
    auto r2 = request(chunks);
    ASSERT_TRUE(r2) << r2.error();
    EXPECT_EQ(total, big.size());
    EXPECT_GT(pieces, 1u);
    EXPECT_TRUE(r2->body.empty());

    HttpRequest limited;
    limited.url = url;
    // 1000 is far below the 200000-byte response, so reading the body fails with "body too large".
    limited.body_limit = 1000;
    auto r3 = request(limited);
    ASSERT_FALSE(r3);
    EXPECT_EQ(r3.error(), "error reading response body for url (" + url + "): body too large");

    // The head still reaches the caller, who may decide not to read an oversized body.
    std::optional<std::uint64_t> announced;
    // The callback declines because 200000 exceeds 1000. The limit is therefore never reached, and
    // the request succeeds with only the head.
    limited.want_body = [&](const net::HttpHead& h) {
        announced = h.content_length;
        return h.content_length && *h.content_length <= 1000;
    };
    auto r4 = request(limited);
    ASSERT_TRUE(r4) << r4.error();
    EXPECT_EQ(announced, big.size());
    EXPECT_FALSE(r4->body_read);
}

TEST_F(Https, Failures) {
    // Nothing listens on this port: bind one and close it.
    std::uint16_t dead;
    {
        // The server is destroyed at the end of this block, so its port is closed and a connection
        // to it is refused.
        TestServer s([](const TestServer::Request&) { return response(200); });
        dead = s.port();
    }
    HttpRequest refused;
    refused.url = "http://127.0.0.1:" + std::to_string(dead) + "/api/rooms";
    auto r = request(refused);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("error sending request for url (" + refused.url + "): ", 0), 0u) << r.error();

    HttpRequest bad;
    bad.url = "/api/rooms";
    r = request(bad);
    ASSERT_FALSE(r);
    // A URL without scheme and host fails before anything is sent, under the "building request"
    // prefix rather than "sending request".
    EXPECT_EQ(r.error().rfind("error building request for url (/api/rooms): invalid URL", 0), 0u) << r.error();

    TestServer server([](const TestServer::Request&) { return response(200); });
    HttpRequest injected;
    injected.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
    // A CR LF inside a header value makes the request fail before any connection opens, and the
    // error text must not echo the value.
    injected.headers = {{"Authorization", "Bearer a\r\nX-Evil: 1", true}};
    r = request(injected);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().find("Bearer"), std::string::npos);
    EXPECT_EQ(r.error().find("Evil"), std::string::npos);
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(Https, TimeOutCoversASilentServer) {
    // Returning nullopt makes the server send no answer, so only the 300 ms timeout can end the
    // request.
    TestServer server([](const TestServer::Request&) { return std::nullopt; });
    HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/slow";
    r.timeout = std::chrono::milliseconds(300);
    auto start = std::chrono::steady_clock::now();
    auto res = request(r);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), "error sending request for url (" + r.url + "): operation timed out");
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(Https, TlsWithTestRoot) {
    TestServer server([](const TestServer::Request&) { return response(200, "hello", "text/plain"); }, certs);
    auto res = request_hi(server);
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->body, "hello");
}

TEST_F(Https, EachRootSetIsReadOnceForTheProgramAndShared) {
    // Asked for from several threads at once, and awaited from tasks: one context per set.
    std::vector<net::SharedContext> got(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = *net::shared_client_context(i % 2 ? std::string_view(certs->ca_pem) : ""); });
    for (auto& t : threads) t.join();
    auto awaited_builtin = run_task(runtime, net::client_context(""));
    auto awaited_test = run_task(runtime, net::client_context(certs->ca_pem));
    ASSERT_TRUE(awaited_builtin && awaited_test && got[0] && got[1]);
    // Equal handles show that every thread of one parity got the same context. The awaited
    // client_context results are checked against the same two.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], got[i % 2]);
    EXPECT_NE(got[0], got[1]);
    EXPECT_EQ(*awaited_builtin, got[0]);
    EXPECT_EQ(*awaited_test, got[1]);
    EXPECT_FALSE(net::shared_client_context("no certificates here"));

    // Requests one after the other on the shared context.
    TestServer server([](const TestServer::Request&) { return response(200, "hello", "text/plain"); }, certs);
    for (int i = 0; i < 2; ++i) {
        auto res = request_hi(server);
        ASSERT_TRUE(res) << res.error();
        EXPECT_EQ(res->body, "hello");
    }
}

TEST_F(Https, TlsRefusesUnknownRootAndWrongNameWithoutSendingTheSecret) {
    TestServer server([](const TestServer::Request&) { return response(200, "hello", "text/plain"); }, certs);
    auto port = std::to_string(server.port());
    struct Case {
        std::string url, roots, cause;
    };
    const Case cases[] = {
        {"https://localhost:" + port + "/x", certs->other_pem, "certificate verify failed"},
        {"https://127.0.0.1:" + port + "/x", certs->ca_pem, "certificate verify failed"},
        // The built-in set does not hold the test root.
        {"https://localhost:" + port + "/x", "", "certificate verify failed"},
    };
    for (const auto& c : cases) {
        HttpRequest r;
        r.method = "PUT";
        r.url = c.url;
        r.roots_pem = c.roots;
        r.headers = {{"Authorization", "Bearer top-secret-value", true}};
        r.body = "{}";
        auto res = request(r);
        ASSERT_FALSE(res) << c.url;
        EXPECT_EQ(res.error().rfind("error sending request for url (" + c.url + "): " + c.cause, 0), 0u) << res.error();
    }
    // The handshake failed each time, so the server recorded no request and its raw input never
    // held the Authorization value.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(server.received().find("top-secret-value"), std::string::npos);
    // Waits until three failed handshakes are counted, one per case, so the check does not race
    // the server.
    EXPECT_EQ(server.wait_handshake_failures(3), 3);
}

namespace {
// Stores 1 on success and 2 on failure once the request finishes. The value stays 0 if the
// coroutine never resumes after co_await.
rt::Task<void> request_into(HttpRequest r, std::shared_ptr<std::atomic<int>> outcome) {
    auto op = net::http_request(std::move(r));
    auto res = co_await std::move(op);
    outcome->store(res ? 1 : 2);
}
}  // namespace

TEST_F(Https, AbortEndsTheTaskWithoutAValue) {
    TestServer server([](const TestServer::Request&) { return std::nullopt; });
    HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/slow";
    r.timeout = std::chrono::seconds(20);
    auto outcome = std::make_shared<std::atomic<int>>(0);
    // spawn starts the task on the runtime's executor. The loop after it waits until the server
    // has seen the request, so the abort hits a request in flight.
    auto task = rt::spawn(runtime.executor(), request_into(r, outcome));
    while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The 20-second timeout is far beyond the 2-second wait, so the task can end in time only
    // through abort. An outcome of 0 shows it ended without producing a value.
    task.abort();
    EXPECT_TRUE(task.wait_for(std::chrono::seconds(2)));
    EXPECT_EQ(outcome->load(), 0);
}

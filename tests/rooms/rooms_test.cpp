/*
 * Tests the rooms client: how read_created_room accepts or rejects the relay's creation answer,
 * how RoomChange writes its JSON body, and how create, update and create_and_carry behave against
 * a scripted TestServer over HTTP and TLS. The fixture builds a fresh server for each case from a
 * handler that returns the raw answer bytes, or nullopt for no answer. run_task drives each call
 * on the fixture's runtime, and the test then checks the result and the requests the server
 * recorded. Every unusable creation answer must give the same text, "error decoding response
 * body", while a refused creation gives only its status.
 */
#include <gtest/gtest.h>
#include <csignal>

#include "rooms/rooms.hpp"
#include "run_task.hpp"
#include "test_server.hpp"

using namespace testing_support;

// Every case is one body: accepted ones must give exactly the expected id and secret, rejected
// ones the single decoding error.
TEST(CreatedRoomReader, Table) {
    struct Case {
        std::string_view body;
        std::optional<rooms::CreatedRoom> want;
    };
    const rooms::CreatedRoom ab{"a", "b"};
    // Accepted: an object with both strings in any order and extra keys ignored, trailing
    // whitespace, or an array of exactly two strings. Rejected: missing, duplicate or non-string
    // fields, any data after the value, a leading byte-order mark or NUL, empty values, and ids or
    // secrets with characters outside the sets the comments below give.
    const Case cases[] = {
        {R"({"roomId":"a","hostSecret":"b"})", ab},
        {R"({"hostSecret":"b","roomId":"a","extra":[1,{"x":null}]})", ab},
        {"{\"roomId\":\"a\",\"hostSecret\":\"b\"} \r\n\t", ab},
        {R"(["a","b"])", ab},
        {R"({"roomId":"a","hostSecret":"b","roomId2":3})", ab},
        {R"(["a","b","c"])", std::nullopt},
        {R"(["a"])", std::nullopt},
        {R"(["a",2])", std::nullopt},
        {R"({"roomId":"a"})", std::nullopt},
        {R"({"roomId":"a","hostSecret":"b"}x)", std::nullopt},
        {R"({"roomId":"a","hostSecret":"b"}{})", std::nullopt},
        {R"({"roomId":"a","roomId":"a","hostSecret":"b"})", std::nullopt},
        {R"({"roomId":1,"hostSecret":"b"})", std::nullopt},
        {R"({"roomId":"a","hostSecret":null})", std::nullopt},
        {R"({"roomId":"a","hostSecret":["b"]})", std::nullopt},
        {R"("a")", std::nullopt},
        {"", std::nullopt},
        {"<html></html>", std::nullopt},
        {"\xEF\xBB\xBF{\"roomId\":\"a\",\"hostSecret\":\"b\"}", std::nullopt},  // byte-order mark
        {std::string_view("{\"roomId\":\"a\",\"hostSecret\":\"b\"}\0{}", 34), std::nullopt},
        // The secret travels in header values and the id in request lines: a value that cannot
        // stand there would make every later request and connection fail without a word.
        {R"({"roomId":"a","hostSecret":"b\r\nX-Evil: 1"})", std::nullopt},
        {R"({"roomId":"a","hostSecret":"b\n"})", std::nullopt},
        {R"({"roomId":"a","hostSecret":"b\u007f"})", std::nullopt},
        {R"(["a","b\r"])", std::nullopt},
        {R"({"roomId":"a\r\nb","hostSecret":"b"})", std::nullopt},
        {R"({"roomId":"a b","hostSecret":"b"})", std::nullopt},
        // It is sent as the bearer token and inside the WebSocket's subprotocol token
        // "host.<secret>": only HTTP's token characters keep both intact.
        {R"({"roomId":"a","hostSecret":"abc, quintavel.v1"})", std::nullopt},
        {R"({"roomId":"a","hostSecret":"abc def"})", std::nullopt},
        {R"({"roomId":"a","hostSecret":"b\tc"})", std::nullopt},
        {R"({"roomId":"a","hostSecret":"caf\u00e9-secret"})", std::nullopt},
        {R"({"roomId":"a","hostSecret":"a\"b"})", std::nullopt},
        {R"({"roomId":"a","hostSecret":"a/b"})", std::nullopt},
        {R"({"roomId":"a","hostSecret":"a=b"})", std::nullopt},
        {R"({"roomId":"a","hostSecret":"aZ09!#$%&'*+-.^_`|~"})", rooms::CreatedRoom{"a", "aZ09!#$%&'*+-.^_`|~"}},
        // The id goes into the join link /r/<id> and the request path: only letters, digits,
        // "_" and "-" keep both sound. Neither value may be empty.
        {R"({"roomId":"Ab_9-z","hostSecret":"b"})", rooms::CreatedRoom{"Ab_9-z", "b"}},
        {R"({"roomId":"","hostSecret":"b"})", std::nullopt},
        {R"({"roomId":"../../x","hostSecret":"b"})", std::nullopt},
        {R"({"roomId":"a/b","hostSecret":"b"})", std::nullopt},
        {R"({"roomId":"a%2Fb","hostSecret":"b"})", std::nullopt},
        {R"({"roomId":"a.b","hostSecret":"b"})", std::nullopt},
        {R"({"roomId":"a?b","hostSecret":"b"})", std::nullopt},
        {R"({"roomId":"\u00e9","hostSecret":"b"})", std::nullopt},
        {R"({"roomId":"a","hostSecret":""})", std::nullopt},
        {R"(["",""])", std::nullopt},
    };
    // ASSERT ends the test at the first case that fails, and the streamed body names that case.
    for (const auto& c : cases) {
        auto r = rooms::read_created_room(c.body);
        if (c.want) {
            ASSERT_TRUE(r) << c.body;
            EXPECT_EQ(*r, *c.want) << c.body;
        } else {
            ASSERT_FALSE(r) << c.body;
            EXPECT_EQ(r.error(), "error decoding response body");
        }
    }
}

// The longest id and secret that keep the saved room readable at the next start.
TEST(CreatedRoomReader, Lengths) {
    // Builds a creation body whose id is `id` copies of r and whose secret is `secret` copies of
    // s, so only the lengths vary.
    auto body = [](std::size_t id, std::size_t secret) {
        return "{\"roomId\":\"" + std::string(id, 'r') + "\",\"hostSecret\":\"" + std::string(secret, 's') + "\"}";
    };
    struct Case {
        std::size_t id, secret;
        bool ok;
    };
    // Both values at their maximum pass; one past either limit, or a secret far past it, must be
    // refused.
    const Case cases[] = {
        {rooms::MAX_ROOM_ID, rooms::MAX_HOST_SECRET, true},
        {rooms::MAX_ROOM_ID + 1, 8, false},
        {8, rooms::MAX_HOST_SECRET + 1, false},
        {8, 800000, false},
    };
    for (const auto& c : cases) {
        auto r = rooms::read_created_room(body(c.id, c.secret));
        EXPECT_EQ(r.has_value(), c.ok) << c.id << " " << c.secret;
        // The error text is checked only on a rejection; an over-long case that was accepted
        // already fails the line above.
        if (!c.ok && !r) {
            EXPECT_EQ(r.error(), "error decoding response body");
        }
    }
}

TEST(RoomChangeBody, Json) {
    // An absent password is written as an explicit null, which clears it; quotes are escaped and
    // UTF-8 bytes pass through unchanged.
    EXPECT_EQ(rooms::RoomChange::set_password(std::nullopt).to_json(), R"({"password":null})");
    EXPECT_EQ(rooms::RoomChange::set_password("p\"w").to_json(), R"({"password":"p\"w"})");
    EXPECT_EQ(rooms::RoomChange::set_name("Friday \xC3\xA9").to_json(), "{\"name\":\"Friday \xC3\xA9\"}");
    // Given both members, both keys are written, an empty name too; an empty password optional
    // still writes "password":null, while a default RoomChange writes neither key.
    rooms::RoomChange both{"", std::optional<std::string>("pw")};
    EXPECT_EQ(both.to_json(), R"({"name":"","password":"pw"})");
    rooms::RoomChange name_no_pw{"Friday", std::optional<std::string>()};
    EXPECT_EQ(name_no_pw.to_json(), R"({"name":"Friday","password":null})");
    EXPECT_EQ(rooms::RoomChange{}.to_json(), "{}");
}

namespace {

// A relay double: answers creations and changes from per-test scripts.
class Rooms : public ::testing::Test {
protected:
    std::string base() const { return "http://127.0.0.1:" + std::to_string(server->port()); }
    // Each call replaces the server, so requests() and connections() only cover what came after
    // it; a handler returning nullopt leaves the request unanswered.
    void serve(std::function<std::optional<std::string>(const TestServer::Request&)> h, const TestCerts* tls = nullptr) {
        server = std::make_unique<TestServer>(std::move(h), tls);
    }
    // A 3 s limit keeps hung cases short, and the timing check further down relies on it.
    rooms::Client fast() const {
        rooms::Client c;
        c.timeout = std::chrono::milliseconds(3000);
        return c;
    }
    rt::Runtime runtime{2};
    std::unique_ptr<TestServer> server;
};

}  // namespace

TEST_F(Rooms, CreateAnswers) {
    struct Case {
        std::string answer;
        std::expected<rooms::CreatedRoom, std::string> want;
    };
    // Both 200 and 201 are accepted and extra keys such as ttl are ignored; a refusal gives only
    // its status, not the relay's error text.
    const std::vector<Case> cases = {
        {response(201, R"({"roomId":"r1","hostSecret":"s1","ttl":60})"), rooms::CreatedRoom{"r1", "s1"}},
        {response(200, R"(["r2","s2"])"), rooms::CreatedRoom{"r2", "s2"}},
        {response(200, R"(["r2","s2","x"])"), std::unexpected("error decoding response body")},
        {response(200, R"({"roomId":"r3"})"), std::unexpected("error decoding response body")},
        {response(200, R"({"roomId":"r3","hostSecret":"s"} trailing)"), std::unexpected("error decoding response body")},
        {response(503, R"({"error":"full"})"), std::unexpected("relay refused to create a room (503)")},
        // Interim answers come before the real one.
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n" +
             response(201, R"(["r4","s4"])"),
         rooms::CreatedRoom{"r4", "s4"}},
    };
    // Each case gets its own server, so the request list holds just the one creation: a POST to
    // /api/rooms with an empty body.
    for (const auto& c : cases) {
        serve([&](const TestServer::Request&) { return c.answer; });
        auto r = run_task(runtime, rooms::create(base(), fast()));
        EXPECT_EQ(r, c.want) << c.answer;
        auto reqs = server->requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, "POST");
        EXPECT_EQ(reqs[0].target, "/api/rooms");
        EXPECT_EQ(reqs[0].body, "");
    }
}

TEST_F(Rooms, CreateRefusalLeavesBodyUnread) {
    // A refusal whose body never arrives: reading it would run into the time-out.
    serve([](const TestServer::Request&) {
        // The announced 100000 bytes never come; an answer well under the time limit shows that
        // the status alone decided it.
        return std::optional<std::string>("HTTP/1.1 503 X\r\nContent-Length: 100000\r\n\r\n{\"error\":");
    });
    auto start = std::chrono::steady_clock::now();
    auto r = run_task(runtime, rooms::create(base(), fast()));
    EXPECT_EQ(r, std::unexpected(std::string("relay refused to create a room (503)")));
    // 2500 ms sits below fast()'s 3000 ms limit, so waiting for a time-out would fail this check.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

TEST_F(Rooms, RefusalAnnouncingAHugeBodyIsStillARefusal) {
    // The status decides, whatever length the refusal's body claims.
    const std::string huge = "Content-Length: 50000000\r\n\r\n{\"error\":\"x\"}";
    serve([&](const TestServer::Request&) { return std::optional<std::string>("HTTP/1.1 503 X\r\n" + huge); });
    EXPECT_EQ(run_task(runtime, rooms::create(base(), fast())),
              std::unexpected(std::string("relay refused to create a room (503)")));
    serve([&](const TestServer::Request&) { return std::optional<std::string>("HTTP/1.1 413 X\r\n" + huge); });
    EXPECT_EQ(run_task(runtime, rooms::update(base(), "r", "s", rooms::RoomChange::set_name("n"), fast())),
              std::unexpected(std::string("relay refused the change (413)")));
}

// An answer past the limit is not read: a creation that brings one is unusable, a refusal of a
// change says only its status.
TEST_F(Rooms, AnswersPastTheLimitAreNotRead) {
    ::signal(SIGPIPE, SIG_IGN);  // the server writes on after the client has gone
    // For size 100: head is 40 bytes and tail 2, so 58 x's fill the pad and the result is exactly
    // 100 bytes; size must be at least 42.
    auto padded = [](std::size_t size) {  // a sound creation answer of exactly `size` bytes
        const std::string head = R"({"roomId":"r1","hostSecret":"s1","pad":")", tail = R"("})";
        return head + std::string(size - head.size() - tail.size(), 'x') + tail;
    };
    const auto unusable = std::unexpected(std::string("error decoding response body"));
    // ANSWER_BYTES_MOST is the largest body the client reads; the cases sit at it, one byte past
    // it and far past it.
    const std::size_t most = rooms::ANSWER_BYTES_MOST;
    struct Case {
        std::string name, answer;
        std::expected<rooms::CreatedRoom, std::string> want;
    };
    // A body past the limit is unusable whether it is announced by length, sent until close, or
    // announced and never sent; at the limit it is still read in full.
    const std::vector<Case> cases = {
        {"at the limit", response(200, padded(most)), rooms::CreatedRoom{"r1", "s1"}},
        {"one past it", response(200, padded(most + 1)), unusable},
        {"1 MiB", response(201, padded(1 << 20)), unusable},
        {"1 MiB without a length", "HTTP/1.1 200 X\r\nConnection: close\r\n\r\n" + padded(1 << 20), unusable},
        {"1 MiB announced, one byte sent", "HTTP/1.1 200 X\r\nContent-Length: 1048576\r\n\r\n{", unusable},
    };
    for (const auto& c : cases) {
        serve([&](const TestServer::Request&) { return c.answer; });
        EXPECT_EQ(run_task(runtime, rooms::create(base(), fast())), c.want) << c.name;
    }
    // The body is `most` e's plus 12 bytes of wrapper, so it is past the limit and the 401 gives
    // only its status instead of the error text.
    const std::string long_error = R"({"error":")" + std::string(most, 'e') + R"("})";
    serve([&](const TestServer::Request&) { return response(401, long_error); });
    EXPECT_EQ(run_task(runtime, rooms::update(base(), "r", "s", rooms::RoomChange::set_name("n"), fast())),
              std::unexpected(std::string("relay refused the change (401)")));
}

TEST_F(Rooms, BaseWithPathAndFailures) {
    // A path in the base is kept in front of /api/rooms.
    serve([](const TestServer::Request&) { return response(200, R"(["r","s"])"); });
    auto r = run_task(runtime, rooms::create(base() + "/relay", fast()));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(server->requests().at(0).target, "/relay/api/rooms");

    // An empty base leaves a URL of just the path, and the error begins by naming it.
    auto empty = run_task(runtime, rooms::create("", fast()));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().rfind("error building request for url (/api/rooms)", 0), 0u) << empty.error();

    // No answer at all: with a 300 ms limit the call fails with a time-out that names the full
    // URL.
    serve([](const TestServer::Request&) { return std::nullopt; });
    rooms::Client slow = fast();
    slow.timeout = std::chrono::milliseconds(300);
    auto timed = run_task(runtime, rooms::create(base(), slow));
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error(), "error sending request for url (" + base() + "/api/rooms): operation timed out");
}

TEST_F(Rooms, UpdateRequestAndAnswers) {
    struct Case {
        std::string answer;
        std::expected<void, std::string> want;
    };
    // Any 2xx succeeds whatever its body; a 401 with a string error gives that string, an empty
    // one too; a non-JSON body, a non-string error, an array or a cut-off body give the status
    // message.
    const std::vector<Case> cases = {
        {response(204), {}},
        {response(200, R"({"error":"ignored"})"), {}},
        {response(401, R"({"error":"wrong secret"})"), std::unexpected("wrong secret")},
        {response(401, R"({"error":""})"), std::unexpected("")},
        {response(500, "<html><body>oops</body></html>", "text/html"), std::unexpected("relay refused the change (500)")},
        {response(400, R"({"error":42})"), std::unexpected("relay refused the change (400)")},
        {response(403, R"(["error","x"])"), std::unexpected("relay refused the change (403)")},
        {"HTTP/1.1 409 X\r\nContent-Length: 50\r\n\r\n{\"error\"", std::unexpected("relay refused the change (409)")},
    };
    for (const auto& c : cases) {
        serve([&](const TestServer::Request&) { return c.answer; });
        auto r = run_task(runtime, rooms::update(base(), "room7", "sec-ret", rooms::RoomChange::set_password(std::nullopt),
                                                 fast()));
        EXPECT_EQ(r, c.want) << c.answer;
        auto reqs = server->requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, "PUT");
        EXPECT_EQ(reqs[0].target, "/api/rooms/room7/password");
        // Header names are looked up in lower case.
        EXPECT_EQ(reqs[0].headers["authorization"], "Bearer sec-ret");
        EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
        EXPECT_EQ(reqs[0].body, R"({"password":null})");
    }
}

TEST_F(Rooms, UpdateSecretThatCannotBeAHeaderIsNotSent) {
    serve([](const TestServer::Request&) { return response(204); });
    // The newline makes the secret unusable as a header value: the call fails without connecting
    // and without echoing the secret in its error.
    auto r = run_task(runtime, rooms::update(base(), "r", "bad\nsecret", rooms::RoomChange::set_name("n"), fast()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().find("secret"), std::string::npos) << r.error();
    EXPECT_EQ(server->connections(), 0);
}

TEST_F(Rooms, CreateCarriesNameAndPassword) {
    struct Case {
        std::string name;
        std::optional<std::string> password;
        std::optional<std::string> change;  // the body of the follow-up change, if any
    };
    // An empty name with no password needs no follow-up; anything else sends one change with both
    // fields, an absent password written as null.
    const Case cases[] = {
        {"", std::nullopt, std::nullopt},
        {"Friday", std::nullopt, R"({"name":"Friday","password":null})"},
        {"", "pw", R"({"name":"","password":"pw"})"},
        {"Fri", "pw", R"({"name":"Fri","password":"pw"})"},
    };
    for (const auto& c : cases) {
        // POST gets the creation answer; every other request, the follow-up PUT, gets 204.
        serve([](const TestServer::Request& q) {
            if (q.method == "POST") return response(201, R"({"roomId":"new","hostSecret":"ns"})");
            return response(204);
        });
        auto r = run_task(runtime, rooms::create_and_carry(base(), c.name, c.password, fast()));
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(*r, (rooms::CreatedRoom{"new", "ns"}));
        auto reqs = server->requests();
        // One request when nothing is carried, two when a change follows.
        ASSERT_EQ(reqs.size(), c.change ? 2u : 1u) << c.name;
        if (c.change) {
            EXPECT_EQ(reqs[1].target, "/api/rooms/new/password");
            EXPECT_EQ(reqs[1].headers["authorization"], "Bearer ns");
            EXPECT_EQ(reqs[1].body, *c.change);
        }
    }
}

TEST_F(Rooms, RefusedFollowUpFailsTheCreation) {
    serve([](const TestServer::Request& q) {
        if (q.method == "POST") return response(201, R"(["new","ns"])");
        return response(403, R"({"error":"no names today"})");
    });
    auto r = run_task(runtime, rooms::create_and_carry(base(), "Friday", std::nullopt, fast()));
    // A refused follow-up fails the whole call, with the relay's error text and the CarryRefused
    // stage.
    EXPECT_EQ(r, std::unexpected(rooms::CreateFailure{"no names today", rooms::CreateFailure::Stage::CarryRefused})) << "the relay said no";
}

TEST_F(Rooms, OverTlsWithTestRootAndRefusingOthers) {
    TestCerts certs;
    serve([](const TestServer::Request& q) {
        if (q.method == "POST") return response(201, R"(["new","ns"])");
        return response(204);
    }, &certs);
    // localhost is the name the test certificate must match; the by-IP base further down fails
    // that match.
    std::string tls_base = "https://localhost:" + std::to_string(server->port());
    rooms::Client trusted = fast();
    trusted.roots_pem = certs.ca_pem;
    auto made = run_task(runtime, rooms::create(tls_base, trusted));
    ASSERT_TRUE(made) << made.error();
    auto changed = run_task(runtime, rooms::update(tls_base, "new", "the-secret", rooms::RoomChange::set_name("x"), trusted));
    ASSERT_TRUE(changed) << changed.error();

    rooms::Client other = fast();
    // A root that did not sign the server's certificate.
    other.roots_pem = certs.other_pem;
    auto refused = run_task(runtime, rooms::update(tls_base, "new", "second-secret", rooms::RoomChange::set_name("x"), other));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("certificate verify failed"), std::string::npos) << refused.error();
    std::string ip_base = "https://127.0.0.1:" + std::to_string(server->port());
    auto wrong_name = run_task(runtime, rooms::update(ip_base, "new", "second-secret", rooms::RoomChange::set_name("x"), trusted));
    ASSERT_FALSE(wrong_name);
    EXPECT_NE(wrong_name.error().find("certificate verify failed"), std::string::npos) << wrong_name.error();
    // received() holds the raw bytes the server got: the second secret never arrived, and only the
    // creation and the first update were answered.
    EXPECT_EQ(server->received().find("second-secret"), std::string::npos);
    EXPECT_EQ(server->requests().size(), 2u);
}

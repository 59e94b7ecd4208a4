// The update mechanism over HTTPS against a feed on 127.0.0.1 with a test root store.
#include "rooms/run_task.hpp"
#include "rooms/test_server.hpp"
#include "updater/updater.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::TestCerts;
using testing_support::TestServer;

namespace {

// sodium_base64_encoded_len counts a terminating NUL, so the result is trimmed to the length
// before that NUL.
std::string b64(std::string_view s) {
    std::string out(sodium_base64_encoded_len(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Runs a shell command and returns its std::system status; the tests treat 0 as success.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// An unnamed temporary file in /tmp that is gone once its descriptor is closed.
struct TempFile {
    int fd = ::open("/tmp", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    ~TempFile() { ::close(fd); }
};

// A signed release in a test folder, served by TestServer under the test certificates.
struct Feed {
    TestCerts certs;
    fs::path dir = certs.dir / "feed";
    std::string archive, signature, pubkey;
    std::string manifest;

    // Writes a script that prints 0.1.8 and archives its bin folder. It then makes a minisign key
    // pair without a password, signs the archive (r.tar.gz.minisig) and keeps the whole public key
    // file in base64.
    Feed() {
        fs::create_directories(dir / "tree" / "bin");
        std::ofstream(dir / "tree" / "bin" / "velmor-host") << "#!/bin/sh\necho 0.1.8\n";
        fs::permissions(dir / "tree" / "bin" / "velmor-host", fs::perms::owner_all);
        auto d = dir.string();
        EXPECT_EQ(sh("tar -czf " + d + "/r.tar.gz -C " + d + "/tree bin"), 0);
        EXPECT_EQ(sh("minisign -G -W -p " + d + "/k.pub -s " + d + "/k.sec >/dev/null 2>&1"), 0);
        EXPECT_EQ(sh("minisign -S -s " + d + "/k.sec -m " + d + "/r.tar.gz >/dev/null 2>&1"), 0);
        archive = testing_support::read_text(dir / "r.tar.gz");
        signature = testing_support::read_text(dir / "r.tar.gz.minisig");
        pubkey = b64(testing_support::read_text(dir / "k.pub"));
    }
    // Takes the port as an argument because the archive URL must point back at the server, whose
    // port is known only after it starts.
    std::string manifest_for(std::uint16_t port) const {
        nlohmann::json j = {{"version", "0.1.8"},
                            {"notes", "test release"},
                            {"platforms",
                             {{updater::platform_key(),
                               {{"url", "https://localhost:" + std::to_string(port) + "/r.tar.gz"}, {"signature", signature}}}}}};
        return j.dump();
    }
    // Serves the manifest and the archive; any other target gets an empty 404.
    std::optional<std::string> answer(const TestServer::Request& r, std::uint16_t port) const {
        auto ok = [](const std::string& type, const std::string& body) {
            return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\nConnection: close\r\n\r\n" + body;
        };
        if (r.target == "/latest.json") return ok("application/json", manifest_for(port));
        if (r.target == "/r.tar.gz") return ok("application/gzip", archive);
        return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
};

TEST(HttpsUpdate, DownloadsVerifiesAndInstallsFromATestFeed) {
    if (sh("command -v minisign >/dev/null") != 0) GTEST_SKIP() << "minisign is not installed";
    Feed feed;
    std::uint16_t port = 0;
    TestServer server([&](const TestServer::Request& r) { return feed.answer(r, port); }, &feed.certs);
    port = server.port();
    auto install = feed.dir / "install" / "velmor-host";
    fs::create_directories(install / "bin");
    std::ofstream(install / "bin" / "velmor-host") << "old";
    // Writes an empty installation marker into the install folder.
    std::ofstream(install / updater::INSTALLATION_MARKER) << "";

    rt::Runtime runtime(2);
    auto fetchers = updater::https_fetchers(feed.certs.ca_pem);
    std::mutex m;
    std::vector<updater::Status> posts;
    // Current version 0.1.7 is below the feed's 0.1.8, so the update task must download and
    // install.
    auto make = [&] {
        return updater::Updater::build(
            {"https://localhost:" + std::to_string(port) + "/latest.json", feed.pubkey, "0.1.7", install}, fetchers.text,
            fetchers.file);
    };
    auto post = [&](updater::Status s) {
        std::lock_guard lk(m);
        posts.push_back(std::move(s));
    };
    auto h = rt::spawn(runtime.executor(), updater::update_task(make, post, {1ms, 1h}));
    // Fails the test if the task has not finished within 20 seconds.
    ASSERT_TRUE(h.wait_for(20s));
    std::lock_guard lk(m);
    // At least two statuses are needed: the first reports 0% downloaded, the one before last 100%,
    // and the last reports the release as ready.
    ASSERT_GE(posts.size(), 2u);
    EXPECT_EQ(posts.front(), updater::Status(updater::Downloading{"0.1.8", 0}));
    EXPECT_EQ(posts.back(), updater::Status(updater::Ready{"0.1.8"}));
    EXPECT_EQ(posts[posts.size() - 2], updater::Status(updater::Downloading{"0.1.8", 100}));
    // The old "old" binary must now hold the script from the archive.
    EXPECT_EQ(testing_support::read_text(install / "bin" / "velmor-host"), "#!/bin/sh\necho 0.1.8\n");
}

TEST(HttpsUpdate, AnUnknownRootOrAnOversizedArchiveFails) {
    if (sh("command -v minisign >/dev/null") != 0) GTEST_SKIP() << "minisign is not installed";
    Feed feed;
    std::uint16_t port = 0;
    TestServer server([&](const TestServer::Request& r) { return feed.answer(r, port); }, &feed.certs);
    port = server.port();
    rt::Runtime runtime(2);
    auto url = "https://localhost:" + std::to_string(port);

    // These fetchers trust only a root that did not sign the server's certificate, so fetching the
    // feed must fail.
    auto strangers = updater::https_fetchers(feed.certs.other_pem);
    auto text = testing_support::run_task(runtime, strangers.text(url + "/latest.json"));
    EXPECT_FALSE(text);

    // The archive is larger than the limit of 100 given here, so the download fails with an error
    // mentioning "large".
    auto small = updater::https_fetchers(feed.certs.ca_pem, 100);
    auto out = ::open((feed.dir / "download").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // The progress callback is ignored here.
    auto got = testing_support::run_task(runtime, small.file(url + "/r.tar.gz", out, [](auto, auto) {}));
    ::close(out);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().find("large"), std::string::npos) << got.error();
}

// The feed and the archive are fetched over HTTPS only: a plain address is refused as it stands,
// before any connection.
TEST(HttpsUpdate, PlainAddressesAreRefused) {
    // Counts requests reaching the server; it must stay 0 because plain addresses are refused
    // before connecting.
    std::atomic<int> asked{0};
    TestServer server([&](const TestServer::Request&) {
        ++asked;
        return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    rt::Runtime runtime(2);
    auto url = "http://127.0.0.1:" + std::to_string(server.port());
    auto fetchers = updater::https_fetchers();
    auto text = testing_support::run_task(runtime, fetchers.text(url + "/latest.json"));
    ASSERT_FALSE(text);
    // The error quotes the refused address in full.
    EXPECT_EQ(text.error(), "the update feed's address is not an HTTPS address: " + url + "/latest.json");
    TempFile out;
    auto got = testing_support::run_task(runtime, fetchers.file(url + "/r.tar.gz", out.fd, [](auto, auto) {}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "the update archive's address is not an HTTPS address: " + url + "/r.tar.gz");
    EXPECT_EQ(asked, 0);
}

}  // namespace

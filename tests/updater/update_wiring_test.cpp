// The program's own update wiring: the blank-key rule and the task it starts, against a feed on
// 127.0.0.1 (HTTPS with a test root store), posting to a host's event channel.
#include "app/core/update_task.hpp"
#include "rooms/test_server.hpp"
#include "updater/test_key.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <fstream>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::TestCerts;
using testing_support::TestServer;

namespace {

// The program's configuration with the feed, key and version a test gives.
app::AppConfig config_with(std::string_view endpoint, std::string_view pubkey) {
    // Starts from the program's defaults and replaces the feed list with this single endpoint; the
    // running version is pinned at 0.1.7 so that a feed offering 0.1.8 counts as newer.
    app::AppConfig c = app::app_config();
    c.updater.endpoints = {endpoint};
    c.updater.pubkey = pubkey;
    c.version = "0.1.7";
    return c;
}

// The statuses posted on the host's channel until `until` holds or 20 s have passed.
template <class Until>
std::vector<host::UpdateStatus> collect(host::EventReceiver& rx, Until until, rt::Duration limit = 20s) {
    std::vector<host::UpdateStatus> posts;
    auto deadline = std::chrono::steady_clock::now() + limit;
    // `until` is checked before each wait, so a predicate that already holds returns at once.
    while (!until(posts) && std::chrono::steady_clock::now() < deadline) {
        // Waiting in 100 ms slices lets the deadline be checked even while nothing is posted;
        // events other than updates are skipped.
        auto e = rx.receive_blocking(100ms);
        if (!e) continue;
        if (auto* u = std::get_if<host::Event::Update>(&e->kind)) posts.push_back(u->status);
    }
    return posts;
}

TEST(UpdateWiring, EachStatusReachesTheHostAsItsOwn) {
    EXPECT_EQ(app::host_update_status(updater::NoUpdate{}), host::UpdateStatus(host::UpdateNone{}));
    EXPECT_EQ(app::host_update_status(updater::Downloading{"0.1.8", 42}),
              host::UpdateStatus(host::UpdateDownloading{"0.1.8", 42}));
    EXPECT_EQ(app::host_update_status(updater::Ready{"0.1.8"}), host::UpdateStatus(host::UpdateReady{"0.1.8"}));
}

TEST(UpdateWiring, ABlankKeyStartsNoTask) {
    std::atomic<int> asked{0};
    // The server only counts requests, so `asked` shows whether any task ever reached the feed.
    TestServer server([&](const TestServer::Request&) {
        ++asked;
        return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    auto endpoint = "http://127.0.0.1:" + std::to_string(server.port()) + "/latest.json";
    rt::Runtime runtime(2);
    // Empty, spaces only, and mixed white space must all count as no key.
    for (std::string_view key : {"", "   ", " \t\r\n "}) {
        auto [tx, rx] = host::event_channel();
        app::UpdateTaskSetup setup;
        // With the first check 1 ms away, a task that did start would ask the feed well within the
        // 200 ms watched below.
        setup.timings.first_check = 1ms;
        EXPECT_FALSE(app::update_key_set(key));
        EXPECT_FALSE(app::spawn_update_task(config_with(endpoint, key), runtime.executor(), host::HostHandle(tx), setup));
        EXPECT_TRUE(collect(rx, [](auto&) { return false; }, 200ms).empty());
    }
    EXPECT_EQ(asked, 0);
    // Surrounding white space does not make a non-blank value blank, even one too short to be a
    // real key.
    EXPECT_TRUE(app::update_key_set(" RWQ "));
}

// What an update cut short left beside the installation goes at the start, long before the
// first check.
TEST(UpdateWiring, LeftoversOfAnUpdateCutShortGoAtTheStart) {
    testing_support::TestKey key;
    // mkdtemp fills in the X's of this buffer in place, so it must be a writable array.
    char tmpl[] = "/tmp/velmor-wiring-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    auto install = dir / "lib" / "velmor-host";
    fs::create_directories(install / "bin");
    std::ofstream(install / "bin" / "velmor-host") << "old";
    std::ofstream(install / updater::INSTALLATION_MARKER) << "";
    // Leftover names are the installation's name behind a dot, then .download- or .update- and a
    // 12-character suffix, beside the installation folder.
    const auto download = dir / "lib" / ".velmor-host.download-0123456789ab";
    const auto staging = dir / "lib" / ".velmor-host.update-0123456789ab";
    std::ofstream(download) << "cut short";
    fs::create_directories(staging / "bin");
    std::ofstream(staging / "bin" / "velmor-host") << "half";
    rt::Runtime runtime(2);
    auto [tx, rx] = host::event_channel();
    app::UpdateTaskSetup setup;
    setup.install_dir = install;
    // The first check is an hour away, so the leftovers can only go through the task's start-up.
    setup.timings.first_check = 1h;
    auto task = app::spawn_update_task(config_with("https://127.0.0.1:9/latest.json", key.config()),
                                       runtime.executor(), host::HostHandle(tx), setup);
    ASSERT_TRUE(task);
    // symlink_status counts a path as present even when it is a link that leads nowhere.
    auto gone = [&] { return !fs::exists(fs::symlink_status(download)) && !fs::exists(fs::symlink_status(staging)); };
    for (auto until = std::chrono::steady_clock::now() + 20s; !gone() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone());
    // The sweep must leave the installed program itself as it was.
    EXPECT_EQ(testing_support::read_text(install / "bin" / "velmor-host"), "old");
    // The task is stopped before the folder is removed, so it cannot touch files that are going
    // away.
    task->abort();
    task->wait_for(5s);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

TEST(UpdateWiring, ASetKeyStartsTheTaskAgainstTheFeed) {
    TestCerts certs;
    testing_support::TestKey key;
    auto dir = certs.dir / "wiring";
    fs::create_directories(dir / "tree" / "bin");
    std::ofstream(dir / "tree" / "bin" / "velmor-host") << "#!/bin/sh\necho 0.1.8\n";
    fs::permissions(dir / "tree" / "bin" / "velmor-host", fs::perms::owner_all);
    // The archive holds bin/velmor-host at its root, the layout the installer unpacks into the
    // installation folder.
    ASSERT_EQ(std::system(("tar -czf " + (dir / "r.tar.gz").string() + " -C " + (dir / "tree").string() + " bin").c_str()), 0);
    auto archive = testing_support::read_text(dir / "r.tar.gz");
    std::uint16_t port = 0;
    // `port` is captured by reference: the manifest names the server's own address, known only
    // after construction and set before the task starts.
    TestServer server(
        [&](const TestServer::Request& r) -> std::optional<std::string> {
            auto ok = [](const std::string& body) {
                return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body;
            };
            // Every target except the archive gets the manifest, whose signature is made over the
            // exact archive bytes.
            if (r.target == "/r.tar.gz") return ok(archive);
            nlohmann::json m = {{"version", "0.1.8"},
                                {"platforms",
                                 {{updater::platform_key(),
                                   {{"url", "https://localhost:" + std::to_string(port) + "/r.tar.gz"},
                                    {"signature", key.sign(archive)}}}}}};
            return ok(m.dump());
        },
        &certs);
    port = server.port();
    auto install = dir / "install" / "velmor-host";
    fs::create_directories(install / "bin");
    std::ofstream(install / "bin" / "velmor-host") << "old";
    std::ofstream(install / updater::INSTALLATION_MARKER) << "";

    auto endpoint = "https://localhost:" + std::to_string(port) + "/latest.json";
    auto pubkey = " " + key.config() + "\n";  // white space around a key is no matter
    rt::Runtime runtime(2);
    auto [tx, rx] = host::event_channel();
    app::UpdateTaskSetup setup;
    // The task trusts the test root store, so HTTPS to the test server succeeds.
    setup.roots_pem = certs.ca_pem;
    setup.install_dir = install;
    setup.timings.first_check = 1ms;
    auto task = app::spawn_update_task(config_with(endpoint, pubkey), runtime.executor(), host::HostHandle(tx), setup);
    ASSERT_TRUE(task);
    // Collects until the latest post is something other than a download step, which here should be
    // Ready.
    auto posts = collect(rx, [](const std::vector<host::UpdateStatus>& p) {
        return !p.empty() && !std::holds_alternative<host::UpdateDownloading>(p.back());
    });
    ASSERT_FALSE(posts.empty());
    // The download's first post reports 0 percent before any bytes arrive.
    EXPECT_EQ(posts.front(), host::UpdateStatus(host::UpdateDownloading{"0.1.8", 0}));
    EXPECT_EQ(posts.back(), host::UpdateStatus(host::UpdateReady{"0.1.8"}));
    EXPECT_TRUE(task->wait_for(5s));  // the task ends after ready
    // The installed program now holds the archive's script, not "old".
    EXPECT_EQ(testing_support::read_text(install / "bin" / "velmor-host"), "#!/bin/sh\necho 0.1.8\n");
    auto asked = server.requests();
    // At least the manifest and the archive were requested, and the feed came first.
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked[0].target, "/latest.json");
}

}  // namespace

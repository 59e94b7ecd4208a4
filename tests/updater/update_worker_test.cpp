// tsan
// The update's heavy steps leave the runtime thread: while an update is being verified, or its
// download written, a task on the same one-thread runtime (the host loop, say) still answers.
#include "rooms/test_server.hpp"
#include "updater/test_files.hpp"
#include "updater/test_key.hpp"
#include "updater/updater.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <sstream>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using testing_support::read;
using testing_support::TempDir;
using testing_support::write;

// Something one thread waits for and another announces.
struct Flag {
    std::mutex m;
    std::condition_variable cv;
    bool set = false;
    void raise() {
        std::lock_guard lk(m);
        set = true;
        cv.notify_all();
    }
    bool wait(rt::Duration d) {
        std::unique_lock lk(m);
        return cv.wait_for(lk, d, [&] { return set; });
    }
};

rt::Task<std::expected<std::string, std::string>> serve_text(std::string text) { co_return text; }
rt::Task<std::expected<void, std::string>> serve_file(std::string bytes, int out) {
    if (::write(out, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        co_return std::unexpected("write failed");
    co_return std::expected<void, std::string>{};
}

// Answers each number sent to it on the runtime, until its senders are gone.
rt::Task<void> answer(rt::Receiver<int> rx, std::function<void(int)> reply) {
    for (;;) {
        auto op = rx.receive();
        auto n = co_await std::move(op);
        if (!n) co_return;
        reply(*n);
    }
}

TEST(UpdateWorker, TheRuntimeAnswersWhileAnUpdateIsVerified) {
    TempDir dir;
    auto install = dir.path / "velmor-host";
    write(updater::program_in(install), "old");
    write(install / updater::INSTALLATION_MARKER, "velmor host installation\n");
    auto tree = dir.path / "tree";
    write(updater::program_in(tree), "#!/bin/sh\necho 0.1.8\n");
    fs::permissions(updater::program_in(tree), fs::perms::owner_all);
    ASSERT_EQ(std::system(("tar -czf " + (dir.path / "r.tar.gz").string() + " -C " + tree.string() + " bin").c_str()), 0);
    auto archive = read(dir.path / "r.tar.gz");
    testing_support::TestKey key;
    nlohmann::json manifest = {
        {"version", "0.1.8"},
        {"platforms", {{updater::platform_key(), {{"url", "https://127.0.0.1/r.tar.gz"}, {"signature", key.sign(archive)}}}}}};

    // The verification waits, on whatever thread runs it, until the runtime has answered.
    Flag verifying, answered;
    bool answered_in_time = false;
    updater::Settings settings{"https://127.0.0.1/latest.json", key.config(), "0.1.7", install};
    settings.verify = [&](const updater::PublicKey& k, int fd, std::string_view sig) {
        verifying.raise();
        answered_in_time = answered.wait(20s);
        return updater::verify_fd(k, fd, sig);
    };
    updater::FetchText text = [m = manifest.dump()](std::string) { return serve_text(m); };
    updater::Fetch file = [archive](std::string, int out, std::function<void(std::uint64_t, std::optional<std::uint64_t>)>) {
        return serve_file(archive, out);
    };

    rt::Runtime runtime(1);  // the program's: one thread
    auto [tx, rx] = rt::channel<int>();
    auto answers = rt::spawn(runtime.executor(), answer(std::move(rx), [&](int) { answered.raise(); }));
    std::mutex m;
    std::vector<updater::Status> posts;
    Flag done;
    auto task = rt::spawn(runtime.executor(), updater::update_task(
                                                  [&] { return updater::Updater::build(settings, text, file); },
                                                  [&](updater::Status s) {
                                                      std::lock_guard lk(m);
                                                      posts.push_back(s);
                                                      if (std::holds_alternative<updater::Ready>(s)) done.raise();
                                                  },
                                                  {1ms, 1h}));
    ASSERT_TRUE(verifying.wait(20s));
    tx.send(1);
    EXPECT_TRUE(answered.wait(20s)) << "the runtime did not answer while the update was verified";
    answered.raise();  // let a verification that held the runtime go on, so that the test ends
    ASSERT_TRUE(done.wait(20s));
    EXPECT_TRUE(answered_in_time);
    EXPECT_EQ(read(updater::program_in(install)), "#!/bin/sh\necho 0.1.8\n");
    task.wait_for(5s);
    answers.abort();
    answers.wait_for(5s);
}

TEST(UpdateWorker, TheRuntimeAnswersWhileTheDownloadIsWritten) {
    // The download goes into a pipe that nobody reads until the runtime has answered: a write on
    // the runtime thread would hold it until then.
    testing_support::TestCerts certs;
    std::string body(1 << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4096);
    testing_support::TestServer server(
        [&](const testing_support::TestServer::Request&) { return testing_support::response(200, body, "application/gzip"); },
        &certs);
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const int pipe_size = ::fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096);
    ASSERT_GT(pipe_size, 0);
    std::string drained;
    Flag answered;
    std::thread reader([&] {
        answered.wait(20s);
        char buf[65536];
        for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) drained.append(buf, static_cast<std::size_t>(n));
    });

    rt::Runtime runtime(1);
    auto [tx, rx] = rt::channel<int>();
    auto answers = rt::spawn(runtime.executor(), answer(std::move(rx), [&](int) { answered.raise(); }));
    std::uint64_t reported = 0;
    auto fetchers = updater::https_fetchers(certs.ca_pem);
    std::optional<std::expected<void, std::string>> fetched;
    auto fetch = rt::spawn(runtime.executor(), [&]() -> rt::Task<void> {
        auto op = fetchers.file("https://localhost:" + std::to_string(server.port()) + "/r.tar.gz", pipe_fds[1],
                                [&](std::uint64_t n, std::optional<std::uint64_t>) { reported += n; });
        fetched = co_await std::move(op);
    });
    // A pipe of one page: the first piece of the body fills it, and its writer waits.
    for (int queued = 0; queued < pipe_size && !fetch.finished();) {
        std::this_thread::sleep_for(1ms);
        ASSERT_EQ(::ioctl(pipe_fds[0], FIONREAD, &queued), 0);
    }
    tx.send(1);
    EXPECT_TRUE(answered.wait(10s)) << "the runtime did not answer while the download was written";
    answered.raise();  // let a write that held the runtime go on, so that the test ends
    ASSERT_TRUE(fetch.wait_for(20s));
    ::close(pipe_fds[1]);
    reader.join();
    ::close(pipe_fds[0]);
    ASSERT_TRUE(fetched && *fetched) << (fetched ? fetched->error() : "no result");
    EXPECT_EQ(drained, body);
    EXPECT_EQ(reported, body.size());
    answers.abort();
    answers.wait_for(5s);
}

}  // namespace

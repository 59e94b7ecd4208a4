// tsan
// The program ends right after a change while host.json is slow to write: the shutdown waits for
// the save that carries the newest state, a bounded time, and says so on standard error when that
// save could not be made.
#include "host/loop_support.hpp"
#include "rt/log.hpp"

#include <gtest/gtest.h>

#include <future>
#include <numeric>

using namespace loop;

namespace {

// A writer of host.json on a slow disk: each save takes `delay`, or waits while `hung` (until
// `release`), or fails with `failure`. The texts it was given are kept in order.
struct SlowDisk {
    std::mutex m;
    std::condition_variable cv;
    rt::Duration delay{};
    bool hung = false;
    std::optional<std::string> failure;
    std::vector<std::string> texts;

    host::SettingsWriter writer() {
        return [this](const fs::path& path, const std::string& text) -> std::expected<void, std::string> {
            std::unique_lock lk(m);
            texts.push_back(text);
            cv.notify_all();
            cv.wait_for(lk, delay, [] { return false; });
            cv.wait(lk, [&] { return !hung; });
            if (failure) return std::unexpected(*failure);
            lk.unlock();
            return host::write_settings_text(path, text);
        };
    }
    void release() {
        std::lock_guard lk(m);
        hung = false;
        cv.notify_all();
    }
    std::vector<std::size_t> strips_written() {
        std::lock_guard lk(m);
        std::vector<std::size_t> out;
        for (auto& t : texts) out.push_back(host::read_settings(t).value_or(host::Saved{}).config.strips.size());
        return out;
    }
};

host::HostConfig strips(std::size_t n) {
    host::HostConfig c{{1}, std::vector<std::uint8_t>(n)};
    std::iota(c.strips.begin(), c.strips.end(), std::uint8_t{0});
    return c;
}

host::Saved with_room() {
    host::Saved saved;
    saved.room = HostRig::room();
    saved.configured = true;
    return saved;
}

// The two ways the shell shuts the loop down: blocking on the main thread at exit, and awaited on
// the runtime before an update's restart.
using Shutdown = std::function<void(HostRig&)>;
const std::vector<std::pair<std::string, Shutdown>>& shutdowns() {
    static const std::vector<std::pair<std::string, Shutdown>> all = {
        {"blocking", [](HostRig& rig) { rig.handle.shutdown(); }},
        {"awaited",
         [](HostRig& rig) {
             auto [tx, rx] = rt::oneshot<host::Ack>();
             rt::spawn(rig.ex, [h = rig.handle, tx = std::make_shared<rt::OneshotSender<host::Ack>>(std::move(tx))]() -> rt::Task<void> {
                 co_await h.shutdown_async();
                 tx->send(host::Ack{});
             });
             rx.wait_for(60s);
         }},
    };
    return all;
}

}  // namespace

// Each save takes a second: 30 strips are being written when 31 are chosen, and the program ends
// at once. The shutdown waits for the save of 31 (the older states that came between are never
// written), and host.json holds it; nothing is said.
TEST(SavesAtTheEnd, TheNewestStateReachesTheFileWhenEachSaveTakesASecond) {
    for (const auto& [how, shutdown] : shutdowns()) {
        SCOPED_TRACE(how);
        HostRig rig;
        SlowDisk disk;
        disk.delay = 1s;
        auto setup = rig.setup(with_room());
        setup.settings_writer = disk.writer();
        rig.start(std::move(setup));
        (void)rig.state();
        testing::internal::CaptureStderr();
        ASSERT_TRUE(rig.act(host::Action::SetConfig{strips(30)}));
        ASSERT_TRUE(rig.act(host::Action::SetConfig{strips(29)}));
        ASSERT_TRUE(rig.act(host::Action::SetConfig{strips(31)}));
        shutdown(rig);
        // What the next start reads: the program ends once the shutdown has returned.
        const auto file = host::load_settings(rig.dir / "host.json");
        EXPECT_TRUE(rig.task.wait_for(5s));
        rt::flush_log();
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(file.config, strips(31));
        EXPECT_EQ(disk.strips_written(), (std::vector<std::size_t>{30, 31}));
        EXPECT_EQ(said.find(host::kLastChangeNotSaved), std::string::npos) << said;
    }
}

// A save that never ends, or one that fails, at the end: the shutdown returns all the same, and
// standard error says that the last change was not saved.
TEST(SavesAtTheEnd, AQuitThatCannotSaveSaysSoAndStillEnds) {
    struct Case {
        std::string name;
        bool hung;
        std::optional<std::string> failure;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"hung", true, std::nullopt, "The last change was not saved: host.json was still being written after 5 seconds."},
        {"failing", false, "write /cfg/host.json.tmp: No space left on device",
         "The last change was not saved: write /cfg/host.json.tmp: No space left on device."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostRig rig;
        SlowDisk disk;
        auto setup = rig.setup(with_room());
        setup.settings_writer = disk.writer();
        rig.start(std::move(setup));
        (void)rig.state();
        {
            std::lock_guard lk(disk.m);
            disk.hung = c.hung;
            disk.failure = c.failure;
        }
        testing::internal::CaptureStderr();
        ASSERT_TRUE(rig.act(host::Action::SetConfig{strips(3)}));
        auto ended = std::async(std::launch::async, [&] { rig.handle.shutdown(); });
        const bool returned = ended.wait_for(60s) == std::future_status::ready;
        EXPECT_TRUE(returned) << "the shutdown waits for the save without a bound";
        EXPECT_TRUE(rig.task.wait_for(10s));
        rt::flush_log();
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        disk.release();
        if (!returned) ended.wait();
    }
}

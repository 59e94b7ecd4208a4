// tsan
// The program ends right after a change while host.json is slow to write: the shutdown waits for
// the save that carries the newest state, a bounded time, and says so on standard error when that
// save could not be made.
#include "host/loop_support.hpp"
#include "rt/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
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

namespace {

// host.json as the next start reads it, once it holds what `pred` accepts, within `d`.
template <class P>
std::optional<host::Saved> file_when(HostRig& rig, P pred, rt::Duration d = 15s) {
    const auto until = rt::Clock::now() + d;
    for (;;) {
        auto file = host::load_settings(rig.dir / "host.json");
        if (pred(file)) return file;
        if (rt::Clock::now() > until) return std::nullopt;
        rig.settle();  // the save on its way, if there is one, then a fresh look
        std::this_thread::sleep_for(20ms);
    }
}

// Starts the host with `disk` writing host.json, a room saved, and waits for its first state.
void start_on(HostRig& rig, SlowDisk& disk) {
    auto setup = rig.setup(with_room());
    setup.settings_writer = disk.writer();
    rig.start(std::move(setup));
    (void)rig.state();
}

const char* const FULL_DISK = "write /cfg/host.json.tmp: No space left on device";

bool says(const host::HostState& s, std::string_view text) {
    return std::any_of(s.notices.begin(), s.notices.end(), [&](const std::string& n) { return n.find(text) != n.npos; });
}

}  // namespace

// The disk is full when a change is saved; space is freed later and the user touches nothing
// more. The failed save is written again on its own: host.json gets the change, and the error
// goes. With each failure in a row the pause grows, and the text written is the same.
TEST(SavesThatFail, AFailedSaveIsWrittenAgainOnceTheDiskHasRoom) {
    HostRig rig;
    SlowDisk disk;
    disk.failure = FULL_DISK;
    start_on(rig, disk);
    ASSERT_TRUE(rig.act(host::Action::SetConfig{strips(3)}));
    auto shown = rig.states.wait([](const host::HostState& s) { return s.error && s.error->find("No space left") != std::string::npos; });
    ASSERT_TRUE(shown) << "the failure is shown";
    // At least two tries failed before the space is freed: the retries go on.
    {
        std::unique_lock lk(disk.m);
        ASSERT_TRUE(disk.cv.wait_for(lk, 15s, [&] { return disk.texts.size() >= 3; })) << "the save is tried again";
        disk.failure.reset();
    }
    auto file = file_when(rig, [](const host::Saved& f) { return f.config == strips(3); });
    EXPECT_TRUE(file) << "host.json gets the change without another one";
    EXPECT_TRUE(rig.states.wait([](const host::HostState& s) { return !s.error; })) << "and the error goes";
    const auto written = disk.strips_written();
    EXPECT_TRUE(std::all_of(written.begin() + 1, written.end(), [](std::size_t n) { return n == 3; }));
}

// The disk is full, the user frees space and quits a moment later, before the next try is due:
// the quit writes the failed save once more, and nothing is said.
TEST(SavesThatFail, AQuitRightAfterTheDiskHasRoomKeepsTheLastChange) {
    for (const auto& [how, shutdown] : shutdowns()) {
        SCOPED_TRACE(how);
        HostRig rig;
        SlowDisk disk;
        disk.failure = FULL_DISK;
        start_on(rig, disk);
        ASSERT_TRUE(rig.act(host::Action::SetConfig{strips(3)}));
        ASSERT_TRUE(rig.states.wait([](const host::HostState& s) { return s.error.has_value(); }));
        {
            std::lock_guard lk(disk.m);
            disk.failure.reset();
        }
        testing::internal::CaptureStderr();
        shutdown(rig);
        const auto file = host::load_settings(rig.dir / "host.json");
        EXPECT_TRUE(rig.task.wait_for(5s));
        rt::flush_log();
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(file.config, strips(3));
        EXPECT_EQ(said.find(host::kLastChangeNotSaved), std::string::npos) << said;
    }
}

// A save that hangs (a disk that does not answer): after a few seconds the state says so, and the
// notice goes when the save ends.
TEST(SavesThatFail, ASaveThatHangsIsShownUntilItEnds) {
    HostRig rig;
    SlowDisk disk;
    start_on(rig, disk);
    {
        std::lock_guard lk(disk.m);
        disk.hung = true;
    }
    ASSERT_TRUE(rig.act(host::Action::SetConfig{strips(3)}));
    EXPECT_FALSE(says(rig.state(), "host.json is still being written")) << "not at once";
    auto hung = rig.states.wait([](const host::HostState& s) { return says(s, "host.json is still being written"); });
    EXPECT_TRUE(hung) << "the state shows the save that hangs";
    disk.release();
    auto over = rig.states.wait([](const host::HostState& s) { return !says(s, "host.json is still being written"); });
    EXPECT_TRUE(over) << "and no more once it has ended";
    EXPECT_EQ(rig.saved_file().config, strips(3));
}

// host.json was there but could not be read at the start: the host runs on the defaults, says so
// in the state, writes nothing over the file whatever changes, and says at the end that the
// changes were not saved.
TEST(SavesThatFail, NothingIsSavedOverAFileThatCouldNotBeRead) {
    HostRig rig;
    const std::string on_disk = host::serialize_settings(with_room());
    {
        std::ofstream(rig.dir / "host.json", std::ios::binary) << on_disk;
    }
    auto setup = rig.setup(host::Saved{});
    const std::string why = (rig.dir / "host.json").string() + " could not be read (Input/output error)";
    setup.settings_unread = why;
    rig.start(std::move(setup));
    auto first = rig.state();
    ASSERT_EQ(first.notices.size(), 1u);
    EXPECT_EQ(first.notices[0], why + host::kSettingsUnread);
    ASSERT_TRUE(rig.act(host::Action::SetConfig{strips(3)}));
    ASSERT_TRUE(rig.act(host::Action::ConnectTestDesk{}));
    rig.settle();
    testing::internal::CaptureStderr();
    rig.stop();
    rt::flush_log();
    const std::string said = testing::internal::GetCapturedStderr();
    std::ifstream in(rig.dir / "host.json", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), on_disk);
    EXPECT_NE(said.find(std::string(host::kLastChangeNotSaved) + why + " at the start, so nothing was saved over it."),
              std::string::npos)
        << said;
}

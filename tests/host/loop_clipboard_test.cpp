// tsan
// The clipboard writer runs beside the host loop, on a lane of its own: the loop answers while
// the tool is still running, a tool that hangs holds up neither the saves nor a second tool, and
// the copyLink action is answered with the tool's result once it is done.
#include "host/loop_support.hpp"

#include <gtest/gtest.h>

#include <future>

using namespace loop;

namespace {

// A clipboard writer that a test can hold: each copy is counted as it starts and waits while
// the writer is held, then gives `result`.
struct HeldClipboard {
    std::mutex m;
    std::condition_variable cv;
    bool held = true;
    int entered = 0;
    std::vector<std::string> texts;
    host::ActionResult result;

    host::ClipboardWriter writer() {
        return [this](const std::string& text) {
            std::unique_lock lk(m);
            ++entered;
            cv.notify_all();
            cv.wait(lk, [&] { return !held; });
            texts.push_back(text);
            return result;
        };
    }
    // Lets the held copies go when the test ends early, before the runtime waits for them.
    struct Unhold {
        HeldClipboard& clip;
        ~Unhold() { clip.release(); }
    };
    bool wait_entered(int n) {
        std::unique_lock lk(m);
        return cv.wait_for(lk, 10s, [&] { return entered >= n; });
    }
    void release() {
        std::lock_guard lk(m);
        held = false;
        cv.notify_all();
    }
};

// Posts a copyLink action from this thread: it reaches the loop before anything posted after it.
rt::OneshotReceiver<host::ActionResult> post_copy(HostRig& rig) {
    auto [tx, rx] = rt::oneshot<host::ActionResult>();
    rig.handle.events().post(host::Event(host::Event::Action{host::Action{host::Action::CopyLink{}}, std::move(tx)}));
    return std::move(rx);
}

std::optional<host::ActionResult> answer(rt::OneshotReceiver<host::ActionResult>& rx) { return rx.wait_for(10s); }

host::Saved with_room() {
    host::Saved saved;
    saved.room = HostRig::room();
    saved.configured = true;
    return saved;
}

// Starts the host with a saved room and `clip` as its clipboard writer; gives the join link.
std::string start_with(HostRig& rig, HeldClipboard& clip) {
    auto setup = rig.setup(with_room());
    setup.clipboard = clip.writer();
    rig.start(std::move(setup));
    return rig.state().room->joinUrl;
}

}  // namespace

TEST(Clipboard, TheLoopAnswersWhileTheClipboardToolRuns) {
    HostRig rig;
    HeldClipboard clip;
    const auto join = start_with(rig, clip);

    auto copy = std::async(std::launch::async, [&] { return rig.act(host::Action::CopyLink{}); });
    ASSERT_TRUE(clip.wait_entered(1));
    auto state = std::async(std::launch::async, [&] { return rig.handle.snapshot_blocking(); });
    const bool answered = state.wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the loop waits for the clipboard tool";
    EXPECT_EQ(copy.wait_for(0s), std::future_status::timeout) << "answered before the tool is done";
    clip.release();
    EXPECT_TRUE(copy.get());
    EXPECT_TRUE(state.get());
    std::lock_guard lk(clip.m);
    EXPECT_EQ(clip.texts, std::vector<std::string>{join});
}

// Copy link clicked three times while the tool hangs, and other blocking work (an update being
// unpacked) holds both of the worker's threads: one tool runs, the other clicks wait for its
// result, and host.json is still written at once, however long the tool and the work take.
TEST(Clipboard, AHungToolHoldsUpNeitherTheSavesNorASecondTool) {
    HeldClipboard clip;
    std::promise<void> unpacked;
    HostRig rig;
    HeldClipboard::Unhold unhold{clip};
    const auto join = start_with(rig, clip);
    struct Unpacked {
        std::promise<void>& p;
        ~Unpacked() { p.set_value(); }
    } work_ends{unpacked};
    auto work_done = unpacked.get_future().share();
    std::atomic<int> working{0};
    for (int i = 0; i < 2; ++i)
        rt::spawn(rig.ex, [work_done, &working]() -> rt::Task<void> {
            auto job = rt::offload([work_done, &working] {
                ++working;
                work_done.wait();
            });
            co_await std::move(job);
        });
    while (working.load() < 2) std::this_thread::yield();

    std::vector<rt::OneshotReceiver<host::ActionResult>> copies;
    for (int i = 0; i < 3; ++i) copies.push_back(post_copy(rig));
    ASSERT_TRUE(clip.wait_entered(1));
    ASSERT_TRUE(rig.act(host::Action::SetConfig{host::HostConfig{{2}, {4}}}));
    EXPECT_EQ(rig.saved_file().config, (host::HostConfig{{2}, {4}})) << "the save waits behind the clipboard tool";
    for (auto& c : copies) EXPECT_FALSE(c.ready()) << "answered before the tool is done";

    clip.release();
    for (auto& c : copies) EXPECT_EQ(answer(c), std::optional<host::ActionResult>(host::ActionResult{}));
    std::lock_guard lk(clip.m);
    EXPECT_EQ(clip.entered, 1) << "one tool for the clicks made while it ran";
    EXPECT_EQ(clip.texts, std::vector<std::string>{join});
}

// A tool that is missing, fails or runs out of time is the action's error, a whole sentence, for
// every click that waited for it; the next copy runs a tool again.
TEST(Clipboard, AFailedCopyIsTheActionsError) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"the clipboard tool xclip is not installed", "The link was not copied: the clipboard tool xclip is not installed."},
        {"the clipboard tool xclip failed (exit status 1)",
         "The link was not copied: the clipboard tool xclip failed (exit status 1)."},
        {"the clipboard tool xclip did not finish within 5 seconds and was stopped",
         "The link was not copied: the clipboard tool xclip did not finish within 5 seconds and was stopped."},
    };
    for (const auto& [cause, sentence] : cases) {
        SCOPED_TRACE(cause);
        HostRig rig;
        HeldClipboard clip;
        clip.result = std::unexpected(cause);
        (void)start_with(rig, clip);
        auto first = post_copy(rig);
        ASSERT_TRUE(clip.wait_entered(1));
        auto second = post_copy(rig);
        (void)rig.state();  // the second click has reached the loop
        clip.release();
        for (auto* rx : {&first, &second}) {
            auto r = answer(*rx);
            ASSERT_TRUE(r);
            ASSERT_FALSE(*r);
            EXPECT_EQ(r->error(), sentence);
        }
        {
            std::lock_guard lk(clip.m);
            clip.result = {};
        }
        EXPECT_TRUE(rig.act(host::Action::CopyLink{}));
        std::lock_guard lk(clip.m);
        EXPECT_EQ(clip.entered, 2);
    }
}

// tsan
// The clipboard writer runs beside the host loop: the loop answers while the tool is still running,
// and the copyLink action is answered once the tool is done.
#include "host/loop_support.hpp"

#include <gtest/gtest.h>

#include <future>

using namespace loop;

TEST(Clipboard, TheLoopAnswersWhileTheClipboardToolRuns) {
    HostRig rig;
    host::Saved saved;
    saved.room = HostRig::room();
    auto setup = rig.setup(std::move(saved));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    setup.clipboard = [&](const std::string& text) {
        entered.set_value();
        released.wait();
        std::lock_guard lk(rig.clipboard_m);
        rig.clipboard.push_back(text);
    };
    rig.start(std::move(setup));
    const auto join = rig.state().room->joinUrl;

    auto copy = std::async(std::launch::async, [&] { return rig.act(host::Action::CopyLink{}); });
    entered.get_future().wait();
    auto state = std::async(std::launch::async, [&] { return rig.handle.snapshot_blocking(); });
    const bool answered = state.wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the loop waits for the clipboard tool";
    EXPECT_EQ(copy.wait_for(0s), std::future_status::timeout) << "answered before the tool is done";
    release.set_value();
    EXPECT_TRUE(copy.get());
    EXPECT_TRUE(state.get());
    std::lock_guard lk(rig.clipboard_m);
    EXPECT_EQ(rig.clipboard, std::vector<std::string>{join});
}

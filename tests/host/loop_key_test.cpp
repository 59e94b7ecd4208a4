// tsan
// The keychain's key coming after the start: the host has sealed under a run key meanwhile. What
// it sealed is sealed again under the keychain's key, the saved room opens and its link starts, in
// the same run; and while it waits, the window says why and advises no new link.
#include "host/loop_support.hpp"
#include "relay/standin.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace loop;
using host::Action;
using host::RelayStatus;

const host::RunKeyNotice kLocked{"The keychain is locked. Unlock it to share the room.", true};

struct KeyRig {
    HostRig rig;
    std::unique_ptr<standin::StandIn> relay = standin::StandIn::start();

    // On a run key, the keychain still asked.
    host::HostSetup setup(host::Saved saved = {}, host::RunKeyNotice notice = kLocked) {
        auto s = rig.setup(std::move(saved));
        s.relay_url = relay->http_url();
        s.key = seal::Key::random();
        s.run_key = std::move(notice);
        return s;
    }
    // A room "old" on the stand-in, saved as a run with the keychain's key left it.
    host::Saved saved_room(std::optional<std::string> password = std::nullopt) {
        relay->ok({{"cmd", "room"}, {"roomId", "old"}, {"hostSecret", "oldsecret"}});
        host::Saved saved;
        std::optional<std::string> sealed;
        if (password) sealed = seal::seal(key(), *password);
        saved.room = host::SavedRoom{relay->http_url(), "old", seal::seal(key(), "oldsecret"), "Friday", sealed};
        saved.roomWish = host::RoomWish{"Friday", sealed};
        std::ofstream(rig.dir / "host.json") << host::serialize_settings(saved);
        return saved;
    }
    void give_key(std::optional<seal::Key> k, host::RunKeyNotice notice = {}) {
        rig.handle.events().post(host::Event(host::Event::SettingsKey{std::move(k), std::move(notice)}));
    }
    // Whether every sealed text of host.json opens under the keychain's key.
    static bool opens(const host::Saved& f) {
        auto ok = [](const std::optional<std::string>& t) { return !t || seal::unseal(key(), *t).has_value(); };
        return f.room && seal::unseal(key(), f.room->secret) && ok(f.room->password) && f.roomWish &&
               ok(f.roomWish->password);
    }
};

TEST(LateKey, TheSavedRoomOpensAndIsSharedWhenTheKeychainKeyComes) {
    KeyRig k;
    k.rig.start(k.setup(k.saved_room("band")));
    auto waiting = k.rig.states.wait([](auto& st) { return st.error.has_value(); });
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->error, "The room's secret could not be read.") << "no new link while the key may come";
    EXPECT_EQ(waiting->notices, std::vector<std::string>{kLocked.text});
    EXPECT_FALSE(waiting->room);
    EXPECT_EQ(k.rig.relay.starts(), 0);

    // The lookup goes on and says more: the keychain will not give a key now, a new link is the way.
    k.give_key(std::nullopt, {"The keychain's settings key is damaged.", false});
    auto stuck = k.rig.states.wait([](auto& st) { return st.error != "The room's secret could not be read."; });
    ASSERT_TRUE(stuck);
    EXPECT_EQ(stuck->error, "The room's secret could not be read. Make a new link.");
    // Now the password set earlier will not open this run either: it is to be set again.
    EXPECT_EQ(stuck->notices, (std::vector<std::string>{"The password set earlier could not be read. Set the password again.",
                                                        "The keychain's settings key is damaged."}));

    k.give_key(key());
    ASSERT_TRUE(k.rig.relay.wait_started(1)) << "the saved room's link starts without a restart";
    EXPECT_EQ(k.rig.relay.secret(), "oldsecret");
    k.rig.relay.status(RelayStatus::Online);
    auto shared = k.rig.states.wait([](auto& st) { return st.host.relay.status == RelayStatus::Online; });
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->error, std::nullopt);
    EXPECT_TRUE(shared->notices.empty());
    ASSERT_TRUE(shared->room);
    EXPECT_EQ(shared->room->roomId, "old");
    EXPECT_EQ(shared->room->password, std::optional<std::string>("band"));
    EXPECT_TRUE(KeyRig::opens(k.rig.saved_file()));
}

// Whatever the run sealed under its run key (a room it made, a password set, a change waiting for
// the relay) opens under the keychain's key once that has come, and in the next run.
TEST(LateKey, WhatTheRunSealedIsSealedAgainUnderTheKeychainKey) {
    KeyRig k;
    k.rig.start(k.setup());
    ASSERT_TRUE(k.rig.relay.wait_started(1)) << "a room is made and shared under the run key";
    k.rig.relay.status(RelayStatus::Online);
    ASSERT_TRUE(k.rig.states.wait([](auto& st) { return st.host.relay.status == RelayStatus::Online; }));
    ASSERT_TRUE(k.rig.act(Action::SetPassword{"band"}));
    ASSERT_TRUE(k.rig.act(Action::SetRoomName{"Friday"}));
    const auto room = k.rig.state().room;
    ASSERT_TRUE(room);
    const std::string secret = k.rig.relay.secret();
    EXPECT_FALSE(KeyRig::opens(k.rig.saved_file()));

    k.give_key(key());
    auto file = k.rig.saved_file();
    for (int i = 0; i < 200 && !KeyRig::opens(file); ++i) {
        std::this_thread::sleep_for(20ms);
        file = k.rig.saved_file();
    }
    EXPECT_TRUE(KeyRig::opens(file));
    EXPECT_EQ(seal::unseal(key(), file.room->secret)->str(), secret);
    EXPECT_EQ(seal::unseal(key(), *file.roomWish->password)->str(), "band");
    auto st = k.rig.state();
    EXPECT_TRUE(st.notices.empty());
    EXPECT_EQ(st.room, room) << "the same room, its link untouched";
    EXPECT_EQ(k.rig.relay.starts(), 1);

    // Never a second key: another one offered later changes nothing.
    k.give_key(seal::Key::random());
    EXPECT_TRUE(KeyRig::opens(k.rig.saved_file()));
    k.rig.stop();

    // The next run, on the keychain's key from the start, shares the same room.
    auto next = k.rig.setup(k.rig.saved_file());
    next.relay_url = k.relay->http_url();
    k.rig.start(std::move(next));
    ASSERT_TRUE(k.rig.relay.wait_started(2));
    EXPECT_EQ(k.rig.relay.secret(), secret);
    EXPECT_EQ(k.rig.state().room->password, std::optional<std::string>("band"));
}

// New link while the saved room waits for the keychain: it still makes a room (the user asked),
// and that room too ends sealed under the keychain's key when it comes.
TEST(LateKey, ANewLinkMadeWhileWaitingIsKept) {
    KeyRig k;
    k.rig.start(k.setup(k.saved_room()));
    ASSERT_TRUE(k.rig.states.wait([](auto& st) { return st.error.has_value(); }));
    ASSERT_TRUE(k.rig.act(Action::NewRoom{}));
    ASSERT_TRUE(k.rig.relay.wait_started(1));
    const auto made = k.rig.state().room;
    ASSERT_TRUE(made);
    EXPECT_NE(made->roomId, "old");
    k.give_key(key());
    host::Saved file;
    for (int i = 0; i < 200; ++i) {
        file = k.rig.saved_file();
        if (KeyRig::opens(file)) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(KeyRig::opens(file));
    EXPECT_EQ(file.room->roomId, made->roomId);
    EXPECT_EQ(k.rig.relay.starts(), 1) << "the new room's link goes on";
}

}  // namespace

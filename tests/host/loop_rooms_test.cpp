// tsan
// The room against a bad network: the rooms interface of the relay stand-in with scripted
// refusals and delays, the relay link played by the test. The saved room, the state the user sees
// and the room on the relay must agree after every race.
#include "host/loop_support.hpp"
#include "relay/standin.hpp"

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace loop;
using host::Action;
using host::RelayStatus;
using nlohmann::json;

struct RoomRig {
    HostRig rig;
    std::unique_ptr<standin::StandIn> relay = standin::StandIn::start();

    host::HostSetup setup(host::Saved saved = {}) {
        auto s = rig.setup(std::move(saved));
        s.relay_url = relay->http_url();
        return s;
    }
    // A room "old" named "Friday" on the stand-in and in the saved settings.
    host::Saved saved_room() {
        relay->ok({{"cmd", "room"}, {"roomId", "old"}, {"hostSecret", "oldsecret"}});
        host::Saved saved;
        saved.room = host::SavedRoom{relay->http_url(), "old", seal::seal(key(), "oldsecret"), "Friday", std::nullopt};
        return saved;
    }
    // Started on the room "old" with its link online.
    void start_online(host::HostSetup s) {
        rig.start(std::move(s));
        ASSERT_TRUE(rig.relay.wait_started(1));
        rig.relay.status(RelayStatus::Online);
        ASSERT_TRUE(rig.states.wait([](auto& st) { return st.host.relay.status == RelayStatus::Online; }));
    }
    int counter(const char* name) { return relay->ok({{"cmd", "status"}})["counters"][name].get<int>(); }
    void wait_counter(const char* name, int at_least) {
        relay->ok({{"cmd", "wait"}, {"counter", name}, {"atLeast", at_least}, {"timeoutMs", 10000}});
    }
    void script(const char* route, json answer, int count = 1) {
        relay->ok({{"cmd", "script"}, {"route", route}, {"answer", std::move(answer)}, {"count", count}});
    }
    json stand_in_room(const std::string& id) {
        auto all = relay->ok({{"cmd", "status"}});
        for (auto& r : all["rooms"])
            if (r["roomId"] == id) return r;
        return {};
    }
};

// ---------------------------------------------------------------------------------------------
// While a new room is being made, every save keeps the room that is there until it exists.

enum class Cause { NewLink, Rejection };
enum class Save { Config, ConnectDesk, Disconnect, FirstConfiguration };
struct KeepCase {
    const char* name;
    Cause cause;
    Save save;
};

struct KeepsTheRoom : ::testing::TestWithParam<KeepCase> {
    RoomRig r;
};

TEST_P(KeepsTheRoom, UntilItsSuccessorExists) {
    const auto& c = GetParam();
    auto s = r.setup(r.saved_room());
    s.timings.room_retry = 300ms;
    s.saved.configured = c.save != Save::FirstConfiguration;
    const auto before = *s.saved.room;
    r.start_online(std::move(s));
    r.script("create", {{"status", 503}}, 1000);

    if (c.cause == Cause::NewLink) {
        ASSERT_TRUE(r.rig.act(Action::NewRoom{}));
    } else {
        r.rig.relay.status(RelayStatus::Rejected);
        ASSERT_TRUE(r.rig.states.wait([](auto& st) { return st.error.has_value(); }));
    }
    switch (c.save) {
        case Save::Config: ASSERT_TRUE(r.rig.act(Action::SetConfig{host::HostConfig{{2}, {3}}})); break;
        case Save::ConnectDesk: ASSERT_TRUE(r.rig.act(Action::ConnectDesk{"127.0.0.7"})); break;
        case Save::Disconnect: ASSERT_TRUE(r.rig.act(Action::DisconnectDesk{})); break;
        case Save::FirstConfiguration:
            ASSERT_TRUE(r.rig.act(Action::ConnectTestDesk{}));
            ASSERT_TRUE(r.rig.states.wait([](auto& st) { return st.host.inventory.has_value(); }));
            ASSERT_TRUE(r.rig.saved_file().configured);
            break;
    }
    auto file = r.rig.saved_file();
    ASSERT_TRUE(file.room) << "a quit now must find the old room again";
    EXPECT_EQ(file.room->roomId, before.roomId);
    EXPECT_EQ(file.room->secret, before.secret);
    EXPECT_EQ(file.room->name, "Friday");

    r.relay->ok({{"cmd", "unscript"}});
    auto st = r.rig.states.wait([](auto& st) { return st.room && st.room->roomId != "old"; });
    ASSERT_TRUE(st);
    file = r.rig.saved_file();
    ASSERT_TRUE(file.room);
    EXPECT_EQ(file.room->roomId, st->room->roomId) << "replaced once the new room exists";
    EXPECT_EQ(file.room->name, "Friday");
}

INSTANTIATE_TEST_SUITE_P(Rooms, KeepsTheRoom,
                         ::testing::Values(KeepCase{"NewLinkThenConfig", Cause::NewLink, Save::Config},
                                           KeepCase{"NewLinkThenDisconnect", Cause::NewLink, Save::Disconnect},
                                           KeepCase{"RejectionThenConnect", Cause::Rejection, Save::ConnectDesk},
                                           KeepCase{"RejectionThenFirstConfiguration", Cause::Rejection,
                                                    Save::FirstConfiguration}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// A rename or password change that the relay answers after "New link" was pressed ends on the
// room the user sees, or is reported as not applied.

struct EditCase {
    const char* name;
    bool password;
    bool answered_before_creation;
};

struct EditDuringNewLink : ::testing::TestWithParam<EditCase> {
    RoomRig r;
};

TEST_P(EditDuringNewLink, EndsOnTheShownRoomOrIsReported) {
    const auto& c = GetParam();
    r.start_online(r.setup(r.saved_room()));
    if (c.answered_before_creation) {
        r.script("password", {{"delayMs", 300}});
        r.script("create", {{"delayMs", 900}});
    } else {
        r.script("password", {{"delayMs", 600}});
    }
    const int updates = r.counter("updates");
    auto edit = std::async(std::launch::async, [&] {
        return c.password ? r.rig.act(Action::SetPassword{"band"}) : r.rig.act(Action::SetRoomName{"Saturday"});
    });
    r.wait_counter("updates", updates + 1);  // the change is at the relay
    ASSERT_TRUE(r.rig.act(Action::NewRoom{}));
    ASSERT_TRUE(edit.get());

    auto st = r.rig.state();
    ASSERT_TRUE(st.room);
    ASSERT_NE(st.room->roomId, "old");
    auto on_relay = r.stand_in_room(st.room->roomId);
    auto file = r.rig.saved_file();
    ASSERT_TRUE(file.room);
    EXPECT_EQ(file.room->roomId, st.room->roomId);
    if (c.password) {
        const bool applied = st.room->password == std::optional<std::string>("band");
        EXPECT_EQ(on_relay["password"].is_null() ? std::optional<std::string>() : on_relay["password"].get<std::string>(),
                  st.room->password);
        EXPECT_EQ(file.room->password.has_value(), st.room->password.has_value());
        if (!applied) {
            EXPECT_EQ(st.error, "The password was not changed: a new link replaced the room.");
        }
    } else {
        EXPECT_EQ(on_relay["name"], st.room->name);
        EXPECT_EQ(file.room->name, st.room->name);
        if (st.room->name != "Saturday") {
            EXPECT_EQ(st.error, "The name was not changed: a new link replaced the room.");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rooms, EditDuringNewLink,
                         ::testing::Values(EditCase{"NameAnsweredAfterTheNewRoom", false, false},
                                           EditCase{"NameAnsweredWhileCreating", false, true},
                                           EditCase{"PasswordAnsweredAfterTheNewRoom", true, false},
                                           EditCase{"PasswordAnsweredWhileCreating", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Of two creations in flight, a result older than the latest success changes nothing, and a
// success cancels a pending retry.

struct RaceCase {
    const char* name;
    json first;   // the answer to the first creation, which comes late
    json second;  // the answer to the second creation, at once
};

struct CreationRace : ::testing::TestWithParam<RaceCase> {
    RoomRig r;
};

TEST_P(CreationRace, TheWorkingRoomStays) {
    const auto& c = GetParam();
    auto s = r.setup(r.saved_room());
    s.timings.room_retry = 1s;
    r.start_online(std::move(s));
    r.script("create", c.first);
    r.script("create", c.second);
    const int creations = r.counter("creations");
    auto first = std::async(std::launch::async, [&] { return r.rig.act(Action::NewRoom{}); });
    r.wait_counter("creations", creations + 1);
    ASSERT_TRUE(r.rig.act(Action::NewRoom{}));
    const auto after_second = r.rig.state().room;
    ASSERT_TRUE(first.get());

    auto st = r.rig.states.wait([](auto& st) { return st.room.has_value(); });
    ASSERT_TRUE(st);
    const auto room = st->room->roomId;
    EXPECT_NE(room, "old");
    if (after_second) {
        EXPECT_EQ(room, after_second->roomId) << "a late result does not replace the newer room";
    }
    const int starts = r.rig.relay.starts();
    // A retry would have been timed before `first` was answered: a state read once a period
    // started now is over comes after it.
    auto later = rt::spawn(r.rig.ex, [](host::HostHandle h) -> rt::Task<void> {
        co_await rt::sleep(1s);
        auto read = h.snapshot();
        co_await std::move(read);
    }(r.rig.handle));
    ASSERT_TRUE(later.wait_for(10s));
    auto last = r.rig.state();
    EXPECT_FALSE(last.error) << *last.error;
    ASSERT_TRUE(last.room);
    EXPECT_EQ(last.room->roomId, room);
    EXPECT_EQ(r.rig.relay.starts(), starts) << "no retry restarts the working link";
    EXPECT_EQ(r.counter("creations"), creations + 2);
    EXPECT_EQ(r.rig.saved_file().room->roomId, room);
}

INSTANTIATE_TEST_SUITE_P(
    Rooms, CreationRace,
    ::testing::Values(RaceCase{"LateFailure", {{"delayMs", 400}, {"status", 503}}, json::object()},
                      RaceCase{"LateSuccess", {{"delayMs", 400}}, json::object()},
                      RaceCase{"FailureThenOlderSuccess", {{"delayMs", 400}}, {{"status", 503}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// A new relay link starts with no musicians, no watched buses and no meters.

TEST(NewRelayLink, StartsWithoutTheOldRoomsMusicians) {
    RoomRig r;
    auto saved = r.saved_room();
    saved.testDesk = true;
    saved.configured = true;
    saved.config = host::HostConfig{{1}, {0}};
    r.start_online(r.setup(std::move(saved)));
    ASSERT_TRUE(r.rig.states.wait([](auto& st) { return st.host.inventory.has_value(); }));
    r.rig.relay.watch({1, 2}, /*meters=*/true, 3);
    ASSERT_TRUE(r.rig.relay.next_where([](auto& c) { return is_frame(c, 3); })) << "meters flow";

    ASSERT_TRUE(r.rig.act(Action::NewRoom{}));
    ASSERT_EQ(r.rig.relay.starts(), 2);
    auto st = r.rig.state();
    EXPECT_EQ(st.host.relay.status, RelayStatus::Connecting);
    EXPECT_EQ(st.host.relay.clients, 0u);
    EXPECT_TRUE(st.host.relay.watching.empty());
    EXPECT_FALSE(st.host.relay.meters);

    r.rig.relay.status(RelayStatus::Online);
    EXPECT_FALSE(r.rig.relay.next_where([](auto& c) { return is_frame(c, 3); }, 600ms))
        << "no meters until a musician of the new room asks";
}

// ---------------------------------------------------------------------------------------------
// A room error stays until the room is fixed; a desk event clears only a desk error.

enum class RoomError { Secret, Creation };
enum class DeskPath { SavedTestDesk, TestDeskAction, FailedThenGood };
struct ErrorCase {
    const char* name;
    RoomError error;
    DeskPath desk;
};

struct RoomErrorStays : ::testing::TestWithParam<ErrorCase> {
    RoomRig r;
};

TEST_P(RoomErrorStays, WhenADeskConnects) {
    const auto& c = GetParam();
    host::Saved saved;
    std::string want;
    if (c.error == RoomError::Secret) {
        saved.room = host::SavedRoom{r.relay->http_url(), "r9", seal::seal(seal::Key::random(), "x"), "", std::nullopt};
        want = "The room's secret could not be read. Make a new link.";
    } else {
        r.script("create", {{"status", 503}}, 1000);
        want = "Cannot reach the relay at " + r.relay->http_url() + ". Retrying. (relay refused to create a room (503))";
    }
    saved.testDesk = c.desk == DeskPath::SavedTestDesk;
    auto desk = simulator::TestDesk::start(r.rig.ex);
    ASSERT_TRUE(desk);
    auto s = r.setup(std::move(saved));
    s.reach.desk_port = desk->port();
    s.timings.room_retry = 60s;  // the error text is set once
    r.rig.start(std::move(s));
    ASSERT_TRUE(r.rig.states.wait([&](auto& st) { return st.error == want; }));
    if (c.desk == DeskPath::TestDeskAction) {
        ASSERT_TRUE(r.rig.act(Action::ConnectTestDesk{}));
    }
    if (c.desk == DeskPath::FailedThenGood) {
        ASSERT_TRUE(r.rig.act(Action::ConnectDesk{"::1"}));
        EXPECT_EQ(r.rig.state().error, "Could not open a connection to ::1: no IPv4 address") << "the latest error";
        ASSERT_TRUE(r.rig.act(Action::ConnectDesk{"127.0.0.1"}));
    }
    auto st = r.rig.states.wait([](auto& st) {
        return st.host.inventory.has_value() && st.host.desk.status == x32::DeskStatus::Online;
    });
    ASSERT_TRUE(st);
    EXPECT_EQ(r.rig.state().error, want);
}

INSTANTIATE_TEST_SUITE_P(Rooms, RoomErrorStays,
                         ::testing::Values(ErrorCase{"SecretWithTheSavedTestDesk", RoomError::Secret, DeskPath::SavedTestDesk},
                                           ErrorCase{"SecretThenFailedAndGoodDesk", RoomError::Secret, DeskPath::FailedThenGood},
                                           ErrorCase{"CreationThenTestDesk", RoomError::Creation, DeskPath::TestDeskAction},
                                           ErrorCase{"CreationThenFailedAndGoodDesk", RoomError::Creation,
                                                     DeskPath::FailedThenGood}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

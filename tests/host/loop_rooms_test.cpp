// tsan
// The room against a bad network: the rooms interface of the relay stand-in with scripted
// refusals and delays, the relay link played by the test. The saved room, the state the user sees
// and the room on the relay must agree after every race.
#include "host/loop_support.hpp"
#include "relay/standin.hpp"

#include <gtest/gtest.h>

#include <fstream>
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
    // The stand-in's room once `key` holds `value` there (polled), or what it holds after 10 s.
    json wait_room(const std::string& id, const char* key, const json& value) {
        const auto until = rt::Clock::now() + 10s;
        for (;;) {
            auto room = stand_in_room(id);
            if (room.is_object() && room[key] == value) return room;
            if (rt::Clock::now() > until) return room;
            std::this_thread::sleep_for(20ms);
        }
    }
    // The times (the stand-in's milliseconds) at which room creations arrived.
    std::vector<double> creation_times() {
        std::vector<double> made;
        const auto log = relay->ok({{"cmd", "requests"}});
        for (auto& q : log["requests"])
            if (q["method"] == "POST") made.push_back(q["at"].get<double>());
        return made;
    }
    // host.json once `pred` accepts it (polled), or as it is after 10 s.
    template <class P>
    host::Saved wait_file(P pred) {
        const auto until = rt::Clock::now() + 10s;
        for (;;) {
            auto file = rig.saved_file();
            if (pred(file) || rt::Clock::now() > until) return file;
            std::this_thread::sleep_for(20ms);
        }
    }
    // host.json as JSON, as it is on disk once the saves under way are written.
    json file_json() {
        rig.settle();
        std::ifstream in(rig.dir / "host.json");
        return json::parse(in, nullptr, false);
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
// room the user sees: the new room takes it over, on the relay and in host.json.

struct EditCase {
    const char* name;
    bool password;
    bool answered_before_creation;
    bool rejection = false;  // the relay rejected the room, nobody pressed New link
};

struct EditDuringNewLink : ::testing::TestWithParam<EditCase> {
    RoomRig r;
};

TEST_P(EditDuringNewLink, EndsOnTheShownRoom) {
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
    if (c.rejection) {
        r.rig.relay.status(RelayStatus::Rejected);
    } else {
        ASSERT_TRUE(r.rig.act(Action::NewRoom{}));
    }
    ASSERT_TRUE(edit.get());

    auto st = r.rig.states.wait([&](const host::HostState& st) {
        if (!st.room || st.room->roomId == "old") return false;
        return c.password ? st.room->password == std::optional<std::string>("band") : st.room->name == "Saturday";
    });
    ASSERT_TRUE(st) << "the new room shows the change";
    EXPECT_FALSE(st->error) << *st->error;
    auto on_relay = r.stand_in_room(st->room->roomId);
    auto file = r.rig.saved_file();
    ASSERT_TRUE(file.room);
    EXPECT_EQ(file.room->roomId, st->room->roomId);
    EXPECT_EQ(on_relay["name"], c.password ? "Friday" : "Saturday");
    EXPECT_EQ(file.room->name, c.password ? "Friday" : "Saturday");
    if (c.password) {
        EXPECT_EQ(on_relay["password"], "band");
        ASSERT_TRUE(file.room->password);
        EXPECT_EQ(seal::unseal(key(), *file.room->password)->str(), "band");
    }
}

INSTANTIATE_TEST_SUITE_P(Rooms, EditDuringNewLink,
                         ::testing::Values(EditCase{"NameAnsweredAfterTheNewRoom", false, false},
                                           EditCase{"NameAnsweredWhileCreating", false, true},
                                           EditCase{"PasswordAnsweredAfterTheNewRoom", true, false},
                                           EditCase{"PasswordAnsweredWhileCreating", true, true},
                                           EditCase{"NameWhenTheRelayRejectsTheRoom", false, false, true},
                                           EditCase{"PasswordWhenTheRelayRejectsTheRoom", true, true, true}),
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
                      RaceCase{"FailureThenOlderSuccess", {{"delayMs", 400}}, {{"status", 503}}},
                      RaceCase{"SuccessThenLaterFailure", {{"delayMs", 200}}, {{"delayMs", 600}, {"status", 503}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Whatever makes the room while another creation is on its way (a second press, the relay
// rejecting the old room), the new room carries the name and password the user saw last.

enum class Second { Press, Rejection };
struct CarryCase {
    const char* name;
    Second second;
};

struct CarriedWhilePending : ::testing::TestWithParam<CarryCase> {
    RoomRig r;
};

TEST_P(CarriedWhilePending, NameAndPassword) {
    auto saved = r.saved_room();
    saved.room->password = seal::seal(key(), "pw");
    r.start_online(r.setup(std::move(saved)));
    r.script("create", {{"delayMs", 600}});
    const int creations = r.counter("creations");
    auto first = std::async(std::launch::async, [&] { return r.rig.act(Action::NewRoom{}); });
    r.wait_counter("creations", creations + 1);
    if (GetParam().second == Second::Press) {
        ASSERT_TRUE(r.rig.act(Action::NewRoom{}));
    } else {
        r.rig.relay.status(RelayStatus::Rejected);
    }
    ASSERT_TRUE(first.get());

    auto st = r.rig.states.wait([](auto& st) { return st.room && st.room->roomId != "old"; });
    ASSERT_TRUE(st);
    auto settled = r.rig.state();
    ASSERT_TRUE(settled.room);
    EXPECT_EQ(settled.room->name, "Friday");
    EXPECT_EQ(settled.room->password, std::optional<std::string>("pw"));
    auto on_relay = r.stand_in_room(settled.room->roomId);
    EXPECT_EQ(on_relay["name"], "Friday");
    EXPECT_EQ(on_relay["password"], "pw");
    auto file = r.rig.saved_file();
    ASSERT_TRUE(file.room);
    EXPECT_EQ(file.room->roomId, settled.room->roomId);
    EXPECT_EQ(file.room->name, "Friday");
    ASSERT_TRUE(file.room->password);
    EXPECT_EQ(seal::unseal(key(), *file.room->password)->str(), "pw");
}

INSTANTIATE_TEST_SUITE_P(Rooms, CarriedWhilePending,
                         ::testing::Values(CarryCase{"SecondPress", Second::Press},
                                           CarryCase{"Rejection", Second::Rejection}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// While a new room is being made the window shows that, not the old room; a change made then
// goes to the new room.

TEST(PendingNewLink, ShowsNoRoomAndCarriesAChangeMadeMeanwhile) {
    RoomRig r;
    r.start_online(r.setup(r.saved_room()));
    // Long enough for the changes below to land while the room is still being made.
    r.script("create", {{"delayMs", 3000}});
    auto pressed = std::async(std::launch::async, [&] { return r.rig.act(Action::NewRoom{}); });
    auto pending = r.rig.states.wait([](auto& st) { return !st.room; }, 700ms);
    ASSERT_TRUE(pending) << "the state without the old room is published at once";
    EXPECT_EQ(pending->host.relay.status, RelayStatus::Connecting) << "not the old room's Online";
    EXPECT_EQ(pending->pendingRoom, (host::PendingRoom{"Friday", std::nullopt})) << "what the new room gets";

    EXPECT_EQ(r.rig.act(Action::CopyLink{}).error(), "The link was not copied: there is no room yet.");
    ASSERT_TRUE(r.rig.act(Action::SetPassword{"late"}));
    EXPECT_TRUE(r.rig.states.wait([](auto& st) {
        return !st.room && st.pendingRoom == host::PendingRoom{"Friday", std::string("late")};
    })) << "a change made meanwhile shows at once";
    {
        std::lock_guard lk(r.rig.clipboard_m);
        EXPECT_TRUE(r.rig.clipboard.empty());
    }
    ASSERT_TRUE(pressed.get());

    auto st = r.rig.states.wait([](auto& st) { return st.room && st.room->password == std::optional<std::string>("late"); });
    ASSERT_TRUE(st) << "the new room takes the password set while it was made";
    EXPECT_NE(st->room->roomId, "old");
    EXPECT_EQ(st->room->name, "Friday");
    EXPECT_EQ(st->pendingRoom, std::nullopt);
    EXPECT_EQ(r.wait_room(st->room->roomId, "password", "late")["password"], "late");
    EXPECT_EQ(r.stand_in_room("old")["password"], nullptr) << "nothing went to the old room";
    auto file = r.wait_file([](auto& f) { return f.room && f.room->password; });  // once the relay's answer is in
    ASSERT_TRUE(file.room && file.room->password);
    EXPECT_EQ(seal::unseal(key(), *file.room->password)->str(), "late");
}

// ---------------------------------------------------------------------------------------------
// A room saved for another relay address is not the current room, and its secret goes nowhere
// else.

TEST(RoomOfAnotherRelay, IsNotShownAndItsSecretStaysHome) {
    RoomRig r;
    // The stand-in knows a room of the same id and secret, so a secret sent there would work.
    r.relay->ok({{"cmd", "room"}, {"roomId", "old"}, {"hostSecret", "oldsecret"}});
    host::Saved saved;
    saved.room = host::SavedRoom{"http://127.0.0.1:9", "old", seal::seal(key(), "oldsecret"), "Elsewhere", std::nullopt};
    r.script("create", {{"delayMs", 800}});
    host::save_settings(r.rig.dir / "host.json", saved);
    r.rig.start(r.setup(saved));
    auto first = r.rig.states.wait([](auto&) { return true; });
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->room) << "the other relay's room is not the current one";
    ASSERT_TRUE(r.rig.act(Action::SetRoomName{"Here"}));
    ASSERT_TRUE(r.rig.saved_file().room);
    EXPECT_EQ(r.rig.saved_file().room->roomId, "old") << "kept on disk until its successor exists";

    auto st = r.rig.states.wait([](auto& st) { return st.room && st.room->name == "Here"; });
    ASSERT_TRUE(st) << "the change goes to the new room";
    EXPECT_NE(st->room->roomId, "old");
    EXPECT_TRUE(st->room->joinUrl.ends_with("/r/" + st->room->roomId));
    const auto log = r.relay->ok({{"cmd", "requests"}});
    for (auto& q : log["requests"])
        EXPECT_EQ(q["path"].get<std::string>().find("/api/rooms/old"), std::string::npos) << q.dump();
    EXPECT_EQ(r.stand_in_room("old")["name"], "");
}

// ---------------------------------------------------------------------------------------------
// A host.json written by hand, without a record of what the user set, whose room has a name far
// beyond what the user can set: that name is not taken as what the user set. The room gets a name
// within the bounds, and the saves of the run go on being written.

TEST(HandWrittenRoomName, IsNotTakenAsTheUsersAndSavesGoOn) {
    RoomRig r;
    auto saved = r.saved_room();
    saved.room->name = std::string(600'000, 'n');
    r.start_online(r.setup(std::move(saved)));
    ASSERT_TRUE(r.rig.act(Action::SetPassword{"pw"}));
    auto file = r.wait_file([](const host::Saved& f) { return f.room && f.room->password && f.room->name.empty(); });
    ASSERT_TRUE(file.room && file.roomWish);
    EXPECT_EQ(file.room->name.size(), 0u);
    EXPECT_EQ(file.roomWish->name.size(), 0u);
    EXPECT_TRUE(file.room->password) << "the save after the change was written";
    EXPECT_EQ(r.stand_in_room("old")["password"], "pw");
}

// ---------------------------------------------------------------------------------------------
// A relay that rejects every connection gets new rooms no faster than the retry period.

TEST(RejectingRelay, GetsRoomsAtTheRetryPeriod) {
    RoomRig r;
    auto s = r.setup(r.saved_room());
    s.reach.start_relay = nullptr;  // the program's own relay link, against the stand-in
    s.timings.room_retry = 500ms;
    r.relay->ok({{"cmd", "script"}, {"route", "ws"}, {"answer", {{"closeCode", 4404}}}, {"count", 100000}});
    r.rig.start(std::move(s));
    r.wait_counter("creations", 3);  // it goes on trying
    const auto made = r.creation_times();
    ASSERT_GE(made.size(), 3u);
    // The relay's clock: a busy machine may note one request late, which shortens the gap after it.
    const double spent = made.back() - made.front();
    EXPECT_GE(spent, 500.0 * static_cast<double>(made.size() - 1) - 200) << made.size() << " rooms in " << spent << " ms";
    auto st = r.rig.state();
    EXPECT_FALSE(st.room && st.room->roomId == "old");
}

// ---------------------------------------------------------------------------------------------
// A relay that accepts the upgrade and then closes with a rejection code, every time: from the
// second rejection in a row, new rooms come further and further apart and the window says why
// and when; a room that comes online starts the count again.

TEST(RejectingRelay, NewRoomsBackOffAndSayWhen) {
    RoomRig r;
    auto s = r.setup(r.saved_room());
    s.reach.start_relay = nullptr;  // the program's own relay link, against the stand-in
    s.timings.room_retry = 200ms;
    auto refuse = [&] { r.script("ws", {{"closeCode", 4404}}, 100000); };
    refuse();
    r.rig.start(std::move(s));
    const std::string head =
        "The relay at " + r.relay->http_url() + " refuses this room's connection (4404). A new link in ";
    for (const char* when : {"0.2 s.", "0.4 s.", "0.8 s."}) {
        ASSERT_TRUE(r.rig.states.wait([&](auto& st) { return st.error == head + when; })) << when;
    }
    // The first rejected room is replaced at once, each later one after the period shown.
    std::vector<double> made;
    const auto log = r.relay->ok({{"cmd", "requests"}});
    for (auto& q : log["requests"])
        if (q["method"] == "POST") made.push_back(q["at"].get<double>());
    ASSERT_GE(made.size(), 3u);
    // The relay's clock: a busy machine may note one request late, which shortens the gap after it.
    EXPECT_GE(made[1] - made[0], 150);
    EXPECT_GE(made[2] - made[1], 300) << "twice the first period, not the first again";

    r.relay->ok({{"cmd", "unscript"}});  // the next room comes online
    ASSERT_TRUE(r.rig.states.wait([](auto& st) { return st.host.relay.status == RelayStatus::Online; }, 20s));
    EXPECT_EQ(r.rig.state().error, std::nullopt);
    // Closed at once it would count as one more rejection; one that stays a period does not.
    std::this_thread::sleep_for(400ms);
    refuse();
    r.relay->ok({{"cmd", "close"}, {"code", 4404}});
    ASSERT_TRUE(r.rig.states.wait([&](auto& st) { return st.error.has_value(); }));
    EXPECT_EQ(r.rig.state().error, head + "0.2 s.") << "counted again from the room that came online";
}

// ---------------------------------------------------------------------------------------------
// A relay that makes the room and refuses its name and password is quoted, and the rooms it
// leaves behind come further and further apart.

TEST(RefusedCarryOver, SaysWhatTheRelaySaidAndBacksOff) {
    RoomRig r;
    auto s = r.setup(r.saved_room());
    s.timings.room_retry = 200ms;
    r.start_online(std::move(s));
    r.script("password", {{"status", 400}, {"body", R"({"error":"password too long"})"}}, 1000);
    const int creations = r.counter("creations");
    ASSERT_TRUE(r.rig.act(Action::NewRoom{}));
    EXPECT_EQ(r.rig.state().error, "The relay at " + r.relay->http_url() +
                                       " refused the new room's name and password: password too long. Retrying in 0.2 s.");
    r.wait_counter("creations", creations + 4);  // 200 ms, then 400 ms, then 800 ms later
    const auto made = r.creation_times();
    ASSERT_EQ(made.size(), static_cast<std::size_t>(creations + 4));
    const auto at = [&](int i) { return made[static_cast<std::size_t>(creations + i)]; };
    // The relay's clock: a busy machine may note one request late, which shortens the gap after it.
    EXPECT_GE(at(2) - at(1), 300) << "twice the first period";
    EXPECT_GE(at(3) - at(2), 600) << "four times the first period";
    EXPECT_EQ(r.rig.state().room, std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Of two changes of the same kind, the one made last is what the relay, the window and host.json
// end with, whichever the relay answers first.

struct OrderCase {
    const char* name;
    bool password;
};

struct ChangesInOrder : ::testing::TestWithParam<OrderCase> {
    RoomRig r;
};

TEST_P(ChangesInOrder, TheLastOneStays) {
    const bool password = GetParam().password;
    r.start_online(r.setup(r.saved_room()));
    r.script("password", {{"delayMs", 500}});
    auto change = [&](const char* text) {
        return password ? r.rig.act(Action::SetPassword{text}) : r.rig.act(Action::SetRoomName{text});
    };
    const int updates = r.counter("updates");
    auto first = std::async(std::launch::async, [&] { return change("one"); });
    r.wait_counter("updates", updates + 1);
    ASSERT_TRUE(change("two"));
    ASSERT_TRUE(first.get());
    r.wait_counter("updates", updates + 2);

    auto want = std::optional<std::string>("two");
    auto shown = [&](const host::HostState& st) { return password ? st.room->password : std::optional(st.room->name); };
    auto st = r.rig.states.wait([&](auto& st) { return st.room && shown(st) == want; });
    ASSERT_TRUE(st);
    EXPECT_EQ(shown(r.rig.state()), want) << "both changes are answered by now";
    EXPECT_EQ(r.stand_in_room("old")[password ? "password" : "name"], "two");
    auto file = r.rig.saved_file();
    if (password) {
        EXPECT_EQ(seal::unseal(key(), *file.room->password)->str(), "two");
    } else {
        EXPECT_EQ(file.room->name, "two");
    }
}

INSTANTIATE_TEST_SUITE_P(Rooms, ChangesInOrder,
                         ::testing::Values(OrderCase{"Passwords", true}, OrderCase{"Names", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// A change whose answer never came (the relay holds it past the host's time-out and makes it
// later): the error stays shown, and the value set last is sent once more after a while, so the
// late commit of the older one does not stay on the relay.

struct LateCommit : ::testing::TestWithParam<OrderCase> {
    RoomRig r;
};

TEST_P(LateCommit, DoesNotStayOnTheRelay) {
    const bool password = GetParam().password;
    auto s = r.setup(r.saved_room());
    s.timings.room_request = 500ms;
    s.timings.room_resend = 3s;
    r.start_online(std::move(s));
    r.script("password", {{"delayMs", 1500}});  // made 1.5 s after it arrived
    auto change = [&](const char* text) {
        return password ? r.rig.act(Action::SetPassword{text}) : r.rig.act(Action::SetRoomName{text});
    };
    const int updates = r.counter("updates");
    auto first = std::async(std::launch::async, [&] { return change("X-slow"); });
    r.wait_counter("updates", updates + 1);
    ASSERT_TRUE(change("Y-last"));  // waits for X's time-out, then goes out and is answered
    ASSERT_TRUE(first.get());
    const std::string failed = password ? "The password change was not confirmed: " : "The name change was not confirmed: ";
    auto now = r.rig.state();
    ASSERT_TRUE(now.error);
    EXPECT_TRUE(now.error->starts_with(failed)) << *now.error << ": the change without an answer stays reported";

    r.wait_counter("updates", updates + 3);  // the value set last, once more
    auto shown = [&](const host::HostState& st) { return password ? st.room->password : std::optional(st.room->name); };
    auto st = r.rig.states.wait([&](auto& st) { return !st.error && st.room && shown(st) == "Y-last"; });
    ASSERT_TRUE(st) << "the error ends once the relay has the value set last";
    EXPECT_EQ(r.stand_in_room("old")[password ? "password" : "name"], "Y-last");
    auto file = r.rig.saved_file();
    ASSERT_TRUE(file.room);
    EXPECT_EQ(file.roomWish, (host::RoomWish{file.room->name, file.room->password})) << "the relay agrees";
    if (password) {
        EXPECT_EQ(seal::unseal(key(), *file.room->password)->str(), "Y-last");
    } else {
        EXPECT_EQ(file.room->name, "Y-last");
    }
}

INSTANTIATE_TEST_SUITE_P(Rooms, LateCommit, ::testing::Values(OrderCase{"Passwords", true}, OrderCase{"Names", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// A change answered as a success while "New link" is on its way survives a quit before the new
// room exists: after the next start the relay's room, the window and host.json agree.

TEST(ChangeOnTheReplacedRoom, SurvivesARestart) {
    RoomRig r;
    auto s = r.setup(r.saved_room());
    s.timings.room_retry = 60s;
    r.start_online(std::move(s));
    ASSERT_TRUE(r.rig.act(Action::SetPassword{"pw-one"}));
    r.script("password", {{"delayMs", 600}});
    r.script("create", {{"status", 503}}, 1000);
    const int updates = r.counter("updates");
    auto edit = std::async(std::launch::async, [&] { return r.rig.act(Action::SetPassword{"p-new"}); });
    r.wait_counter("updates", updates + 1);
    ASSERT_TRUE(r.rig.act(Action::NewRoom{}));  // its creation fails; the retry is a minute away
    ASSERT_TRUE(edit.get());                    // answered once the relay's room has p-new
    ASSERT_EQ(r.stand_in_room("old")["password"], "p-new");
    r.rig.stop();

    r.relay->ok({{"cmd", "unscript"}});
    r.rig.start(r.setup(r.rig.saved_file()));
    auto st = r.rig.states.wait([](auto& st) { return st.room.has_value(); });
    ASSERT_TRUE(st);
    EXPECT_EQ(st->room->roomId, "old");
    EXPECT_EQ(st->room->password, std::optional<std::string>("p-new")) << "the password that lets people in";
    EXPECT_EQ(r.stand_in_room("old")["password"], "p-new");
}

struct QuitCase {
    const char* name;
    json create;  // the answer to the new room's creation
};

struct ChangeWhileNewLink : ::testing::TestWithParam<QuitCase> {
    RoomRig r;
};

TEST_P(ChangeWhileNewLink, SurvivesAQuitBeforeTheNewRoom) {
    auto s = r.setup(r.saved_room());
    s.timings.room_retry = 60s;
    host::save_settings(r.rig.dir / "host.json", s.saved);  // as a run before this one left it
    r.start_online(std::move(s));
    r.script("create", GetParam().create, 1000);
    const int creations = r.counter("creations");
    auto pressed = std::async(std::launch::async, [&] { return r.rig.act(Action::NewRoom{}); });
    r.wait_counter("creations", creations + 1);
    ASSERT_TRUE(r.rig.act(Action::SetRoomName{"Saturday"}));
    ASSERT_TRUE(r.rig.act(Action::SetPassword{"band"}));
    r.rig.stop();
    pressed.wait();

    r.relay->ok({{"cmd", "unscript"}});
    auto file = r.rig.saved_file();
    ASSERT_TRUE(file.room);
    EXPECT_EQ(file.room->roomId, "old");
    r.rig.start(r.setup(file));
    auto st = r.rig.states.wait([](auto& st) {
        return st.room && st.room->name == "Saturday" && st.room->password == std::optional<std::string>("band");
    });
    ASSERT_TRUE(st) << "the name and password the user was told were set";
    EXPECT_EQ(st->room->roomId, "old");
    auto on_relay = r.wait_room("old", "password", "band");
    EXPECT_EQ(on_relay["name"], "Saturday");
    EXPECT_EQ(on_relay["password"], "band");
    file = r.wait_file([](auto& f) { return f.room && f.room->password; });  // once the relay's answer is in
    ASSERT_TRUE(file.room && file.room->password);
    EXPECT_EQ(file.room->name, "Saturday");
    EXPECT_EQ(seal::unseal(key(), *file.room->password)->str(), "band");
    EXPECT_EQ(file.roomWish, (host::RoomWish{file.room->name, file.room->password})) << "the relay agrees";
}

INSTANTIATE_TEST_SUITE_P(Rooms, ChangeWhileNewLink,
                         ::testing::Values(QuitCase{"Pending", {{"delayMs", 3000}}},
                                           QuitCase{"Retrying", {{"status", 503}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// A failed change stays reported after a new room was made, until the user changes the room
// again.

TEST(FailedChange, StaysReportedThroughANewRoom) {
    RoomRig r;
    r.start_online(r.setup(r.saved_room()));
    r.script("password", {{"status", 403}, {"body", R"({"error":"not today"})"}});
    ASSERT_TRUE(r.rig.act(Action::SetPassword{"band"}));
    const std::string failed = "The password was not changed: not today";
    EXPECT_EQ(r.rig.state().error, failed);

    r.rig.relay.status(RelayStatus::Rejected);  // the relay drops the room; a new one is made
    auto st = r.rig.states.wait([](auto& st) { return st.room && st.room->roomId != "old"; });
    ASSERT_TRUE(st);
    auto now = r.rig.state();
    EXPECT_EQ(now.error, failed);
    EXPECT_EQ(now.room->password, std::nullopt);

    ASSERT_TRUE(r.rig.act(Action::SetRoomName{"Saturday"}));
    EXPECT_EQ(r.rig.state().error, std::nullopt) << "a change that worked ends the report";
}

// ---------------------------------------------------------------------------------------------
// A creation answer whose room could never be used is a failed creation: nothing is kept.

TEST(UnusableCreationAnswer, IsRefusedAndNothingIsKept) {
    const std::string bodies[] = {
        R"({"roomId":"","hostSecret":"s"})",
        R"({"roomId":"../../x","hostSecret":"s"})",
        R"({"roomId":"abc","hostSecret":""})",
        R"({"roomId":"abc","hostSecret":")" + std::string(800000, 's') + R"("})",
        R"({"roomId":"abc","hostSecret":"abc, quintavel.v1"})",
        R"({"roomId":"abc","hostSecret":"abc def"})",
    };
    for (const auto& body : bodies) {
        RoomRig r;
        auto s = r.setup();
        s.timings.room_retry = 60s;
        r.script("create", {{"status", 200}, {"body", body}});
        r.rig.start(std::move(s));
        const std::string want = "The relay at " + r.relay->http_url() +
                                 " answered with something that cannot be used (error decoding response body). Retrying in 60 s.";
        auto st = r.rig.states.wait([&](auto& st) { return st.error == want; });
        ASSERT_TRUE(st) << body.substr(0, 60);
        EXPECT_FALSE(st->room);
        EXPECT_FALSE(r.rig.saved_file().room);
        EXPECT_EQ(r.rig.relay.starts(), 0);
    }
}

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
        want = "The relay at " + r.relay->http_url() +
               " did not make a room: relay refused to create a room (503). Retrying in 60 s.";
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


// ---------------------------------------------------------------------------------------------
// What the user sets while no room of this relay exists (the first start offline, or a saved room
// of another relay address) is kept, and the room the next start makes gets it: on the relay, in
// host.json and in the window.

enum class Before { NoRoom, RoomOfAnotherRelay };
struct OfflineCase {
    const char* name;
    Before before;
};

struct SetWhileNoRoom : ::testing::TestWithParam<OfflineCase> {
    RoomRig r;
};

TEST_P(SetWhileNoRoom, ReachesTheRoomOfTheNextStart) {
    host::Saved saved;
    if (GetParam().before == Before::RoomOfAnotherRelay) {
        r.relay->ok({{"cmd", "room"}, {"roomId", "old"}, {"hostSecret", "oldsecret"}});
        saved.room = host::SavedRoom{"http://127.0.0.1:9", "old", seal::seal(key(), "oldsecret"), "A-name",
                                     seal::seal(key(), "A-pw")};
        host::save_settings(r.rig.dir / "host.json", saved);
    }
    auto s = r.setup(saved);
    s.timings.room_retry = 200ms;
    r.script("create", {{"status", 503}}, 100000);  // every creation refused
    r.rig.start(std::move(s));
    ASSERT_TRUE(r.rig.states.wait([](auto& st) { return st.error.has_value(); }));
    ASSERT_TRUE(r.rig.act(Action::SetRoomName{"Wanted"}));
    ASSERT_TRUE(r.rig.act(Action::SetPassword{"wanted-pw"}));
    EXPECT_TRUE(r.rig.states.wait([](auto& st) {
        return !st.room && st.pendingRoom == host::PendingRoom{"Wanted", std::string("wanted-pw")};
    })) << "the window shows what was set";
    r.rig.stop();

    r.relay->ok({{"cmd", "unscript"}});
    r.rig.start(r.setup(r.rig.saved_file()));
    auto st = r.rig.states.wait([](auto& st) { return st.room.has_value(); });
    ASSERT_TRUE(st);
    const std::string id = st->room->roomId;
    EXPECT_NE(id, "old");
    EXPECT_EQ(st->room->name, "Wanted");
    EXPECT_EQ(st->room->password, std::optional<std::string>("wanted-pw"));
    auto on_relay = r.wait_room(id, "password", "wanted-pw");
    EXPECT_EQ(on_relay["name"], "Wanted");
    EXPECT_EQ(on_relay["password"], "wanted-pw") << "the link alone must not let anyone in";
    auto file = r.rig.saved_file();
    ASSERT_TRUE(file.room);
    EXPECT_EQ(file.room->roomId, id);
    EXPECT_EQ(file.room->name, "Wanted");
    ASSERT_TRUE(file.room->password);
    EXPECT_EQ(seal::unseal(key(), *file.room->password)->str(), "wanted-pw");
    auto now = r.rig.state();
    EXPECT_FALSE(now.error) << *now.error;
    EXPECT_EQ(now.room->name, "Wanted");
    EXPECT_EQ(now.room->password, std::optional<std::string>("wanted-pw"));
}

INSTANTIATE_TEST_SUITE_P(Rooms, SetWhileNoRoom,
                         ::testing::Values(OfflineCase{"FirstStartOffline", Before::NoRoom},
                                           OfflineCase{"RoomOfAnotherRelay", Before::RoomOfAnotherRelay}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// A password the user set that this run's key cannot open is never sent (the relay's password
// stays), never taken as no password and never sealed again under this run's key; the window says
// to set it again, and nothing is sent over and over.

TEST(UnreadableWish, ARunKeyBetweenTwoRunsChangesNothing) {
    RoomRig r;
    // Run 1: pw-one reaches the relay; the change to pw-two gets no answer.
    auto first = r.setup(r.saved_room());
    first.timings.room_resend = 60s;
    r.start_online(std::move(first));
    ASSERT_TRUE(r.rig.act(Action::SetPassword{"pw-one"}));
    ASSERT_EQ(r.stand_in_room("old")["password"], "pw-one");
    r.script("password", {{"drop", true}});
    ASSERT_TRUE(r.rig.act(Action::SetPassword{"pw-two"}));
    ASSERT_TRUE(r.rig.state().error);
    r.rig.stop();
    ASSERT_EQ(r.stand_in_room("old")["password"], "pw-one");

    // Run 2: the keychain gave no key, the host seals under a key of its own for this run.
    auto s = r.setup(r.rig.saved_file());
    s.key.reset();
    s.timings.room_retry = 60s;
    const int updates = r.counter("updates");
    r.rig.start(std::move(s));
    ASSERT_TRUE(r.rig.states.wait([](auto& st) { return st.error.has_value(); }));
    auto refused = r.rig.act(Action::SetPassword{"pw-three"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The room's secret could not be read.");
    ASSERT_TRUE(r.rig.act(Action::SetConfig{host::HostConfig{{1}, {}}}));  // a save of this run
    r.rig.stop();
    EXPECT_EQ(r.counter("updates"), updates) << "nothing goes out under a key that opens nothing";

    // Run 3: the keychain's key again. What the user set in the first run reaches the relay.
    r.rig.start(r.setup(r.rig.saved_file()));
    auto st = r.rig.states.wait([](auto& st) { return st.room && st.host.relay.status != RelayStatus::Idle; });
    ASSERT_TRUE(st);
    auto on_relay = r.wait_room("old", "password", "pw-two");
    EXPECT_EQ(on_relay["password"], "pw-two") << "not removed: " << on_relay.dump();
    EXPECT_EQ(r.rig.state().room->password, std::optional<std::string>("pw-two"));
    const int sent = r.counter("updates") - updates;
    EXPECT_EQ(r.rig.state().error, std::nullopt);
    EXPECT_LE(sent, 2) << "sent until the relay agreed, then no more";
    auto file = r.wait_file([](auto& f) {
        return f.room && f.roomWish && f.room->password && f.room->password == f.roomWish->password;
    });
    ASSERT_TRUE(file.room && file.room->password);
    EXPECT_EQ(seal::unseal(key(), *file.room->password)->str(), "pw-two");
}


TEST(UnreadableWish, IsNotSentAndTheWindowSaysToSetItAgain) {
    RoomRig r;
    r.start_online(r.setup(r.saved_room()));
    ASSERT_TRUE(r.rig.act(Action::SetPassword{"pw-one"}));
    r.rig.stop();
    // A password set in a run whose key is gone since (the file of an earlier version may hold one).
    auto file = r.file_json();
    const std::string unreadable = seal::seal(seal::Key::random(), "pw-lost");
    file.erase("roomWish");
    file["room"]["wishName"] = "Friday";
    file["room"]["wishPassword"] = unreadable;
    std::ofstream(r.rig.dir / "host.json") << file.dump(2);

    const int updates = r.counter("updates");
    r.rig.start(r.setup(host::load_settings(r.rig.dir / "host.json")));
    const std::string said = "The password set earlier could not be read. Set the password again.";
    auto st = r.rig.states.wait([&](auto& st) { return st.notices == std::vector<std::string>{said}; });
    ASSERT_TRUE(st) << r.rig.state().error.value_or("no error");
    EXPECT_EQ(st->room->password, std::nullopt);
    EXPECT_TRUE(st->room->passwordUnreadable) << "the relay requires pw-one";
    ASSERT_TRUE(r.rig.act(Action::SetConfig{host::HostConfig{{1}, {}}}));  // a save of this run
    EXPECT_EQ(r.counter("updates"), updates) << "nothing is sent for a password that cannot be read";
    EXPECT_EQ(r.stand_in_room("old")["password"], "pw-one") << "the relay's password stays";
    EXPECT_NE(r.file_json().dump().find(unreadable), std::string::npos) << "kept as it was, not sealed again";
    EXPECT_EQ(r.rig.state().notices, std::vector<std::string>{said});

    ASSERT_TRUE(r.rig.act(Action::SetPassword{"pw-new"}));
    EXPECT_EQ(r.stand_in_room("old")["password"], "pw-new");
    auto now = r.rig.state();
    EXPECT_EQ(now.error, std::nullopt);
    EXPECT_TRUE(now.notices.empty());
    EXPECT_EQ(now.room->password, std::optional<std::string>("pw-new"));
    EXPECT_EQ(r.counter("updates"), updates + 1);
}

// ---------------------------------------------------------------------------------------------
// A creation answer the host cannot use (the relay made a room that is left behind) counts as a
// refusal: the attempts come further and further apart.

TEST(UnusableCreationAnswer, BacksOffLikeARefusal) {
    RoomRig r;
    auto s = r.setup();
    s.timings.room_retry = 200ms;
    r.script("create", {{"status", 200}, {"body", R"({"roomId":"abc","hostSecret":"abc def"})"}}, 100000);
    r.rig.start(std::move(s));
    r.wait_counter("creations", 4);
    const auto made = r.creation_times();
    ASSERT_GE(made.size(), 4u);
    // The relay's clock: a busy machine may note one request late, which shortens the gap after it.
    EXPECT_GE(made[2] - made[1], 300) << "twice the first period";
    EXPECT_GE(made[3] - made[2], 600) << "four times the first period";
    const std::string want = "The relay at " + r.relay->http_url() +
                             " answered with something that cannot be used (error decoding response body). Retrying in 1.6 s.";
    EXPECT_TRUE(r.rig.states.wait([&](auto& st) { return st.error == want; })) << r.rig.state().error.value_or("");
}

// ---------------------------------------------------------------------------------------------
// A change whose answer does not say what became of it (lost after the relay made it, cut, or a
// server error) keeps what the user set: the window says it is being retried, and the host sends
// it again until the relay says yes. The relay, the window and host.json end on the value set.

struct UnknownCase {
    const char* name;
    std::vector<json> answers;  // to the change, then to each sending again
};

struct NotKnownChange : ::testing::TestWithParam<UnknownCase> {
    RoomRig r;
};

TEST_P(NotKnownChange, IsSentAgainUntilTheRelayAgrees) {
    auto s = r.setup(r.saved_room());
    s.timings.room_resend = 300ms;
    r.start_online(std::move(s));
    ASSERT_TRUE(r.rig.act(Action::SetPassword{"R0-pw"}));
    ASSERT_EQ(r.stand_in_room("old")["password"], "R0-pw");
    for (const auto& a : GetParam().answers) r.script("password", a);
    const int updates = r.counter("updates");
    ASSERT_TRUE(r.rig.act(Action::SetPassword{"R1-pw"}));
    auto now = r.rig.state();
    EXPECT_EQ(now.room->password, std::optional<std::string>("R1-pw")) << "what the user set stays";
    ASSERT_TRUE(now.error);
    EXPECT_NE(now.error->find("Retrying in 0.3 s."), std::string::npos) << *now.error;
    auto file = r.rig.saved_file();
    ASSERT_TRUE(file.roomWish && file.roomWish->password);
    EXPECT_EQ(seal::unseal(key(), *file.roomWish->password)->str(), "R1-pw");

    r.wait_counter("updates", updates + static_cast<int>(GetParam().answers.size()) + 1);
    auto st = r.rig.states.wait([](auto& st) { return !st.error && st.room; });
    ASSERT_TRUE(st) << r.rig.state().error.value_or("");
    EXPECT_EQ(st->room->password, std::optional<std::string>("R1-pw"));
    EXPECT_EQ(r.stand_in_room("old")["password"], "R1-pw") << "musicians given R1-pw can join";
    file = r.wait_file([](auto& f) { return f.room && !f.room->unsure; });
    ASSERT_TRUE(file.room && file.room->password);
    EXPECT_FALSE(file.room->unsure);
    EXPECT_EQ(seal::unseal(key(), *file.room->password)->str(), "R1-pw");
    EXPECT_EQ(file.roomWish, (host::RoomWish{file.room->name, file.room->password}));
}

INSTANTIATE_TEST_SUITE_P(
    Rooms, NotKnownChange,
    ::testing::Values(UnknownCase{"MadeAnswerLostThen503", {{{"apply", true}, {"drop", true}}, {{"status", 503}}}},
                      UnknownCase{"MadeAnswered500", {{{"apply", true}, {"status", 500}}}},
                      UnknownCase{"Answered503", {{{"status", 503}}}},
                      UnknownCase{"Answered408", {{{"status", 408}}}},
                      UnknownCase{"Answered429", {{{"status", 429}, {"body", R"({"error":"slow down"})"}}}},
                      UnknownCase{"Cut", {{{"drop", true}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A refusal of the value puts back what the relay has; a 401 or 404 says the room is gone: what
// the user set stays, and goes with the room that replaces it.

struct AnswerCase {
    const char* name;
    json answer;
    bool refusal;
};

struct AnsweredChange : ::testing::TestWithParam<AnswerCase> {
    RoomRig r;
};

TEST_P(AnsweredChange, RollsBackOnlyARefusal) {
    const auto& c = GetParam();
    auto s = r.setup(r.saved_room());
    s.timings.room_resend = 300ms;
    r.start_online(std::move(s));
    ASSERT_TRUE(r.rig.act(Action::SetPassword{"R0-pw"}));
    r.script("password", c.answer);
    ASSERT_TRUE(r.rig.act(Action::SetPassword{"R1-pw"}));
    if (c.refusal) {
        auto now = r.rig.state();
        EXPECT_EQ(now.room->password, std::optional<std::string>("R0-pw")) << "the relay keeps R0-pw";
        ASSERT_TRUE(now.error);
        EXPECT_TRUE(now.error->starts_with("The password was not changed: ")) << *now.error;
        EXPECT_EQ(r.stand_in_room("old")["password"], "R0-pw");
        auto file = r.rig.saved_file();
        EXPECT_EQ(file.roomWish, (host::RoomWish{file.room->name, file.room->password}));
        return;
    }
    auto st = r.rig.states.wait([](auto& st) { return st.room && st.room->roomId != "old"; });
    ASSERT_TRUE(st) << "a new room replaces the one the relay no longer takes";
    EXPECT_EQ(st->room->password, std::optional<std::string>("R1-pw"));
    EXPECT_EQ(r.wait_room(st->room->roomId, "password", "R1-pw")["password"], "R1-pw");
    EXPECT_EQ(r.stand_in_room(st->room->roomId)["name"], "Friday");
    auto file = r.wait_file([&](auto& f) { return f.room && f.room->roomId == st->room->roomId; });
    ASSERT_TRUE(file.room && file.room->password);
    EXPECT_EQ(seal::unseal(key(), *file.room->password)->str(), "R1-pw");
    auto now = r.rig.state();
    EXPECT_FALSE(now.error) << *now.error;
}

INSTANTIATE_TEST_SUITE_P(
    Rooms, AnsweredChange,
    ::testing::Values(AnswerCase{"Refused400", {{"status", 400}, {"body", R"({"error":"password too long"})"}}, true},
                      AnswerCase{"Refused403", {{"status", 403}}, true},
                      AnswerCase{"Refused413", {{"status", 413}}, true},
                      AnswerCase{"Refused422", {{"status", 422}, {"body", R"({"error":"no"})"}}, true},
                      AnswerCase{"RoomGone404", {{"status", 404}, {"body", R"({"error":"room not found"})"}}, false},
                      AnswerCase{"SecretGone401", {{"status", 401}, {"body", R"({"error":"unauthorized"})"}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// "The relay may hold another value" survives a restart: CB0 -> CB1 made by the relay with the
// answer lost, changed back to CB0 at once (nothing to send: the relay confirmed CB0), and a quit
// before the resend. The next start sends it again, and the relay ends on CB0.

TEST(NotKnownChange, IsSentAgainAfterARestart) {
    RoomRig r;
    auto s = r.setup(r.saved_room());
    s.timings.room_resend = 60s;  // not in this run
    r.start_online(std::move(s));
    ASSERT_TRUE(r.rig.act(Action::SetPassword{"CB0"}));
    r.script("password", {{"apply", true}, {"drop", true}});
    ASSERT_TRUE(r.rig.act(Action::SetPassword{"CB1"}));
    ASSERT_EQ(r.stand_in_room("old")["password"], "CB1");
    ASSERT_TRUE(r.rig.act(Action::SetPassword{"CB0"}));
    EXPECT_EQ(r.rig.state().room->password, std::optional<std::string>("CB0"));
    r.rig.stop();
    auto file = r.rig.saved_file();
    ASSERT_TRUE(file.room);
    EXPECT_TRUE(file.room->unsure) << "kept with the room";

    r.rig.start(r.setup(file));
    auto on_relay = r.wait_room("old", "password", "CB0");
    EXPECT_EQ(on_relay["password"], "CB0") << "the window says CB0: so must the relay";
    EXPECT_EQ(on_relay["name"], "Friday");
    ASSERT_TRUE(r.rig.states.wait([](auto& st) { return st.room && !st.error; }));
    file = r.wait_file([](auto& f) { return f.room && !f.room->unsure; });
    EXPECT_FALSE(file.room->unsure);
    EXPECT_EQ(seal::unseal(key(), *file.room->password)->str(), "CB0");
}

// ---------------------------------------------------------------------------------------------
// A change answered for a room that was replaced meanwhile changes no error: the new room has what
// the user set, and the window says nothing is wrong.

struct StaleCase {
    const char* name;
    json answer;        // to the change, which comes after the new room
    bool rejection;     // the relay rejected the room (otherwise New link)
};

struct StaleChangeAnswer : ::testing::TestWithParam<StaleCase> {
    RoomRig r;
};

TEST_P(StaleChangeAnswer, LeavesNoError) {
    const auto& c = GetParam();
    r.start_online(r.setup(r.saved_room()));
    r.script("password", c.answer);
    const int updates = r.counter("updates");
    auto edit = std::async(std::launch::async, [&] { return r.rig.act(Action::SetRoomName{"Saturday"}); });
    r.wait_counter("updates", updates + 1);
    if (c.rejection) r.rig.relay.status(RelayStatus::Rejected);
    else ASSERT_TRUE(r.rig.act(Action::NewRoom{}));
    ASSERT_TRUE(edit.get());  // answered once the old room's answer is in
    auto st = r.rig.states.wait([](auto& st) { return st.room && st.room->roomId != "old"; });
    ASSERT_TRUE(st);
    EXPECT_EQ(r.wait_room(st->room->roomId, "name", "Saturday")["name"], "Saturday");
    auto now = r.rig.state();
    EXPECT_EQ(now.room->name, "Saturday");
    EXPECT_FALSE(now.error) << *now.error;
}

INSTANTIATE_TEST_SUITE_P(
    Rooms, StaleChangeAnswer,
    ::testing::Values(StaleCase{"NewLinkThen404", {{"delayMs", 800}, {"status", 404}}, false},
                      StaleCase{"NewLinkThen503", {{"delayMs", 800}, {"status", 503}}, false},
                      StaleCase{"NewLinkThenRefused", {{"delayMs", 800}, {"status", 403}}, false},
                      StaleCase{"RejectionThen404", {{"delayMs", 800}, {"status", 404}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A change whose fate was not known is settled by a new room that carries what the user set.
TEST(NotKnownChange, EndsWithTheNewRoomThatCarriesIt) {
    RoomRig r;
    auto s = r.setup(r.saved_room());
    s.timings.room_resend = 60s;
    r.start_online(std::move(s));
    r.script("password", {{"status", 503}});
    ASSERT_TRUE(r.rig.act(Action::SetPassword{"pw"}));
    ASSERT_TRUE(r.rig.state().error);
    ASSERT_TRUE(r.rig.act(Action::NewRoom{}));
    auto now = r.rig.state();
    ASSERT_TRUE(now.room);
    EXPECT_NE(now.room->roomId, "old");
    EXPECT_EQ(r.stand_in_room(now.room->roomId)["password"], "pw");
    EXPECT_FALSE(now.error) << *now.error;
}

// ---------------------------------------------------------------------------------------------
// While no room exists, a change of what the user set goes with the next creation at once: it
// does not wait out the back-off earned by the values the relay refused.

struct SoonCase {
    const char* name;
    bool while_creating;  // the change comes while the refused creation is still on its way
};

struct ChangeWhileRefused : ::testing::TestWithParam<SoonCase> {
    RoomRig r;
};

TEST_P(ChangeWhileRefused, GoesWithTheNextCreationAtOnce) {
    auto saved = r.saved_room();
    saved.room->password = seal::seal(key(), std::string(200, 'p'));
    auto s = r.setup(std::move(saved));
    s.timings.room_retry = 60s;
    r.start_online(std::move(s));
    json refuse = {{"status", 400}, {"body", R"({"error":"password too long"})"}};
    if (GetParam().while_creating) refuse["delayMs"] = 600;
    r.script("password", refuse);
    const int creations = r.counter("creations");
    auto pressed = std::async(std::launch::async, [&] { return r.rig.act(Action::NewRoom{}); });
    if (GetParam().while_creating) {
        r.wait_counter("updates", 1);  // the carry-over is at the relay
    } else {
        ASSERT_TRUE(pressed.get());
        auto err = r.rig.state().error;
        ASSERT_TRUE(err);
        EXPECT_EQ(*err, "The relay at " + r.relay->http_url() +
                            " refused the new room's name and password: password too long. Retrying in 60 s.");
    }
    ASSERT_TRUE(r.rig.act(Action::SetPassword{"short"}));
    auto st = r.rig.states.wait([](auto& st) { return st.room && st.room->roomId != "old"; });
    ASSERT_TRUE(st) << "made at once, not a minute later";
    EXPECT_EQ(st->room->password, std::optional<std::string>("short"));
    EXPECT_EQ(r.stand_in_room(st->room->roomId)["password"], "short");
    EXPECT_EQ(r.counter("creations"), creations + 2);
    if (GetParam().while_creating) {
        ASSERT_TRUE(pressed.get());
    }
}

INSTANTIATE_TEST_SUITE_P(Rooms, ChangeWhileRefused,
                         ::testing::Values(SoonCase{"WhileBackingOff", false}, SoonCase{"WhileCreating", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Creations whose carry-over is never answered leave rooms behind, as refused ones do: they come
// further and further apart, and the window says what happened and when the next one comes.
TEST(UnansweredCarryOver, BacksOffLikeARefusal) {
    RoomRig r;
    auto s = r.setup(r.saved_room());
    s.timings.room_retry = 200ms;
    r.start_online(std::move(s));
    r.script("password", {{"drop", true}}, 1000);
    const int creations = r.counter("creations");
    ASSERT_TRUE(r.rig.act(Action::NewRoom{}));
    auto err = r.rig.state().error;
    ASSERT_TRUE(err);
    const std::string head = "The relay at " + r.relay->http_url() + " made a room but did not confirm its name and password (";
    EXPECT_TRUE(err->starts_with(head)) << *err;
    EXPECT_TRUE(err->ends_with("). Retrying in 0.2 s.")) << *err;
    r.wait_counter("creations", creations + 4);
    const auto made = r.creation_times();
    ASSERT_EQ(made.size(), static_cast<std::size_t>(creations + 4));
    const auto at = [&](int i) { return made[static_cast<std::size_t>(creations + i)]; };
    // The relay's clock: a busy machine may note one request late, which shortens the gap after it.
    EXPECT_GE(at(2) - at(1), 300) << "twice the first period";
    EXPECT_GE(at(3) - at(2), 600) << "four times the first period";
    ASSERT_TRUE(r.rig.states.wait([](auto& st) { return st.error && st.error->ends_with("Retrying in 1.6 s."); }));
}

// ---------------------------------------------------------------------------------------------
// The notice that the password set earlier cannot be read stays beside any other error, for as
// long as that is so.

TEST(UnreadableWish, TheNoticeStaysBesideAnotherError) {
    RoomRig r;
    auto saved = r.saved_room();
    saved.room->password = seal::seal(seal::Key::random(), "pw-lost");  // the relay may require it
    r.relay->ok({{"cmd", "room"}, {"roomId", "old"}, {"hostSecret", "oldsecret"}});
    r.start_online(r.setup(std::move(saved)));
    const std::string said = "The password set earlier could not be read. Set the password again.";
    auto st = r.rig.state();
    EXPECT_EQ(st.notices, std::vector<std::string>{said});
    EXPECT_FALSE(st.error) << *st.error;
    EXPECT_TRUE(st.room->passwordUnreadable) << "the field must not say there is none";

    ASSERT_TRUE(r.rig.act(Action::ConnectDesk{"::1"}));  // another error
    st = r.rig.state();
    EXPECT_EQ(st.error, "Could not open a connection to ::1: no IPv4 address");
    EXPECT_EQ(st.notices, std::vector<std::string>{said}) << "still so, beside the error";
    r.script("password", {{"status", 503}});
    ASSERT_TRUE(r.rig.act(Action::SetRoomName{"Saturday"}));
    st = r.rig.state();
    EXPECT_TRUE(st.error && st.error->starts_with("The name change was not confirmed")) << st.error.value_or("");
    EXPECT_EQ(st.notices, std::vector<std::string>{said});

    ASSERT_TRUE(r.rig.act(Action::SetPassword{"pw-new"}));
    st = r.rig.state();
    EXPECT_TRUE(st.notices.empty());
    EXPECT_FALSE(st.room->passwordUnreadable);
    EXPECT_EQ(r.stand_in_room("old")["password"], "pw-new");
}

// A room made while the password set earlier cannot be read gets none: the field may say so.
TEST(UnreadableWish, ANewRoomHasNoPasswordAndTheFieldMaySaySo) {
    RoomRig r;
    auto saved = r.saved_room();
    saved.room->password = seal::seal(seal::Key::random(), "pw-lost");
    r.start_online(r.setup(std::move(saved)));
    ASSERT_TRUE(r.rig.state().room->passwordUnreadable);
    ASSERT_TRUE(r.rig.act(Action::NewRoom{}));
    auto st = r.rig.state();
    ASSERT_TRUE(st.room);
    EXPECT_NE(st.room->roomId, "old");
    EXPECT_EQ(r.stand_in_room(st.room->roomId)["password"], nullptr);
    EXPECT_FALSE(st.room->passwordUnreadable) << "the new room has no password";
    EXPECT_EQ(st.notices.size(), 1u) << "what was set is still unreadable";
}

// copyLink with no room is refused, and nothing is copied.
TEST(CopyLink, WithoutARoomIsRefused) {
    RoomRig r;
    r.script("create", {{"status", 503}}, 1000);
    auto s = r.setup();
    s.timings.room_retry = 60s;
    r.rig.start(std::move(s));
    ASSERT_TRUE(r.rig.states.wait([](auto& st) { return st.error.has_value(); }));
    auto copied = r.rig.act(Action::CopyLink{});
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), "The link was not copied: there is no room yet.");
    std::lock_guard lk(r.rig.clipboard_m);
    EXPECT_TRUE(r.rig.clipboard.empty());
}

}  // namespace

// tsan
// The ten actions against the host loop, with the relay stand-in answering the rooms interface.
#include "host/loop_support.hpp"
#include "relay/standin.hpp"
#include "rt/log.hpp"
#include "text/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>

namespace {

using namespace loop;
using host::Action;
using host::RelayStatus;
using nlohmann::json;

struct Actions : ::testing::Test {
    HostRig rig;
    std::unique_ptr<standin::StandIn> relay = standin::StandIn::start();
    std::atomic<int> discoveries{0};

    host::HostSetup setup(host::Saved saved = {}) {
        auto s = rig.setup(std::move(saved));
        s.relay_url = relay->http_url();
        s.reach.start_relay = nullptr;
        s.reach.discover = [this](rt::Duration) -> rt::Task<std::vector<x32::DeskInfo>> { return slow_discovery(); };
        return s;
    }
    rt::Task<std::vector<x32::DeskInfo>> slow_discovery() {
        ++discoveries;
        co_await rt::sleep(200ms);
        co_return std::vector<x32::DeskInfo>{x32::DeskInfo{"127.0.0.5", "Stage", "X32", "4.06"}};
    }
    // Started with a room made on the stand-in and online.
    host::HostState start(host::Saved saved = {}) {
        rig.start(setup(std::move(saved)));
        auto st = rig.states.wait([](auto& st) { return st.room && st.host.relay.status == RelayStatus::Online; });
        EXPECT_TRUE(st);
        return st ? *st : rig.state();
    }
    json stand_in_room(const std::string& id) {
        auto all = relay->ok({{"cmd", "status"}});
        for (auto& r : all["rooms"])
            if (r["roomId"] == id) return r;
        return {};
    }
};

TEST_F(Actions, ConnectDeskTrimsTheAddressAndIgnoresABlankOne) {
    start();
    EXPECT_TRUE(rig.act(Action::ConnectDesk{" \t\u00a0 "}));
    auto st = rig.state();
    EXPECT_FALSE(st.host.desk.host);
    EXPECT_FALSE(st.deskHost);

    ASSERT_TRUE(rig.act(Action::ConnectTestDesk{}));
    ASSERT_TRUE(rig.state().testDesk);
    EXPECT_TRUE(rig.act(Action::ConnectDesk{"\u2003 127.0.0.1\n"}));
    st = rig.state();
    EXPECT_EQ(st.host.desk.host, "127.0.0.1");
    EXPECT_EQ(st.deskHost, "127.0.0.1");
    EXPECT_FALSE(st.testDesk) << "the running test desk stops";
    auto file = rig.saved_file();
    EXPECT_EQ(file.deskHost, "127.0.0.1");
    EXPECT_FALSE(file.testDesk);
}

TEST_F(Actions, TheTestDeskKeepsTheSavedAddressAndDisconnectingClearsBoth) {
    start();
    ASSERT_TRUE(rig.act(Action::ConnectDesk{"127.0.0.3"}));
    ASSERT_TRUE(rig.act(Action::ConnectTestDesk{}));
    auto file = rig.saved_file();
    EXPECT_TRUE(file.testDesk);
    EXPECT_EQ(file.deskHost, "127.0.0.3");
    ASSERT_TRUE(rig.act(Action::DisconnectDesk{}));
    auto st = rig.state();
    EXPECT_FALSE(st.testDesk);
    EXPECT_FALSE(st.host.desk.host);
    file = rig.saved_file();
    EXPECT_FALSE(file.testDesk);
    EXPECT_FALSE(file.deskHost);
}

TEST_F(Actions, RoomNamesAreTrimmedAndCutTo60Characters) {
    auto st = start();
    const std::string id = st.room->roomId;
    std::string name;
    for (int i = 0; i < 75; ++i) name += (i % 2 ? "\u00e9" : "a");  // 75 characters, some two bytes long
    EXPECT_TRUE(rig.act(Action::SetRoomName{"  " + name + "  "}));
    std::string want;
    for (int i = 0; i < 60; ++i) want += (i % 2 ? "\u00e9" : "a");
    EXPECT_EQ(stand_in_room(id)["name"], want);
    EXPECT_EQ(rig.state().room->name, want);
    EXPECT_EQ(rig.saved_file().room->name, want);

    EXPECT_TRUE(rig.act(Action::SetRoomName{"   "}));
    EXPECT_EQ(stand_in_room(id)["name"], "");
    EXPECT_EQ(rig.state().room->name, "");
}

TEST_F(Actions, PasswordsAreSealedAndABlankOneRemovesThePassword) {
    auto st = start();
    const std::string id = st.room->roomId;
    EXPECT_TRUE(rig.act(Action::SetPassword{" band "}));
    EXPECT_EQ(stand_in_room(id)["password"], "band");
    EXPECT_EQ(rig.state().room->password, "band");
    auto file = rig.saved_file();
    ASSERT_TRUE(file.room->password);
    EXPECT_EQ(file.room->password->rfind("gcm:", 0), 0u) << "never in the clear";

    EXPECT_TRUE(rig.act(Action::SetPassword{"  "}));
    EXPECT_TRUE(stand_in_room(id)["password"].is_null());
    EXPECT_FALSE(rig.state().room->password);
    EXPECT_FALSE(rig.saved_file().room->password);
}

TEST_F(Actions, ARefusedChangeIsASuccessWithAnErrorText) {
    start();
    relay->ok({{"cmd", "script"}, {"route", "password"}, {"answer", {{"status", 422}, {"body", "<html>"}}}});
    EXPECT_TRUE(rig.act(Action::SetRoomName{"Friday"}));
    EXPECT_EQ(rig.state().error, "The name was not changed: relay refused the change (422)");
    EXPECT_TRUE(rig.act(Action::SetRoomName{"Friday"}));
    EXPECT_FALSE(rig.state().error) << "a change that works clears it";
}

TEST_F(Actions, ASecretThatDoesNotOpenIsReportedToTheCaller) {
    host::Saved s;
    auto other = seal::Key::random();
    s.room = host::SavedRoom{relay->http_url(), "r9", seal::seal(other, "x"), "", std::nullopt};
    std::ofstream(rig.dir / "host.json") << host::serialize_settings(s);
    const host::Saved s_file = s;
    rig.start(setup(std::move(s)));
    auto st = rig.states.wait([](auto& st) { return st.error.has_value(); });
    ASSERT_TRUE(st);
    EXPECT_EQ(*st->error, "The room's secret could not be read. Make a new link.");
    EXPECT_FALSE(st->room) << "a link that cannot work is not shown";
    ASSERT_FALSE(rig.act(Action::CopyLink{}));
    {
        std::lock_guard lk(rig.clipboard_m);
        EXPECT_TRUE(rig.clipboard.empty()) << "nor copied";
    }
    EXPECT_EQ(rig.saved_file(), s_file) << "the room stays in host.json";
    auto r = rig.act(Action::SetPassword{"x"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The room's secret could not be read.");
}

TEST_F(Actions, ANewRoomCarriesTheNameAndTheSealedPassword) {
    auto st = start();
    ASSERT_TRUE(rig.act(Action::SetRoomName{"Friday"}));
    ASSERT_TRUE(rig.act(Action::SetPassword{"band"}));
    const auto sealed = *rig.saved_file().room->password;
    ASSERT_TRUE(rig.act(Action::NewRoom{}));
    auto next = rig.state();
    ASSERT_TRUE(next.room);
    EXPECT_NE(next.room->roomId, st.room->roomId);
    EXPECT_EQ(next.room->name, "Friday");
    EXPECT_EQ(next.room->password, "band");
    EXPECT_EQ(rig.saved_file().room->password, sealed) << "the same sealed text";
    auto r = stand_in_room(next.room->roomId);
    EXPECT_EQ(r["name"], "Friday");
    EXPECT_EQ(r["password"], "band");
}

TEST_F(Actions, ASecondNewRoomBeforeTheFirstExistsCarriesTheNameAndStays) {
    auto st = start();
    ASSERT_TRUE(rig.act(Action::SetRoomName{"Friday"}));
    relay->ok({{"cmd", "script"}, {"route", "create"}, {"answer", {{"delayMs", 400}}}});
    const int creations = relay->ok({{"cmd", "status"}})["counters"]["creations"].get<int>();
    auto first = std::async(std::launch::async, [&] { return rig.act(Action::NewRoom{}); });
    // The first creation has reached the relay (its answer comes 400 ms later).
    relay->ok({{"cmd", "wait"}, {"counter", "creations"}, {"atLeast", creations + 1}, {"timeoutMs", 10000}});
    EXPECT_TRUE(rig.act(Action::NewRoom{}));  // carries what the first press took over
    auto second_room = rig.state().room;
    ASSERT_TRUE(second_room);
    EXPECT_EQ(second_room->name, "Friday");
    EXPECT_TRUE(first.get());
    auto last = rig.state().room;
    ASSERT_TRUE(last);
    EXPECT_EQ(last->roomId, second_room->roomId) << "the older creation, finished later, does not replace it";
    EXPECT_EQ(rig.saved_file().room->roomId, last->roomId);
}

TEST_F(Actions, CopyLinkDiscoverSetConfigAndOpenAtLogin) {
    // No room yet (creation refused): copying is refused and copies nothing.
    relay->ok({{"cmd", "script"}, {"route", "create"}, {"answer", {{"status", 503}}}, {"count", 1000}});
    rig.start(setup());
    ASSERT_TRUE(rig.states.wait([](auto& st) { return st.error.has_value(); }));
    EXPECT_EQ(rig.act(Action::CopyLink{}).error(), "The link was not copied: there is no room yet.");
    {
        std::lock_guard lk(rig.clipboard_m);
        EXPECT_TRUE(rig.clipboard.empty());
    }
    relay->ok({{"cmd", "unscript"}});
    ASSERT_TRUE(rig.act(Action::NewRoom{}));
    auto st = rig.state();
    ASSERT_TRUE(st.room);
    EXPECT_TRUE(rig.act(Action::CopyLink{}));
    {
        std::lock_guard lk(rig.clipboard_m);
        EXPECT_EQ(rig.clipboard, (std::vector<std::string>{st.room->joinUrl}));
    }

    EXPECT_TRUE(rig.act(Action::Discover{}));
    EXPECT_TRUE(rig.act(Action::Discover{}));
    EXPECT_TRUE(rig.state().discovering);
    auto found = rig.states.wait([](auto& st) { return !st.discovering && !st.desks.empty(); });
    ASSERT_TRUE(found);
    EXPECT_EQ(found->desks[0].name, "Stage");
    EXPECT_EQ(discoveries.load(), 1) << "one discovery for both requests";

    EXPECT_TRUE(rig.act(Action::SetConfig{host::HostConfig{{3, 0, 1, 3}, {5, 255, 2, 5}}}));
    EXPECT_EQ(rig.state().host.config, (host::HostConfig{{1, 3}, {5, 2}}));
    auto file = rig.saved_file();
    EXPECT_EQ(file.config, (host::HostConfig{{1, 3}, {5, 2}}));
    EXPECT_TRUE(file.configured);

    EXPECT_TRUE(rig.act(Action::SetOpenAtLogin{true}));
    EXPECT_TRUE(rig.state().openAtLogin);
}

TEST_F(Actions, AFailedLoginItemChangeAnswersWithItsText) {
    auto s = setup();
    s.login_item.set = [](bool) -> host::ActionResult { return std::unexpected("Could not find your home folder."); };
    rig.start(std::move(s));
    auto r = rig.act(Action::SetOpenAtLogin{true});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Could not find your home folder.");
    EXPECT_FALSE(rig.state().error) << "not the host's error";
}


// A login item on a slow home folder: every look at its file and every change of it waits at a
// gate until the test opens it, and it counts both.
struct SlowLoginItem {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    bool there = false;  // the file
    int reads = 0, sets = 0;
    std::vector<bool> changes;

    void pass() {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return open; });
    }
    void gate(bool opened) {
        std::lock_guard lk(m);
        open = opened;
        cv.notify_all();
    }
    host::LoginItem item(std::shared_ptr<SlowLoginItem> self) {
        return host::LoginItem{[self] {
                                   self->pass();
                                   std::lock_guard lk(self->m);
                                   ++self->reads;
                                   return self->there;
                               },
                               [self](bool on) -> host::ActionResult {
                                   self->pass();
                                   std::lock_guard lk(self->m);
                                   ++self->sets;
                                   self->changes.push_back(on);
                                   if (on && self->there) return std::unexpected(std::string("Could not turn on Open at login: Input/output error"));
                                   self->there = on;
                                   return {};
                               }};
    }
    int count(int SlowLoginItem::*what) {
        std::lock_guard lk(m);
        return this->*what;
    }
};

TEST_F(Actions, TheLoginItemsFileWorkNeverHoldsTheHost) {
    auto slow = std::make_shared<SlowLoginItem>();
    slow->there = true;  // turned on in an earlier run
    struct OpenAtEnd {
        std::shared_ptr<SlowLoginItem> item;
        ~OpenAtEnd() { item->gate(true); }  // a host held at the gate can still end
    } open_at_end{slow};
    auto s = setup();
    s.login_item = slow->item(slow);
    rig.start(std::move(s));
    auto ask_state = [&]() -> std::optional<host::HostState> {
        auto [tx, rx] = rt::oneshot<host::HostState>();
        if (!rig.handle.events().post(host::Event(host::Event::GetState{std::move(tx)}))) return std::nullopt;
        return rx.wait_for(20s);
    };
    // The start's look at the file waits at the gate: the host answers meanwhile.
    auto first = ask_state();
    ASSERT_TRUE(first) << "the host answers while the login item's file is being looked at";
    EXPECT_FALSE(first->openAtLogin) << "nothing is known of the file yet";

    // Two changes in a row while the gate is shut: neither is answered, and the host goes on.
    // Posted from this one thread, so that the host gets them in this order.
    auto [off_tx, off] = rt::oneshot<host::ActionResult>();
    auto [on_tx, on] = rt::oneshot<host::ActionResult>();
    rig.handle.events().post(host::Event(host::Event::Action{Action::SetOpenAtLogin{false}, std::move(off_tx)}));
    rig.handle.events().post(host::Event(host::Event::Action{Action::SetOpenAtLogin{true}, std::move(on_tx)}));
    EXPECT_TRUE(rig.act(Action::SetConfig{host::HostConfig{{1}, {2}}})) << "other actions are answered";
    ASSERT_TRUE(ask_state());
    EXPECT_FALSE(off.ready()) << "a change is answered once its file work is done";
    EXPECT_FALSE(on.ready());

    slow->gate(true);
    auto off_answer = off.wait_for(20s);
    auto on_answer = on.wait_for(20s);
    EXPECT_TRUE(off_answer && *off_answer);
    EXPECT_TRUE(on_answer && *on_answer);
    {
        std::lock_guard lk(slow->m);
        EXPECT_EQ(slow->changes, (std::vector<bool>{false, true})) << "one change at a time, in the order asked";
        EXPECT_TRUE(slow->there);
    }
    auto st = rig.states.wait([](auto& st) { return st.openAtLogin; });
    ASSERT_TRUE(st) << "the state shows the file as it was read after the last change";
    EXPECT_TRUE(rig.state().openAtLogin);

    // The file is looked at once at the start and once after each change, never for a state.
    const int reads = slow->count(&SlowLoginItem::reads);
    EXPECT_EQ(reads, 3);
    for (std::uint8_t bus = 1; bus <= 5; ++bus) EXPECT_TRUE(rig.act(Action::SetConfig{host::HostConfig{{bus}, {}}}));
    ASSERT_TRUE(rig.states.wait([](auto& st) { return st.host.config.buses == std::vector<std::uint8_t>{5}; }));
    EXPECT_EQ(slow->count(&SlowLoginItem::reads), reads);

    // A change that fails is answered with its text, and the file is looked at again.
    auto failed = rig.act(Action::SetOpenAtLogin{true});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Could not turn on Open at login: Input/output error");
    EXPECT_EQ(slow->count(&SlowLoginItem::reads), reads + 1);
    EXPECT_TRUE(rig.state().openAtLogin);
    EXPECT_FALSE(rig.state().error) << "not the host's error";
}
}  // namespace

namespace {

// The rooms interface of the stand-in with a relay link that the test plays.
TEST_F(Actions, TwoRejectionsMakeOneNewRoomAndTheOldTaskIsNotHeardAnyMore) {
    relay->ok({{"cmd", "room"}, {"roomId", "old"}, {"hostSecret", "oldsecret"}});
    host::Saved saved;
    saved.room = host::SavedRoom{relay->http_url(), "old", seal::seal(key(), "oldsecret"), "Friday", std::nullopt};
    auto s = setup(std::move(saved));
    s.reach.start_relay = [this](host::RelayStart r) { return rig.relay.start(std::move(r)); };
    // A room rejected within this period of its creation waits for the rest of it (below).
    s.timings.room_retry = 500ms;
    rig.start(std::move(s));
    ASSERT_TRUE(rig.relay.wait_started(1));
    EXPECT_EQ(rig.relay.secret(), "oldsecret");
    auto old_sink = rig.relay.sink();
    rig.relay.status(RelayStatus::Online);
    rig.relay.watch({1, 2}, true, 3);
    auto st = rig.states.wait([](auto& st) { return st.host.relay.clients == 3; });
    ASSERT_TRUE(st);
    EXPECT_EQ(st->host.relay.watching, (std::vector<std::uint8_t>{1, 2}));

    const int creations = relay->ok({{"cmd", "status"}})["counters"]["creations"].get<int>();
    rig.relay.status(RelayStatus::Rejected);
    rig.relay.status(RelayStatus::Rejected);
    ASSERT_TRUE(rig.relay.wait_started(2));
    st = rig.states.wait([](auto& st) { return st.room && st.room->roomId != "old"; });
    ASSERT_TRUE(st);
    EXPECT_EQ(st->room->name, "Friday") << "the rejected room's name is carried over";
    EXPECT_TRUE(st->host.relay.watching.empty()) << "what musicians had open is gone with the link";
    EXPECT_EQ(st->host.relay.clients, 0u);
    // A request the host starts now has gone to the relay and back: a second creation, started
    // by the second rejection long before, would have arrived first.
    ASSERT_TRUE(rig.act(Action::SetRoomName{"Friday"}));
    EXPECT_EQ(relay->ok({{"cmd", "status"}})["counters"]["creations"].get<int>(), creations + 1);
    EXPECT_EQ(rig.relay.starts(), 2);

    // The first task's late events carry its old generation and change nothing.
    old_sink(relay::RelayEvent{relay::RelayEvent::Status{relay::LinkStatus::Online}});
    EXPECT_EQ(rig.state().host.relay.status, RelayStatus::Connecting);  // read after the late event
    rig.relay.status(RelayStatus::Online);
    st = rig.states.wait([](auto& st) { return st.host.relay.status == RelayStatus::Online; });
    ASSERT_TRUE(st);

    // The room made after a rejection may itself be rejected later: that again makes one room.
    const std::string second = st->room->roomId;
    rig.relay.status(RelayStatus::Rejected);
    rig.relay.status(RelayStatus::Rejected);
    ASSERT_TRUE(rig.relay.wait_started(3));
    st = rig.states.wait([&](auto& st) { return st.room && st.room->roomId != second; });
    ASSERT_TRUE(st);
    EXPECT_EQ(st->room->name, "Friday");
    ASSERT_TRUE(rig.act(Action::SetRoomName{"Friday"}));  // as above
    EXPECT_EQ(relay->ok({{"cmd", "status"}})["counters"]["creations"].get<int>(), creations + 2);
    EXPECT_EQ(rig.relay.starts(), 3);
}

// host.json cannot be written (its folder is a file): the room made at start is shown with the
// failure in the state's error and one line on standard error, however often saving fails; every
// change tries again, and the first save that works clears the error and keeps the room.
TEST_F(Actions, AFailedSaveIsShownAndTriedAgainAtTheNextChange) {
    const fs::path folder = rig.dir / "config";
    std::ofstream(folder) << "not a folder";
    auto s = setup();
    s.settings_path = folder / "host.json";
    testing::internal::CaptureStderr();
    rig.start(std::move(s));
    auto st = rig.states.wait([](auto& st) {
        return st.room && st.error && st.error->starts_with(host::kSettingsNotSaved);
    });
    ASSERT_TRUE(st) << "the failure is in the state's error";
    EXPECT_NE(st->error->find("Not a directory"), std::string::npos) << *st->error;
    const std::string room = st->room->roomId;

    ASSERT_TRUE(rig.act(Action::SetConfig{host::HostConfig{{1, 2}, {}}}));
    ASSERT_TRUE(rig.act(Action::ConnectTestDesk{}));
    EXPECT_TRUE(rig.state().error && rig.state().error->starts_with(host::kSettingsNotSaved));
    rt::flush_log();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find(host::kSettingsNotSaved), std::string::npos) << said;

    // The saves asked for so far have failed before the folder can be made.
    rig.settle();
    fs::remove(folder);
    ASSERT_TRUE(rig.act(Action::SetConfig{host::HostConfig{{3}, {}}}));
    st = rig.states.wait([](auto& st) { return !st.error; });
    ASSERT_TRUE(st) << "a save that works clears the error";
    rig.settle();
    const auto file = host::load_settings(folder / "host.json");
    ASSERT_TRUE(file.room);
    EXPECT_EQ(file.room->roomId, room);
    EXPECT_EQ(file.config.buses, std::vector<std::uint8_t>{3});
}

}  // namespace

namespace {

// A writer of host.json that a test can hold shut: each save is recorded as it starts and waits
// while the gate is shut, then writes as the program does.
struct SaveGate {
    std::mutex m;
    std::condition_variable cv;
    bool shut = false;
    std::vector<std::string> texts;

    host::SettingsWriter writer() {
        return [this](const fs::path& path, const std::string& text) {
            {
                std::unique_lock lk(m);
                texts.push_back(text);
                cv.notify_all();
                cv.wait(lk, [&] { return !shut; });
            }
            return host::write_settings_text(path, text);
        };
    }
    void set_shut(bool on) {
        std::lock_guard lk(m);
        shut = on;
        cv.notify_all();
    }
    bool wait_started(std::size_t n) {
        std::unique_lock lk(m);
        return cv.wait_for(lk, 10s, [&] { return texts.size() >= n; });
    }
    std::vector<std::uint8_t> buses(std::size_t i) {
        std::lock_guard lk(m);
        return host::read_settings(texts.at(i)).value_or(host::Saved{}).config.buses;
    }
};

}  // namespace

// A desk address too long for any settings file is refused as the action's error: it is neither
// connected to nor kept, and the saves after it work.
TEST_F(Actions, AValueTooLargeToSaveIsRefusedAndNotKept) {
    start();
    ASSERT_TRUE(rig.act(Action::ConnectDesk{"127.0.0.1"}));
    auto refused = rig.act(Action::ConnectDesk{std::string(1'100'000, 'a')});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with(host::kChangeNotSaved)) << refused.error().substr(0, 200);
    auto st = rig.state();
    EXPECT_EQ(st.deskHost, "127.0.0.1");
    EXPECT_EQ(st.host.desk.host, "127.0.0.1");

    ASSERT_TRUE(rig.act(Action::SetConfig{host::HostConfig{{2}, {}}}));
    const auto file = rig.saved_file();
    EXPECT_EQ(file.deskHost, "127.0.0.1");
    EXPECT_EQ(file.config.buses, std::vector<std::uint8_t>{2});
    st = rig.state();
    EXPECT_FALSE(st.error && st.error->starts_with(host::kSettingsNotSaved)) << *st.error;
}

// A name or password longer than 256 characters is refused as the action's error before anything
// is sent or kept; one of 256 goes through (a name is then cut to its first 60 characters).
TEST_F(Actions, ARoomNameOrPasswordOver256CharactersIsRefused) {
    auto st = start();
    const std::string id = st.room->roomId;
    ASSERT_TRUE(rig.act(Action::SetRoomName{"Friday"}));
    ASSERT_TRUE(rig.act(Action::SetPassword{"band"}));
    auto chars = [](std::size_t n) {
        std::string t;
        for (std::size_t i = 0; i < n; ++i) t += (i % 2 ? "\u00e9" : "b");  // some two bytes long
        return t;
    };
    struct Case {
        bool password;
        std::string text;
        std::optional<std::string> refused;  // the action's error, or none when it goes through
    } cases[] = {
        {true, std::string(800'000, 'p'), "The password is longer than 256 characters."},
        {true, chars(257), "The password is longer than 256 characters."},
        {true, "  " + chars(257) + "  ", "The password is longer than 256 characters."},
        {false, chars(257), "The name is longer than 256 characters."},
        {false, std::string(800'000, 'n'), "The name is longer than 256 characters."},
        {true, "  " + chars(256) + "  ", std::nullopt},
        {false, chars(256), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20) + "... " + std::to_string(c.text.size()) + " bytes");
        const auto before = stand_in_room(id);
        const auto shown = rig.state().room;
        const int updates = relay->ok({{"cmd", "status"}})["counters"]["updates"].get<int>();
        auto r = c.password ? rig.act(Action::SetPassword{c.text}) : rig.act(Action::SetRoomName{c.text});
        if (c.refused) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.refused);
            EXPECT_EQ(relay->ok({{"cmd", "status"}})["counters"]["updates"].get<int>(), updates) << "nothing sent";
            EXPECT_EQ(rig.state().room, shown);
        } else {
            ASSERT_TRUE(r) << r.error();
            const std::string want = c.password ? chars(256) : text::first_chars(c.text, 60);
            EXPECT_EQ(stand_in_room(id)[c.password ? "password" : "name"], want);
        }
        // The saves after it work and keep what they are given.
        ASSERT_TRUE(rig.act(Action::SetConfig{host::HostConfig{{2}, {static_cast<std::uint8_t>(c.text.size() % 200)}}}));
        const auto file = rig.saved_file();
        EXPECT_EQ(file.config.strips, std::vector<std::uint8_t>{static_cast<std::uint8_t>(c.text.size() % 200)});
        ASSERT_TRUE(file.room);
        if (c.refused) {
            EXPECT_EQ(file.room->name, before["name"].get<std::string>());
            ASSERT_TRUE(file.room->password);
            EXPECT_EQ(seal::unseal(key(), *file.room->password)->str(), before["password"].get<std::string>());
        }
        const auto now = rig.state();
        EXPECT_FALSE(now.error) << *now.error;
    }
}

// A desk failure after a failed save does not hide it: the save's error is shown until a save
// works, then the desk's.
TEST_F(Actions, TheSaveErrorStaysShownUntilASaveWorks) {
    const fs::path folder = rig.dir / "config";
    std::ofstream(folder) << "not a folder";
    auto s = setup();
    s.settings_path = folder / "host.json";
    rig.start(std::move(s));
    ASSERT_TRUE(rig.states.wait([](auto& st) {
        return st.room && st.error && st.error->starts_with(host::kSettingsNotSaved);
    }));
    ASSERT_TRUE(rig.act(Action::ConnectDesk{"::1"}));  // answered once the connection has failed
    rig.settle();
    auto st = rig.state();
    ASSERT_TRUE(st.error);
    EXPECT_TRUE(st.error->starts_with(host::kSettingsNotSaved)) << *st.error;

    fs::remove(folder);
    ASSERT_TRUE(rig.act(Action::SetConfig{host::HostConfig{{3}, {}}}));
    EXPECT_TRUE(rig.states.wait([](auto& st) {
        return st.error == std::optional<std::string>("Could not open a connection to ::1: no IPv4 address");
    }));
}

// host.json is written on the worker, one save at a time: while a save is held, the actions are
// answered, and of the states saved meanwhile only the newest is written after it.
TEST_F(Actions, SavesGoOneAtATimeAndTheNewestWins) {
    SaveGate gate;
    auto s = setup();
    s.settings_writer = gate.writer();
    rig.start(std::move(s));
    ASSERT_TRUE(rig.states.wait([](auto& st) { return st.room && st.host.relay.status == RelayStatus::Online; }));
    rig.settle();
    gate.set_shut(true);
    std::size_t first;
    {
        std::lock_guard lk(gate.m);
        first = gate.texts.size();
    }
    ASSERT_TRUE(rig.act(Action::SetConfig{host::HostConfig{{1}, {}}}));
    ASSERT_TRUE(gate.wait_started(first + 1));
    ASSERT_TRUE(rig.act(Action::SetConfig{host::HostConfig{{2}, {}}}));
    ASSERT_TRUE(rig.act(Action::SetConfig{host::HostConfig{{3}, {}}}));
    EXPECT_EQ(rig.state().host.config.buses, std::vector<std::uint8_t>{3}) << "the loop goes on meanwhile";
    gate.set_shut(false);
    EXPECT_EQ(rig.saved_file().config.buses, std::vector<std::uint8_t>{3});
    std::lock_guard lk(gate.m);
    ASSERT_EQ(gate.texts.size(), first + 2);
    EXPECT_EQ(host::read_settings(gate.texts[first]).value_or(host::Saved{}).config.buses, std::vector<std::uint8_t>{1});
    EXPECT_EQ(host::read_settings(gate.texts[first + 1]).value_or(host::Saved{}).config.buses,
              std::vector<std::uint8_t>{3});
}

// The program ends while saves are under way on a slow disk: host.json holds the last state.
TEST_F(Actions, TheLastStateIsSavedWhenTheProgramEnds) {
    auto s = setup();
    s.settings_writer = [](const fs::path& path, const std::string& text) {
        std::this_thread::sleep_for(50ms);
        return host::write_settings_text(path, text);
    };
    rig.start(std::move(s));
    ASSERT_TRUE(rig.states.wait([](auto& st) { return st.room && st.host.relay.status == RelayStatus::Online; }));
    ASSERT_TRUE(rig.act(Action::SetConfig{host::HostConfig{{4}, {}}}));
    ASSERT_TRUE(rig.act(Action::SetConfig{host::HostConfig{{5}, {}}}));
    rig.stop();
    EXPECT_EQ(host::load_settings(rig.dir / "host.json").config.buses, std::vector<std::uint8_t>{5});
}

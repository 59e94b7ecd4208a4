// Tables for the shell's rules: navigation, which documents and commands reach the host, the
// page commands' routing and argument fallbacks, the status item's lines and menu, base
// addresses, the start mode, the settings key and the embedded files.
#include "app/app.hpp"
#include "app/assets.hpp"
#include "app/commands.hpp"
#include "app/keychain.hpp"
#include "app/shell_core.hpp"
#include "app/tray.hpp"
#include "host/events.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------------------------------------
// Navigation

TEST(Navigation, Table) {
    using N = app::Navigation;
    struct Row {
        const char* uri;
        N kind;
        const char* browser;  // the address handed to the browser
    } rows[] = {
        {"velmor://localhost/", N::Allow, ""},
        {"velmor://localhost/assets/x.js", N::Allow, ""},
        {"http://velmor.localhost/", N::Allow, ""},
        {"http://localhost:3210/", N::Allow, ""},
        {"https://localhost/page", N::Allow, ""},
        {"ws://localhost:9/", N::Allow, ""},
        {"https://example.com/a?b=1#c", N::OpenInBrowser, "https://example.com/a?b=1#c"},
        {"HTTP://Example.COM/", N::OpenInBrowser, "http://Example.COM/"},
        {"http://127.0.0.1:8080/", N::OpenInBrowser, "http://127.0.0.1:8080/"},
        {"http://localhost.example.com/", N::OpenInBrowser, "http://localhost.example.com/"},
        {"mailto:someone@example.com", N::Refuse, ""},
        {"file:///etc/passwd", N::Refuse, ""},
        {"data:text/html,<b>x</b>", N::Refuse, ""},
        {"about:blank", N::Refuse, ""},
        {"javascript:alert(1)", N::Refuse, ""},
        {"not a url", N::Refuse, ""},
    };
    for (const auto& r : rows) {
        auto d = app::navigation_decision(r.uri);
        EXPECT_EQ(d.kind, r.kind) << r.uri;
        if (r.kind == N::OpenInBrowser) {
            // The scheme comes back in lower case; the rest as the parser gives it.
            std::string want = r.browser;
            EXPECT_EQ(d.uri.substr(d.uri.find(':')), want.substr(want.find(':'))) << r.uri;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Documents and the capability

TEST(Bridge, OnlyDocumentsOfTheAssetSchemeAreTrusted) {
    struct Row {
        const char* uri;
        bool trusted;
    } rows[] = {
        {"velmor://localhost/", true},
        {"velmor://localhost/_shell.html", true},
        {"velmor://elsewhere/", false},
        {"http://localhost:3210/", false},  // only a development build trusts the dev server
        {"http://localhost/", false},
        {"http://velmor.localhost/", false},
        {"https://example.com/", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& r : rows) EXPECT_EQ(app::document_trusted(r.uri), r.trusted) << r.uri;
}

// A call whose text holds a lone surrogate is still read, so that it is refused for what it is.
TEST(Bridge, CallsWithLoneSurrogates) {
    struct Row {
        const char* text;
        const char* name;  // args.name as read; nullptr: not JSON
        bool lone;
    } rows[] = {
        {R"({"cmd":"x","args":{"name":"Fri"}})", "Fri", false},
        {R"({"cmd":"x","args":{"name":"\ud83c\udfb5"}})", "\xF0\x9F\x8E\xB5", false},  // a pair is one character
        {R"({"cmd":"x","args":{"name":"a\ud800"}})", "a\xEF\xBF\xBD", true},
        {R"({"cmd":"x","args":{"name":"\udc00b"}})", "\xEF\xBF\xBD" "b", true},
        {R"({"cmd":"x","args":{"name":"\ud800\ud800\udc00"}})", "\xEF\xBF\xBD\xF0\x90\x80\x80", true},
        {R"({"cmd":"x","args":{"name":"\\ud800"}})", "\\ud800", false},  // an escaped backslash, no escape
        {R"({"cmd":"x","args":{"name":"\ud800"})", nullptr, false},       // not JSON for another reason
        {"{", nullptr, false},
    };
    for (const auto& r : rows) {
        auto call = app::read_page_call(r.text);
        EXPECT_EQ(call.lone_surrogate, r.lone) << r.text;
        if (!r.name) {
            EXPECT_TRUE(call.msg.is_discarded()) << r.text;
            continue;
        }
        ASSERT_TRUE(call.msg.is_object()) << r.text;
        EXPECT_EQ(call.msg["args"]["name"], r.name) << r.text;
    }
}

TEST(Bridge, Capability) {
    struct Row {
        const char* window;
        const char* command;
        bool allowed;
    } rows[] = {
        {"main", "get_state", true},
        {"main", "install_update", true},
        {"main", "action", true},
        {"main", "window.start_dragging", true},
        {"main", "window.toggle_maximize", true},
        {"main", "event.listen", true},
        {"main", "window.close", false},
        {"main", "window.set_title", false},
        {"main", "updater.check", false},
        {"main", "Get_state", false},
        {"other", "get_state", false},
        {"", "action", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(!app::capability_refusal(r.window, r.command).has_value(), r.allowed) << r.window << " " << r.command;
    EXPECT_EQ(*app::capability_refusal("main", "window.close"), "window.close not allowed for the window main");
}

TEST(Bridge, ScriptDefinesTheApiAndNamesThePageSide) {
    std::string s = app::BRIDGE_SCRIPT;
    EXPECT_NE(s.find("apps/desktop/core/api"), std::string::npos);
    // The script's action list is the shell's action table, name for name and in its order.
    const std::string head = "var ACTIONS = [";
    const auto start = s.find(head);
    ASSERT_NE(start, std::string::npos);
    const auto end = s.find(']', start);
    ASSERT_NE(end, std::string::npos);
    auto listed = nlohmann::json::parse(s.substr(start + head.size() - 1, end - start - head.size() + 2), nullptr, false);
    std::vector<std::string> table;
    for (const auto& entry : app::ACTIONS) table.emplace_back(entry.name);
    EXPECT_EQ(listed, nlohmann::json(table));
    EXPECT_NE(s.find("window.quintavel = api"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Page commands

TEST(Commands, ActionArguments) {
    using A = host::Action;
    auto j = [](const char* text) { return nlohmann::json::parse(text); };
    auto kind = [](const std::expected<A, std::string>& a) { return a ? int(a->kind.index()) : -1; };

    EXPECT_EQ(kind(app::parse_action("discover", j("[1,2]"))), 0);
    EXPECT_EQ(std::get<A::ConnectDesk>(app::parse_action("connectDesk", j("[\"  10.0.0.5 \"]"))->kind).address,
              "  10.0.0.5 ");
    EXPECT_EQ(std::get<A::ConnectDesk>(app::parse_action("connectDesk", j("[]"))->kind).address, "");
    EXPECT_EQ(std::get<A::ConnectDesk>(app::parse_action("connectDesk", j("[42]"))->kind).address, "");
    EXPECT_EQ(kind(app::parse_action("connectTestDesk", j("[]"))), 2);
    EXPECT_EQ(kind(app::parse_action("disconnectDesk", j("[]"))), 3);
    for (const char* args : {"[null]", "[3]", "[]"})
        EXPECT_FALSE(std::get<A::SetPassword>(app::parse_action("setPassword", j(args))->kind).password) << args;
    EXPECT_EQ(std::get<A::SetPassword>(app::parse_action("setPassword", j("[\"pw\"]"))->kind).password, "pw");
    EXPECT_EQ(std::get<A::SetRoomName>(app::parse_action("setRoomName", j("[]"))->kind).name, "");
    EXPECT_EQ(kind(app::parse_action("newRoom", j("[]"))), 7);
    EXPECT_EQ(kind(app::parse_action("copyLink", j("[]"))), 8);
    EXPECT_TRUE(std::get<A::SetOpenAtLogin>(app::parse_action("setOpenAtLogin", j("[true]"))->kind).on);
    EXPECT_FALSE(std::get<A::SetOpenAtLogin>(app::parse_action("setOpenAtLogin", j("[\"true\"]"))->kind).on);
    EXPECT_FALSE(std::get<A::SetOpenAtLogin>(app::parse_action("setOpenAtLogin", j("[]"))->kind).on);

    auto config = app::parse_action("setConfig", j("[{\"buses\":[1,2],\"strips\":[0]}]"));
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(std::get<A::SetConfig>(config->kind).config.buses, (std::vector<std::uint8_t>{1, 2}));
    auto no_config = app::parse_action("setConfig", j("[]"));
    ASSERT_FALSE(no_config);
    EXPECT_EQ(no_config.error(), host::HostConfig::from_value(nullptr).error());

    EXPECT_EQ(app::parse_action("Discover", j("[]")).error(), "unknown action Discover");
    EXPECT_EQ(app::parse_action("", j("[]")).error(), "unknown action ");
}

// A host loop stand-in: answers snapshots with `state`, actions with `answer`, and records them.
struct FakeHost {
    rt::Runtime runtime{2};
    host::HostState state;
    host::ActionResult answer;
    std::mutex m;
    std::vector<host::Action> seen;
    host::HostHandle handle;

    FakeHost() {
        auto [tx, rx] = host::event_channel();
        handle = host::HostHandle(tx);
        rt::spawn(runtime.executor(), loop(this, std::move(rx)));
    }
    static rt::Task<void> loop(FakeHost* self, host::EventReceiver rx) {
        for (;;) {
            auto ev = co_await rx.receive();
            if (!ev) break;
            if (auto* g = std::get_if<host::Event::GetState>(&ev->kind)) {
                g->reply.send(self->state);
            } else if (auto* a = std::get_if<host::Event::Action>(&ev->kind)) {
                {
                    std::lock_guard lk(self->m);
                    self->seen.push_back(a->action);
                }
                a->reply.send(self->answer);
            } else if (auto* s = std::get_if<host::Event::Shutdown>(&ev->kind)) {
                s->reply.send(host::Ack{});
                break;
            }
        }
    }
    std::size_t count() {
        std::lock_guard lk(m);
        return seen.size();
    }
};

struct Answer {
    std::optional<std::string> ok, error;
};

struct CommandsFixture : ::testing::Test {
    FakeHost fake;
    app::AppHandle app;

    void SetUp() override {
        static int argc = 1;
        static char name[] = "velmor-host";
        static char* argv[] = {name, nullptr};
        auto built = app::Builder().build(app::Context{"net.velmor.host.units", "velmor host", "9.9"}, argc, argv);
        ASSERT_TRUE(built) << built.error();
        app = *built;
        app.state().manage(fake.handle);
    }

    // Runs one page call through the command handler; nothing when it was not its command.
    std::optional<Answer> call(const std::string& command, nlohmann::json args) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto done = promise->get_future();
        app::Invocation inv{command, std::move(args), "main",
                            app::Reply::to([promise](std::optional<std::string> ok, std::optional<std::string> err) {
                                promise->set_value(Answer{std::move(ok), std::move(err)});
                            })};
        if (!app::invoke_handler(app, inv)) return std::nullopt;
        if (done.wait_for(5s) != std::future_status::ready) return Answer{std::nullopt, "no answer in time"};
        return done.get();
    }
};

TEST_F(CommandsFixture, Routing) {
    fake.state.version = "9.9";
    auto st = call("get_state", nlohmann::json::object());
    ASSERT_TRUE(st && st->ok);
    EXPECT_EQ(*st->ok, fake.state.serialize());

    auto ok = call("action", {{"action", "connectDesk"}, {"args", {" 10.0.0.5 ", 7}}});
    ASSERT_TRUE(ok && ok->ok);
    EXPECT_EQ(*ok->ok, "null");
    ASSERT_EQ(fake.count(), 1u);
    EXPECT_EQ(std::get<host::Action::ConnectDesk>(fake.seen[0].kind).address, " 10.0.0.5 ");

    // Refused before the host is asked.
    struct Row {
        nlohmann::json args;
        std::string error;
    } refused[] = {
        {{{"action", "Discover"}, {"args", nlohmann::json::array()}}, "unknown action Discover"},
        {{{"action", "discover"}}, "invalid args for command action: it needs a text \"action\" and an array \"args\""},
        {{{"action", 3}, {"args", nlohmann::json::array()}},
         "invalid args for command action: it needs a text \"action\" and an array \"args\""},
        {{{"action", "setConfig"}, {"args", nlohmann::json::array()}},
         host::HostConfig::from_value(nullptr).error()},
    };
    for (auto& r : refused) {
        auto a = call("action", r.args);
        ASSERT_TRUE(a);
        EXPECT_FALSE(a->ok) << r.args.dump();
        EXPECT_EQ(a->error.value_or(""), r.error) << r.args.dump();
    }
    EXPECT_EQ(fake.count(), 1u);

    // The host's own failure comes back as it is.
    fake.answer = std::unexpected(std::string("Could not turn on Open at login: denied"));
    auto failed = call("action", {{"action", "setOpenAtLogin"}, {"args", {true}}});
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error.value_or(""), "Could not turn on Open at login: denied");

    // No update ready: refused, and the window may still only hide.
    auto upd = call("install_update", nlohmann::json::object());
    ASSERT_TRUE(upd);
    EXPECT_EQ(upd->error.value_or(""), "No update is ready to install.");
    EXPECT_FALSE(app::QUITTING.load());

    // Other names are not the handler's.
    EXPECT_FALSE(call("plugin:updater|check", nlohmann::json::object()));
    EXPECT_FALSE(call("window.close", nlohmann::json::object()));
}

TEST_F(CommandsFixture, HostGone) {
    // A handle whose loop has ended.
    auto [tx, rx] = host::event_channel();
    rx.close();
    app::AppHandle other = *app::Builder().build(app::Context{"net.velmor.host.gone", "velmor host", "1"}, 0, nullptr);
    other.state().manage(host::HostHandle(tx));
    std::swap(app, other);
    for (const char* cmd : {"get_state", "install_update"}) {
        auto a = call(cmd, nlohmann::json::object());
        ASSERT_TRUE(a);
        EXPECT_EQ(a->error.value_or(""), "the host has stopped") << cmd;
    }
    auto a = call("action", {{"action", "newRoom"}, {"args", nlohmann::json::array()}});
    EXPECT_EQ(a->error.value_or(""), "the host has stopped");
}

// ---------------------------------------------------------------------------------------------
// Status item

TEST(Tray, Lines) {
    using D = x32::DeskStatus;
    using R = host::RelayStatus;
    EXPECT_EQ(app::desk_line(D::Closed, std::nullopt), "Desk not connected");
    EXPECT_EQ(app::desk_line(D::Connecting, std::nullopt), "Connecting to desk\u2026");
    EXPECT_EQ(app::desk_line(D::Online, std::nullopt), "Desk connected");
    EXPECT_EQ(app::desk_line(D::Online, x32::DeskInfo{"10.0.0.2", "FOH", "X32", "4.06"}), "Desk connected: X32 FOH");
    EXPECT_EQ(app::desk_line(D::Offline, std::nullopt), "Desk lost, reconnecting\u2026");
    EXPECT_EQ(app::relay_line(R::Idle, 0), "Not sharing");
    EXPECT_EQ(app::relay_line(R::Connecting, 0), "Connecting to relay\u2026");
    EXPECT_EQ(app::relay_line(R::Online, 1), "Sharing with 1 musician");
    EXPECT_EQ(app::relay_line(R::Online, 0), "Sharing with 0 musicians");
    EXPECT_EQ(app::relay_line(R::Online, 12), "Sharing with 12 musicians");
    EXPECT_EQ(app::relay_line(R::Offline, 3), "Relay lost, reconnecting\u2026");
    EXPECT_EQ(app::relay_line(R::Replaced, 0), "Another copy of this app took over the room");
    EXPECT_EQ(app::relay_line(R::Rejected, 0), "The relay no longer knows this room");
}

TEST(Tray, MenuAndTooltip) {
    app::TrayInput in;
    in.relay = host::RelayStatus::Online;
    in.clients = 2;
    auto lines = app::tray_lines(in);
    EXPECT_EQ(lines.tooltip(), "velmor host\nDesk not connected\nSharing with 2 musicians");
    EXPECT_EQ(lines.comparison(),
              (std::vector<std::string>{"Desk not connected", "Sharing with 2 musicians", "openAtLogin=false"}));

    auto ids = [](const std::vector<app::MenuEntry>& m) {
        std::string s;
        for (const auto& e : m) s += (e.kind == app::MenuEntry::Kind::Separator ? "-" : e.id) + " ";
        return s;
    };
    auto menu = app::tray_menu(lines, false);
    EXPECT_EQ(ids(menu), "deskLine relayLine - show - openAtLogin quit ");
    EXPECT_FALSE(menu[0].enabled);
    EXPECT_FALSE(menu[1].enabled);
    EXPECT_EQ(menu[3].text, "Show velmor host");
    EXPECT_EQ(menu[5].kind, app::MenuEntry::Kind::Check);
    EXPECT_EQ(menu[5].text, "Open at login");
    EXPECT_FALSE(menu[5].checked);
    EXPECT_EQ(menu[6].text, "Quit (stops sharing)");

    in.update = host::UpdateDownloading{"0.2.0", 40};
    EXPECT_EQ(ids(app::tray_menu(app::tray_lines(in), false)), "deskLine relayLine - show - openAtLogin quit ");
    in.update = host::UpdateReady{"0.2.0"};
    in.open_at_login = true;
    auto ready = app::tray_lines(in);
    EXPECT_EQ(ready.tooltip(), lines.tooltip());  // the update is not in the tooltip
    auto m2 = app::tray_menu(ready, true);
    EXPECT_EQ(ids(m2), "deskLine relayLine - show installUpdate - openAtLogin quit ");
    EXPECT_EQ(m2[4].text, "Restart to update to 0.2.0");
    EXPECT_TRUE(m2[6].checked);
    EXPECT_EQ(ready.comparison().size(), 4u);
}

TEST(Tray, RebuiltOnlyWhenItsLinesChange) {
    auto built = app::Builder().build(app::Context{"net.velmor.host.tray", "velmor host", "1"}, 0, nullptr);
    ASSERT_TRUE(built);
    app::Tray tray;  // no icon on the desktop: the comparison alone is under test
    app::TrayInput in;
    EXPECT_TRUE(app::update_tray(*built, tray, in));
    EXPECT_FALSE(app::update_tray(*built, tray, in));  // equal state: left alone
    in.open_at_login = true;                           // the check mark alone counts
    EXPECT_TRUE(app::update_tray(*built, tray, in));
    EXPECT_FALSE(app::update_tray(*built, tray, in));
}

// Publishing runs on the host loop and must never wait for the main thread: with the main loop
// not running at all, a publication from another thread returns at once, and what waits for the
// main thread is only the latest of the status item's lines and the latest payload of an event.
struct Publishing : ::testing::Test {
    app::AppHandle app;
    void SetUp() override {
        auto built = app::Builder().build(app::Context{"net.velmor.host.publish", "velmor host", "1"}, 0, nullptr);
        ASSERT_TRUE(built) << built.error();
        app = *built;
    }
    // Runs `f` on another thread; false when it did not return within 5 s (the thread is left
    // behind then, so that a publication that waits fails the test instead of hanging it).
    static bool returns(std::function<void()> f) {
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        std::thread([f = std::move(f), done] {
            f();
            done->set_value();
        }).detach();
        return finished.wait_for(5s) == std::future_status::ready;
    }
    // Runs what was posted to the main thread.
    static void run_main() {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
};

TEST_F(Publishing, TheStatusItemGetsTheLatestLines) {
    app::Tray tray;
    app::TrayInput in;
    in.relay = host::RelayStatus::Online;
    std::vector<bool> changed;
    ASSERT_TRUE(returns([&] {
        for (std::uint32_t clients : {1u, 2u, 2u, 3u}) {
            in.clients = clients;
            changed.push_back(app::update_tray(app, tray, in));
        }
    }));
    EXPECT_EQ(changed, (std::vector<bool>{true, true, false, true}));
    {
        std::lock_guard lk(tray.lines->m);
        ASSERT_TRUE(tray.lines->pending);
        EXPECT_EQ(tray.lines->pending->title, "velmor host\nDesk not connected\nSharing with 3 musicians");
        EXPECT_EQ(tray.lines->pending->menu[1].text, "Sharing with 3 musicians");
        EXPECT_TRUE(tray.lines->posted);
    }
    run_main();
    std::lock_guard lk(tray.lines->m);
    EXPECT_FALSE(tray.lines->pending);
    EXPECT_FALSE(tray.lines->posted);
}

TEST_F(Publishing, AnEventKeepsOnlyItsLatestPayload) {
    auto& outbox = app.core()->outbox;
    ASSERT_TRUE(returns([&] {
        for (int i = 0; i < 1000; ++i) app.emit("state", "{\"n\":" + std::to_string(i) + "}");
        app.emit("other", "1");
    }));
    {
        std::lock_guard lk(outbox.m);
        ASSERT_EQ(outbox.latest.size(), 2u);
        EXPECT_EQ(*outbox.latest["state"].json, "{\"n\":999}");
        EXPECT_TRUE(outbox.drain_posted);
    }
    run_main();
    std::lock_guard lk(outbox.m);
    EXPECT_FALSE(outbox.drain_posted);
}

// ---------------------------------------------------------------------------------------------
// Start-up helpers

TEST(Startup, EnvUrl) {
    const char* var = "VELMOR_UNITS_URL";
    ::unsetenv(var);
    EXPECT_EQ(app::env_url(var, "https://preset.example/", "https://default.example"), "https://preset.example");
    EXPECT_EQ(app::env_url(var, std::nullopt, "https://default.example//"), "https://default.example");
    struct Row {
        const char* value;
        const char* want;
    } rows[] = {
        {"http://127.0.0.1:5000///", "http://127.0.0.1:5000"}, {"/", ""}, {"", ""}, {"http://x/a/", "http://x/a"},
        {"\xff\xfe", "https://preset.example"},  // not valid UTF-8: as if unset
    };
    for (const auto& r : rows) {
        ::setenv(var, r.value, 1);
        EXPECT_EQ(app::env_url(var, "https://preset.example", "https://default.example"), r.want) << r.value;
    }
    ::unsetenv(var);
}

TEST(Startup, HiddenOnlyForTheExactArgument) {
    using V = std::vector<std::string>;
    EXPECT_TRUE(app::wants_hidden(V{"velmor-host", "--hidden"}));
    EXPECT_TRUE(app::wants_hidden(V{"velmor-host", "x", "--hidden"}));
    EXPECT_FALSE(app::wants_hidden(V{"velmor-host"}));
    EXPECT_FALSE(app::wants_hidden(V{"velmor-host", "--hidden=1"}));
    EXPECT_FALSE(app::wants_hidden(V{"velmor-host", "-hidden"}));
    EXPECT_FALSE(app::wants_hidden(V{"velmor-host", "--Hidden"}));
    EXPECT_FALSE(app::wants_hidden(V{"--hidden"}));  // the program's own name is no argument
}

TEST(Startup, TopologyRevisionStartsAtTheClock) {
    auto now = std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count());
    auto rev = app::topology_start();
    EXPECT_GE(rev + 5000, now);
    EXPECT_LE(rev, now + 5000);
}

// ---------------------------------------------------------------------------------------------
// Settings key

struct FakeStore : app::KeyStore {
    Lookup answer = Missing{};
    bool store_ok = true;
    std::vector<std::string> stored;
    Lookup read() override { return answer; }
    bool store(const std::string& pw) override {
        stored.push_back(pw);
        return store_ok;
    }
};

TEST(Keychain, SettingsKey) {
    FakeStore missing;
    auto made = app::settings_key(missing);
    ASSERT_TRUE(made);
    ASSERT_EQ(missing.stored.size(), 1u);
    EXPECT_EQ(missing.stored[0].size(), 44u);
    EXPECT_EQ(made->to_base64().str(), missing.stored[0]);

    FakeStore found;
    found.answer = FakeStore::Found{missing.stored[0]};
    auto again = app::settings_key(found);
    ASSERT_TRUE(again);
    EXPECT_TRUE(std::equal(again->bytes().begin(), again->bytes().end(), made->bytes().begin()));
    EXPECT_TRUE(found.stored.empty());

    // Damaged entries are neither used nor replaced; other failures give no key either.
    for (const char* bad : {"not base64!", "AAAAAAAAAAAAAAAAAAAAAA==", "", "QUJD"}) {
        FakeStore damaged;
        damaged.answer = FakeStore::Found{bad};
        EXPECT_FALSE(app::settings_key(damaged)) << bad;
        EXPECT_TRUE(damaged.stored.empty()) << bad;
    }
    FakeStore failing;
    failing.answer = FakeStore::Failed{"No keychain was found"};
    EXPECT_EQ(app::settings_key(failing).error(), "No keychain was found");
    EXPECT_TRUE(failing.stored.empty());
    // An entry that is there but stays locked is not replaced.
    FakeStore locked;
    locked.answer = FakeStore::Locked{};
    EXPECT_FALSE(app::settings_key(locked));
    EXPECT_TRUE(locked.stored.empty());
    FakeStore unstorable;
    unstorable.store_ok = false;
    EXPECT_FALSE(app::settings_key(unstorable));

    bool from_keychain = true;
    auto run_key = app::settings_or_run_key(failing, &from_keychain);
    EXPECT_FALSE(from_keychain);
    EXPECT_EQ(run_key.bytes().size(), 32u);
}

// A new entry holds the key offered, and that key is what the caller seals with whether or not
// the store said it was stored: a store that succeeds unseen leaves no other key.
TEST(Keychain, ANewEntryHoldsTheOfferedKey) {
    const auto offered = seal::Key::random();
    const std::string text = offered.to_base64().str();
    for (bool stored : {true, false}) {
        FakeStore missing;
        missing.store_ok = stored;
        app::NoKey why = app::NoKey::Failed;
        auto made = app::settings_key(missing, offered, &why);
        EXPECT_EQ(missing.stored, std::vector<std::string>{text}) << stored;
        EXPECT_EQ(made.has_value(), stored);
        if (made) EXPECT_EQ(made->to_base64().str(), text);
        else EXPECT_EQ(why, app::NoKey::NotStored);
    }
}

// Why there is no key, and whether the keychain is asked again: all but a damaged entry may give
// a key later.
TEST(Keychain, WhyThereIsNoKey) {
    using K = app::KeyStore::Failed::Kind;
    struct Row {
        app::KeyStore::Lookup answer;
        app::NoKey why;
    } rows[] = {
        {FakeStore::Locked{}, app::NoKey::Locked},
        {FakeStore::Failed{"No keychain was found", K::Absent}, app::NoKey::Absent},
        {FakeStore::Failed{"The keychain did not answer", K::Silent}, app::NoKey::Silent},
        {FakeStore::Failed{"The keychain could not be searched"}, app::NoKey::Failed},
        {FakeStore::Found{"not-a-key"}, app::NoKey::Damaged},
    };
    for (auto& r : rows) {
        FakeStore store;
        store.answer = r.answer;
        app::KeyWait wait;
        auto key = app::settings_key(store, seal::Key::random(), &wait.no_key);
        EXPECT_FALSE(key);
        EXPECT_EQ(wait.no_key, r.why);
        const auto advice = app::run_key_advice(wait);
        EXPECT_EQ(advice.asked_again, r.why != app::NoKey::Damaged) << advice.text;
        EXPECT_EQ(advice.text.find("Make a new link"), std::string::npos) << advice.text;
    }
}

// A keychain that answers only when it is let go or cancelled: `entered` is set once it is asked.
// Let go, it fails, so the abandoned reader makes no key: a key made on that thread would leave
// OpenSSL's per-thread state behind if the test program ended before the thread did.
struct HeldStore : app::KeyStore {
    std::promise<void> entered_p, release_p;
    std::shared_future<void> entered = entered_p.get_future().share(), release = release_p.get_future().share();
    std::once_flag released;
    std::atomic<bool> cancelled{false};
    bool cancels = true;  // false: a store that does not end when cancelled
    bool prompts = false;  // true: it waits for its unlock prompt
    bool prompting() const override { return prompts; }
    Lookup read() override {
        entered_p.set_value();
        release.wait();
        return Failed{"let go"};
    }
    bool store(const std::string&) override { return true; }
    void cancel() override {
        cancelled = true;
        if (cancels) let_go();
    }
    void let_go() {
        std::call_once(released, [&] { release_p.set_value(); });
    }
};

TEST(Keychain, TheWaitIsBounded) {
    auto answering = std::make_shared<FakeStore>();
    auto answered = app::settings_key_within(answering, 5s);
    EXPECT_EQ(answered.end, app::KeyWait::End::Answered);
    EXPECT_TRUE(answered.key);

    // Once the wait is over the store is cancelled, and one that ends is waited for; one that
    // does not end is left behind. The wait tells whether the store was at its unlock prompt.
    for (bool cancels : {true, false}) {
        auto held = std::make_shared<HeldStore>();
        held->cancels = cancels;
        held->prompts = cancels;
        auto t0 = std::chrono::steady_clock::now();
        testing::internal::CaptureStderr();
        auto late = app::settings_key_within(held, 300ms, 100ms);
        auto spent = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(app::KEYCHAIN_WAITING) + "\n")
            << "one line says what the program waits for";
        EXPECT_EQ(late.end, app::KeyWait::End::TimedOut);
        EXPECT_EQ(late.prompting, held->prompts);
        EXPECT_FALSE(late.key);
        EXPECT_TRUE(held->cancelled);
        EXPECT_GE(spent, 300ms);
        EXPECT_LT(spent, 3s);
        held->let_go();  // its thread ends; its answer goes nowhere
    }
}

// With `late`, the end of the wait leaves the lookup going (its prompt open, the store not
// cancelled), and its answer, when it comes, goes to `late`.
TEST(Keychain, AfterTheWaitTheAnswerIsTakenWhenItComes) {
    auto held = std::make_shared<HeldStore>();
    held->prompts = true;
    GMainContext* context = g_main_context_new();
    std::vector<app::KeyWait> told, late;
    auto lookup = app::KeyLookup::start(
        held, 200ms, 0ms, context, [&](app::KeyWait w) { told.push_back(std::move(w)); },
        [&](app::KeyWait w) { late.push_back(std::move(w)); });
    while (told.empty()) g_main_context_iteration(context, TRUE);
    EXPECT_EQ(told[0].end, app::KeyWait::End::TimedOut);
    EXPECT_EQ(told[0].no_key, app::NoKey::Locked) << "the store was at its unlock prompt";
    EXPECT_FALSE(held->cancelled);
    EXPECT_FALSE(lookup->over());
    held->let_go();
    while (late.empty()) g_main_context_iteration(context, TRUE);
    EXPECT_EQ(late[0].end, app::KeyWait::End::Answered);
    EXPECT_EQ(late[0].why, "let go");
    EXPECT_EQ(told.size(), 1u);
    EXPECT_TRUE(lookup->over());
    lookup.reset();
    g_main_context_unref(context);
}

TEST(Keychain, ASignalEndsTheWait) {
    auto held = std::make_shared<HeldStore>();
    std::thread signaller([entered = held->entered] {
        entered.wait();  // the wait is set up before the store is asked
        ::kill(::getpid(), SIGTERM);
    });
    auto t0 = std::chrono::steady_clock::now();
    auto r = app::settings_key_within(held, 60s);
    EXPECT_EQ(r.end, app::KeyWait::End::Signalled);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_TRUE(held->cancelled);
    signaller.join();
}

// ---------------------------------------------------------------------------------------------
// Embedded files and the state registry

TEST(Assets, DocumentUnderItsThreeNames) {
    const auto* doc = app::find_asset("/index.html");
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->mime, "text/html; charset=utf-8");
    EXPECT_NE(doc->bytes.find("<html"), std::string_view::npos);
    EXPECT_EQ(app::find_asset("/"), doc);
    EXPECT_EQ(app::find_asset(""), doc);
    const auto* shell = app::find_asset("/_shell.html");
    ASSERT_NE(shell, nullptr);
    EXPECT_EQ(shell->bytes, doc->bytes);
    EXPECT_EQ(app::find_asset("/missing.js"), nullptr);
    EXPECT_EQ(app::find_asset("/../index.html"), nullptr);
    ASSERT_NE(app::find_in(app::embedded_icons(), "/velmor-host-tray.png"), nullptr);
}

TEST(Registry, FirstRegistrationWins) {
    app::StateRegistry r;
    EXPECT_EQ(r.get<int>(), nullptr);
    EXPECT_TRUE(r.manage(1));
    EXPECT_FALSE(r.manage(2));
    EXPECT_EQ(*r.get<int>(), 1);
    EXPECT_TRUE(r.manage(std::string("x")));
    EXPECT_EQ(*r.get<std::string>(), "x");
}

}  // namespace

#include "host/settings.hpp"

#include "rooms/rooms.hpp"
#include "seal/seal.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/velmor-settings-XXXXXX";
        if (::mkdtemp(tmpl)) path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

host::Saved full_saved() {
    host::Saved s;
    s.deskHost = "192.168.1.20";
    s.config = {{1, 3}, {5, 2, 47}};
    s.testDesk = false;
    s.configured = true;
    s.room = host::SavedRoom{"https://relay.example", "abc123", "gcm:SECRET", "Band \"A\"", std::nullopt};
    return s;
}

TEST(SettingsWriter, PrettyTextExactly) {
    EXPECT_EQ(host::serialize_settings(host::Saved{}),
              "{\n"
              "  \"deskHost\": null,\n"
              "  \"config\": {\n"
              "    \"buses\": [],\n"
              "    \"strips\": []\n"
              "  },\n"
              "  \"testDesk\": false,\n"
              "  \"configured\": false,\n"
              "  \"room\": null\n"
              "}");
    auto s = full_saved();
    s.room->password = "gcm:PW";
    EXPECT_EQ(host::serialize_settings(s),
              "{\n"
              "  \"deskHost\": \"192.168.1.20\",\n"
              "  \"config\": {\n"
              "    \"buses\": [\n"
              "      1,\n"
              "      3\n"
              "    ],\n"
              "    \"strips\": [\n"
              "      5,\n"
              "      2,\n"
              "      47\n"
              "    ]\n"
              "  },\n"
              "  \"testDesk\": false,\n"
              "  \"configured\": true,\n"
              "  \"room\": {\n"
              "    \"relayUrl\": \"https://relay.example\",\n"
              "    \"roomId\": \"abc123\",\n"
              "    \"secret\": \"gcm:SECRET\",\n"
              "    \"name\": \"Band \\\"A\\\"\",\n"
              "    \"password\": \"gcm:PW\"\n"
              "  }\n"
              "}");
    // What the writer produces, the reader takes back unchanged.
    EXPECT_EQ(host::read_settings(host::serialize_settings(s)), s);
    EXPECT_EQ(host::read_settings(host::serialize_settings(host::Saved{})), host::Saved{});
    // What the user set follows the room, and only while there is a record of it.
    s.roomWish = host::RoomWish{"Late", std::nullopt};
    const auto text = host::serialize_settings(s);
    EXPECT_NE(text.find("    \"password\": \"gcm:PW\"\n  },\n  \"roomWish\": {\n    \"name\": \"Late\",\n"
                        "    \"password\": null\n  }\n}"),
              std::string::npos)
        << text;
    EXPECT_EQ(host::read_settings(text), s);
    s.room.reset();
    s.roomWish->password = "gcm:W";
    EXPECT_EQ(host::read_settings(host::serialize_settings(s)), s) << "with no room as well";
}

// A room whose relay may hold other values than it confirmed says so in host.json; a file
// without the field (an earlier version's) loads as sure, and a value that cannot be read is taken
// on the safe side.
TEST(SettingsFile, TheRoomsUnsureMarkIsKept) {
    host::Saved s;
    s.room = host::SavedRoom{"u", "id", "s", "n", std::nullopt};
    const auto sure = host::serialize_settings(s);
    EXPECT_EQ(sure.find("unsure"), std::string::npos) << "written only when set";
    s.room->unsure = true;
    const auto text = host::serialize_settings(s);
    EXPECT_NE(text.find("    \"password\": null,\n    \"unsure\": true\n  }"), std::string::npos) << text;
    EXPECT_EQ(host::read_settings(text), s);
    const std::string room = R"("relayUrl": "u", "roomId": "id", "secret": "s", "name": "n")";
    for (const auto& [field, unsure] : {std::pair{"", false}, {R"(, "unsure": false)", false},
                                        {R"(, "unsure": true)", true}, {R"(, "unsure": "yes")", true},
                                        {R"(, "unsure": null)", true}}) {
        auto read = host::read_settings(R"({"room": {)" + room + field + "}}");
        ASSERT_TRUE(read && read->room) << field;
        EXPECT_EQ(read->room->unsure, unsure) << field;
    }
}

TEST(SettingsReader, TableOfFiles) {
    host::Saved test_desk;
    test_desk.testDesk = true;
    host::Saved array_form;
    array_form.config = {{1, 2}, {3}};
    array_form.testDesk = true;
    host::Saved room_no_password;
    room_no_password.room = host::SavedRoom{"u", "id", "s", "n", std::nullopt};
    host::Saved room_password = room_no_password;
    room_password.room->password = "p";
    host::Saved room_wish = room_no_password;
    room_wish.roomWish = host::RoomWish{"w", "q"};
    host::Saved room_wish_no_password = room_no_password;
    room_wish_no_password.roomWish = host::RoomWish{"w", std::nullopt};
    host::Saved wish_only;
    wish_only.roomWish = host::RoomWish{"w", "q"};
    host::Saved array_wish = array_form;
    array_wish.roomWish = host::RoomWish{"w", std::nullopt};
    host::Saved uncleaned;
    uncleaned.config = {{0, 40, 40}, {255, 3}};
    const host::Saved defaults;

    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    struct Case {
        std::string text;
        host::Saved want;
    } cases[] = {
        {R"({"testDesk": true})", test_desk},
        {R"(  {"testDesk": true}  )" "\n", test_desk},
        {R"({"testDesk": true, "config": {"buses": [1]}})", defaults},               // config lacks strips
        {R"({"testDesk": true, "testDesk": true})", defaults},                       // repeated key
        {R"({"testDesk": true, "config": {"buses": [], "buses": [], "strips": []}})", defaults},
        {R"({"testDesk": true} {})", defaults},                                      // text after the value
        {R"({"testDesk": true}x)", defaults},
        {R"([null, [[1, 2], [3]], true])", array_form},                              // array forms
        {R"({"config": [[1, 2], [3]], "testDesk": true})", array_form},
        {R"({"config": [[1, 2], [3], []]})", defaults},
        {R"([null, [[1, 2], [3]], true, false, null, 1])", array_form},  // an unreadable record left out
        {R"({"testDesk": true, "future": {"a": [1, {"b": [2]}], "a": 0}})", test_desk},  // unknown key
        {R"({"testDesk": true, "future": )" + deep + "}", test_desk},
        {R"({"room": {"relayUrl": "u", "roomId": "id", "secret": "s", "name": "n"}})", room_no_password},
        {R"({"room": {"name": "n", "password": null, "secret": "s", "roomId": "id", "relayUrl": "u"}})", room_no_password},
        {R"({"room": ["u", "id", "s", "n"]})", room_no_password},
        {R"({"room": ["u", "id", "s", "n", "p"]})", room_password},
        {R"({"room": {"relayUrl": "u", "roomId": "id", "secret": "s"}})", defaults},  // room without name
        {R"({"room": {"relayUrl": "u", "roomId": "id", "secret": "s", "name": "n", "name": "n"}})", defaults},
        {R"({"room": ["u", "id", "s"]})", defaults},
        // What the user set last beside the room, while the relay's copy may differ.
        {R"({"room": {"relayUrl": "u", "roomId": "id", "secret": "s", "name": "n", "wishName": "w", "wishPassword": "q"}})",
         room_wish},
        {R"({"room": {"relayUrl": "u", "roomId": "id", "secret": "s", "name": "n", "wishName": "w", "wishPassword": null}})",
         room_wish_no_password},
        // A wish with one of its two fields: its password is never taken as none.
        {R"({"room": {"relayUrl": "u", "roomId": "id", "secret": "s", "name": "n", "wishName": "w"}})",
         room_no_password},
        {R"({"room": {"relayUrl": "u", "roomId": "id", "secret": "s", "name": "n", "wishPassword": "q"}})",
         room_no_password},
        {R"({"room": {"relayUrl": "u", "roomId": "id", "secret": "s", "name": "n", "wishName": 1}})",
         room_no_password},  // left out, the room kept
        {R"({"room": {"relayUrl": "u", "roomId": "id", "secret": "s", "name": "n", "wishName": "w", "wishPassword": 2}})",
         room_no_password},  // the whole wish: its password is never taken as none
        // The record of its own, which is what counts when both are there.
        {R"({"room": null, "roomWish": {"password": "q", "name": "w", "more": 1}})", wish_only},
        {R"({"roomWish": ["w", "q"]})", wish_only},
        {R"({"room": {"relayUrl": "u", "roomId": "id", "secret": "s", "name": "n", "wishName": "x"},
             "roomWish": {"name": "w", "password": "q"}})",
         room_wish},
        {R"({"room": {"relayUrl": "u", "roomId": "id", "secret": "s", "name": "n", "wishName": "w", "wishPassword": null},
             "roomWish": null})",
         room_wish_no_password},
        {R"({"room": {"relayUrl": "u", "roomId": "id", "secret": "s", "name": "n"}, "roomWish": {"name": "w"}})",
         room_no_password},
        {R"({"roomWish": {"name": "w", "password": null, "name": "w"}})", defaults},
        {R"([null, [[1, 2], [3]], true, false, null, ["w", null]])", array_wish},
        {R"([null, [[1, 2], [3]], true, false, null, ["w", null], 1])", defaults},
        {R"({"config": {"buses": [0, 40, 40], "strips": [255, 3]}})", uncleaned},  // not cleaned on reading
        {R"({"config": {"buses": [256], "strips": []}})", defaults},
        {R"({"config": {"buses": [-1], "strips": []}})", defaults},
        {R"({"config": {"buses": [1.0], "strips": []}})", defaults},
        {R"({"deskHost": 5})", defaults},
        {R"({"testDesk": null})", defaults},
        {"", defaults},
        {"null", defaults},
        {"[]", defaults},
        {"\xEF\xBB\xBF{\"testDesk\": true}", defaults},   // byte-order mark
        {"{\"deskHost\": \"\xC3\x28\"}", defaults},       // not UTF-8
        {"{\"testDesk\": true} \xFF", defaults},
        {R"({"testDesk": true)", defaults},               // cut short
        {std::string("{\"testDesk\": true}\0", 19), defaults},  // a NUL byte is not white space
        {std::string("{\"testDesk\": true}\0{}", 21), defaults},
        {std::string("{\"testDesk\": true} \0 x", 22), defaults},
    };
    for (const auto& c : cases) {
        auto got = host::read_settings(c.text);
        EXPECT_EQ(got.value_or(host::Saved{}), c.want) << c.text.substr(0, 120);
    }
    EXPECT_EQ(host::read_settings(R"({"config": {"buses": [1]}})").error(), "missing field `strips`");
    EXPECT_EQ(host::read_settings(R"({"config": {"buses": [1], "strips": [], "buses": []}})").error(),
              "duplicate field `buses`");
}

// An optional field that cannot be read is dropped with one line on standard error naming it;
// the rest of the file, the room with it, is kept and nothing is set aside.
TEST(SettingsFile, AnUnreadableOptionalFieldIsDroppedAndTheRoomKept) {
    TempDir dir;
    const auto path = dir.path() / "host.json";
    const std::string room = R"("relayUrl": "u", "roomId": "id", "secret": "s", "name": "n", "password": "p")";
    struct Case {
        std::string text;
        const char* named;  // what the line on standard error names
    } cases[] = {
        {R"({"testDesk": true, "room": {)" + room + R"(, "wishName": 5}})", "wishName"},
        {R"({"testDesk": true, "room": {)" + room + R"(, "wishName": null, "wishPassword": "q"}})", "wishName"},
        {R"({"testDesk": true, "room": {)" + room + R"(, "wishName": "w", "wishPassword": [1]}})", "wishPassword"},
        {R"({"testDesk": true, "room": {)" + room + R"(, "wishName": "w"}})", "wishPassword"},
        {R"({"testDesk": true, "room": {)" + room + R"(, "wishPassword": "q"}})", "wishName"},
        {R"({"testDesk": true, "room": {)" + room + R"(}, "roomWish": {"name": ")" + std::string(600'000, 'w') +
             R"(", "password": null}})",
         "roomWish"},
        {R"({"testDesk": true, "room": {)" + room + R"(}, "roomWish": 5})", "roomWish"},
        {R"({"testDesk": true, "room": {)" + room + R"(}, "roomWish": {"name": "w"}})", "roomWish"},
        {R"({"testDesk": true, "room": {)" + room + R"(}, "roomWish": {"name": 1, "password": null}})", "roomWish"},
        {R"({"testDesk": true, "room": {)" + room + R"(}, "roomWish": {"name": "w", "password": [1]}})", "roomWish"},
        {R"({"testDesk": true, "room": {)" + room + R"(}, "roomWish": ["w", null, 3]})", "roomWish"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 200));
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
        testing::internal::CaptureStderr();
        const auto got = host::load_settings(path);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(got.testDesk);
        ASSERT_TRUE(got.room) << "the room stays";
        EXPECT_EQ(got.room->roomId, "id");
        EXPECT_EQ(got.room->secret, "s");
        EXPECT_EQ(got.room->name, "n");
        EXPECT_EQ(got.room->password, std::optional<std::string>("p"));
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_NE(said.find(c.named), std::string::npos) << said;
        EXPECT_FALSE(fs::exists(dir.path() / "host.json.bad")) << "nothing is set aside";
        EXPECT_TRUE(read_file(path) == c.text) << "the file itself is left as it is";
    }
}

// What the user set gets the bounds the actions give it: a name or a password of more than 256
// characters (the name counted after trimming; the password, which is sealed and not opened here,
// by the longest sealed text of a password of 256 characters) is not something the user set. The
// whole wish is dropped, in each of its forms, with one text naming it, and the room stays.
TEST(SettingsReader, AWishBeyondTheActionsBoundsIsDropped) {
    const seal::Key key = seal::Key::random();
    auto times = [](std::string_view s, std::size_t n) {
        std::string t;
        for (std::size_t i = 0; i < n; ++i) t += s;
        return t;
    };
    const std::string four = "\xF0\x9F\x8E\x9A";  // four bytes in UTF-8
    const std::string blanks = " \t\xE3\x80\x80";  // trimmed as the actions trim
    struct Case {
        const char* what;
        std::string name;
        std::optional<std::string> password;
        bool kept;
    } cases[] = {
        {"256 characters", std::string(256, 'n'), seal::seal(key, std::string(256, 'p')), true},
        {"256 four-byte characters", times(four, 256), seal::seal(key, times(four, 256)), true},
        {"a name of 256 characters between blanks", blanks + std::string(256, 'n') + blanks, std::nullopt, true},
        {"an empty name and no password", "", std::nullopt, true},
        {"a name of 257 characters", std::string(257, 'n'), std::nullopt, false},
        {"a name of 257 four-byte characters", times(four, 257), seal::seal(key, "p"), false},
        {"a name of 600,000 characters", std::string(600'000, 'n'), std::nullopt, false},
        {"a password of 257 four-byte characters", "n", seal::seal(key, times(four, 257)), false},
        {"a sealed password of 600,000 characters", "n", "gcm:" + std::string(600'000, 'A'), false},
    };
    const host::SavedRoom room{"u", "id", "s", "n", "p"};
    for (const auto& c : cases) {
        const nlohmann::json password = c.password ? nlohmann::json(*c.password) : nlohmann::json(nullptr);
        const nlohmann::json room_json = {{"relayUrl", "u"}, {"roomId", "id"}, {"secret", "s"}, {"name", "n"}, {"password", "p"}};
        nlohmann::json earlier = room_json;
        earlier["wishName"] = c.name;
        earlier["wishPassword"] = password;
        struct Form {
            const char* what;
            nlohmann::json file;
            const char* named;
        } forms[] = {
            {"object", {{"room", room_json}, {"roomWish", {{"name", c.name}, {"password", password}}}}, "\"roomWish\""},
            {"array", {{"room", room_json}, {"roomWish", {c.name, password}}}, "\"roomWish\""},
            {"earlier form", {{"room", earlier}}, "\"wish"},
        };
        for (const auto& f : forms) {
            SCOPED_TRACE(std::string(c.what) + ", " + f.what);
            std::vector<std::string> dropped;
            const auto got = host::read_settings(f.file.dump(), &dropped);
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(got->room, room) << "the room stays";
            if (c.kept) {
                EXPECT_EQ(got->roomWish, (host::RoomWish{c.name, c.password}));
                EXPECT_TRUE(dropped.empty()) << dropped[0];
            } else {
                EXPECT_EQ(got->roomWish, std::nullopt);
                EXPECT_EQ(dropped.size(), 1u);
                if (dropped.empty()) continue;
                EXPECT_TRUE(dropped[0].starts_with(f.named)) << dropped[0];
                EXPECT_NE(dropped[0].find("longer than 256 characters"), std::string::npos) << dropped[0];
                EXPECT_LT(dropped[0].size(), 200u) << "the value is not echoed";
            }
        }
    }
}

TEST(SettingsReader, HostConfigFromValueTexts) {
    using nlohmann::json;
    struct Case {
        json value;
        std::string want;
    } cases[] = {
        {json(nullptr), "invalid type: null, expected struct HostConfig"},
        {json("x"), "invalid type: string \"x\", expected struct HostConfig"},
        {json(5), "invalid type: integer `5`, expected struct HostConfig"},
        {json(true), "invalid type: boolean `true`, expected struct HostConfig"},
        {json::parse(R"({"buses": [1]})"), "missing field `strips`"},
        {json::parse(R"({"strips": [1]})"), "missing field `buses`"},
        {json::parse(R"([[1]])"), "invalid length 1, expected struct HostConfig with 2 elements"},
        {json::parse(R"([[1], [2], [3]])"), "invalid length 3, expected struct HostConfig with 2 elements"},
        {json::parse(R"({"buses": [1], "strips": [300]})"), "invalid value: integer `300`, expected u8"},
        {json::parse(R"({"buses": [-2], "strips": []})"), "invalid value: integer `-2`, expected u8"},
        {json::parse(R"({"buses": ["1"], "strips": []})"), "invalid type: string \"1\", expected u8"},
        {json::parse(R"({"buses": 1, "strips": []})"), "invalid type: integer `1`, expected a sequence"},
        {json::parse(R"({"buses": [3, 1], "strips": [4], "extra": [[[]]]})"), "ok"},
        {json::parse(R"([[3, 1], [4]])"), "ok"},
    };
    for (const auto& c : cases) {
        auto got = host::HostConfig::from_value(c.value);
        EXPECT_EQ(got ? std::string("ok") : got.error(), c.want) << c.value.dump();
        if (got) {
            EXPECT_EQ(*got, (host::HostConfig{{3, 1}, {4}}));
        }
    }
    // Read from text, a repeated key is seen.
    EXPECT_EQ(host::HostConfig::from_json(R"({"buses": [], "strips": [], "buses": [1]})").error(),
              "duplicate field `buses`");
    EXPECT_EQ(host::HostConfig::from_json(R"({"buses": [2], "strips": [1]})"), (host::HostConfig{{2}, {1}}));
    EXPECT_FALSE(host::HostConfig::from_json(std::string("{\"buses\": [2], \"strips\": [1]}\0x", 31)));
}

TEST(SettingsFile, SaveCreatesFolderAndLeavesNoTemporary) {
    TempDir dir;
    const auto path = dir.path() / "a/b/host.json";
    ASSERT_TRUE(host::write_settings(path, full_saved()));
    EXPECT_EQ(host::settings_temp_path(path), dir.path() / "a/b/host.json.tmp");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path.parent_path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"host.json"});
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(host::load_settings(path), full_saved());

    // An unknown key is loaded past and gone after the next save.
    std::ofstream(path, std::ios::trunc) << R"({"configured": true, "future": 1})";
    auto loaded = host::load_settings(path);
    EXPECT_TRUE(loaded.configured);
    host::save_settings(path, loaded);
    EXPECT_EQ(read_file(path).find("future"), std::string::npos);
    EXPECT_EQ(host::load_settings(path), loaded);

    EXPECT_EQ(host::load_settings(dir.path() / "missing.json"), host::Saved{});
}

TEST(SettingsFile, FailedSaveLeavesTheOldFile) {
    TempDir dir;
    const auto path = dir.path() / "host.json";
    host::save_settings(path, full_saved());
    const std::string before = read_file(path);

    // The temporary file cannot be made: its name would be longer than a name may be, though the
    // settings file's own is not.
    host::Saved other;
    other.testDesk = true;
    const auto long_path = dir.path() / (std::string(245, 'h') + ".json");
    host::save_settings(long_path, full_saved());
    std::ofstream(long_path) << before;
    auto written = host::write_settings(long_path, other);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().find("File name too long"), std::string::npos) << written.error();
    host::save_settings(long_path, other);  // silent
    EXPECT_EQ(read_file(long_path), before);

    // A folder that cannot be written (permission bits do not stop root).
    if (::geteuid() != 0) {
        fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(host::write_settings(path, other));
        EXPECT_EQ(read_file(path), before);
        fs::permissions(dir.path(), fs::perms::owner_all);
    }
}

// Whatever stands at the temporary file's old name, "host.json.tmp" (a link to a file elsewhere, a
// FIFO, a folder, a file a crash left), a save neither opens it nor waits on it: it writes a
// temporary file of its own beside host.json, and nothing outside the folder changes.
TEST(SettingsFile, WhatStandsAtTheTemporaryNameIsNeverOpened) {
    TempDir dir, elsewhere;
    const auto path = dir.path() / "host.json";
    const auto tmp = host::settings_temp_path(path);
    const auto outside = elsewhere.path() / "other.txt";
    struct Case {
        const char* what;
        std::function<void()> plant;
    } cases[] = {
        {"a link to a file elsewhere", [&] { fs::create_symlink(outside, tmp); }},
        {"a dangling link", [&] { fs::create_symlink(elsewhere.path() / "new.txt", tmp); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0); }},
        {"a folder", [&] {
             fs::create_directory(tmp);
             std::ofstream(tmp / "inside") << "x";
         }},
        {"a leftover", [&] { std::ofstream(tmp) << "{\"deskHost\": \"half"; }},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(outside, std::ios::trunc) << "not settings";
        c.plant();
        host::Saved s = full_saved();
        s.deskHost = "10.0.0." + std::to_string(++round);
        auto saving = std::async(std::launch::async, [&] { return host::write_settings(path, s); });
        if (saving.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the save blocks";
            const int r = ::open(tmp.c_str(), O_RDONLY | O_NONBLOCK);  // lets the blocked open go on
            saving.wait();
            if (r >= 0) ::close(r);
        }
        const auto written = saving.get();
        EXPECT_TRUE(written) << (written ? "" : written.error());
        EXPECT_EQ(read_file(outside), "not settings");
        EXPECT_FALSE(fs::exists(elsewhere.path() / "new.txt"));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        EXPECT_EQ(host::load_settings(path), s);
        // Only host.json and what was planted are left in the folder.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        EXPECT_TRUE(names == std::vector<std::string>{"host.json"} ||
                    names == (std::vector<std::string>{"host.json", "host.json.tmp"}))
            << testing::PrintToString(names);
        std::error_code ec;
        fs::remove_all(tmp, ec);
    }
}

// A save that fails once its temporary file exists removes that file: a disk that keeps refusing
// (a full one, a folder standing at host.json) does not collect one temporary file per change.
TEST(SettingsFile, AFailedSaveLeavesNoTemporaryFile) {
    struct Case {
        std::string name;
        std::string step;  // the failing step, as the error names it
        std::function<void(const fs::path& path)> arrange;
        std::function<void()> undo;
    };
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    const std::vector<Case> cases = {
        {"rename onto a folder", "rename ",
         [](const fs::path& path) {
             fs::create_directory(path);
             std::ofstream(path / "inside") << "x";
         },
         [] {}},
        {"a write the file size limit refuses", "write ",
         [&](const fs::path& path) {
             std::ofstream(path) << "{}";  // the old file, which stays
             ::signal(SIGXFSZ, SIG_IGN);
             rlimit small = old_limit;
             small.rlim_cur = 16;
             ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
         },
         [&] {
             ::setrlimit(RLIMIT_FSIZE, &old_limit);
             ::signal(SIGXFSZ, SIG_DFL);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir.path() / "host.json";
        c.arrange(path);
        auto written = host::write_settings(path, full_saved());
        c.undo();
        ASSERT_FALSE(written);
        EXPECT_TRUE(written.error().starts_with(c.step)) << written.error();
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, std::vector<std::string>{"host.json"}) << "a temporary file is left behind";
    }
}

// The folder cannot be made: the text says so, naming the folder and the reason, not the
// temporary file that could then not be opened.
TEST(SettingsFile, AFolderThatCannotBeMadeIsTold) {
    TempDir dir;
    std::ofstream(dir.path() / "file") << "x";
    auto written = host::write_settings(dir.path() / "file/sub/host.json", full_saved());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "create folder " + (dir.path() / "file/sub").string() + ": Not a directory");

    // A folder the program's user may not write in: the save runs in a child that gives up root.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(3);
        auto r = host::write_settings(dir.path() / "velmor/host.json", full_saved());
        const std::string text = r ? "saved" : r.error();
        ::_exit(::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 4);
    }
    ::close(fds[1]);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(said, "create folder " + (dir.path() / "velmor").string() + ": Permission denied");
}

// A child saves two different files in turn, as fast as it can, and is killed at a random moment.
// Whatever moment it was, host.json is one of the two complete files.
TEST(SettingsFile, KilledWhileSavingLeavesOldOrNewFile) {
    TempDir dir;
    const auto path = dir.path() / "host.json";
    host::Saved a = full_saved(), b;
    for (int k = 0; k < 3000; ++k) a.config.strips.push_back(static_cast<std::uint8_t>(k));
    for (int k = 0; k < 1500; ++k) b.config.buses.push_back(static_cast<std::uint8_t>(255 - k % 256));
    b.deskHost = "10.0.0.1";
    const std::string text_a = host::serialize_settings(a), text_b = host::serialize_settings(b);
    ASSERT_TRUE(host::write_settings(path, a));

    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> delay_us(0, 4000);
    int saw_a = 0, saw_b = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    for (int round = 0; round < 200 && std::chrono::steady_clock::now() < deadline; ++round) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (;;) {
                (void)host::write_settings(path, a);
                (void)host::write_settings(path, b);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        const std::string now = read_file(path);
        ASSERT_TRUE(now == text_a || now == text_b) << "round " << round << ": torn file of " << now.size() << " bytes";
        (now == text_a ? saw_a : saw_b)++;
    }
    EXPECT_GT(saw_a + saw_b, 0);
    // The next start removes the temporary files the kills left behind, and a save leaves none.
    (void)host::load_settings(path);
    ASSERT_TRUE(host::write_settings(path, b));
    for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), "host.json");
    EXPECT_EQ(host::load_settings(path), b);
}

// A settings file that was read but cannot be parsed, that is far too large or that is no regular
// file loads as the defaults and is set aside under the first free name of host.json.bad, host.json.bad.1, ...
// with one line on standard error, so that neither the first save nor a later bad file destroys
// what it holds.
TEST(SettingsFile, BadFileIsKeptAsideBeforeTheFirstSave) {
    TempDir dir;
    const auto path = dir.path() / "host.json";
    auto bad = [&](int n) { return dir.path() / (n == 0 ? "host.json.bad" : "host.json.bad." + std::to_string(n)); };
    host::Saved fresh;
    fresh.testDesk = true;

    // Loads the file, then saves `fresh` over it, as the host does at start; gives what it said.
    auto load_then_save = [&] {
        testing::internal::CaptureStderr();
        EXPECT_EQ(host::load_settings(path), host::Saved{});
        host::save_settings(path, fresh);
        return testing::internal::GetCapturedStderr();
    };
    auto one_line_naming = [&](const std::string& said, const fs::path& kept) {
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_NE(said.find("kept as " + kept.string() + ","), std::string::npos) << said;
    };

    const std::string good = host::serialize_settings(full_saved());
    const std::string cases[] = {
        good.substr(0, good.size() - 1),                           // cut short
        "\xEF\xBB\xBF" + good,                                     // byte-order mark
        good + std::string(2 << 20, ' '),                          // larger than a settings file
    };
    int n = 0;
    for (const auto& bytes : cases) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        one_line_naming(load_then_save(), bad(n));
        EXPECT_EQ(host::load_settings(path), fresh);
        ++n;
    }
    for (int k = 0; k < n; ++k) EXPECT_EQ(read_file(bad(k)), cases[k]) << "set aside earlier: " << bad(k);

    // A folder standing where the file should be cannot be read either; it is set aside whole, and
    // a bad file after it does not touch it.
    fs::remove(path);
    fs::create_directory(path);
    std::ofstream(path / "inside") << "x";
    one_line_naming(load_then_save(), bad(n));
    EXPECT_EQ(host::load_settings(path), fresh);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "{";
    one_line_naming(load_then_save(), bad(n + 1));
    EXPECT_EQ(read_file(bad(n) / "inside"), "x");
    EXPECT_EQ(read_file(bad(n + 1)), "{");

    // A host.json.bad folder left by an earlier run, then the next bad file: the folder stays.
    TempDir other;
    const auto path2 = other.path() / "host.json";
    fs::create_directory(other.path() / "host.json.bad");
    std::ofstream(other.path() / "host.json.bad" / "room") << "kept";
    std::ofstream(path2) << "[";
    testing::internal::CaptureStderr();
    EXPECT_EQ(host::load_settings(path2), host::Saved{});
    one_line_naming(testing::internal::GetCapturedStderr(), other.path() / "host.json.bad.1");
    EXPECT_EQ(read_file(other.path() / "host.json.bad" / "room"), "kept");
    EXPECT_EQ(read_file(other.path() / "host.json.bad.1"), "[");

    // A missing file is no error: nothing said, nothing kept.
    TempDir empty;
    testing::internal::CaptureStderr();
    EXPECT_EQ(host::load_settings(empty.path() / "host.json"), host::Saved{});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(fs::is_empty(empty.path()));
}

// Every name from host.json.bad to host.json.bad.999 is taken by earlier bad files: the next bad
// file is still set aside, under a name none of them has, and the first save leaves it whole.
TEST(SettingsFile, ABadFileIsSetAsideHoweverManyCameBefore) {
    TempDir dir;
    const auto path = dir.path() / "host.json";
    std::ofstream(dir.path() / "host.json.bad") << "bad 0";
    for (int n = 1; n < 1000; ++n) std::ofstream(dir.path() / ("host.json.bad." + std::to_string(n))) << "bad " << n;
    std::ofstream(path) << "[1";
    testing::internal::CaptureStderr();
    EXPECT_EQ(host::load_settings(path), host::Saved{});
    const std::string said = testing::internal::GetCapturedStderr();
    host::save_settings(path, full_saved());
    EXPECT_NE(said.find("kept as " + path.string() + ".bad.1000,"), std::string::npos) << said;
    EXPECT_EQ(read_file(dir.path() / "host.json.bad.1000"), "[1");
    EXPECT_EQ(read_file(dir.path() / "host.json.bad"), "bad 0");
    EXPECT_EQ(read_file(dir.path() / "host.json.bad.999"), "bad 999");
    EXPECT_EQ(host::load_settings(path), full_saved());
}

// Only a regular file is read: a FIFO in its place (which a blocking open would wait on for
// ever) and a symbolic link (not followed; its target is left alone) load as the defaults at once
// and are set aside.
TEST(SettingsFile, OnlyARegularFileIsRead) {
    TempDir dir;
    const auto path = dir.path() / "host.json";
    auto load_soon = [&] {
        auto loading = std::async(std::launch::async, [&] { return host::load_settings(path); });
        if (loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "loading " << path << " blocks";
            const int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);  // lets the blocked open go on
            if (w >= 0) ::close(w);
        }
        return loading.get();
    };

    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(load_soon(), host::Saved{});
    struct stat st {};
    EXPECT_EQ(::lstat((dir.path() / "host.json.bad").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));

    const auto target = dir.path() / "elsewhere.json";
    const std::string good = host::serialize_settings(full_saved());
    std::ofstream(target, std::ios::binary) << good;
    fs::create_symlink(target, path);
    EXPECT_EQ(load_soon(), host::Saved{});
    EXPECT_TRUE(fs::is_symlink(dir.path() / "host.json.bad.1"));
    EXPECT_EQ(read_file(target), good);
}

// Nothing the writer writes is refused by the reader. Random settings, their texts drawn from the
// characters with the longest forms in the file (control characters, quotes, backslashes,
// four-byte characters), some with a field far longer than the host keeps: each is either saved
// and read back equal, or refused with the old file left as it was and still readable. The
// longest values the host keeps (a room id and a host secret at the rooms interface's limits, a
// 60-character name, every bus and strip) are always saved, with room to spare.
TEST(SettingsFile, WhatIsSavedIsReadBack) {
    TempDir dir;
    const auto path = dir.path() / "host.json";
    const seal::Key key = seal::Key::random();
    std::mt19937 rng(2024);
    const std::string alphabet[] = {"\x01", "\x1f", "\"", "\\", "\xF0\x9F\x8E\x9A", "a", "/", "\xE2\x80\xA8"};
    auto text = [&](std::size_t chars) {
        std::string t;
        for (std::size_t i = 0; i < chars; ++i) t += alphabet[rng() % std::size(alphabet)];
        return t;
    };
    // `bytes` bytes at most, as many characters as fit.
    auto text_bytes = [&](std::size_t bytes) {
        std::string t;
        for (;;) {
            const std::string& c = alphabet[rng() % std::size(alphabet)];
            if (t.size() + c.size() > bytes) return t;
            t += c;
        }
    };
    auto all_ids = [] {
        std::vector<std::uint8_t> ids;
        for (int k = 0; k < 256; ++k) ids.push_back(static_cast<std::uint8_t>(k));
        return ids;
    };
    auto longest_kept = [&] {
        host::Saved s;
        s.deskHost = text(253);
        s.config = {all_ids(), all_ids()};
        s.testDesk = true;
        s.configured = true;
        s.room = host::SavedRoom{text(2048), text_bytes(rooms::MAX_ROOM_ID),
                                 seal::seal(key, text_bytes(rooms::MAX_HOST_SECRET)), text(60),
                                 seal::seal(key, text(256))};
        s.roomWish = host::RoomWish{text(60), seal::seal(key, text(256))};
        return s;
    };

    host::Saved on_disk = longest_kept();
    ASSERT_TRUE(host::write_settings(path, on_disk));
    EXPECT_LT(read_file(path).size(), host::MAX_SETTINGS_BYTES / 20);
    ASSERT_EQ(host::load_settings(path), on_disk);

    int saved = 0, refused = 0;
    for (int round = 0; round < 60; ++round) {
        host::Saved s = longest_kept();
        // Every third round one field far beyond what the host keeps.
        const std::size_t huge = (round % 3 == 0) ? 100'000 + rng() % 300'000 : 0;
        switch (huge ? (round / 3) % 4 : 4) {
            case 0: s.room->secret = seal::seal(key, text(huge)); break;
            case 1: s.room->password = seal::seal(key, text(huge)); break;
            case 2: s.deskHost = text(huge); break;
            case 3: s.config.strips = std::vector<std::uint8_t>(huge, 7); break;
            default: break;
        }
        if (round % 5 == 1) s.room.reset();
        testing::internal::CaptureStderr();
        auto written = host::write_settings(path, s);
        if (written) {
            ++saved;
            EXPECT_EQ(host::load_settings(path), s) << "round " << round;
            on_disk = s;
        } else {
            ++refused;
            EXPECT_GT(host::serialize_settings(s).size(), host::MAX_SETTINGS_BYTES) << written.error();
            EXPECT_EQ(host::load_settings(path), on_disk) << "round " << round << ": the old file is kept";
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "round " << round << ": nothing is set aside";
    }
    EXPECT_GT(saved, 0);
    EXPECT_GT(refused, 0);

    // A room secret of 800,000 characters is refused, and the room saved before stays.
    host::Saved big = on_disk;
    big.room = host::SavedRoom{"https://relay.example", "r1", seal::seal(key, std::string(800'000, 'x')), "", std::nullopt};
    EXPECT_FALSE(host::write_settings(path, big));
    EXPECT_EQ(host::load_settings(path), on_disk);
}

// A file the program's user may not read (mode 000) may still be a good file: it is left where it
// is, not set aside, and the start goes on with the defaults. Root reads it anyway, so the load
// runs in a child that gives up root first.
TEST(SettingsFile, AFileThatCannotBeReadIsLeftWhereItIs) {
    TempDir dir;
    const auto path = dir.path() / "host.json";
    const std::string good = host::serialize_settings(full_saved());
    std::ofstream(path, std::ios::binary) << good;
    fs::permissions(path, fs::perms::none);
    fs::permissions(dir.path(), fs::perms::all);  // the child, as another user, may still write here

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(3);
        if (::open(path.c_str(), O_RDONLY) >= 0) ::_exit(4);  // the file must really be unreadable
        ::_exit(host::load_settings(path) == host::Saved{} ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "host.json.bad")));
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_file(path), good);
    EXPECT_EQ(host::load_settings(path), full_saved());
}

// Reads of a good file that fail (EIO from a disk or a network home that stumbles), as the first
// read, a read after some of the bytes, or every read: a failure that passes loads the file as if
// nothing happened; one that lasts through every try gives the defaults with the reason, says so
// once, and leaves the file where it is. Nothing is set aside either way.
TEST(SettingsFile, AReadErrorIsTriedAgainAndNeverSetsTheFileAside) {
    struct Case {
        std::string name;
        int fail_call;   // which read(2) of a try fails (1 = the first)
        int fail_tries;  // in how many tries
    };
    const std::vector<Case> cases = {
        {"the first read, once", 1, 1},
        {"a read after the bytes, once", 2, 1},
        {"the first read, in all but the last try", 1, host::SETTINGS_READ_TRIES - 1},
        {"every read", 1, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir.path() / "host.json";
        const std::string good = host::serialize_settings(full_saved());
        std::ofstream(path, std::ios::binary) << good;
        int calls = 0, tries = 0;
        host::ReadCall failing = [&](int fd, void* buf, std::size_t n) -> ssize_t {
            if (::lseek(fd, 0, SEEK_CUR) == 0) ++tries, calls = 0;
            if (++calls == c.fail_call && tries <= c.fail_tries) {
                errno = EIO;
                return -1;
            }
            return ::read(fd, buf, n);
        };
        testing::internal::CaptureStderr();
        const auto loaded = host::load_settings_file(path, failing);
        const std::string said = testing::internal::GetCapturedStderr();
        const bool lasting = c.fail_tries >= host::SETTINGS_READ_TRIES;
        if (lasting) {
            EXPECT_EQ(loaded.saved, host::Saved{});
            EXPECT_EQ(loaded.unread, path.string() + " could not be read (Input/output error)");
            EXPECT_EQ(tries, host::SETTINGS_READ_TRIES);
            EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
            EXPECT_NE(said.find("could not be read (Input/output error) after"), std::string::npos) << said;
        } else {
            EXPECT_EQ(loaded.saved, full_saved());
            EXPECT_EQ(loaded.unread, std::nullopt);
            EXPECT_EQ(said, "");
        }
        EXPECT_EQ(read_file(path), good);
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "host.json.bad")));
    }
}

}  // namespace

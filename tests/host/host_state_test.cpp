/*
 * Tests that HostState serializes to one exact JSON text, and that the desk_state and room_state
 * helpers derive state correctly. The serialization tests compare whole strings byte for byte, so
 * they pin key order, escaping, nulls and empty arrays. The helpers key_of and empty_state build
 * the fixtures shared by every test. The last two tests cover the rules for when a desk counts as
 * connected and when a saved room password can be opened.
 */
#include "host/state.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

// Builds a 32-byte key with every byte set to fill, so different fills give different keys. The
// test relies on from_bytes accepting a 32-byte input.
seal::Key key_of(std::uint8_t fill) {
    std::vector<std::uint8_t> b(32, fill);
    return *seal::Key::from_bytes(b);
}

// Sets only the two fields that every expected text contains. All other fields keep their
// defaults: closed desk, idle relay, nulls, empty arrays and update status none.
host::HostState empty_state() {
    host::HostState st;
    st.relayUrl = "https://relay.example";
    st.version = "0.1.7";
    return st;
}

// The whole-text comparison fixes the key order. pendingRoom is left out entirely while it is
// unset.
TEST(HostStateJson, EmptyHostByteForByte) {
    EXPECT_EQ(empty_state().serialize(),
              R"({"host":{"desk":{"status":"closed","host":null,"info":null},)"
              R"("relay":{"status":"idle","clients":0,"watching":[],"meters":false},)"
              R"("inventory":null,"config":{"buses":[],"strips":[]}},"room":null,)"
              R"("relayUrl":"https://relay.example","deskHost":null,"desks":[],"discovering":false,)"
              R"("testDesk":false,"error":null,"notices":[],"version":"0.1.7","update":{"status":"none"},"openAtLogin":false})");
}

TEST(HostStateJson, FullStateByteForByte) {
    host::DeskTables t;
    t.strip_names[0] = "Vox";
    t.strip_links[0] = true;
    t.bus_links[0] = true;
    // Colour 3 goes on strip 40, which the expected text shows as the fx strip "FX 1L".
    t.strip_colors[40] = 3;
    auto inv = t.inventory();
    // The result holds strips 0 and 1 plus strip 40 taken from a fresh inventory. Linking strip 0
    // pairs it with strip 1 (pair 1 and pair 0), and linking bus 0 pairs bus ids 1 and 2. Unpaired
    // entries, such as strip 40 and bus 3, have no pair key at all.
    inv.strips.resize(2);  // keep the expected text short: the writer takes what it is given
    inv.strips.push_back(t.inventory().strips[40]);
    inv.buses.resize(3);

    auto st = empty_state();
    // The quotes in the name check string escaping in both desk.info and desks.
    const host::DeskInfo info{"192.168.1.20", "Stage \"A\"", "X32", "4.06"};
    st.host.desk = {x32::DeskStatus::Online, "192.168.1.20", info};
    st.host.relay = {host::RelayStatus::Rejected, 3, {1, 16}, true};
    st.host.inventory = inv;
    st.host.config = {{1, 2}, {0, 40}};
    st.room = host::RoomState{"abc123", "Band\\room", "pw\n", "https://web.example/r/abc123"};
    st.deskHost = "192.168.1.20";
    st.desks = {info};
    st.discovering = true;
    st.testDesk = true;
    st.error = std::string("bad\x01 \xff");
    st.notices = {"a \"b\"", "c"};
    st.update = host::UpdateDownloading{"0.2.0", 42};
    st.openAtLogin = true;
    EXPECT_EQ(st.serialize(),
              R"({"host":{"desk":{"status":"online","host":"192.168.1.20","info":{"ip":"192.168.1.20","name":"Stage \"A\"","model":"X32","version":"4.06"}},)"
              R"("relay":{"status":"rejected","clients":3,"watching":[1,16],"meters":true},)"
              R"("inventory":{"strips":[{"id":0,"kind":"ch","name":"Vox","color":0,"named":true,"pair":1},)"
              R"({"id":1,"kind":"ch","name":"CH 02","color":0,"named":false,"pair":0},)"
              R"({"id":40,"kind":"fx","name":"FX 1L","color":3,"named":false}],)"
              R"("buses":[{"id":1,"name":"BUS 1","color":0,"pair":2},{"id":2,"name":"BUS 2","color":0,"pair":1},)"
              R"({"id":3,"name":"BUS 3","color":0}]},"config":{"buses":[1,2],"strips":[0,40]}},)"
              R"("room":{"roomId":"abc123","name":"Band\\room","password":"pw\n","joinUrl":"https://web.example/r/abc123","passwordUnreadable":false},)"
              R"("relayUrl":"https://relay.example","deskHost":"192.168.1.20",)"
              R"("desks":[{"ip":"192.168.1.20","name":"Stage \"A\"","model":"X32","version":"4.06"}],)"
              R"("discovering":true,"testDesk":true,"error":"bad\u0001 )" "\xEF\xBF\xBD" R"(","notices":["a \"b\"","c"],"version":"0.1.7",)"
              R"("update":{"status":"downloading","version":"0.2.0","percent":42},"openAtLogin":true})");
    // And it is JSON that a standard reader takes.
    EXPECT_TRUE(nlohmann::json::accept(st.serialize()));
}

// A set pendingRoom goes between room and relayUrl. Its missing password is written as null, not
// left out.
TEST(HostStateJson, APendingRoomIsWrittenAfterTheRoomOnlyWhileThereIsOne) {
    auto st = empty_state();
    st.pendingRoom = host::PendingRoom{"Band \"B\"", std::nullopt};
    const auto text = st.serialize();
    EXPECT_NE(text.find(R"("room":null,"pendingRoom":{"name":"Band \"B\"","password":null,"passwordUnreadable":false},"relayUrl":)"),
              std::string::npos)
        << text;
    st.pendingRoom->password = "pw";
    EXPECT_NE(st.serialize().find(R"("pendingRoom":{"name":"Band \"B\"","password":"pw","passwordUnreadable":false})"), std::string::npos);
    EXPECT_TRUE(nlohmann::json::accept(st.serialize()));
}

// Each status enumerator maps to one fixed lowercase text. The desk and relay tables list every
// value the test expects.
TEST(HostStateJson, EnumerationTexts) {
    auto st = empty_state();
    const std::pair<x32::DeskStatus, std::string_view> desk[] = {{x32::DeskStatus::Closed, "closed"},
                                                                 {x32::DeskStatus::Connecting, "connecting"},
                                                                 {x32::DeskStatus::Online, "online"},
                                                                 {x32::DeskStatus::Offline, "offline"}};
    for (auto [v, text] : desk) EXPECT_EQ(host::desk_status_text(v), text);
    const std::pair<host::RelayStatus, std::string_view> relay[] = {
        {host::RelayStatus::Idle, "idle"},         {host::RelayStatus::Connecting, "connecting"},
        {host::RelayStatus::Online, "online"},     {host::RelayStatus::Offline, "offline"},
        {host::RelayStatus::Replaced, "replaced"}, {host::RelayStatus::Rejected, "rejected"}};
    for (auto [v, text] : relay) EXPECT_EQ(host::relay_status_text(v), text);
    EXPECT_EQ(host::strip_kind_text(host::StripKind::Aux), "aux");

    // A ready update carries only its version. A downloading update also carries a percent.
    st.update = host::UpdateReady{"1.0.0"};
    EXPECT_NE(st.serialize().find(R"("update":{"status":"ready","version":"1.0.0"},)"), std::string::npos);
}

// An address with no report from the link yields Closed plus that address. Without an address, the
// status is Closed even when the link says Online.
TEST(HostState, DeskStatusNeedsTargetAndLink) {
    const host::DeskInfo info{"1.2.3.4", "n", "m", "v"};
    // Connecting to an address before its connect task reports: closed, with the address.
    EXPECT_EQ(host::desk_state("10.0.0.9", std::nullopt, std::nullopt),
              (host::DeskState{x32::DeskStatus::Closed, "10.0.0.9", std::nullopt}));
    EXPECT_EQ(host::desk_state("10.0.0.9", x32::DeskStatus::Online, info),
              (host::DeskState{x32::DeskStatus::Online, "10.0.0.9", info}));
    EXPECT_EQ(host::desk_state(std::nullopt, x32::DeskStatus::Online, std::nullopt).status, x32::DeskStatus::Closed);
}

TEST(HostState, RoomPasswordOpensOnlyUnderItsKey) {
    const auto key = key_of(1);
    // The password is sealed under key_of(2) but opened with key_of(1), so it cannot be read.
    host::SavedRoom saved{"https://relay.example", "r1", seal::seal(key, "host secret"), "Band",
                          seal::seal(key_of(2), "pw")};
    auto room = host::room_state(saved, key, "https://web.example");
    ASSERT_TRUE(room);
    // joinUrl is built as the web base + "/r/" + roomId. A password that does not open becomes
    // null, while passwordUnreadable stays false here.
    EXPECT_EQ(*room, (host::RoomState{"r1", "Band", std::nullopt, "https://web.example/r/r1"}));
    EXPECT_NE(host::HostState{.room = room}.serialize().find(
                  R"("room":{"roomId":"r1","name":"Band","password":null,"joinUrl":"https://web.example/r/r1","passwordUnreadable":false})"),
              std::string::npos);

    saved.password = seal::seal(key, "letmein");
    EXPECT_EQ(host::room_state(saved, key, "https://web.example")->password, "letmein");
    // The "raw:" prefix marks a plain base64 password, which is decoded without the key.
    saved.password = "raw:" + seal::base64_encode(std::vector<std::uint8_t>{'o', 'l', 'd'});
    EXPECT_EQ(host::room_state(saved, key, "https://web.example")->password, "old");
    // Text that is neither sealed nor raw, and an absent password, both give no password. Having
    // no saved room gives no room state at all.
    saved.password = "garbage";
    EXPECT_EQ(host::room_state(saved, key, "https://web.example")->password, std::nullopt);
    saved.password.reset();
    EXPECT_EQ(host::room_state(saved, key, "https://web.example")->password, std::nullopt);
    EXPECT_EQ(host::room_state(std::nullopt, key, "https://web.example"), std::nullopt);
}

}  // namespace

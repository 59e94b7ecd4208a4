// The rooms requests against the relay stand-in, over plain HTTP and over HTTPS with a test root.
#include <gtest/gtest.h>

#include "../relay/standin.hpp"
#include "rooms/rooms.hpp"
#include "run_task.hpp"
#include "test_server.hpp"

using namespace testing_support;

namespace {

// An empty PEM is what the plain-HTTP tests pass; the TLS test passes the test root or an
// unrelated one.
rooms::Client with_roots(std::string pem) {
    rooms::Client c;
    c.roots_pem = std::move(pem);
    c.timeout = std::chrono::milliseconds(5000);
    return c;
}

}  // namespace

TEST(RoomsAgainstStandIn, CreateCarryAndChange) {
    rt::Runtime runtime(2);
    auto relay = standin::StandIn::start();
    auto base = relay->http_url();

    // create_and_carry makes the room and then sends name and password in a follow-up change, so
    // the status must show both.
    auto made = run_task(runtime, rooms::create_and_carry(base, "Friday", std::string("pw 1"), with_roots("")));
    ASSERT_TRUE(made) << made.error().text;
    auto status = relay->ok({{"cmd", "status"}});
    nlohmann::json room;
    // The status lists every room, so the one just made is picked out by its id; `room` stays null
    // if it is absent.
    for (const auto& r : status["rooms"])
        if (r.value("roomId", "") == made->roomId) room = r;
    ASSERT_FALSE(room.is_null()) << status.dump();
    EXPECT_EQ(room["hostSecret"], made->hostSecret);
    EXPECT_EQ(room["name"], "Friday");
    EXPECT_EQ(room["password"], "pw 1");

    auto removed = run_task(runtime, rooms::update(base, made->roomId, made->hostSecret,
                                                   rooms::RoomChange::set_password(std::nullopt), with_roots("")));
    ASSERT_TRUE(removed) << removed.error();

    auto wrong = run_task(runtime, rooms::update(base, made->roomId, "not-the-secret",
                                                 rooms::RoomChange::set_name("x"), with_roots("")));
    EXPECT_EQ(wrong, std::unexpected(std::string("unauthorized")));

    relay->ok({{"cmd", "script"}, {"route", "create"}, {"answer", {{"status", 503}, {"body", R"({"error":"busy"})"}}}});
    auto refused = run_task(runtime, rooms::create(base, with_roots("")));
    EXPECT_EQ(refused, std::unexpected(std::string("relay refused to create a room (503)")));

    // Only PUTs are checked, since the creation POST carries no body.
    auto requests = relay->ok({{"cmd", "requests"}})["requests"];
    for (const auto& r : requests)
        if (r["method"] == "PUT") {
            EXPECT_EQ(r["contentType"], "application/json");
        }
}

TEST(RoomsAgainstStandIn, OverTls) {
    rt::Runtime runtime(2);
    TestCerts certs;
    auto relay = standin::StandIn::start({"--cert", certs.cert.string(), "--key", certs.key.string()});
    // The name localhost is what the test certificate must match; the by-IP address further down
    // is there to fail that match.
    std::string base = "https://localhost:" + std::to_string(relay->port());
    auto made = run_task(runtime, rooms::create(base, with_roots(certs.ca_pem)));
    ASSERT_TRUE(made) << made.error();

    auto unknown = run_task(runtime, rooms::update(base, made->roomId, made->hostSecret,
                                                   rooms::RoomChange::set_name("x"), with_roots(certs.other_pem)));
    // Trusting only the unrelated root, the call fails during the handshake.
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().find("certificate verify failed"), std::string::npos) << unknown.error();
    std::string by_ip = "https://127.0.0.1:" + std::to_string(relay->port());
    auto wrong_name = run_task(runtime, rooms::update(by_ip, made->roomId, made->hostSecret,
                                                      rooms::RoomChange::set_name("x"), with_roots(certs.ca_pem)));
    ASSERT_FALSE(wrong_name);
    auto requests = relay->ok({{"cmd", "requests"}})["requests"];
    EXPECT_EQ(requests.size(), 1u) << requests.dump();  // only the creation got through
}

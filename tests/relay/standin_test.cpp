// The relay stand-in that the relay and rooms tests run against: its rooms interface and its
// control commands.
#include "relay/standin.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// One plain HTTP/1.1 request over loopback; gives the whole answer (head and body).
std::string http(std::uint16_t port, const std::string& request) {
    // Returns an empty string both when the connection is refused and when the peer closes without
    // answering, so tests compare with "" for either case; it reads until end of stream, which the
    // "Connection: close" in every caller's request is there to bring about.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return {};
    }
    (void)!::write(fd, request.data(), request.size());
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::string put(std::uint16_t port, const std::string& room, const std::string& auth, const std::string& body) {
    // `auth` is either empty or a whole header line ending in CRLF, so one helper can send no
    // Authorization, a wrong one or the right one.
    return http(port, "PUT /api/rooms/" + room + "/password HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + auth +
                          "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body);
}

TEST(RelayStandIn, CreatesRoomsAndChecksTheBearer) {
    auto relay = standin::StandIn::start();
    ASSERT_GT(relay->port(), 0);
    auto answer = http(relay->port(), "POST /api/rooms HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    // rfind with position 0 only matches at the start, so this is a prefix test on the status
    // line.
    ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    auto body = nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
    std::string id = body.at("roomId"), secret = body.at("hostSecret");
    EXPECT_FALSE(id.empty());
    EXPECT_GE(secret.size(), 16u);

    EXPECT_EQ(put(relay->port(), id, "", R"({"name":"x"})").rfind("HTTP/1.1 401", 0), 0u);
    EXPECT_EQ(put(relay->port(), id, "Authorization: Bearer nope\r\n", R"({"name":"x"})").rfind("HTTP/1.1 401", 0), 0u);
    EXPECT_EQ(put(relay->port(), "nosuchroom", "Authorization: Bearer " + secret + "\r\n", "{}").rfind("HTTP/1.1 404", 0), 0u);
    EXPECT_EQ(put(relay->port(), id, "Authorization: Bearer " + secret + "\r\n", R"({"name":"Friday","password":"pw"})")
                  .rfind("HTTP/1.1 204", 0),
              0u);
    auto st = relay->ok({{"cmd", "status"}});
    ASSERT_EQ(st["rooms"].size(), 1u);
    EXPECT_EQ(st["rooms"][0]["name"], "Friday");
    EXPECT_EQ(st["rooms"][0]["password"], "pw");
    EXPECT_EQ(put(relay->port(), id, "Authorization: Bearer " + secret + "\r\n", R"({"password":null})").rfind("HTTP/1.1 204", 0), 0u);
    EXPECT_TRUE(relay->ok({{"cmd", "status"}})["rooms"][0]["password"].is_null());

    auto reqs = relay->ok({{"cmd", "requests"}})["requests"];
    // Six: the POST and the five PUTs. The status commands go over the control pipe and are not
    // counted, so index 3 is the unknown-room PUT.
    ASSERT_EQ(reqs.size(), 6u);
    EXPECT_EQ(reqs[0]["method"], "POST");
    EXPECT_EQ(reqs[1]["auth"], "missing");
    EXPECT_EQ(reqs[2]["auth"], "bad");
    EXPECT_EQ(reqs[4]["auth"], "ok");
    EXPECT_EQ(reqs[4]["body"], R"({"name":"Friday","password":"pw"})");
}

TEST(RelayStandIn, ScriptedAnswersAndWaits) {
    auto relay = standin::StandIn::start();
    relay->ok({{"cmd", "script"}, {"route", "create"}, {"answer", {{"status", 503}, {"body", R"({"error":"busy"})"}}}});
    auto req = "POST /api/rooms HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(http(relay->port(), req).rfind("HTTP/1.1 503", 0), 0u);
    EXPECT_EQ(http(relay->port(), req).rfind("HTTP/1.1 200", 0), 0u);
    relay->ok({{"cmd", "script"}, {"route", "create"}, {"answer", {{"drop", true}}}});
    // A dropped answer closes the connection without a byte, which http turns into "".
    EXPECT_EQ(http(relay->port(), req), "");

    // All three creations count, the scripted and dropped ones included, so the counter is already
    // 3 and the wait returns at once.
    EXPECT_EQ(relay->ok({{"cmd", "wait"}, {"counter", "creations"}, {"atLeast", 3}})["value"], 3);
    // cmd rather than ok, because a wait that runs out answers with ok false and ok() would throw.
    auto late = relay->cmd({{"cmd", "wait"}, {"counter", "creations"}, {"atLeast", 4}, {"timeoutMs", 50}});
    EXPECT_EQ(late["ok"], false);
    EXPECT_EQ(relay->cmd({{"cmd", "nonsense"}})["ok"], false);
    auto made = relay->ok({{"cmd", "room"}, {"roomId", "r1"}, {"hostSecret", "s1"}});
    EXPECT_EQ(made["roomId"], "r1");
    EXPECT_EQ(made["hostSecret"], "s1");
    EXPECT_EQ(relay->cmd({{"cmd", "send"}, {"room", "r1"}, {"text", "x"}})["ok"], false);  // no host connected
}

// What another program would do when the kernel gives it this port: bind it, without SO_REUSEADDR.
bool another_program_binds(std::uint16_t port) {
    // The socket is closed right after the attempt, so a successful bind would not itself go on
    // keeping the port.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return bound;
}

TEST(RelayStandIn, AHeldPortTakesEachStandInStartedOnItAndNobodyElse) {
    standin::PortHold hold;
    const std::string port = std::to_string(hold.port());
    auto req = "POST /api/rooms HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Nobody listens: connections are refused, and nobody else gets the port.
        EXPECT_EQ(http(hold.port(), req), "");
        EXPECT_FALSE(another_program_binds(hold.port()));
        auto relay = standin::StandIn::start({"--port", port});
        EXPECT_EQ(relay->port(), hold.port());
        EXPECT_EQ(http(hold.port(), req).rfind("HTTP/1.1 200", 0), 0u);
        EXPECT_FALSE(another_program_binds(hold.port()));
        relay->kill();
    }
}

}  // namespace

// The machine's CPU floor for the change path: the least a bridge can do and still work.
// Blocking reads of the WebSocket, no event loop, no allocation, one datagram per change entry
// straight from the receiving thread. The end-to-end benchmark runs it beside the program and the
// naive bridge, so that the CPU per change can be read against what this machine allows at all:
// a change must wake a sleeping thread here, and its datagram another one at the desk.
//
//   floor_bridge WS_URL DESK_ADDRESS DESK_PORT     (WS_URL: ws://127.0.0.1:PORT/PATH)
//
// It offers the subprotocols the bench relay accepts, prints "ready" once upgraded, and ends when
// the connection does. Frames from the relay are never masked; it sends none itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int fail(const char* what) {
    std::perror(what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: floor_bridge WS_URL DESK_ADDRESS DESK_PORT\n");
        return 2;
    }
    int port = 0;
    char path[512] = {};
    if (std::sscanf(argv[1], "ws://127.0.0.1:%d%511s", &port, path) != 2 || port <= 0 || port > 65535) {
        std::fprintf(stderr, "floor_bridge: the address must be ws://127.0.0.1:PORT/PATH\n");
        return 2;
    }
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_port = htons(static_cast<std::uint16_t>(port));
    relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in desk{};
    desk.sin_family = AF_INET;
    desk.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[3])));
    if (inet_pton(AF_INET, argv[2], &desk.sin_addr) != 1) return fail("desk address");

    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&relay), sizeof relay) != 0) return fail("connect");
    const int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Protocol: quintavel.v1, host.bench-secret\r\n\r\n";
    if (::write(s, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return fail("write");

    static unsigned char buf[1 << 16];
    std::size_t have = 0;
    for (;;) {  // the answer's head; what follows it is the first frames
        const ssize_t r = ::read(s, buf + have, sizeof buf - 1 - have);
        if (r <= 0) return fail("upgrade");
        have += static_cast<std::size_t>(r);
        buf[have] = 0;
        if (std::strncmp(reinterpret_cast<char*>(buf), "HTTP/1.1 101", 12) != 0 && have >= 12) {
            std::fprintf(stderr, "floor_bridge: the relay refused the upgrade\n");
            return 1;
        }
        if (const char* end = std::strstr(reinterpret_cast<char*>(buf), "\r\n\r\n")) {
            const std::size_t head = static_cast<std::size_t>(end + 4 - reinterpret_cast<char*>(buf));
            std::memmove(buf, buf + head, have - head);
            have -= head;
            break;
        }
        if (have == sizeof buf - 1) return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (u < 0) return fail("socket");
    for (;;) {
        std::size_t at = 0;
        while (have - at >= 2) {
            const unsigned op = buf[at] & 0x0f;
            std::size_t len = buf[at + 1] & 0x7f, head = 2;
            if (len == 126) {
                if (have - at < 4) break;
                len = static_cast<std::size_t>(buf[at + 2]) << 8 | buf[at + 3];
                head = 4;
            } else if (len == 127) {
                return 1;  // the relay sends nothing this big
            }
            if (have - at < head + len) break;
            const unsigned char* p = buf + at + head;
            if (op == 8) return 0;
            if (op == 2 && len >= 2 && p[0] == 1 && p[1] <= 99) {  // a change: type 1, the bus, entries
                for (std::size_t i = 2; i + 4 <= len; i += 4) {
                    const unsigned ch = p[i], control = p[i + 1], value = static_cast<unsigned>(p[i + 2]) << 8 | p[i + 3];
                    if (control != 0 || ch > 31) continue;
                    unsigned char m[32] = {};
                    std::snprintf(reinterpret_cast<char*>(m), 24, "/ch/%02u/mix/%02u/level", ch + 1, unsigned{p[1]});
                    std::memcpy(m + 20, ",f\0\0", 4);
                    const float f = static_cast<float>(value) / 160.0f;
                    std::uint32_t bits;
                    std::memcpy(&bits, &f, 4);
                    bits = htonl(bits);
                    std::memcpy(m + 24, &bits, 4);
                    ::sendto(u, m, 28, 0, reinterpret_cast<sockaddr*>(&desk), sizeof desk);
                }
            }
            at += head + len;
        }
        std::memmove(buf, buf + at, have - at);
        have -= at;
        if (have == sizeof buf) return 1;
        const ssize_t r = ::read(s, buf + have, sizeof buf - have);
        if (r <= 0) return 0;
        have += static_cast<std::size_t>(r);
    }
}

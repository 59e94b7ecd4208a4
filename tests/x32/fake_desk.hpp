#pragma once
// A scripted stand-in for a desk in tests: a plain UDP socket on a loopback address that the test
// drives by hand (receive what the link sent, answer it), or that answers every bare read from a
// table on a thread of its own.
#include "osc/osc.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testing_desk {

using namespace std::chrono_literals;

class FakeDesk {
public:
    explicit FakeDesk(const char* ip = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = 0;
        ::inet_pton(AF_INET, ip, &a.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~FakeDesk() {
        stop_answering();
        ::close(fd_);
    }
    FakeDesk(const FakeDesk&) = delete;
    FakeDesk& operator=(const FakeDesk&) = delete;

    std::uint16_t port() const { return port_; }

    // The next decodable datagram within `timeout`; remembers its sender as the peer.
    std::optional<osc::OscMessage> receive(std::chrono::milliseconds timeout = 2000ms) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            std::vector<std::uint8_t> buf(65536);
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            {
                std::lock_guard lk(m_);
                peer_ = from;
            }
            auto msg = osc::decode(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
            if (msg) return msg;
        }
    }
    // The next datagram with `address`, skipping others, within `timeout`.
    std::optional<osc::OscMessage> expect(std::string_view address, std::chrono::milliseconds timeout = 2000ms) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto m = receive(left);
            if (!m) return std::nullopt;
            if (m->address == address) return m;
        }
    }
    // Every decodable datagram that arrives within `window`.
    std::vector<osc::OscMessage> collect(std::chrono::milliseconds window) {
        std::vector<osc::OscMessage> out;
        const auto until = std::chrono::steady_clock::now() + window;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return out;
            auto m = receive(left);
            if (m) out.push_back(std::move(*m));
        }
    }
    // Sends raw bytes to the peer (the link), or to 127.0.0.1:`port` when given.
    void send_bytes(const osc::Bytes& bytes, std::uint16_t port = 0) {
        sockaddr_in to;
        {
            std::lock_guard lk(m_);
            to = peer_;
        }
        if (port != 0) {
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        }
        (void)::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    void send(std::string_view address, const std::vector<osc::OscArg>& args = {}, std::uint16_t port = 0) {
        send_bytes(osc::encode(address, args), port);
    }

    // From now on a thread answers every bare read for which `answer` gives arguments, under the
    // same address; everything received is counted by address. Stopping counts what is still
    // queued on the socket too (the thread may lag behind the link on a loaded machine), so the
    // counts then hold every datagram the link had sent.
    using Answer = std::function<std::optional<std::vector<osc::OscArg>>(const std::string& address)>;
    void answer_all(Answer answer) {
        stop_answering();
        stop_ = false;
        thread_ = std::thread([this, answer = std::move(answer)] {
            while (!stop_) {
                auto m = receive(50ms);
                if (!m) continue;
                {
                    std::lock_guard lk(m_);
                    received_.push_back(m->address);
                }
                if (!m->args.empty()) continue;
                if (auto args = answer(m->address)) send(m->address, *args);
            }
            for (;;) {
                auto m = receive_queued();
                if (!m) break;
                std::lock_guard lk(m_);
                received_.push_back(m->address);
            }
        });
    }
    void stop_answering() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::size_t count(std::string_view address) {
        std::lock_guard lk(m_);
        std::size_t n = 0;
        for (const auto& a : received_) n += a == address;
        return n;
    }

private:
    // A datagram already queued on the socket, without waiting; nothing when none is.
    std::optional<osc::OscMessage> receive_queued() {
        for (;;) {
            std::vector<std::uint8_t> buf(65536);
            const auto n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, nullptr, nullptr);
            if (n < 0) return std::nullopt;
            auto msg = osc::decode(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
            if (msg) return msg;
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::mutex m_;
    sockaddr_in peer_{};
    std::vector<std::string> received_;
    std::atomic<bool> stop_{true};
    std::thread thread_;
};

}  // namespace testing_desk

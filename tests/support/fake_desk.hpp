#pragma once
// A desk stand-in for tests: a UDP socket on a loopback address that the test drives by hand
// (receive what was sent to it, answer), or that a thread of its own serves: answering every bare
// read from a table (`answer_all`), or every "/xinfo" request from a script, as discovery sees a
// desk (the scripted constructor).
#include "support/udp_peer.hpp"

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

namespace testing_support {

struct FakeReply {
    osc::Bytes datagram;
    std::chrono::milliseconds delay{0};
    bool from_other_port = false;  // sent from a second socket on another port
};

class FakeDesk {
public:
    explicit FakeDesk(const char* address = "127.0.0.1", unsigned short port = 0)
        : socket_(address, port), other_(address, 0) {
        // A read-out sends hundreds of datagrams; on a loaded machine the thread that takes them
        // may not run for a while, and a full socket drops what comes. Room for all of them (past
        // the system's limit where allowed).
        int bytes = 8 << 20;
        if (::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
            ::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    // From the start a thread answers the n-th "/xinfo" request with `script[n]` (the last entry
    // serves for any later request; an empty script answers nothing).
    FakeDesk(const char* address, unsigned short port, std::vector<std::vector<FakeReply>> script)
        : FakeDesk(address, port) {
        serve([this, script = std::move(script)](const osc::OscMessage& m) {
            if (m.address != "/xinfo" || script.empty()) return;
            const auto& replies = script[std::min<std::size_t>(requests_++, script.size() - 1)];
            for (const auto& r : replies) {
                std::this_thread::sleep_for(r.delay);
                (r.from_other_port ? other_ : socket_).send_bytes(peer(), r.datagram);
            }
        });
    }
    ~FakeDesk() { stop_answering(); }
    FakeDesk(const FakeDesk&) = delete;
    FakeDesk& operator=(const FakeDesk&) = delete;

    unsigned short port() const { return socket_.port(); }
    // How many "/xinfo" requests the script answered.
    int requests() const { return requests_.load(); }

    // The next decodable datagram within `timeout`; remembers its sender as the peer.
    std::optional<osc::OscMessage> receive(std::chrono::milliseconds timeout = 2000ms) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto d = socket_.receive_raw(left);
            if (!d) return std::nullopt;
            {
                std::lock_guard lk(m_);
                peer_ = d->from;
            }
            if (auto msg = osc::decode(d->bytes)) return msg;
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
        const udp::endpoint to = port != 0 ? udp::endpoint(asio::ip::make_address("127.0.0.1"), port) : peer();
        boost::system::error_code ignored;
        socket_.send_bytes(to, bytes, ignored);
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
        serve([this, answer = std::move(answer)](const osc::OscMessage& m) {
            if (!m.args.empty()) return;
            if (auto args = answer(m.address)) send(m.address, *args);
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

    // Runs `on_message` for every message received, on a thread of its own, until stopped; then
    // counts what is still queued.
    void serve(std::function<void(const osc::OscMessage&)> on_message) {
        stop_answering();
        stop_ = false;
        thread_ = std::thread([this, on_message = std::move(on_message)] {
            while (!stop_) {
                auto m = receive(20ms);
                if (!m) continue;
                record(*m);
                on_message(*m);
            }
            while (auto m = receive_queued()) record(*m);
        });
    }

private:
    udp::endpoint peer() {
        std::lock_guard lk(m_);
        return peer_;
    }
    void record(const osc::OscMessage& m) {
        std::lock_guard lk(m_);
        received_.push_back(m.address);
    }
    // A datagram already queued on the socket, without waiting; nothing when none is.
    std::optional<osc::OscMessage> receive_queued() {
        for (;;) {
            osc::Bytes buf(65536);
            const auto n = ::recv(socket_.fd(), buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0) return std::nullopt;
            buf.resize(static_cast<std::size_t>(n));
            if (auto msg = osc::decode(buf)) return msg;
        }
    }

    UdpPeer socket_;
    UdpPeer other_;
    std::mutex m_;
    udp::endpoint peer_;
    std::vector<std::string> received_;
    std::atomic<int> requests_{0};
    std::atomic<bool> stop_{true};
    std::thread thread_;
};

inline osc::Bytes xinfo(std::vector<std::string> texts) {
    std::vector<osc::OscArg> args;
    for (auto& t : texts) args.push_back(osc::OscArg::string(std::move(t)));
    return osc::encode("/xinfo", args);
}

}  // namespace testing_support

#pragma once
// A desk stand-in for discovery: answers every "/xinfo" request it receives with scripted
// datagrams, from its own socket or from a second one on another port, on a thread of its own.
#include "support/udp_peer.hpp"

#include <atomic>
#include <thread>

namespace testing_support {

struct FakeReply {
    osc::Bytes datagram;
    std::chrono::milliseconds delay{0};
    bool from_other_port = false;
};

class FakeDesk {
public:
    // `script[n]` is what the n-th request gets (the last entry serves for any later request).
    FakeDesk(const char* address, unsigned short port, std::vector<std::vector<FakeReply>> script)
        : socket_(address, port), other_(address, 0), script_(std::move(script)) {
        thread_ = std::thread([this] { run(); });
    }
    ~FakeDesk() {
        stop_ = true;
        thread_.join();
    }
    unsigned short port() const { return socket_.port(); }
    int requests() const { return requests_.load(); }

private:
    void run() {
        while (!stop_) {
            auto d = socket_.receive_raw(std::chrono::milliseconds(20));
            if (!d) continue;
            auto m = osc::decode(d->bytes);
            if (!m || m->address != "/xinfo" || script_.empty()) continue;
            int n = requests_++;
            const auto& replies = script_[std::min<std::size_t>(n, script_.size() - 1)];
            for (const auto& r : replies) {
                std::this_thread::sleep_for(r.delay);
                (r.from_other_port ? other_ : socket_).send_bytes(d->from, r.datagram);
            }
        }
    }
    UdpPeer socket_;
    UdpPeer other_;
    std::vector<std::vector<FakeReply>> script_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

inline osc::Bytes xinfo(std::vector<std::string> texts) {
    std::vector<osc::OscArg> args;
    for (auto& t : texts) args.push_back(osc::OscArg::string(std::move(t)));
    return osc::encode("/xinfo", args);
}

}  // namespace testing_support

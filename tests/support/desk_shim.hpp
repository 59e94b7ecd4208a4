#pragma once
// A UDP shim on 127.0.0.1 between a desk link and a desk. What the link sends goes on to the desk
// at once; what the desk sends back reaches the link after a delay, so the round trip is at least
// that delay. Until a desk is attached the link's datagrams go nowhere, as to a desk that is
// switched off; answers bearing a chosen address can be lost a given number of times, or held
// back until the test lets them go, and so can the link's writes (datagrams with arguments) on
// their way to the desk.
#include "osc/osc.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class DeskShim {
public:
    using udp = boost::asio::ip::udp;
    using Clock = std::chrono::steady_clock;

    explicit DeskShim(std::chrono::milliseconds delay = std::chrono::milliseconds(0))
        : front_(io_, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
          back_(io_, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
          delay_(delay) {
        front_.non_blocking(true);
        back_.non_blocking(true);
        thread_ = std::thread([this] { run(); });
    }
    ~DeskShim() {
        stop_ = true;
        thread_.join();
    }
    DeskShim(const DeskShim&) = delete;
    DeskShim& operator=(const DeskShim&) = delete;

    // The port the link is to use.
    std::uint16_t port() const { return front_.local_endpoint().port(); }
    // The desk is switched on: from now on the link's datagrams go to 127.0.0.1:`desk_port`.
    void attach(std::uint16_t desk_port) { desk_port_ = desk_port; }
    // The next `n` answers bearing `address` are lost.
    void drop_answers(const std::string& address, int n) {
        std::lock_guard lk(m_);
        drops_[address] += n;
    }
    // The next `n` writes to `address` (datagrams with arguments from the link) are lost.
    void lose_writes(const std::string& address, int n) {
        std::lock_guard lk(m_);
        write_drops_[address] += n;
    }
    // Writes lost so far.
    int writes_lost() const { return writes_lost_.load(); }
    // The next `n` answers bearing `address` are held back until `release`.
    void hold_answers(const std::string& address, int n) {
        std::lock_guard lk(m_);
        holds_[address] += n;
    }
    // Answers held back now.
    int held() const {
        std::lock_guard lk(m_);
        return static_cast<int>(gated_.size());
    }
    // The answers held back go on to the link at once, in the order they came from the desk.
    void release() { release_ = true; }
    // Datagrams taken from the link so far, and how many of them bore `address`.
    int from_link() const { return from_link_.load(); }
    int from_link(const std::string& address) const {
        std::lock_guard lk(m_);
        auto it = sent_.find(address);
        return it == sent_.end() ? 0 : it->second;
    }
    // Answers lost so far.
    int dropped() const { return dropped_.load(); }
    // From now on every datagram from the link that bears `address` and a number is noted: when
    // it came, and its first argument.
    void note_arrivals(const std::string& address) {
        std::lock_guard lk(m_);
        noted_ = address;
    }
    std::vector<std::pair<Clock::time_point, double>> arrivals() const {
        std::lock_guard lk(m_);
        return arrivals_;
    }

private:
    struct Held {
        Clock::time_point due;
        std::vector<std::uint8_t> bytes;
    };

    void run() {
        std::vector<std::uint8_t> buf(65536);
        udp::endpoint link;
        std::deque<Held> held;  // due times in order: the delay is fixed
        while (!stop_) {
            auto wait = std::chrono::milliseconds(5);
            if (!held.empty())
                wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(held.front().due - Clock::now()),
                                  std::chrono::milliseconds(0), wait);
            pollfd fds[2] = {{front_.native_handle(), POLLIN, 0}, {back_.native_handle(), POLLIN, 0}};
            ::poll(fds, 2, static_cast<int>(wait.count()));
            boost::system::error_code ec;
            udp::endpoint from;
            for (;;) {
                auto n = front_.receive_from(boost::asio::buffer(buf), from, 0, ec);
                if (ec) break;
                link = from;
                ++from_link_;
                if (auto m = osc::decode(std::span(buf.data(), n))) {
                    std::lock_guard lk(m_);
                    ++sent_[m->address];
                    if (auto w = write_drops_.find(m->address); !m->args.empty() && w != write_drops_.end() && w->second > 0) {
                        --w->second;
                        ++writes_lost_;
                        continue;
                    }
                    if (!m->args.empty() && m->address == noted_) {
                        const auto& a = m->args.front();
                        if (auto f = a.as_float()) arrivals_.emplace_back(Clock::now(), *f);
                        else if (auto i = a.as_int()) arrivals_.emplace_back(Clock::now(), *i);
                    }
                }
                if (const auto port = desk_port_.load(); port != 0)
                    back_.send_to(boost::asio::buffer(buf.data(), n),
                                  udp::endpoint(boost::asio::ip::address_v4::loopback(), port), 0, ec);
            }
            for (;;) {
                auto n = back_.receive_from(boost::asio::buffer(buf), from, 0, ec);
                if (ec) break;
                if (lost(std::span(buf.data(), n)) || gate(std::span(buf.data(), n))) continue;
                held.push_back(Held{Clock::now() + delay_, std::vector<std::uint8_t>(buf.begin(), buf.begin() + n)});
            }
            if (release_.exchange(false)) {
                std::vector<std::vector<std::uint8_t>> gone;
                {
                    std::lock_guard lk(m_);
                    gone.swap(gated_);
                }
                for (const auto& g : gone)
                    if (link.port() != 0) front_.send_to(boost::asio::buffer(g), link, 0, ec);
            }
            while (!held.empty() && held.front().due <= Clock::now()) {
                if (link.port() != 0) front_.send_to(boost::asio::buffer(held.front().bytes), link, 0, ec);
                held.pop_front();
            }
        }
    }
    // Counts one off `counts`' entry for the address `bytes` bear, if one is left; `m_` is held.
    static bool take(std::map<std::string, int>& counts, std::span<const std::uint8_t> bytes) {
        auto m = osc::decode(bytes);
        if (!m) return false;
        auto it = counts.find(m->address);
        if (it == counts.end() || it->second == 0) return false;
        --it->second;
        return true;
    }
    bool lost(std::span<const std::uint8_t> bytes) {
        std::lock_guard lk(m_);
        if (!take(drops_, bytes)) return false;
        ++dropped_;
        return true;
    }
    bool gate(std::span<const std::uint8_t> bytes) {
        std::lock_guard lk(m_);
        if (!take(holds_, bytes)) return false;
        gated_.emplace_back(bytes.begin(), bytes.end());
        return true;
    }

    boost::asio::io_context io_;
    udp::socket front_, back_;
    const std::chrono::milliseconds delay_;
    std::atomic<std::uint16_t> desk_port_{0};
    mutable std::mutex m_;
    std::map<std::string, int> drops_;
    std::map<std::string, int> sent_;
    std::map<std::string, int> holds_;
    std::string noted_;
    std::vector<std::pair<Clock::time_point, double>> arrivals_;
    std::map<std::string, int> write_drops_;
    std::vector<std::vector<std::uint8_t>> gated_;
    std::atomic<bool> release_{false};
    std::atomic<int> from_link_{0};
    std::atomic<int> dropped_{0};
    std::atomic<int> writes_lost_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace testing_support

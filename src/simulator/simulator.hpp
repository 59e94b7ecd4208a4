#pragma once
// The test desk: a simulated X32 on 127.0.0.1 that answers the part of the desk protocol the
// desk link uses, so that the whole system can run without a mixing desk.
//
// `simulator::TestDesk::start` binds a UDP socket on 127.0.0.1 (the system picks the port), seeds
// the values (names, colours, links and send levels of a small band), and spawns two tasks that
// share the socket and one `TestDeskState` behind its one mutex:
//  - the serving task answers reads with the current value (stored, else the address's default),
//    applies writes of the right kind (numbers rounded or clamped to their value's kind), announces
//    each accepted write to every other live "/xremote" subscriber, mirrors send levels and on
//    switches onto the partner of a linked bus pair, answers "/xinfo", and records "/meters"
//    subscriptions with their time factor;
//  - the meters task ticks every 50 ms and, for the subscribers that are due, synthesises strip
//    levels from slowly beating sines, derives the bus levels from the current sends, on switches
//    and faders, and sends one "/meters/0" blob of 70 values, built once per tick.
// Datagrams leave with one non-blocking send each; one that cannot leave at once is dropped.
// Destroying the `TestDesk` handle aborts both tasks; the socket (and so the port) and the state
// go with the tasks.
#include "osc/osc.hpp"
#include "rt/rt.hpp"

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace simulator {

using Endpoint = boost::asio::ip::udp::endpoint;

// The value of one desk node.
struct Value {
    struct Int {
        std::int32_t value;
        bool operator==(const Int&) const = default;
    };
    struct Float {
        float value;
        bool operator==(const Float&) const = default;
    };
    struct Text {
        std::string value;
        bool operator==(const Text&) const = default;
    };
    std::variant<Int, Float, Text> value;

    static Value integer(std::int32_t v) { return Value{Int{v}}; }
    static Value real(float v) { return Value{Float{v}}; }
    static Value text(std::string v) { return Value{Text{std::move(v)}}; }

    // Int gives an integer argument, Float a float, Text a string.
    osc::OscArg to_arg() const;
    // As the meters read it: Int v gives v, Float f gives f, Text gives 0.
    float as_number() const;

    bool operator==(const Value&) const = default;
};

// Values by exact address text.
using Values = std::map<std::string, Value, std::less<>>;

struct MeterSubscriber {
    rt::Clock::time_point until;
    Endpoint address;
    std::uint32_t factor = 1;  // a blob on every factor-th tick
    std::uint32_t count = 0;   // ticks since the request, wrapping
};

// What the two tasks share, behind `mutex`.
struct TestDeskState {
    std::mutex mutex;
    Values values;
    std::map<Endpoint, rt::Clock::time_point> subscribers;  // "/xremote" expiry by client
    std::map<Endpoint, MeterSubscriber> meter_subscribers;
    // While nobody is subscribed to meters the meters task sleeps; the serving task wakes it
    // with `wake_meters` when a subscription comes.
    bool meters_asleep = false;
    std::function<void()> wake_meters;
};

// Datagrams to send once the message is handled, in order.
using Outbox = std::vector<std::pair<Endpoint, osc::Bytes>>;

// Time values of a test desk; tests may shorten them.
struct TestDeskTiming {
    rt::Duration tick = std::chrono::milliseconds(50);     // meter tick
    rt::Duration lifetime = std::chrono::seconds(10);      // "/xremote" and "/meters" subscriptions
};

inline constexpr std::size_t METER_COUNT = 70;
using MeterFrame = std::array<float, METER_COUNT>;

// The values every test desk starts from.
Values seeded_values();

// The new value when `arg` is written over `current`, or nothing when the kinds do not fit.
std::optional<Value> written_value(const Value& current, const osc::OscArg& arg);

// The 70 meter values at `t` seconds after the start: sine-synthesised levels of channels 1 to
// 16 and aux inputs 1 and 2, and the bus levels from the sends, on switches and faders in
// `values`.
MeterFrame meter_frame(const Values& values, float t);
// The blob for `levels`: the count as a little-endian signed 32-bit integer, then the values as
// little-endian 32-bit floats.
osc::Bytes meter_blob(std::span<const float> levels);

// The handle of a running test desk: moves, does not copy; destroying it stops the test desk.
class TestDesk {
public:
    // Binds 127.0.0.1 port 0, seeds the values and spawns the serving task, then the meters task
    // on `ex`. The error is the system's text for a failed bind or local-address read.
    static std::expected<TestDesk, std::string> start(rt::Executor ex, TestDeskTiming timing = {});

    // The bound UDP port on 127.0.0.1.
    std::uint16_t port() const { return port_; }

    TestDesk(TestDesk&&) noexcept = default;
    TestDesk& operator=(TestDesk&&) noexcept = default;
    TestDesk(const TestDesk&) = delete;
    TestDesk& operator=(const TestDesk&) = delete;
    ~TestDesk() = default;  // the scoped tasks abort themselves

    // The serving task: runs until aborted.
    static rt::Task<void> serve(std::shared_ptr<boost::asio::ip::udp::socket> socket,
                                std::shared_ptr<TestDeskState> state, rt::Duration lifetime);
    // The meters task: ticks every `tick` from `start_instant` on until aborted.
    static rt::Task<void> run_meters(rt::Clock::time_point start_instant, std::shared_ptr<TestDeskState> state,
                                     std::shared_ptr<boost::asio::ip::udp::socket> socket, rt::Duration tick);

    // The stored value of `address`, else its default, else nothing (no such node).
    static std::optional<Value> value(const Values& values, std::string_view address);
    // Handles one decoded message from `sender` on the locked state; answers and notices go to
    // `outbox`.
    static void handle(TestDeskState& state, const osc::OscMessage& message, const Endpoint& sender,
                       rt::Clock::time_point now, rt::Duration lifetime, Outbox& outbox);
    // Drops expired "/xremote" subscribers and queues one notice of `address` = `value` for each
    // other live subscriber.
    static void broadcast(TestDeskState& state, std::string_view address, const Value& value, const Endpoint& sender,
                          rt::Clock::time_point now, Outbox& outbox);

private:
    TestDesk(std::vector<rt::ScopedTask> tasks, std::uint16_t port) : tasks_(std::move(tasks)), port_(port) {}
    std::vector<rt::ScopedTask> tasks_;  // serving task, then meters task
    std::uint16_t port_ = 0;
};

}  // namespace simulator

#pragma once
// What the relay learns about the desk, as pure functions the host loop calls.
//
//  - The topology: the shared buses (a linked pair listed once, as its odd member, stereo) and
//    strips (config order, a linked strip pulling its partner in, lower id first) cut from the
//    inventory and the configuration, with the desk's model and name and the fixed resolution.
//  - Bus values: per watched bus the last known value of every shared control, keyed by
//    channel × 256 + control (channel 255 is the bus master), with the read state that decides
//    whether desk answers and musicians' values are taken.
//  - Desk values: the desk's floats and integers turned into the relay's 16-bit units.
//  - A musician's change frame turned into desk writes, values to record and the partner copies
//    that go back to the relay.
#include "host/model.hpp"
#include "osc/osc.hpp"
#include "protocol/protocol.hpp"
#include "x32/address.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host {

// The channel that stands for a bus's own master in bus tables and frames.
using protocol::MASTER_CHANNEL;

// The key of a control within one bus: channel × 256 + control (a frame entry's control byte, or
// the `x32::Control` it stands for).
constexpr std::uint16_t value_key(std::uint8_t channel, std::uint8_t control) {
    return static_cast<std::uint16_t>(channel * 256 + control);
}
constexpr std::uint16_t value_key(std::uint8_t channel, x32::Control control) {
    return value_key(channel, std::to_underlying(control));
}
constexpr std::uint16_t MASTER_LEVEL_KEY = value_key(MASTER_CHANNEL, x32::Control::Level);  // 65280
constexpr std::uint16_t MASTER_ON_KEY = value_key(MASTER_CHANNEL, x32::Control::On);        // 65282

// ---------------------------------------------------------------------------------------------
// Desk values

// The desk's full scale of a control in the relay's units, and so the largest value the relay may
// give it: the send or master level, the pan of `res`; 1 for an on switch.
std::uint16_t full_scale(const protocol::Resolution& res, x32::Control control, bool master);
// The first argument of a message as a real number when it is a 32-bit float or integer.
std::optional<double> first_number(const osc::OscMessage& message);
// A desk number in the relay's units: on → 0/1; a level or pan × its full scale (1023 for the
// master, 160 for a send, 100 for a pan by default); rounded half away from zero and limited to
// 0..the full scale, so a desk that reports more than its own full scale (or an infinity) gives
// the full scale; not a number gives 0.
std::uint16_t desk_to_value(const protocol::Resolution& res, x32::Control control, bool master, double number);

// One level, pan or on value reported by the desk, mapped to the bus it counts for.
struct DeskValue {
    std::uint8_t bus = 0;
    std::uint8_t channel = 0;  // strip id, or 255 for the bus master
    x32::Control control = x32::Control::Level;
    std::uint16_t value = 0;
    std::uint8_t desk_bus = 0;  // the bus of the desk's address (the even one of a linked pair too)
};
// A send or bus-master message as a value, applying the stereo-bus rule with `bus_links` (none
// without desk tables): a value of the even bus of a linked pair counts for the odd bus, and a pan
// reported for the even bus is dropped. Nothing for other messages or unusable arguments.
std::optional<DeskValue> desk_value(const protocol::Resolution& res, const osc::OscMessage& message,
                                    const x32::Address& address, const BusLinks* bus_links);

// ---------------------------------------------------------------------------------------------
// Topology

// The topology for `config` over `inventory` (rev 0: the caller numbers it).
protocol::Topology build_topology(const Inventory& inventory, const HostConfig& config,
                                  const std::optional<x32::DeskInfo>& info);
// Desk, buses, strips and resolution all equal (the revision is not compared).
bool same_content(const protocol::Topology& a, const protocol::Topology& b);
// The same (id, stereo) bus list and the same strip ids.
bool same_shape(const protocol::Topology& a, const protocol::Topology& b);
// The copy of the topology's bus with this id (the first one), or none.
std::optional<protocol::TopologyBus> copy_bus_record(const protocol::Topology& t, std::uint8_t bus);
// strip id → partner id for the linked strips of the topology.
std::map<std::uint8_t, std::uint8_t> strip_partners(const protocol::Topology& t);
std::set<std::uint8_t> shared_strips(const protocol::Topology& t);

// ---------------------------------------------------------------------------------------------
// Bus values

struct BusValues {
    std::map<std::uint16_t, std::uint16_t> values;  // key → value
    // What the read that filled the entry got no answer for and no musician has set since, by
    // key: asked again until an answer comes (the snapshot shows the defaults meanwhile).
    std::map<std::uint16_t, std::string> missing;
    std::uint16_t next_missing = 0;  // where the next round of asking again starts
    std::size_t next_check = 0;      // the value the background round asks next, by its place
    // What the round's last step asked: the key, its answers due just after, and how often it was
    // asked in a row; asked again (a few times) while no answer has come.
    struct Checking {
        std::uint16_t key = 0;
        int due = 0;
        int tries = 0;
    };
    std::vector<Checking> checking;
    std::uint64_t request = 0;       // the read that fills this entry
    bool complete = false;           // that read has finished
};

// The answers that may still come for one desk bus, by key, whichever read, check or background
// query asked for them, and the musicians' values that wait for the desk's word. Every desk report
// of a key is taken for the answer to its oldest query still out; a report while none is out is a
// move made on the desk (or the report of a move that crossed a write on its way).
//
// A musician's value is held from its write until the desk has said what it plays there; the
// desk's reports meanwhile are dropped. Once the last write has settled (`Limits::settle` after
// it, so a drag costs one query) the desk is asked for the key, after every older answer. An
// answer equal to the musician's value ends the hold. One that differs is checked by asking once
// more, since a desk move taken for an answer shifts the answers by one: two answers in a row that
// agree are what the desk plays. When that is the value from before the write, nothing but a lost
// write explains it, and the value is written again (at most `REWRITES` times); any other value is
// a move made on the desk. The hold ends on a report that the caller takes as the desk's, so the
// musicians are told what the desk plays. A held key whose answer has not come `Limits::retry`
// after it was asked is asked again (after `ROUNDS` askings in a row with no answer it is let go),
// and an answer that has not come `Limits::answer` after the key's last query is taken as lost,
// so a lost answer never swallows a desk move.
class AnswerLedger {
public:
    using Time = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;
    struct Limits {
        Duration settle = std::chrono::milliseconds(150);
        Duration retry = std::chrono::seconds(1);
        Duration answer = std::chrono::seconds(5);
    };
    static constexpr int REWRITES = 3;
    static constexpr int ROUNDS = 5;

    void set_limits(Limits limits) { limits_ = limits; }
    // The host asks the desk for the key now (before the datagram leaves).
    void asked(std::uint16_t key, Time now) {
        auto& k = keys_[key];
        ++k.due;
        k.last_asked = now;
    }
    // A read task asks the desk for the key: its query may leave before a write the host has made
    // already, so while a musician's value is held its answer counts as an older one.
    void read_asked(std::uint16_t key, Time now) {
        asked(key, now);
        if (auto& k = keys_[key]; k.held) ++k.older;
    }
    // A read of the bus starts or ends; once none runs, keys with nothing to wait for are let go.
    void read_started() { ++reads_; }
    void read_ended();
    // A musician's value (as written to the desk) for the key; `before`: the value known for it
    // before this hold, if any.
    // `follows`: the key is the second bus of a linked pair, which must play what its first bus was
    // given: any other value the desk settles on there is a lost write.
    void musician_set(std::uint16_t key, std::uint16_t value, std::optional<std::uint16_t> before, Time now,
                      bool follows = false);
    enum class Report {
        Take,   // the value is the desk's
        Drop,   // an older answer, or one that does not decide: dropped
        Check,  // dropped; the caller asks the desk for the key once more (already counted)
        Write   // dropped; the caller writes the musician's value (`played`) again
    };
    Report report(std::uint16_t key, std::uint16_t value, Time now);
    // The time for which the caller is to arm the key's timer, when one is needed and none armed
    // sooner is (noted as armed).
    std::optional<Time> arm(std::uint16_t key);
    // The key's timer has fired: whether the caller asks the desk for the key now (already counted).
    bool tick(std::uint16_t key, Time now);
    // Whether the key's value is held, and the musician's value it holds.
    bool held(std::uint16_t key) const {
        auto it = keys_.find(key);
        return it != keys_.end() && it->second.held;
    }
    // Answers that may still come for the key.
    int due(std::uint16_t key) const {
        auto it = keys_.find(key);
        return it == keys_.end() ? 0 : it->second.due;
    }
    std::uint16_t played(std::uint16_t key) const {
        auto it = keys_.find(key);
        return it == keys_.end() ? 0 : it->second.played;
    }

private:
    struct Key {
        int due = 0;                          // answers that may still come
        int older = 0;                        // of them, asked before the musician's last write
        Time last_asked{};
        bool held = false;                    // a musician's value waits for the desk's word
        bool asking = false;                  // the write has settled and the desk was asked
        std::uint16_t played = 0;             // the musician's value
        std::optional<std::uint16_t> before;  // the value before the hold
        bool follows = false;                 // see musician_set
        std::optional<std::uint16_t> seen;    // the last answer that differed, while asking
        int rewrites = 0;
        int rounds = 0;                       // askings in a row whose answers were all lost
        Time written{};                       // the last write
        std::optional<Time> timer;            // the soonest timer armed
    };
    // The answers still due are lost once the last query is that old.
    void expire(Key& k, Time now) const {
        if (k.due > 0 && now - k.last_asked > limits_.answer) k.due = k.older = 0;
    }
    void let_go(std::map<std::uint16_t, Key>::iterator it);
    std::map<std::uint16_t, Key> keys_;
    Limits limits_{};
    int reads_ = 0;
};

// The key a bus read's address stands for: a send's or a bus master's control; none for others.
std::optional<std::uint16_t> read_key(std::string_view address);
// The address of a key of a bus: the bus master's fader or switch, or a strip's send control.
std::string value_path(std::uint8_t bus, std::uint16_t key);

// The addresses a bus read asks for: master fader and on, then per topology strip its send level,
// send on and, on a stereo bus, send pan.
std::vector<std::string> bus_read_paths(const protocol::Topology& t, const protocol::TopologyBus& bus);
// The same values as keys, one at a time: how many there are, and the key at a place (0 ..).
std::size_t bus_value_count(const protocol::Topology& t, const protocol::TopologyBus& bus);
std::uint16_t bus_value_key(const protocol::Topology& t, const protocol::TopologyBus& bus, std::size_t place);
// The snapshot frame of `bus` with the known values and the defaults for the rest (master 767 and
// on; strip level 0, pan 50, on).
protocol::Bytes snapshot_frame(const protocol::Topology& t, std::uint8_t bus, const BusValues& values);

// ---------------------------------------------------------------------------------------------
// Musicians' changes

struct DeskWrite {
    std::string address;
    std::vector<osc::OscArg> args;
    bool operator==(const DeskWrite&) const = default;
};
// The desk buses a value of `bus` is written to: the bus, and for a level or on of a stereo bus
// the second bus of the pair too.
std::vector<std::uint8_t> value_targets(const protocol::TopologyBus& bus, x32::Control control);
// The write of a value (in the relay's units, within the full scale) of a key to one desk bus.
DeskWrite value_write(const protocol::Resolution& res, std::uint8_t desk_bus, std::uint16_t key, std::uint16_t value);

struct ChangePlan {
    std::vector<DeskWrite> writes;                   // to the desk, in order
    std::vector<protocol::BusChange> recorded;       // the values written, limited, to record for the bus
    std::vector<protocol::BusChange> partner_copies;  // back to the relay, limited like the writes
    // The frame's own entries whose value was limited, with the value written: back to the relay,
    // so the sender's page shows what the desk plays.
    std::vector<protocol::BusChange> limited;
};
// What a change frame for `bus` does (the caller has checked that the bus is in the topology and
// the desk is online): entries for one channel and control count once, with the frame's last
// value for it, so a frame writes each desk address at most once; linked partners of level and on entries are copied unless the frame sets
// them itself; entries for strips that are not shared, and pans on a mono bus or for the master,
// are skipped; values are limited to the resolution; a stereo bus writes level and on to both of
// its buses and pan to the first only.
ChangePlan plan_change(const protocol::Topology& t, const protocol::TopologyBus& bus,
                       const std::set<std::uint8_t>& shared, const std::map<std::uint8_t, std::uint8_t>& partners,
                       const std::vector<protocol::BusChange>& entries);

// ---------------------------------------------------------------------------------------------
// Meters

// The meter levels (0..12 each) of a "/meters/0" message: nothing unless its first argument is a
// blob holding a non-negative count and that many values.
std::optional<std::vector<std::uint8_t>> meter_message_levels(const osc::OscMessage& message);

}  // namespace host

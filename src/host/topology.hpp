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

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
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
// 0..65535; not a number gives 0.
std::uint16_t desk_to_value(const protocol::Resolution& res, x32::Control control, bool master, double number);

// One level, pan or on value reported by the desk, mapped to the bus it counts for.
struct DeskValue {
    std::uint8_t bus = 0;
    std::uint8_t channel = 0;  // strip id, or 255 for the bus master
    x32::Control control = x32::Control::Level;
    std::uint16_t value = 0;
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
    // Set by musicians while an answer of the read may still come: the desk's reports of these
    // keys are not taken until their last answer has come (a slow desk's answers are older than
    // the musician's value, even after the read has given up on them and ended).
    std::set<std::uint16_t> held;
    // The read's answers still to come, by key: while the read runs, minus the desk's reports of
    // the key (each taken for the answer to the oldest query); its end adds the queries it sent.
    // Only keys with answers to come are kept once the read has ended.
    std::map<std::uint16_t, int> answers_due;
    std::uint64_t request = 0;  // the read that fills this entry
    bool complete = false;      // that read has finished

    // Whether an answer of the read for `key` may still come.
    bool answer_due(std::uint16_t key) const { return !complete || answers_due.count(key) != 0; }
    // A report of `key` from the desk: counted against the answers to come. True when it is to be
    // dropped (the key is held); the last answer lets the key go.
    bool take_report(std::uint16_t key);
    // The read has ended, having asked each address the given number of times.
    void read_ended(const std::vector<std::pair<std::string, unsigned>>& asked);
};

// The addresses a bus read asks for: master fader and on, then per topology strip its send level,
// send on and, on a stereo bus, send pan.
std::vector<std::string> bus_read_paths(const protocol::Topology& t, const protocol::TopologyBus& bus);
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
struct ChangePlan {
    std::vector<DeskWrite> writes;                   // to the desk, in order
    std::vector<protocol::BusChange> recorded;       // the values written, limited, to record for the bus
    std::vector<protocol::BusChange> partner_copies;  // back to the relay, limited like the writes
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

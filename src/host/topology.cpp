/*
 * Converts between the desk's OSC values and the relay protocol's integer values, and decides what
 * is shared with musicians. build_topology derives the shared buses and strips from the inventory
 * and the configuration. bus_read_paths, bus_value_count and bus_value_key then fix one per-bus
 * order of values, and the three agree place by place. A key holds the channel in its high byte
 * and the control in its low byte, as value_path reads it. AnswerLedger follows each key a
 * musician wrote until the desk's answers confirm it, run out, or call for a rewrite, and
 * plan_change turns a musician's frame into desk writes.
 */
#include "host/topology.hpp"

#include "x32/meters.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace host {

// ---------------------------------------------------------------------------------------------
// Desk values

std::optional<double> first_number(const osc::OscMessage& message) {
    // Only the first argument counts. A float is taken before an int, and any other type, or no
    // argument at all, gives none.
    if (message.args.empty()) return std::nullopt;
    const auto& a = message.args.front();
    if (auto f = a.as_float()) return static_cast<double>(*f);
    if (auto i = a.as_int()) return static_cast<double>(*i);
    return std::nullopt;
}

// On is a plain switch with a full scale of 1. A level uses the master resolution for a bus's own
// value and the send resolution otherwise.
std::uint16_t full_scale(const protocol::Resolution& res, x32::Control control, bool master) {
    switch (control) {
        case x32::Control::Level: return master ? res.master : res.send;
        case x32::Control::Pan: return res.pan;
        case x32::Control::On: break;
    }
    return 1;
}

// Scales the desk's 0..1 number to 0..full scale and rounds: with a full scale of 1023, 0.5 gives
// 511.5 and so 512. NaN and anything at or below zero give 0. Anything at or above the full scale,
// infinity included, gives the full scale. For On, any non-zero number, NaN included, is 1.
std::uint16_t desk_to_value(const protocol::Resolution& res, x32::Control control, bool master, double number) {
    if (control == x32::Control::On) return number != 0.0 ? 1 : 0;
    const std::uint16_t top = full_scale(res, control, master);
    double scaled = number * top;
    if (std::isnan(scaled)) return 0;
    double r = std::round(scaled);  // halves away from zero
    if (r <= 0.0) return 0;
    if (r >= top) return top;
    return static_cast<std::uint16_t>(r);
}

// Only send and bus-mix addresses give a value. A bus mix is stored under MASTER_CHANNEL and
// scaled with the master resolution.
std::optional<DeskValue> desk_value(const protocol::Resolution& res, const osc::OscMessage& message,
                                    const x32::Address& address, const BusLinks* bus_links) {
    DeskValue v;
    bool master = false;
    if (auto* s = address.get_if<x32::Address::Send>()) {
        v.bus = s->bus;
        v.channel = s->strip;
        v.control = s->control;
    } else if (auto* m = address.get_if<x32::Address::BusMix>()) {
        v.bus = m->bus;
        v.channel = MASTER_CHANNEL;
        v.control = m->control;
        master = true;
    } else {
        return std::nullopt;
    }
    auto number = first_number(message);
    if (!number) return std::nullopt;
    v.desk_bus = v.bus;
    // bus_links holds one flag per pair of buses at index (bus - 1) / 2, so buses 3 and 4 share
    // flag 1. When the flag is set, an even bus's value is reported on the odd bus before it: bus
    // 4 becomes 3, while desk_bus keeps 4. The even bus's pan gives none, and the odd bus passes
    // unchanged.
    if (bus_links && v.bus >= 1 && v.bus <= x32::BUS_COUNT && (*bus_links)[(v.bus - 1) / 2] && v.bus % 2 == 0) {
        if (v.control == x32::Control::Pan) return std::nullopt;
        v.bus = static_cast<std::uint8_t>(v.bus - 1);
    }
    v.value = desk_to_value(res, v.control, master, *number);
    return v;
}

// ---------------------------------------------------------------------------------------------
// Topology

protocol::Topology build_topology(const Inventory& inventory, const HostConfig& config,
                                  const std::optional<x32::DeskInfo>& info) {
    protocol::Topology t;
    if (info) t.desk = protocol::TopologyDesk{info->model, info->name};
    auto listed = [&](std::uint8_t id) {
        return std::find(config.buses.begin(), config.buses.end(), id) != config.buses.end();
    };
    // Buses keep the inventory's order. A linked pair becomes one stereo record under its lower
    // id, with that member's name and colour, and it is shared when either member is listed. The
    // higher member's own entry is skipped.
    for (const auto& b : inventory.buses) {
        if (b.pair) {
            if (*b.pair < b.id) continue;  // the even member of a linked pair
            if (listed(b.id) || listed(*b.pair)) t.buses.push_back({b.id, b.name, b.color, true});
        } else if (listed(b.id)) {
            t.buses.push_back({b.id, b.name, b.color, false});
        }
    }
    // Strips follow config.strips, but a linked pair is placed together, lower id first, where
    // either member first appears: [6, 2] with 5 and 6 linked gives 5, 6, 2. placed stops repeats,
    // and ids missing from the inventory are skipped. A partner missing from the inventory leaves
    // hi null, so the strip is placed alone.
    std::set<std::uint8_t> placed;
    auto find_strip = [&](std::uint8_t id) -> const StripInfo* {
        for (const auto& s : inventory.strips)
            if (s.id == id) return &s;
        return nullptr;
    };
    auto place = [&](const StripInfo& s) {
        placed.insert(s.id);
        t.strips.push_back({s.id, s.kind, s.name, s.color, s.pair});
    };
    for (std::uint8_t id : config.strips) {
        const StripInfo* s = find_strip(id);
        if (!s || placed.count(id)) continue;
        if (s->pair) {
            const StripInfo* p = find_strip(*s->pair);
            const StripInfo* lo = (p && p->id < s->id) ? p : s;
            const StripInfo* hi = lo == s ? p : s;
            if (!placed.count(lo->id)) place(*lo);
            if (hi && !placed.count(hi->id)) place(*hi);
        } else {
            place(*s);
        }
    }
    return t;  // with the fixed resolution, `protocol::Resolution`'s own values
}

bool same_content(const protocol::Topology& a, const protocol::Topology& b) {
    return a.desk == b.desk && a.buses == b.buses && a.strips == b.strips && a.res == b.res;
}

// Only the order of the ids and each bus's stereo flag count here. Names, colours, strip partners,
// the desk and the resolution may all differ.
bool same_shape(const protocol::Topology& a, const protocol::Topology& b) {
    if (a.buses.size() != b.buses.size() || a.strips.size() != b.strips.size()) return false;
    for (std::size_t i = 0; i < a.buses.size(); ++i)
        if (a.buses[i].id != b.buses[i].id || a.buses[i].stereo != b.buses[i].stereo) return false;
    for (std::size_t i = 0; i < a.strips.size(); ++i)
        if (a.strips[i].id != b.strips[i].id) return false;
    return true;
}

std::optional<protocol::TopologyBus> copy_bus_record(const protocol::Topology& t, std::uint8_t bus) {
    for (const auto& b : t.buses)
        if (b.id == bus) return b;
    return std::nullopt;
}

std::map<std::uint8_t, std::uint8_t> strip_partners(const protocol::Topology& t) {
    std::map<std::uint8_t, std::uint8_t> out;
    for (const auto& s : t.strips)
        if (s.pair) out[s.id] = *s.pair;
    return out;
}

std::set<std::uint8_t> shared_strips(const protocol::Topology& t) {
    std::set<std::uint8_t> out;
    for (const auto& s : t.strips) out.insert(s.id);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Bus values

std::vector<std::string> bus_read_paths(const protocol::Topology& t, const protocol::TopologyBus& bus) {
    // The order is the order of places in bus_value_key: master level, master on, then for each
    // strip its level, its on and, on a stereo bus only, its pan. A stereo bus with 4 strips gives
    // 2 + 4 × 3 = 14 paths.
    std::vector<std::string> out;
    out.push_back(x32::bus_mix_path(bus.id, x32::Control::Level));
    out.push_back(x32::bus_mix_path(bus.id, x32::Control::On));
    for (const auto& s : t.strips) {
        out.push_back(x32::send_path(s.id, bus.id, x32::Control::Level));
        out.push_back(x32::send_path(s.id, bus.id, x32::Control::On));
        if (bus.stereo) out.push_back(x32::send_path(s.id, bus.id, x32::Control::Pan));
    }
    return out;
}

// The bus in the address is ignored, so the same send on any bus gives the same key. A bus mix
// gives MASTER_CHANNEL's key.
std::optional<std::uint16_t> read_key(std::string_view address) {
    auto a = x32::parse_address(address);
    if (!a) return std::nullopt;
    if (auto* s = a->get_if<x32::Address::Send>()) return value_key(s->strip, s->control);
    if (auto* m = a->get_if<x32::Address::BusMix>()) return value_key(MASTER_CHANNEL, m->control);
    return std::nullopt;
}

std::string value_path(std::uint8_t bus, std::uint16_t key) {
    const auto channel = static_cast<std::uint8_t>(key >> 8);
    const auto control = static_cast<x32::Control>(key & 0xff);
    return channel == MASTER_CHANNEL ? x32::bus_mix_path(bus, control) : x32::send_path(channel, bus, control);
}

std::size_t bus_value_count(const protocol::Topology& t, const protocol::TopologyBus& bus) {
    return 2 + t.strips.size() * (bus.stereo ? 3 : 2);
}

// Places 0 and 1 belong to the master; after them each strip takes `per` places. On a stereo bus,
// place 7 gives (7 - 2) / 3 = 1, the second strip, and (7 - 2) % 3 = 2, its pan. The modulo by the
// strip count brings places past the end back to the first strip.
std::uint16_t bus_value_key(const protocol::Topology& t, const protocol::TopologyBus& bus, std::size_t place) {
    if (place == 0) return MASTER_LEVEL_KEY;
    if (place == 1) return MASTER_ON_KEY;
    const std::size_t per = bus.stereo ? 3 : 2;
    const auto& strip = t.strips[((place - 2) / per) % t.strips.size()];
    static constexpr x32::Control order[] = {x32::Control::Level, x32::Control::On, x32::Control::Pan};
    return value_key(strip.id, order[(place - 2) % per]);
}

// Ends the musician's hold on the key. The entry stays while answers are still due, so later
// reports can count them down, and it is erased once none are due.
void AnswerLedger::let_go(std::map<std::uint16_t, Key>::iterator it) {
    Key& k = it->second;
    k.held = k.asking = false;
    k.seen.reset();
    if (k.due <= 0) keys_.erase(it);
}

// Counts one background read as finished. When the last one ends, every entry with no answer due
// and no hold is erased. The count never goes below zero.
void AnswerLedger::read_ended() {
    if (reads_ > 0) --reads_;
    if (reads_ > 0) return;
    std::erase_if(keys_, [](const auto& k) { return k.second.due <= 0 && !k.second.held; });
}

// A write to a key already held keeps the before value and the round count from the first write of
// the series. Every answer due now belongs to a query sent before this write, so older takes their
// number and report drops them. written starts the settle time that tick waits out.
void AnswerLedger::musician_set(std::uint16_t key, std::uint16_t value, std::optional<std::uint16_t> before, Time now,
                                bool follows) {
    Key& k = keys_[key];
    expire(k, now);
    if (!k.held) {
        k.before = before;
        k.rounds = 0;
    }
    k.follows = follows;
    k.held = true;
    k.asking = false;  // a query sent before this write may carry the value before it
    k.older = k.due;
    k.seen.reset();
    k.played = value;
    k.rewrites = 0;
    k.written = now;
}

// A key that is not followed, or no longer held, takes the desk's value; an unheld key only counts
// down the answers still due. While the key is held, answers are dropped until asking has begun.
AnswerLedger::Report AnswerLedger::report(std::uint16_t key, std::uint16_t value, Time now) {
    auto it = keys_.find(key);
    if (it == keys_.end()) return Report::Take;
    Key& k = it->second;
    expire(k, now);
    if (!k.held) {
        if (k.due > 0) --k.due;
        if (k.due <= 0) keys_.erase(it);
        return Report::Take;
    }
    if (k.older > 0) {  // the answer to a query from before the write
        --k.older;
        --k.due;
        return Report::Drop;
    }
    if (k.due > 0) --k.due;
    if (!k.asking) return Report::Drop;  // the desk is asked once the write has settled
    k.rounds = 0;
    // An answer equal to the played value is taken. Another value is noted once and then checked.
    // For example, with 500 played and 300 before, an answer of 300 gives Check. A second 300
    // matches both seen and before, so Write sends 500 again, at most REWRITES times. A repeated
    // value that is neither the before value nor on a following bus is taken at once.
    if (value == k.played) {
        let_go(it);
        return Report::Take;
    }
    if (k.seen == value) {
        // The value from before the write: nothing but a lost write explains it. The second bus of
        // a linked pair follows its first, whatever the host knew of it before.
        if ((k.follows || k.before == value) && k.rewrites < REWRITES) {
            ++k.rewrites;
            k.asking = false;
            k.older = k.due;
            k.seen.reset();
            k.written = now;
            return Report::Write;
        }
        let_go(it);
        return Report::Take;
    }
    k.seen = value;
    // If another answer is already due, that answer decides. Otherwise Check counts one more
    // answer due and stamps last_asked.
    if (k.due > 0) return Report::Drop;  // the answer still due decides
    ++k.due;
    k.last_asked = now;
    return Report::Check;
}

// Gives the time at which tick should next run for a held key: last_asked + retry while asking,
// and written + settle before that. If a timer is already set at or before that time, it is kept
// and none is returned, so a key's timer only moves earlier.
std::optional<AnswerLedger::Time> AnswerLedger::arm(std::uint16_t key) {
    auto it = keys_.find(key);
    if (it == keys_.end() || !it->second.held) return std::nullopt;
    Key& k = it->second;
    const Time at = k.asking ? k.last_asked + limits_.retry : k.written + limits_.settle;
    if (k.timer && *k.timer <= at) return std::nullopt;
    k.timer = at;
    return at;
}

// True when an answer is newly counted as due. Before asking, tick waits out the settle time after
// the write. While asking, it waits out retry whenever an answer is due. After ROUNDS rounds with
// no answer that settles the key, the key is let go.
bool AnswerLedger::tick(std::uint16_t key, Time now) {
    auto it = keys_.find(key);
    if (it == keys_.end()) return false;
    Key& k = it->second;
    if (k.timer && *k.timer <= now) k.timer.reset();
    if (!k.held) return false;
    if (!k.asking) {
        if (now - k.written < limits_.settle) return false;
        k.asking = true;
    } else {
        if (k.due > 0 && now - k.last_asked < limits_.retry) return false;
        expire(k, now);
        if (++k.rounds >= ROUNDS) {  // the desk does not answer: the background reads tell
            let_go(it);
            return false;
        }
    }
    ++k.due;
    k.last_asked = now;
    return true;
}

// Values never read get defaults: strip level 0, pan half of res.pan (integer division) and master
// level at 0.75 of full scale. A switch counts as on unless a value other than 1 was read.
protocol::Bytes snapshot_frame(const protocol::Topology& t, std::uint8_t bus, const BusValues& values) {
    auto get = [&](std::uint16_t key) -> std::optional<std::uint16_t> {
        auto it = values.values.find(key);
        if (it == values.values.end()) return std::nullopt;
        return it->second;
    };
    auto on = [&](std::uint16_t key) {
        auto v = get(key);
        return v ? *v == 1 : true;
    };
    const std::uint16_t default_master = desk_to_value(t.res, x32::Control::Level, true, 0.75);  // 767
    const std::uint16_t default_pan = static_cast<std::uint16_t>(t.res.pan / 2);
    std::vector<protocol::SnapshotStrip> strips;
    strips.reserve(t.strips.size());
    for (const auto& s : t.strips) {
        strips.push_back({s.id, get(value_key(s.id, x32::Control::Level)).value_or(0),
                          get(value_key(s.id, x32::Control::Pan)).value_or(default_pan),
                          on(value_key(s.id, x32::Control::On))});
    }
    return protocol::encode_snapshot(bus, get(MASTER_LEVEL_KEY).value_or(default_master), on(MASTER_ON_KEY), strips);
}

// ---------------------------------------------------------------------------------------------
// Musicians' changes

std::vector<std::uint8_t> value_targets(const protocol::TopologyBus& bus, x32::Control control) {
    // On a stereo bus, level and on go to both desk buses, id and id + 1, so bus 3 gives 3 and 4.
    // Pan goes only to the first bus.
    if (bus.stereo && control != x32::Control::Pan) return {bus.id, static_cast<std::uint8_t>(bus.id + 1)};
    return {bus.id};
}

// The inverse of desk_to_value. On is sent as an integer, and any other control as value over full
// scale, so 512 with a full scale of 1024 is sent as 0.5.
DeskWrite value_write(const protocol::Resolution& res, std::uint8_t desk_bus, std::uint16_t key, std::uint16_t value) {
    const auto channel = static_cast<std::uint8_t>(key >> 8);
    const auto control = static_cast<x32::Control>(key & 0xff);
    const std::uint16_t m = full_scale(res, control, channel == MASTER_CHANNEL);
    auto arg = control == x32::Control::On ? osc::OscArg::integer(value)
                                           : osc::OscArg::real(static_cast<float>(value) / static_cast<float>(m));
    return {value_path(desk_bus, key), {arg}};
}

ChangePlan plan_change(const protocol::Topology& t, const protocol::TopologyBus& bus,
                       const std::set<std::uint8_t>& shared, const std::map<std::uint8_t, std::uint8_t>& partners,
                       const std::vector<protocol::BusChange>& frame) {
    // One entry per control, with the value the desk would end with: one write per target.
    const std::vector<protocol::BusChange> entries = protocol::coalesce_changes(frame);
    ChangePlan plan;
    const bool stereo = bus.stereo;
    // keys holds every control the frame sets itself, so a partner copy never overrides an entry
    // the musician sent.
    std::set<std::uint16_t> keys;
    for (const auto& e : entries) keys.insert(value_key(e.channel, e.control));

    std::vector<protocol::BusChange> work = entries;
    const std::size_t own = work.size();  // the frame's own entries come first
    for (const auto& e : entries) {
        if (e.control == std::to_underlying(x32::Control::Pan)) continue;  // pans are never copied
        auto p = partners.find(e.channel);
        if (p == partners.end()) continue;
        if (keys.count(value_key(p->second, e.control))) continue;
        // The musicians see the partner at the value the desk is given: limited like any entry.
        const auto limit = full_scale(t.res, static_cast<x32::Control>(e.control), false);
        protocol::BusChange copy{p->second, e.control, std::min(e.value, limit)};
        work.push_back(copy);
        plan.partner_copies.push_back(copy);
    }

    // Only master entries and shared strips are written; other strips are skipped, including the
    // copies for unshared partners. Pan is written only for strips on a stereo bus. Each value is
    // limited to its own full scale, and only the frame's own entries, those before `own`, are
    // reported in limited.
    for (std::size_t i = 0; i < work.size(); ++i) {
        const auto& e = work[i];
        const bool master = e.channel == MASTER_CHANNEL;
        if (!master && !shared.count(e.channel)) continue;
        const auto control = static_cast<x32::Control>(e.control);
        switch (control) {
            case x32::Control::Level: case x32::Control::On: break;
            case x32::Control::Pan:
                if (master || !stereo) continue;
                break;
            default: continue;
        }
        const std::uint16_t v = std::min(e.value, full_scale(t.res, control, master));
        // On stereo bus 3, a level for strip 5 linked to 6, both shared, gives four writes (5 and
        // 6 to buses 3 and 4) and two recorded entries.
        for (std::uint8_t target : value_targets(bus, control))
            plan.writes.push_back(value_write(t.res, target, value_key(e.channel, e.control), v));
        plan.recorded.push_back({e.channel, e.control, v});
        if (i < own && v != e.value) plan.limited.push_back({e.channel, e.control, v});
    }
    return plan;
}

// ---------------------------------------------------------------------------------------------
// Meters

std::optional<std::vector<std::uint8_t>> meter_message_levels(const osc::OscMessage& message) {
    // The first argument must be a blob that x32::meter_values accepts; any failing step gives
    // none.
    if (message.args.empty()) return std::nullopt;
    const auto* blob = message.args.front().as_blob();
    if (!blob) return std::nullopt;
    auto values = x32::meter_values(*blob);
    if (!values) return std::nullopt;
    return x32::meter_levels(*values);
}

}  // namespace host

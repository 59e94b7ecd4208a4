// Compact JSON writing of the host's messages: fixed member order, no whitespace.
#include "protocol/protocol.hpp"

#include <charconv>

namespace protocol {

namespace {

void append_uint(std::string& out, std::uint64_t v) {
    // Twenty-four bytes hold the 20 digits of the largest 64-bit value, so the conversion cannot
    // run out of room.
    char buf[24];
    // The result is digits only: no sign, separators or exponent.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace

namespace {

void append_topology(std::string& out, const Topology& t) {
    out += "{\"rev\":";
    append_uint(out, t.rev);
    out += ",\"desk\":";
    // An absent desk is written as null, not left out.
    if (t.desk) {
        out += "{\"model\":";
        append_json_string(out, t.desk->model);
        out += ",\"name\":";
        append_json_string(out, t.desk->name);
        out += '}';
    } else {
        out += "null";
    }
    out += ",\"buses\":[";
    bool first = true;
    for (const auto& b : t.buses) {
        // The `first` flag puts a comma before every element except the first.
        if (!first) out += ',';
        first = false;
        out += "{\"id\":";
        append_uint(out, b.id);
        out += ",\"name\":";
        append_json_string(out, b.name);
        out += ",\"color\":";
        append_uint(out, b.color);
        out += b.stereo ? ",\"stereo\":true}" : ",\"stereo\":false}";
    }
    out += "],\"strips\":[";
    first = true;
    for (const auto& s : t.strips) {
        if (!first) out += ',';
        first = false;
        out += "{\"id\":";
        append_uint(out, s.id);
        out += ",\"kind\":\"";
        // The kind's text goes between the quotes unescaped, so it must not need escaping.
        out += strip_kind_text(s.kind);
        out += "\",\"name\":";
        append_json_string(out, s.name);
        out += ",\"color\":";
        append_uint(out, s.color);
        // An absent pair leaves out the "pair" member entirely.
        if (s.pair) {
            out += ",\"pair\":";
            append_uint(out, *s.pair);
        }
        out += '}';
    }
    // The object's closing brace is appended together with that of "res".
    out += "],\"res\":{\"send\":";
    append_uint(out, t.res.send);
    out += ",\"master\":";
    append_uint(out, t.res.master);
    out += ",\"pan\":";
    append_uint(out, t.res.pan);
    out += "}}";
}

}  // namespace

std::string topology_json(const Topology& t) {
    std::string out;
    append_topology(out, t);
    return out;
}

std::string HostToRelay::to_json() const {
    // Any value that is not Desk must be Topology, since the variant has only these two
    // alternatives.
    if (const auto* d = std::get_if<Desk>(&value))
        return d->online ? "{\"t\":\"desk\",\"online\":true}" : "{\"t\":\"desk\",\"online\":false}";
    const auto& t = std::get<Topology>(value);
    std::string out = "{\"t\":\"topology\",\"topology\":";
    // A null topology pointer is written as a default Topology: rev 0, null desk, empty lists and
    // the default resolution.
    if (t.topology)
        append_topology(out, *t.topology);
    else
        append_topology(out, protocol::Topology{});
    out += '}';
    return out;
}

// The JSON text becomes one WebSocket text frame for the relay task's channel.
RelayCommand to_command(const HostToRelay& msg) { return RelayCommand::text(msg.to_json()); }

}  // namespace protocol

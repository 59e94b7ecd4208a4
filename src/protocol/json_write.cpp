// Compact JSON writing of the host's messages: fixed member order, no whitespace.
#include "protocol/protocol.hpp"

#include <charconv>

namespace protocol {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is ill-formed.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else
        return 0;
    if (i + n > s.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return n;
}

void append_uint(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char HEX[] = "0123456789abcdef";
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(HEX[c >> 4]);
                    out.push_back(HEX[c & 15]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
            }
            ++i;
            continue;
        }
        std::size_t n = utf8_sequence(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    out.push_back('"');
}

std::string_view strip_kind_text(StripKind k) {
    switch (k) {
    case StripKind::Ch: return "ch";
    case StripKind::Aux: return "aux";
    case StripKind::Fx: return "fx";
    }
    return "ch";
}

StripKind strip_kind_of(std::uint8_t id) {
    if (id < 32) return StripKind::Ch;
    if (id < 40) return StripKind::Aux;
    return StripKind::Fx;
}

namespace {

void append_topology(std::string& out, const Topology& t) {
    out += "{\"rev\":";
    append_uint(out, t.rev);
    out += ",\"desk\":";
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
        out += strip_kind_text(s.kind);
        out += "\",\"name\":";
        append_json_string(out, s.name);
        out += ",\"color\":";
        append_uint(out, s.color);
        if (s.pair) {
            out += ",\"pair\":";
            append_uint(out, *s.pair);
        }
        out += '}';
    }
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
    if (const auto* d = std::get_if<Desk>(&value))
        return d->online ? "{\"t\":\"desk\",\"online\":true}" : "{\"t\":\"desk\",\"online\":false}";
    const auto& t = std::get<Topology>(value);
    std::string out = "{\"t\":\"topology\",\"topology\":";
    if (t.topology)
        append_topology(out, *t.topology);
    else
        append_topology(out, protocol::Topology{});
    out += '}';
    return out;
}

RelayCommand to_command(const HostToRelay& msg) { return RelayCommand::text(msg.to_json()); }

}  // namespace protocol

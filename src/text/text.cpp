// UTF-8, JSON strings, header values and addresses.
#include "text/text.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace text {

// Only ASCII A to Z change, whatever the locale; every other byte, including UTF-8, passes
// through.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// ---------------------------------------------------------------------------------------------
// UTF-8

Utf8Step utf8_step(std::string_view s, std::size_t i) {
    // Precondition: i < s.size(). The result gives the length to step over, whether the sequence
    // is valid, and whether the input ended inside it.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) return {1, true, false};
    // Width of the sequence and the allowed range of its second byte (no overlong forms, no
    // surrogates, nothing above U+10FFFF).
    std::size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0, C1, F5 to FF and lone continuation bytes 80 to BF fall to the else branch and give one
    // invalid byte. Example: E0 accepts only A0 to BF as its second byte.
    if (c >= 0xC2 && c <= 0xDF) {
        width = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        width = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        width = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return {1, false, false};
    }
    // On a bad continuation byte the length covers only the bytes before it, so that byte starts
    // the next step. Example: "\xE2\x28" fails at k = 1 because 0x28 is below 0x80, giving length
    // 1; the next step then reads 0x28 as ASCII. Running out of input gives the bytes seen so far
    // with the third flag set.
    for (std::size_t k = 1; k < width; ++k) {
        if (i + k >= s.size()) return {k, false, true};
        const unsigned char b = byte(i + k);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {k, false, false};
    }
    return {width, true, false};
}

namespace {

// Appends the sequence at s[i], or U+FFFD for an ill-formed one; gives the index after it.
std::size_t append_lossy(std::string& out, std::string_view s, std::size_t i) {
    const auto step = utf8_step(s, i);
    // Each ill-formed step becomes one U+FFFD, so a three-byte sequence cut after two bytes gives
    // one replacement, not two.
    if (step.valid)
        out.append(s.substr(i, step.length));
    else
        out += "\xEF\xBF\xBD";
    return i + step.length;
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
    std::string out;
    // The reserve is only a starting size: the output can be longer, since one stray byte becomes
    // three.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) i = append_lossy(out, s, i);
    return out;
}

// Counts lead bytes and stops at the (n+1)th, so each kept scalar value keeps its continuation
// bytes. Example: "héllo" with n = 2 stops at 'l' (i = 3) and gives "hé". With n = 0 the result is
// empty, unless the input begins with continuation bytes.
std::string first_chars(std::string_view s, std::size_t n) {
    std::size_t count = 0, i = 0;
    for (; i < s.size(); ++i) {
        const auto byte = static_cast<unsigned char>(s[i]);
        if ((byte & 0xC0) != 0x80) {  // the first byte of a scalar value
            if (count == n) break;
            ++count;
        }
    }
    return std::string(s.substr(0, i));
}

// ---------------------------------------------------------------------------------------------
// JSON strings

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char HEX[] = "0123456789abcdef";
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // Non-ASCII bytes go through append_lossy, so the JSON text stays well-formed UTF-8 even
        // for broken input.
        if (c >= 0x80) {
            i = append_lossy(out, s, i);
            continue;
        }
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
    }
    out.push_back('"');
}

// ---------------------------------------------------------------------------------------------
// HTTP

bool valid_header_value(std::string_view value) {
    // Rejects control bytes other than tab, and DEL. Bytes 0x80 and above, and an empty value, are
    // accepted.
    return std::ranges::none_of(value, [](char c) {
        auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7f;
    });
}

bool is_token(std::string_view text) {
    // The u < 0x80 guard stops isalnum from admitting high bytes under some locales. The text must
    // be nonempty.
    return !text.empty() && std::ranges::all_of(text, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x80 && std::isalnum(u)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

bool valid_header_name(std::string_view name) { return is_token(name); }

// ---------------------------------------------------------------------------------------------
// Addresses

namespace {

bool host_char(unsigned char c) { return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '~'; }

// Path and query with the bytes that may not stand in a request line percent-encoded.
std::string encode_target(std::string_view t) {
    // Percent-encodes control bytes, space, DEL and above, and the listed delimiters, using
    // uppercase hex. '%' itself is kept, so escapes already in the target survive. Example: "a b"
    // gives "a%20b", and "é" gives "%C3%A9".
    static constexpr char HEX[] = "0123456789ABCDEF";
    static constexpr std::string_view ESCAPED = "\"<>\\^`{|} ";
    std::string out;
    for (unsigned char c : t) {
        if (c < 0x21 || c >= 0x7F || ESCAPED.find(static_cast<char>(c)) != std::string_view::npos) {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// An IPv6 literal, possibly with a "%zone" of host characters.
bool ipv6_literal(const std::string& host) {
    // The zone starts at the first '%' and must be a nonempty run of host characters, as in
    // "fe80::1%eth0".
    const auto zone = host.find('%');
    const std::string addr = host.substr(0, zone);
    if (zone != std::string::npos) {
        const std::string_view z = std::string_view(host).substr(zone + 1);
        if (z.empty() || !std::ranges::all_of(z, [](char c) { return host_char(static_cast<unsigned char>(c)); }))
            return false;
    }
    // Only the literal's own characters (inet_pton would stop at a NUL and ignore the rest).
    if (!std::ranges::all_of(addr, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; }))
        return false;
    in6_addr out{};
    return ::inet_pton(AF_INET6, addr.c_str(), &out) == 1;
}

}  // namespace

std::expected<Address, std::string> parse_address(std::string_view text) {
    Address a;
    const auto sep = text.find("://");
    if (sep == std::string_view::npos) return std::unexpected("relative URL without a scheme");
    // The scheme is matched case-insensitively, so "HTTPS" selects TLS and port 443.
    a.scheme = lower_ascii(text.substr(0, sep));
    std::uint16_t default_port = 0;
    if (a.scheme == "http" || a.scheme == "ws") {
        default_port = 80;
    } else if (a.scheme == "https" || a.scheme == "wss") {
        default_port = 443;
        a.tls = true;
    } else {
        return std::unexpected("unsupported URL scheme \"" + a.scheme + "\"");
    }
    const std::string_view rest = text.substr(sep + 3);
    // The authority ends at the first '/', '?' or '#'. The fragment is then cut from the rest and
    // never reaches the target.
    const auto auth_end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, auth_end);
    std::string_view tail = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
    if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
    if (authority.find('@') != std::string_view::npos) return std::unexpected("user names in URLs are not supported");

    std::string_view port_text;
    bool ipv6 = false;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected("invalid IPv6 address");
        a.host = lower_ascii(authority.substr(1, close - 1));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::unexpected("invalid port");
            port_text = after.substr(1);
        }
        ipv6 = true;
        if (!ipv6_literal(a.host)) return std::unexpected("invalid IPv6 address");
    } else {
        // The host is split at the first colon, so "a:b:c" leaves the port text "b:c", which then
        // fails the port check.
        const auto colon = authority.find(':');
        a.host = lower_ascii(authority.substr(0, colon));
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
        if (!std::ranges::all_of(a.host, [](char c) { return host_char(static_cast<unsigned char>(c)); }))
            return std::unexpected("invalid host name");
    }
    if (a.host.empty()) return std::unexpected("empty host");
    a.port = default_port;
    if (!port_text.empty()) {
        unsigned v = 0;
        const auto r = std::from_chars(port_text.data(), port_text.data() + port_text.size(), v);
        if (r.ec != std::errc() || r.ptr != port_text.data() + port_text.size() || v == 0 || v > 65535)
            return std::unexpected("invalid port");
        a.port = static_cast<std::uint16_t>(v);
    }
    a.target = encode_target(tail);
    if (a.target.empty() || a.target.front() != '/') a.target.insert(0, "/");
    a.host_header = ipv6 ? "[" + a.host + "]" : a.host;
    if (a.port != default_port) a.host_header += ":" + std::to_string(a.port);
    return a;
}

std::string printable_address(std::string_view address) {
    const auto sep = address.find("://");
    if (sep == std::string_view::npos) return std::string(address);
    const auto start = sep + 3;
    const auto auth_end = address.find_first_of("/?#", start);
    const auto at = address.rfind('@', auth_end == std::string_view::npos ? address.size() : auth_end);
    // at < start means the '@' lies in the scheme part, so there is no user info to remove.
    if (at == std::string_view::npos || at < start) return std::string(address);
    return std::string(address.substr(0, start)) + std::string(address.substr(at + 1));
}

}  // namespace text

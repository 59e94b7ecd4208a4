/*
 * Encodes and decodes OSC messages. Encoding appends fields to one growing byte vector: the padded
 * address, then the comma-led tag string, then each argument's big-endian or padded bytes in tag
 * order. Decoding walks the datagram with a running offset. Every tag is checked before any
 * argument is read, and each field's size is checked against the datagram's length before it is
 * read. Texts are padded by text_field, which always adds at least one zero byte, while blobs are
 * padded only up to the next multiple of 4. The tag characters are tied to the order of OscArg's
 * variant alternatives.
 */
#include "osc/osc.hpp"
#include "text/text.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace osc {

bool OscArg::Float::operator==(const Float& o) const {
    // Comparing bits makes two NaNs with the same bits equal, and makes +0 and -0 differ.
    return std::bit_cast<std::uint32_t>(value) == std::bit_cast<std::uint32_t>(o.value);
}

std::optional<std::int32_t> OscArg::as_int() const {
    if (auto* v = std::get_if<Int>(&value)) return v->value;
    return std::nullopt;
}
std::optional<float> OscArg::as_float() const {
    if (auto* v = std::get_if<Float>(&value)) return v->value;
    return std::nullopt;
}
const std::string* OscArg::as_string() const {
    if (auto* v = std::get_if<String>(&value)) return &v->value;
    return nullptr;
}
const Bytes* OscArg::as_blob() const {
    if (auto* v = std::get_if<Blob>(&value)) return &v->value;
    return nullptr;
}
char OscArg::tag() const {
    static constexpr char tags[] = {'i', 'f', 's', 'b'};
    // The table is indexed by variant index, so its order must match Int, Float, String and Blob
    // in OscArg::Value.
    return tags[value.index()];
}

namespace {

// The padded size of a text field of `n` bytes: the smallest multiple of 4 strictly above n.
constexpr std::size_t text_field(std::size_t n) { return n - n % 4 + 4; }

void put_u32(Bytes& out, std::uint32_t v) {
    // The most significant byte goes first (big-endian).
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put_text(Bytes& out, std::string_view s) {
    out.insert(out.end(), s.begin(), s.end());
    // The padding leaves room for the terminating zero: "abc" (3 bytes) takes 4 bytes in all, and
    // "abcd" takes 8.
    out.resize(out.size() + (text_field(s.size()) - s.size()), 0);
}

std::uint32_t get_u32(const std::uint8_t* p) {
    // The caller must have checked that 4 bytes remain at `p`.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// Index of the first zero byte at or after `from`, or npos.
std::size_t find_zero(std::span<const std::uint8_t> d, std::size_t from) {
    // This guard handles an offset at or past the end, which can happen after padding runs past
    // the datagram's length.
    if (from >= d.size()) return std::string::npos;
    const void* z = std::memchr(d.data() + from, 0, d.size() - from);
    return z ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(z) - d.data()) : std::string::npos;
}

// A text field's bytes as text, ill-formed UTF-8 replaced.
std::string lossy_text(std::span<const std::uint8_t> bytes) {
    return text::utf8_lossy({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

}  // namespace

Bytes encode(std::string_view address, const std::vector<OscArg>& args) {
    Bytes out;
    out.reserve(64);
    put_text(out, address);
    // The type tag string.
    out.push_back(',');
    for (const auto& a : args) out.push_back(static_cast<std::uint8_t>(a.tag()));
    // The tag string holds one character per argument plus the comma, padded like any text: ",if"
    // (3 characters) takes 4 bytes, and ",iff" takes 8.
    out.resize(out.size() + (text_field(args.size() + 1) - (args.size() + 1)), 0);
    for (const auto& a : args) {
        std::visit(
            [&out]<class T>(const T& v) {
                if constexpr (std::is_same_v<T, OscArg::Int>) {
                    put_u32(out, static_cast<std::uint32_t>(v.value));
                } else if constexpr (std::is_same_v<T, OscArg::Float>) {
                    put_u32(out, std::bit_cast<std::uint32_t>(v.value));
                } else if constexpr (std::is_same_v<T, OscArg::String>) {
                    put_text(out, v.value);
                } else {
                    // A blob is its length as a 32-bit count, then its bytes.
                    put_u32(out, static_cast<std::uint32_t>(v.value.size()));
                    out.insert(out.end(), v.value.begin(), v.value.end());
                    // Only the missing bytes are added: a 5-byte blob gets 3 zeros, and a 4-byte
                    // blob gets none.
                    out.resize(out.size() + (4 - v.value.size() % 4) % 4, 0);
                }
            },
            a.value);
    }
    return out;
}

std::optional<OscMessage> decode(std::span<const std::uint8_t> d) {
    const std::size_t len = d.size();
    if (len == 0) return std::nullopt;
    const std::size_t i = find_zero(d, 0);
    // The address must be terminated by a zero inside the datagram, must not be empty, and must
    // start with '/'.
    if (i == std::string::npos || i == 0 || d[0] != '/') return std::nullopt;
    OscMessage msg;
    msg.address = lossy_text(d.first(i));

    const std::size_t t = text_field(i);
    // If the address's padding reaches or passes the end, the message has no arguments. For
    // example, "/ab" followed by a single zero (4 bytes) gives t = 4, which equals the length.
    if (t >= len) return msg;
    const std::size_t end = find_zero(d, t);
    if (end == std::string::npos) return std::nullopt;
    const std::size_t j = end - t;
    // A tag string that does not begin with ',' is refused. A lone "," (j == 1) means a message
    // with no arguments.
    if (j == 0 || d[t] != ',') return std::nullopt;
    if (j == 1) return msg;

    // Every tag must be known before any argument is read.
    for (std::size_t k = t + 1; k < end; ++k) {
        const auto c = d[k];
        if (c != 'i' && c != 'f' && c != 's' && c != 'b') return std::nullopt;
    }
    msg.args.reserve(j - 1);
    // Arguments start after the padded tag string. Example: t = 8 and ",i" gives end = 10, so o =
    // text_field(10) = 12.
    std::size_t o = text_field(t + j);
    for (std::size_t k = t + 1; k < end; ++k) {
        switch (d[k]) {
        case 'i':
        case 'f': {
            // The offset can already be past the end after an earlier string's padding, so this
            // comparison covers that case too.
            if (o + 4 > len) return std::nullopt;
            const std::uint32_t v = get_u32(d.data() + o);
            if (d[k] == 'i')
                msg.args.push_back(OscArg::integer(static_cast<std::int32_t>(v)));
            else
                msg.args.push_back(OscArg::real(std::bit_cast<float>(v)));
            o += 4;
            break;
        }
        case 's': {
            if (o >= len) return std::nullopt;
            const std::size_t z = find_zero(d, o);
            if (z == std::string::npos) return std::nullopt;
            msg.args.push_back(OscArg::string(lossy_text(d.subspan(o, z - o))));
            // The new offset may pass the end when a last string's padding is cut short. That is
            // accepted unless another argument follows, which is then refused by its own check.
            o = text_field(z);
            break;
        }
        default: {  // 'b'
            if (o + 4 > len) return std::nullopt;
            const std::size_t n = get_u32(d.data() + o);
            // A length of 2^31 or more is refused before it is added to the offset below.
            if (n >= (std::size_t{1} << 31)) return std::nullopt;
            if (o + 4 + n > len) return std::nullopt;
            const auto* p = d.data() + o + 4;
            msg.args.push_back(OscArg::blob(Bytes(p, p + n)));
            // The blob's size is rounded up to a multiple of 4: 5 bytes advance the offset by 4 +
            // 8.
            o += 4 + (n + 3 - (n + 3) % 4);
            break;
        }
        }
    }
    return msg;
}

}  // namespace osc

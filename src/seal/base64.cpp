// Standard base64 with canonical padding, and the UTF-8 check the seal uses.
#include "seal/seal.hpp"
#include "text/text.hpp"

namespace seal {
namespace {

// Position in this string is each symbol's 6-bit value, so the symbol at index 26 decodes to 26.
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t invalid = 0xFF;
constexpr char pad = '=';

// Every byte not in the alphabet, including the pad sign, maps to invalid, so a single lookup both
// decodes a symbol and rejects a foreign byte.
constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = invalid;
    for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
}
constexpr auto table = make_table();

std::string invalid_symbol(std::size_t offset, std::uint8_t byte) {
    return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Each started group of three bytes becomes four symbols, e.g. 5 bytes reserve (5+2)/3*4 = 8
    // characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One or two leftover bytes are zero-filled on the right and padded so the output length stays
    // a multiple of four.
    std::size_t left = bytes.size() - i;
    if (left == 1) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (left == 2) {
        std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += pad;
    }
    return out;
}

// The last quad (complete or not) is decoded apart from the others because only it may hold
// padding. A single trailing symbol that is not in the alphabet is reported before anything else.
std::expected<Bytes, std::string> base64_decode(std::string_view text) {
    // Bytes are read as unsigned so that values above 127 index the table at 128..255 rather than
    // going negative.
    const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    const std::size_t rem = n % 4;
    if (rem == 1 && in[n - 1] != pad && table[in[n - 1]] == invalid)
        return std::unexpected(invalid_symbol(n - 1, in[n - 1]));
    std::size_t body = n - rem;
    // With a length that is a multiple of four the last full quad is held back for the tail loop,
    // e.g. n = 8 gives body = 4; with rem 2 or 3 the unfinished group is the tail.
    if (rem == 0) body = body >= 4 ? body - 4 : 0;

    Bytes out;
    out.reserve(n / 4 * 3 + 3);
    for (std::size_t i = 0; i < body; i += 4) {
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            std::uint8_t m = table[in[i + k]];
            if (m == invalid) return std::unexpected(invalid_symbol(i + k, in[i + k]));
            v = (v << 6) | m;
        }
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }

    std::size_t morsels = 0, padding = 0, first_padding = 0;
    std::uint8_t last_symbol = 0;
    std::array<std::uint8_t, 4> m{};
    // A pad in the first two positions of the tail is rejected, and a symbol after any pad is
    // reported at the offset of the first pad.
    for (std::size_t k = 0; body + k < n; ++k) {
        const std::uint8_t b = in[body + k];
        if (b == pad) {
            if (k < 2) return std::unexpected(invalid_symbol(body + k, b));
            if (padding == 0) first_padding = k;
            ++padding;
            continue;
        }
        if (padding > 0) return std::unexpected(invalid_symbol(body + first_padding, pad));
        last_symbol = b;
        if (table[b] == invalid) return std::unexpected(invalid_symbol(body + k, b));
        m[morsels++] = table[b];
    }
    // The tail needs at least two symbols to make one byte; empty input skips this and returns no
    // bytes.
    if (n > 0 && morsels < 2) return std::unexpected("Invalid input length: " + std::to_string(body + morsels));
    // Padding plus symbols must fill a whole quad, so an unpadded tail such as two bare symbols is
    // rejected.
    if ((padding + morsels) % 4 != 0) return std::unexpected(std::string("Invalid padding"));
    if (morsels == 0) return out;

    const std::size_t tail_bytes = morsels * 6 / 8;
    // Symbols are packed into the top 24 bits, so output bytes sit at shifts 24, 16 and 8.
    const std::uint32_t v = (std::uint32_t{m[0]} << 26) | (std::uint32_t{m[1]} << 20) |
                            (std::uint32_t{m[2]} << 14) | (std::uint32_t{m[3]} << 8);
    // Bits below the decoded bytes must be zero: with two symbols tail_bytes is 1, the mask is
    // 0x00FFFFFF, and any set bit there marks the last symbol as non-canonical.
    const std::uint32_t unused = ~std::uint32_t{0} >> (tail_bytes * 8);
    if ((v & unused) != 0)
        return std::unexpected("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                               std::to_string(body + morsels - 1) + ".");
    for (std::size_t k = 0; k < tail_bytes; ++k) out.push_back(static_cast<std::uint8_t>(v >> (24 - 8 * k)));
    return out;
}

// Each step starts where the previous sequence ended; the first bad sequence is reported by its
// start index, cut_short choosing the incomplete wording, and nullopt means the whole string,
// including an empty one, passed.
std::optional<std::string> utf8_error(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const auto step = text::utf8_step(bytes, i);
        if (!step.valid)
            return (step.cut_short ? "incomplete utf-8 byte sequence from index " : "invalid utf-8 sequence from index ") +
                   std::to_string(i);
        i += step.length;
    }
    return std::nullopt;
}

}  // namespace seal

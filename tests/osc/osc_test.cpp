/*
 * Checks an OSC codec: encode turns an address and typed arguments into a datagram, and decode
 * parses one back or returns nothing. Encoding checks compare exact bytes, and decoding checks
 * list accepted and refused datagrams. Round trips confirm that decode(encode(m)) gives m back,
 * with floats compared by their bits. Literal datagrams go through the bytes helper, which keeps
 * embedded zeros because the string_view literals carry their sizes.
 */
#include "osc/osc.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace {

using osc::Bytes;
using osc::OscArg;

// Bytes from text with embedded zeros: "\0" spelled as std::string_view with explicit size.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Copies into a Bytes of exactly the text's size before decoding, so any read past the end leaves
// the buffer.
std::optional<osc::OscMessage> decode(std::string_view s) {
    const Bytes b = bytes(s);
    return osc::decode(b);
}

using namespace std::string_view_literals;

TEST(OscEncode, WorkedExamplesByteForByte) {
    // 40 bytes in all. "/meters" plus one zero fills 8, ",siii" plus three zeros fills 8,
    // "/meters/0" plus three zeros fills 12, and three 4-byte integers add 12.
    const Bytes meters = osc::encode(
        "/meters", {OscArg::string("/meters/0"), OscArg::integer(0), OscArg::integer(0), OscArg::integer(2)});
    EXPECT_EQ(meters, bytes("/meters\0,siii\0\0\0/meters/0\0\0\0"
                            "\0\0\0\0\0\0\0\0\0\0\0\x02"sv));
    EXPECT_EQ(meters.size(), 40u);

    // With no arguments there is still a tag string: a lone comma padded to four bytes. "/xinfo"
    // needs two zeros and "/xremote" four to reach a multiple of four.
    EXPECT_EQ(osc::encode("/xinfo", {}), bytes("/xinfo\0\0,\0\0\0"sv));
    EXPECT_EQ(osc::encode("/xremote", {}), bytes("/xremote\0\0\0\0,\0\0\0"sv));
}

TEST(OscEncode, PaddingOfStringsBlobsAndNumbers) {
    // A string whose length is a multiple of 4 takes four zero bytes; a blob of such a length none.
    EXPECT_EQ(osc::encode("/a", {OscArg::string("abcd")}), bytes("/a\0\0,s\0\0abcd\0\0\0\0"sv));
    // A blob is a 4-byte big-endian length, then the data, then zeros up to a multiple of four.
    // One byte of data takes three zeros; an empty blob is the length alone.
    EXPECT_EQ(osc::encode("/a", {OscArg::blob({1, 2, 3, 4})}), bytes("/a\0\0,b\0\0\0\0\0\x04\x01\x02\x03\x04"sv));
    EXPECT_EQ(osc::encode("/a", {OscArg::blob({9})}), bytes("/a\0\0,b\0\0\0\0\0\x01\x09\0\0\0"sv));
    EXPECT_EQ(osc::encode("/a", {OscArg::blob({})}), bytes("/a\0\0,b\0\0\0\0\0\0"sv));
    // Integers are 4-byte big-endian two's complement, so -2 becomes FF FF FF FE. Floats are their
    // IEEE bits in the same order, so 1.0f becomes 3F 80 00 00.
    EXPECT_EQ(osc::encode("/a", {OscArg::integer(-2), OscArg::real(1.0f)}),
              bytes("/a\0\0,if\0\xFF\xFF\xFF\xFE\x3F\x80\0\0"sv));
    // Four tags plus the comma need eight bytes.
    EXPECT_EQ(osc::encode("/a", {OscArg::integer(1), OscArg::integer(2), OscArg::integer(3), OscArg::integer(4)})
                  .size(),
              4u + 8u + 16u);
}

TEST(OscDecode, AcceptedForms) {
    struct Case {
        const char* what;
        std::string_view in;
        osc::OscMessage want;
    };
    // Decoding is lenient at the end. Padding may be cut short, a single zero may end the address,
    // and a missing tag string means no arguments. Trailing bytes and nonzero padding are ignored,
    // and ill-formed UTF-8 becomes U+FFFD (EF BF BD).
    const Case cases[] = {
        {"address with one zero byte", "/xinfo\0"sv, {"/xinfo", {}}},
        {"full bare form", "/xinfo\0\0,\0\0\0"sv, {"/xinfo", {}}},
        {"tag string cut after its zero", "/xinfo\0\0,\0"sv, {"/xinfo", {}}},
        {"four-char address and its four zeros", "/abc\0\0\0\0"sv, {"/abc", {}}},
        {"int and float", "/a\0\0,if\0\0\0\0\x07\x3F\x80\0\0"sv,
         {"/a", {OscArg::integer(7), OscArg::real(1.0f)}}},
        {"negative int", "/a\0\0,i\0\0\xFF\xFF\xFF\xFF"sv, {"/a", {OscArg::integer(-1)}}},
        {"string with padding cut at the end", "/a\0\0,s\0\0hi\0"sv, {"/a", {OscArg::string("hi")}}},
        {"blob of length 0", "/a\0\0,bi\0\0\0\0\0\0\0\0\x05"sv, {"/a", {OscArg::blob({}), OscArg::integer(5)}}},
        {"blob with padding cut at the end", "/a\0\0,b\0\0\0\0\0\x02\x01\x02"sv, {"/a", {OscArg::blob({1, 2})}}},
        {"extra bytes after the last argument", "/a\0\0,i\0\0\0\0\0\x01garbage"sv, {"/a", {OscArg::integer(1)}}},
        {"padding values are not examined", "/a\0x,i\0y\0\0\0\x01"sv, {"/a", {OscArg::integer(1)}}},
        {"ill-formed UTF-8 in address", "/a\xFF\0,\0\0\0"sv, {"/a\xEF\xBF\xBD", {}}},
        {"ill-formed UTF-8 in string", "/a\0\0,s\0\0x\xC3y\0"sv, {"/a", {OscArg::string("x\xEF\xBF\xBDy")}}},
        {"well-formed UTF-8 kept", "/a\0\0,s\0\0\xC3\xA9\0\0"sv, {"/a", {OscArg::string("\xC3\xA9")}}},
    };
    for (const auto& c : cases) {
        auto got = decode(c.in);
        ASSERT_TRUE(got.has_value()) << c.what;
        EXPECT_EQ(*got, c.want) << c.what;
    }
}

TEST(OscDecode, RejectedForms) {
    struct Case {
        const char* what;
        std::string_view in;
    };
    // Refused: input not starting with '/', bundles, and a tag string that is present but lacks
    // its comma, as when zeros follow the full "/abc" slot. Any argument running past the end is
    // refused, as is a blob length with its top bit set and the tags T, N, d, arrays and non-ASCII
    // tags.
    const Case cases[] = {
        {"empty datagram", ""sv},
        {"no zero byte anywhere", "/xinfo"sv},
        {"empty address", "\0\0\0\0,\0\0\0"sv},
        {"first byte not a slash", "xinfo\0\0\0,\0\0\0"sv},
        {"a bundle", "#bundle\0\0\0\0\0\0\0\0\x01"sv},
        {"zeros past the padded length (empty tag string)", "/abc\0\0\0\0\0\0\0\0"sv},
        {"tag string without its zero", "/a\0\0,i"sv},
        {"tag string not starting with a comma", "/a\0\0i\0\0\0\0\0\0\x01"sv},
        {"int with fewer than four bytes left", "/a\0\0,i\0\0\0\0\0"sv},
        {"float with nothing left", "/a\0\0,f\0\0"sv},
        {"string with no zero after it", "/a\0\0,s\0\0abc"sv},
        {"string starting at the end", "/a\0\0,s\0\0"sv},
        {"blob length with the top bit set", "/a\0\0,b\0\0\x80\0\0\0"sv},
        {"blob longer than what remains", "/a\0\0,b\0\0\0\0\0\x05\x01\x02\x03\x04"sv},
        {"blob length cut short", "/a\0\0,b\0\0\0\0"sv},
        {"later argument beyond the end", "/a\0\0,si\0hi\0\0"sv},
        {"true tag among good ones", "/a\0\0,iT\0\0\0\0\x01"sv},
        {"nil tag", "/a\0\0,N\0\0"sv},
        {"double tag", "/a\0\0,d\0\0\0\0\0\0\0\0\0\0"sv},
        {"array tags", "/a\0\0,[i]\0\0\0\0\0\0\0\x01"sv},
        {"non-ASCII tag", "/a\0\0,\xC3\xA9\0"sv},
    };
    for (const auto& c : cases) EXPECT_FALSE(decode(c.in).has_value()) << c.what;
}

TEST(OscCodec, RoundTripsKeepFloatsBitForBit) {
    // A NaN bit pattern, which only a bit-level comparison can show surviving the round trip.
    const float nan_payload = std::bit_cast<float>(std::uint32_t{0x7FC12345});
    Bytes blob284(284);
    // k*7 wraps to a byte, giving a 284-byte blob whose length is already a multiple of four.
    for (std::size_t k = 0; k < blob284.size(); ++k) blob284[k] = static_cast<std::uint8_t>(k * 7);
    const std::vector<osc::OscMessage> msgs = {
        {"/ch/01/mix/03/level", {OscArg::real(0.75f)}},
        {"/meters/0", {OscArg::blob(blob284)}},
        {"/xinfo", {OscArg::string("192.168.1.5"), OscArg::string("X32"), OscArg::string(""), OscArg::string("4.06")}},
        {"/f",
         {OscArg::real(-0.0f), OscArg::real(nan_payload), OscArg::real(std::numeric_limits<float>::infinity()),
          OscArg::real(std::numeric_limits<float>::denorm_min())}},
        {"/i", {OscArg::integer(std::numeric_limits<std::int32_t>::min()), OscArg::integer(0x7FFFFFFF)}},
        {"/abc", {}},
        {"/mixed", {OscArg::blob({1, 2, 3}), OscArg::string("abcd"), OscArg::integer(3), OscArg::blob({})}},
    };
    for (const auto& m : msgs) {
        auto back = osc::decode(osc::encode(m.address, m.args));
        ASSERT_TRUE(back.has_value()) << m.address;
        EXPECT_EQ(*back, m) << m.address;
    }
    // Bit-for-bit equality: -0 is not +0, and a NaN equals itself.
    EXPECT_NE(OscArg::real(-0.0f), OscArg::real(0.0f));
    EXPECT_EQ(OscArg::real(nan_payload), OscArg::real(nan_payload));
}

TEST(OscDecode, NeverReadsPastTheEndOfAnyPrefix) {
    // Every prefix of a valid datagram either decodes or is rejected; AddressSanitizer catches an
    // over-read because each prefix is copied into a buffer of exactly its size.
    const Bytes full = osc::encode(
        "/meters", {OscArg::string("/meters/0"), OscArg::blob({1, 2, 3, 4, 5}), OscArg::integer(0), OscArg::real(2)});
    // n runs up to the full size inclusive, so both the empty prefix and the whole datagram are
    // decoded.
    for (std::size_t n = 0; n <= full.size(); ++n) {
        const Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
        (void)osc::decode(prefix);
    }
    EXPECT_TRUE(osc::decode(full).has_value());
}

}  // namespace

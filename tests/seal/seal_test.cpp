/*
 * Checks the seal module: sealing text under a 32-byte key into a "gcm:" base64 string, unsealing
 * it, the keyless "raw:" form, standard base64 with padding, and Key construction and move. The
 * helpers turn each result into a plain string ("ok", "ok:" plus the secret, or the error text),
 * so every case compares against a single string. Sealing output is checked for length, for round
 * trips, and for rejection of any altered character or foreign key.
 */
#include "seal/seal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

seal::Key key_of(std::uint8_t fill) {
    std::vector<std::uint8_t> b(32, fill);
    // Dereferences without a check, since a 32-byte vector of any fill is expected to be accepted.
    return *seal::Key::from_bytes(b);
}

std::string b64(std::string_view s) {
    return seal::base64_encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

std::string decode_error(std::string_view s) {
    auto r = seal::base64_decode(s);
    // Collapses success to "ok" so the tables hold only expected strings.
    return r ? std::string("ok") : r.error();
}

std::string unseal_error(const seal::Key& k, std::string_view s) {
    auto r = seal::unseal(k, s);
    // The "ok:" prefix keeps a successfully opened empty secret ("ok:") apart from an empty error
    // text.
    return r ? "ok:" + r->str() : r.error();
}

TEST(Seal, SameSecretTwiceGivesTwoTextsThatBothOpen) {
    auto k = key_of(7);
    auto a = seal::seal(k, "hunter2");
    auto b = seal::seal(k, "hunter2");
    // Sealing the same secret twice under one key must yield different texts, yet both must open.
    EXPECT_NE(a, b);
    EXPECT_EQ(a.substr(0, 4), "gcm:");
    EXPECT_EQ(unseal_error(k, a), "ok:hunter2");
    EXPECT_EQ(unseal_error(k, b), "ok:hunter2");
}

TEST(Seal, LengthFollowsTheSecret) {
    auto k = key_of(1);
    for (std::size_t n : {0u, 1u, 2u, 3u, 17u, 100u}) {
        std::string secret(n, 'x');
        auto s = seal::seal(k, secret);
        // The decoded payload is 28 bytes plus the secret, padded to a base64 multiple; for
        // example n = 17 gives 45 bytes, (45 + 2) / 3 = 15 groups, and 4 + 60 = 64 characters.
        EXPECT_EQ(s.size(), 4 + 4 * ((28 + n + 2) / 3)) << n;
        EXPECT_EQ(unseal_error(k, s), "ok:" + secret);
    }
    EXPECT_EQ(seal::seal(k, "").size(), 4u + 40u);
    EXPECT_EQ(unseal_error(k, seal::seal(k, "")), "ok:");
    // Multi-byte UTF-8 must come back byte for byte.
    EXPECT_EQ(unseal_error(k, seal::seal(k, "Grüße €")), "ok:Grüße €");
}

TEST(Seal, AlteredTextOrOtherKeyDoesNotOpen) {
    auto k = key_of(2);
    auto s = seal::seal(k, "room secret value");
    // Every position of nonce, tag and ciphertext: swap one base64 character for another that
    // keeps the text decodable (the last symbol carries no leftover bits here: 45 bytes).
    ASSERT_EQ((s.size() - 4) % 4, 0u);
    for (std::size_t i = 4; i < s.size(); ++i) {
        std::string t = s;
        // Swapping 'A' and 'B' keeps the text valid base64, so the failure must come from the key
        // check and not from decoding.
        t[i] = t[i] == 'A' ? 'B' : 'A';
        EXPECT_EQ(unseal_error(k, t), "the keychain key does not open this secret") << i;
    }
    EXPECT_EQ(unseal_error(key_of(3), s), "the keychain key does not open this secret");
    // Even an empty secret is bound to its key: a fresh random key cannot open it.
    EXPECT_EQ(unseal_error(seal::Key::random(), seal::seal(k, "")), "the keychain key does not open this secret");
}

TEST(Seal, FormsAndPrefixes) {
    auto k = key_of(4);
    struct Case {
        std::string text, want;
    } cases[] = {
        {"gcm:" + b64(std::string(27, 'z')), "unknown secret format"},
        {"gcm:", "unknown secret format"},
        {"raw:" + b64("plain old"), "ok:plain old"},
        {"raw:", "ok:"},
        {"raw:" + b64("\xff\xfe"), "invalid utf-8 sequence from index 0"},
        {"abc", "unknown secret format"},
        {"", "unknown secret format"},
        {"xyz:" + b64("plain"), "unknown secret format"},
        {"RAW:" + b64("plain"), "unknown secret format"},
        {"gcm:AAA!", "Invalid symbol 33, offset 3."},
        {"gcm:A", "Invalid input length: 1"},
        // The fifth byte sits inside "é" (two bytes): the split is made on bytes and the base64
        // step rejects the continuation byte.
        {"gcm\xc3\xa9" "AAAA", "Invalid symbol 169, offset 0."},
    };
    for (const auto& c : cases) EXPECT_EQ(unseal_error(k, c.text), c.want) << c.text;
}

TEST(Seal, OpenedBytesMustBeUtf8) {
    // A "gcm:" text that opens but carries bytes that are not UTF-8 reports the UTF-8 error.
    auto k = key_of(5);
    auto s = seal::seal(k, std::string("\xc3", 1));
    // A lone 0xc3 is the start of a two-byte sequence with nothing after it.
    EXPECT_EQ(unseal_error(k, s), "incomplete utf-8 byte sequence from index 0");
}

TEST(Base64, EncodesStandardAlphabetWithPadding) {
    EXPECT_EQ(b64(""), "");
    EXPECT_EQ(b64("f"), "Zg==");
    EXPECT_EQ(b64("fo"), "Zm8=");
    EXPECT_EQ(b64("foo"), "Zm9v");
    EXPECT_EQ(b64("foobar"), "Zm9vYmFy");
    const std::uint8_t high[] = {0xfb, 0xff, 0xbf};
    // These bytes produce the two alphabet symbols above 'z', '+' and '/'.
    EXPECT_EQ(seal::base64_encode(high), "+/+/");
    // Lengths 0 to 39 cover all three padding cases many times over.
    for (int n = 0; n < 40; ++n) {
        std::vector<std::uint8_t> bytes;
        for (int i = 0; i < n; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 37 + n));
        auto back = seal::base64_decode(seal::base64_encode(bytes));
        ASSERT_TRUE(back) << n;
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), back->begin(), back->end())) << n;
    }
}

TEST(Base64, DecodeErrors) {
    struct Case {
        std::string_view text, want;
    } cases[] = {
        {"", "ok"},
        {"Zg==", "ok"},
        {"Zm8=", "ok"},
        {"Zm9v", "ok"},
        {"Zm9vYmFy", "ok"},
        {"Zm9v!mFy", "Invalid symbol 33, offset 4."},
        {"Zm9vYmF*", "Invalid symbol 42, offset 7."},
        {"Zm9vY", "Invalid input length: 5"},
        {"Z", "Invalid input length: 1"},
        {"Zm9v\n", "Invalid symbol 10, offset 4."},
        {"!m9v\n", "Invalid symbol 10, offset 4."},  // a lone trailing symbol is looked at first
        {"Zg", "Invalid padding"},
        {"Zg=", "Invalid padding"},
        {"Zm8", "Invalid padding"},
        {"Zh==", "Invalid last symbol 104, offset 1."},
        {"Zm9=", "Invalid last symbol 57, offset 2."},
        {"Zm9vZh==", "Invalid last symbol 104, offset 5."},
        {"=", "Invalid symbol 61, offset 0."},
        {"====", "Invalid symbol 61, offset 0."},
        {"Z===", "Invalid symbol 61, offset 1."},
        {"Zg=A", "Invalid symbol 61, offset 2."},
        {"Zg==Zm9v", "Invalid symbol 61, offset 2."},
        {"Zm9vYm==Zm9v", "Invalid symbol 61, offset 6."},
        {"Zm9v====", "Invalid symbol 61, offset 4."},
        {"Zm9vZg===", "Invalid symbol 61, offset 6."},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.text), c.want) << c.text;
}

TEST(Key, FromBase64NeedsExactly32Bytes) {
    auto k = seal::Key::random();
    auto text = k.to_base64();
    // 32 bytes encode to 4 × 11 = 44 characters, with one pad.
    EXPECT_EQ(text.size(), 44u);
    auto back = seal::Key::from_base64(text.view());
    ASSERT_TRUE(back);
    EXPECT_TRUE(std::equal(k.bytes().begin(), k.bytes().end(), back->bytes().begin()));
    // Both 16 and 33 bytes are rejected, so the check is for exact length, not a minimum.
    EXPECT_FALSE(seal::Key::from_base64(b64(std::string(16, 'k'))));
    EXPECT_FALSE(seal::Key::from_base64(b64(std::string(33, 'k'))));
    EXPECT_FALSE(seal::Key::from_base64("not base64!"));
    // A moved-from key keeps nothing of the key.
    seal::Key moved = std::move(*back);
    // A move must zero the source bytes, while the target keeps working with text sealed under the
    // original key.
    for (auto b : back->bytes()) EXPECT_EQ(b, 0);
    EXPECT_EQ(unseal_error(moved, seal::seal(k, "same")), "ok:same");
}

}  // namespace

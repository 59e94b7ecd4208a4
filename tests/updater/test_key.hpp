/*
 * Each TestKey draws a fresh Ed25519 key pair and a random 8-byte key id from libsodium.
 * key_file() writes the public key as minisign's two-line text, config() base64-encodes that whole
 * text once more, and sign() returns the four-line signature text. b64() serves all three.
 */
#pragma once
// A minisign key pair made with libsodium, and signatures in both of minisign's forms, for the
// update tests.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

inline std::string b64(std::span<const std::uint8_t> bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts a terminating NUL, so the text is cut back to its real length; 42
    // bytes give 56 characters.
    out.resize(std::strlen(out.c_str()));
    return out;
}

struct TestKey {
    std::array<std::uint8_t, 8> id{};
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
    TestKey() {
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(pk.data(), sk.data());
        randombytes_buf(id.data(), id.size());
    }
    std::string key_file() const {
        // 'Ed', then the 8-byte id, then the 32-byte public key: 42 bytes before encoding.
        std::vector<std::uint8_t> line{'E', 'd'};
        line.insert(line.end(), id.begin(), id.end());
        line.insert(line.end(), pk.begin(), pk.end());
        return "untrusted comment: minisign public key\n" + b64(line) + "\n";
    }
    // The configured form: base64 of the key file.
    std::string config() const {
        auto f = key_file();
        return b64(std::span(reinterpret_cast<const std::uint8_t*>(f.data()), f.size()));
    }
    std::string sign(std::string_view data, bool prehash = true, std::string trusted = "timestamp:1 file:x") const {
        std::vector<std::uint8_t> msg(data.begin(), data.end());
        // Prehashed signs the 64-byte BLAKE2b hash under 'ED'; otherwise the raw data is signed
        // under 'Ed'.
        if (prehash) {
            std::vector<std::uint8_t> h(crypto_generichash_BYTES_MAX);
            crypto_generichash(h.data(), h.size(), msg.data(), msg.size(), nullptr, 0);
            msg = h;
        }
        std::array<std::uint8_t, 64> sig{};
        crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), sk.data());
        std::vector<std::uint8_t> line{'E', static_cast<std::uint8_t>(prehash ? 'D' : 'd')};
        line.insert(line.end(), id.begin(), id.end());
        line.insert(line.end(), sig.begin(), sig.end());
        // The global signature covers the 64 signature bytes followed by the trusted comment, so
        // editing the comment afterwards breaks it.
        std::vector<std::uint8_t> global(sig.begin(), sig.end());
        global.insert(global.end(), trusted.begin(), trusted.end());
        std::array<std::uint8_t, 64> gsig{};
        crypto_sign_detached(gsig.data(), nullptr, global.data(), global.size(), sk.data());
        return "untrusted comment: signature\n" + b64(line) + "\ntrusted comment: " + trusted + "\n" + b64(gsig) + "\n";
    }
};

}  // namespace testing_support

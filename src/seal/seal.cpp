// AES-256-GCM sealing of the room's secrets and the key that does it.
#include "seal/seal.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace seal {
namespace {

// This length is also set explicitly through EVP_CTRL_GCM_SET_IVLEN in both seal and unseal.
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;
constexpr std::string_view unknown_format = "unknown secret format";
constexpr std::string_view wrong_key = "the keychain key does not open this secret";

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

void random_bytes(std::uint8_t* out, std::size_t n) {
    // RAND_bytes fails only when the system gives the generator no entropy at all; carrying on
    // with a predictable nonce or key would be worse than stopping.
    if (RAND_bytes(out, static_cast<int>(n)) != 1) std::abort();
}

// An OpenSSL failure while sealing means the library itself is broken; there is no sensible
// value to return, and sealing is specified not to fail.
[[noreturn]] void cipher_broken() { std::abort(); }

// The bytes become a Secret only after they pass utf8_error; otherwise that message is returned.
std::expected<Secret, std::string> checked_text(const Bytes& bytes) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto err = utf8_error(text)) return std::unexpected(std::move(*err));
    return Secret(text);
}

}  // namespace

Key Key::random() {
    Key k;
    random_bytes(k.bytes_.data(), size);
    return k;
}

// Any length other than size yields nullopt rather than a truncated or padded key.
std::optional<Key> Key::from_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != size) return std::nullopt;
    Key k;
    std::memcpy(k.bytes_.data(), bytes.data(), size);
    return k;
}

// The decoding error text is dropped; a bad encoding and a wrong length both give nullopt.
std::optional<Key> Key::from_base64(std::string_view text) {
    auto bytes = base64_decode(text);
    if (!bytes) return std::nullopt;
    return from_bytes(*bytes);
}

// The source's bytes are copied and then passed to wipe, so a moved-from key no longer holds the
// key material.
Key::Key(Key&& other) noexcept : bytes_(other.bytes_) { wipe(other.bytes_.data(), size); }

Key& Key::operator=(Key&& other) noexcept {
    if (this != &other) {
        bytes_ = other.bytes_;
        wipe(other.bytes_.data(), size);
    }
    return *this;
}

Key::~Key() { wipe(bytes_.data(), size); }

// The base64 text goes through a temporary string that is wiped once the Secret has been built
// from it.
Secret Key::to_base64() const {
    std::string text = base64_encode(bytes_);
    Secret s(text);
    wipe(text.data(), text.size());
    return s;
}

std::string seal(const Key& key, std::string_view secret) {
    // GCM output is as long as its input, so the buffer is laid out as nonce, then tag, then
    // ciphertext of the secret's length.
    Bytes out(nonce_size + tag_size + secret.size());
    std::uint8_t* nonce = out.data();
    std::uint8_t* tag = nonce + nonce_size;
    std::uint8_t* cipher = tag + tag_size;
    random_bytes(nonce, nonce_size);

    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) cipher_broken();
    int len = 0;
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonce_size, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes().data(), nonce) != 1)
        cipher_broken();
    // Update is skipped for an empty secret, leaving len at 0 so Final writes at the start of the
    // ciphertext area.
    if (!secret.empty() &&
        EVP_EncryptUpdate(ctx.get(), cipher, &len, reinterpret_cast<const unsigned char*>(secret.data()),
                          static_cast<int>(secret.size())) != 1)
        cipher_broken();
    int tail = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), cipher + len, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tag_size, tag) != 1)
        cipher_broken();
    // The tag is fetched only after Final, then the whole nonce, tag and ciphertext buffer is
    // encoded behind the four-character prefix.
    return "gcm:" + base64_encode(out);
}

// Four prefix characters plus the padded base64 length of nonce, tag and secret, e.g. 5 secret
// bytes give 4 + (33+2)/3*4 = 48.
std::size_t sealed_length(std::size_t secret_bytes) {
    return 4 + (nonce_size + tag_size + secret_bytes + 2) / 3 * 4;
}

std::expected<Secret, std::string> unseal(const Key& key, std::string_view sealed) {
    const std::size_t split = sealed.size() < 4 ? sealed.size() : 4;
    const std::string_view prefix = sealed.substr(0, split);
    // The part after the first four characters is decoded before the prefix is checked, so a
    // decoding error is reported even when the prefix is too short or unknown.
    auto decoded = base64_decode(sealed.substr(split));
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    if (prefix.size() < 4) return std::unexpected(std::string(unknown_format));

    // A raw prefix carries unencrypted text that only has to pass the UTF-8 check.
    if (prefix == "raw:") return checked_text(*decoded);
    if (prefix != "gcm:" || decoded->size() < nonce_size + tag_size)
        return std::unexpected(std::string(unknown_format));

    const std::uint8_t* nonce = decoded->data();
    const std::uint8_t* tag = nonce + nonce_size;
    const std::uint8_t* cipher = tag + tag_size;
    const std::size_t n = decoded->size() - nonce_size - tag_size;
    // The 16 extra bytes give Update and Final room beyond the ciphertext length.
    Bytes plain(n + 16);

    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0, tail = 0;
    // A missing context, any failing call, and a tag that does not match at Final all give the
    // same wrong-key message.
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonce_size, nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes().data(), nonce) == 1 &&
        (n == 0 || EVP_DecryptUpdate(ctx.get(), plain.data(), &len, cipher, static_cast<int>(n)) == 1) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tag_size, const_cast<std::uint8_t*>(tag)) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &tail) == 1;
    if (!ok) return std::unexpected(std::string(wrong_key));
    // Only the bytes Update and Final reported writing are kept before the UTF-8 check.
    plain.resize(static_cast<std::size_t>(len + tail));
    return checked_text(plain);
}

}  // namespace seal

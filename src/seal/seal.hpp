#pragma once
// The seal keeps the room's host secret and password out of host.json in the clear.
//
// A sealed text is "gcm:" followed by the base64 of nonce (12 bytes), tag (16 bytes) and
// ciphertext, made with AES-256-GCM under the host's 32-byte key with a fresh random nonce per
// call and no associated data. Older "raw:" texts (base64 of the plain UTF-8 bytes) are still
// opened, never produced.
//
// The key and every opened secret live in buffers that are wiped when they are dropped, and no
// error text ever carries them. Base64 is our own codec (standard alphabet, canonical "="
// padding, no leftover bits), because its error texts are part of what the seal reports.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace seal {

// Overwrites n bytes so that the compiler cannot drop the stores.
void wipe(void* p, std::size_t n) noexcept;

// An allocator whose memory is wiped before it is given back (also when a vector grows).
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        wipe(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// Bytes that may hold secret material.
using Bytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// An opened secret: owned text whose buffer is wiped when it is dropped. Moving it leaves
// nothing behind in the source.
class Secret {
public:
    Secret() = default;
    explicit Secret(std::string_view text) : bytes_(text.begin(), text.end()) {}
    std::string_view view() const noexcept { return {bytes_.data(), bytes_.size()}; }
    // A plain copy for a caller that has to hand the text on (for example to the window).
    std::string str() const { return std::string(view()); }
    bool empty() const noexcept { return bytes_.empty(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool operator==(std::string_view other) const noexcept { return view() == other; }

private:
    std::vector<char, WipingAllocator<char>> bytes_;
};

// The host's key: 32 bytes, wiped when dropped. Move-only, so that it is not spread around.
class Key {
public:
    static constexpr std::size_t size = 32;

    // 32 bytes from the cryptographic random source (a run key, or a new keychain key).
    static Key random();
    // Exactly 32 bytes, else nothing.
    static std::optional<Key> from_bytes(std::span<const std::uint8_t> bytes);
    // The keychain entry: standard base64 with padding of exactly 32 bytes, else nothing.
    static std::optional<Key> from_base64(std::string_view text);

    Key(Key&& other) noexcept;
    Key& operator=(Key&& other) noexcept;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key();

    // The 44-character base64 text to store in the keychain.
    Secret to_base64() const;
    std::span<const std::uint8_t, size> bytes() const noexcept { return bytes_; }

private:
    Key() = default;
    std::array<std::uint8_t, size> bytes_{};
};

// Seals a secret: "gcm:" + base64(nonce ‖ tag ‖ ciphertext). Never fails.
std::string seal(const Key& key, std::string_view secret);
// The length of what `seal` gives for a secret of `secret_bytes` bytes; a "raw:" text of the same
// secret is shorter.
std::size_t sealed_length(std::size_t secret_bytes);

// Opens a sealed text ("gcm:" or "raw:"). Errors: the base64 decoder's texts, "unknown secret
// format", "the keychain key does not open this secret", or the UTF-8 check's text.
std::expected<Secret, std::string> unseal(const Key& key, std::string_view sealed);

// Standard base64 with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Decodes canonical standard base64. Errors: "Invalid symbol {}, offset {}.", "Invalid input
// length: {}", "Invalid last symbol {}, offset {}." (symbol as its byte value, offset within
// the input) and "Invalid padding".
std::expected<Bytes, std::string> base64_decode(std::string_view text);

// Nothing when the bytes are well-formed UTF-8, else a text naming where they are not.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace seal

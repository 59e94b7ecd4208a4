// Opening sealed secrets (`seal::unseal`) on arbitrary text: never a crash; only a "raw:" text or a
// "gcm:" text sealed with this key opens, and it opens to well-formed UTF-8; a sealed secret opens
// to exactly what was sealed, and one with any byte of it changed does not open.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "seal/seal.hpp"

namespace {

const seal::Key& key() {
    static const seal::Key k = [] {
        std::uint8_t bytes[seal::Key::size];
        for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
        return *seal::Key::from_bytes(bytes);
    }();
    return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto opened = seal::unseal(key(), text)) {
        if (!text.starts_with("raw:") && !text.starts_with("gcm:")) std::abort();
        if (seal::utf8_error(opened->view())) std::abort();
    } else if (opened.error().empty()) {
        std::abort();
    }

    // Sealing the input and opening it again gives it back when it is UTF-8 text.
    const std::string sealed = seal::seal(key(), text);
    auto back = seal::unseal(key(), sealed);
    if (seal::utf8_error(text) ? back.has_value() : !back || back->view() != text) std::abort();
    if (size > 0) {
        // Change one byte of the sealed bytes (chosen by the input) and seal the text again.
        auto bytes = *seal::base64_decode(std::string_view(sealed).substr(4));
        bytes[data[0] % bytes.size()] ^= static_cast<std::uint8_t>(1u << (data[size - 1] % 8));
        if (seal::unseal(key(), "gcm:" + seal::base64_encode(bytes))) std::abort();
    }
    return 0;
}

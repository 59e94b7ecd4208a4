// The seal's base64 decoder on arbitrary text: never a crash, and only canonical text is
// accepted, so whatever it decodes encodes back to exactly the input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "seal/seal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto bytes = seal::base64_decode(text)) {
        if (seal::base64_encode(*bytes) != text) std::abort();
    }
    (void)seal::utf8_error(text);
    return 0;
}

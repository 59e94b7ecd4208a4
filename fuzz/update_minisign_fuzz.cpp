// The minisign public-key and signature readers on arbitrary text. The input is a key text, a NUL,
// a signature text, a NUL and the signed data: never a crash, and a signature that verifies the
// data verifies nothing else.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "updater/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto first = text.find('\0');
    auto key_text = text.substr(0, first);
    auto rest = first == std::string_view::npos ? std::string_view() : text.substr(first + 1);
    auto second = rest.find('\0');
    auto signature = rest.substr(0, second);
    auto signed_data = second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);

    auto key = updater::parse_public_key(key_text);
    if (!key) return 0;
    std::vector<std::uint8_t> bytes(signed_data.begin(), signed_data.end());
    if (updater::verify_bytes(*key, bytes, signature)) {
        bytes.push_back('x');
        if (updater::verify_bytes(*key, bytes, signature)) std::abort();
    }
    return 0;
}

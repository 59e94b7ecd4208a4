// The host.json reader and the setConfig reader on arbitrary bytes: never a crash, and whatever
// the reader accepts, the writer writes back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto saved = host::read_settings(text)) {
        auto again = host::read_settings(host::serialize_settings(*saved));
        if (!again || !(*again == *saved)) std::abort();
    }
    (void)host::HostConfig::from_json(text);
    return 0;
}

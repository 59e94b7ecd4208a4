// The update manifest and version readers on arbitrary text: never a crash; a release the
// manifest offers is newer than the running version, with every field within its limit; versions
// the reader takes are ordered consistently, and a refused one gets a short text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "text/text.hpp"
#include "updater/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const auto running = *updater::parse_version("0.1.7");
    if (auto offered = updater::parse_manifest(text, "linux-x86_64", running); offered && *offered) {
        const auto& release = **offered;
        auto version = updater::parse_version(release.version);
        if (!version || updater::compare(*version, running) <= 0) std::abort();
        if (release.version.size() > updater::MAX_VERSION_LENGTH || release.notes.size() > updater::MAX_NOTES_LENGTH ||
            release.url.size() > updater::MAX_URL_LENGTH)
            std::abort();
        // The address is one the fetchers can take (their reader takes the scheme in any case).
        auto address = text::parse_address(release.url);
        if (!address || (address->scheme != "https" && address->scheme != "http")) std::abort();
    }

    // Two versions, split at the first line feed.
    auto cut = text.find('\n');
    auto a = updater::parse_version(text.substr(0, cut));
    auto b = cut == std::string_view::npos ? a : updater::parse_version(text.substr(cut + 1));
    if (!a && a.error().size() > 2 * updater::MAX_VERSION_LENGTH + 40) std::abort();
    if (a && updater::compare(*a, *a) != 0) std::abort();
    if (a && b && updater::compare(*a, *b) != -updater::compare(*b, *a)) std::abort();
    return 0;
}

// Semantic versions and the update manifest.
#include "updater/detail.hpp"
#include "updater/updater.hpp"
#include "text/text.hpp"

#include <nlohmann/json.hpp>
#include <sys/utsname.h>

namespace updater {

using detail::split;

// ---- semantic versions ----------------------------------------------------------------------

namespace {

// The empty string counts as not all digits, so an empty identifier never passes as numeric.
bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Rejects leading zeros ("007" gives nothing, "0" gives 0). The 19-digit cap keeps the result
// inside 64 bits, since 9,999,999,999,999,999,999 is below 2^64.
std::optional<std::uint64_t> numeric(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    return v;
}

// Letters, digits and hyphen only; the empty identifier is rejected, so "1.0.0-rc..1" fails.
bool identifier_ok(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") ==
                             std::string_view::npos;
}

}  // namespace

// One leading 'v' is dropped first. Then build metadata after the first '+' is checked and thrown
// away, pre-release identifiers after the first '-' of what is left are kept, and the rest must be
// three numbers. Example: "v1.2.3-rc.1+build.5" gives 1, 2, 3 with pre {"rc", "1"}.
std::expected<Version, std::string> parse_version(std::string_view text) {
    if (text.size() > MAX_VERSION_LENGTH)
        return std::unexpected("the version is too long (more than " + std::to_string(MAX_VERSION_LENGTH) + " bytes)");
    // The message quotes the whole input as given, prefix and metadata included.
    auto bad = [&] { return std::unexpected("not a semantic version: \"" + std::string(text) + "\""); };
    std::string_view s = text;
    if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
    // The metadata is not stored, so "1.0.0+a" and "1.0.0+b" compare equal.
    if (auto plus = s.find('+'); plus != std::string_view::npos) {
        for (auto id : split(s.substr(plus + 1), '.'))
            if (!identifier_ok(id)) return bad();
        s = s.substr(0, plus);
    }
    Version v;
    if (auto dash = s.find('-'); dash != std::string_view::npos) {
        for (auto id : split(s.substr(dash + 1), '.')) {
            // An all-digit identifier must also be a valid number, so "rc.01" is rejected while
            // "rc.0a" is accepted.
            if (!identifier_ok(id) || (all_digits(id) && !numeric(id))) return bad();
            v.pre.emplace_back(id);
        }
        s = s.substr(0, dash);
    }
    auto core = split(s, '.');
    if (core.size() != 3) return bad();
    auto a = numeric(core[0]), b = numeric(core[1]), c = numeric(core[2]);
    if (!a || !b || !c) return bad();
    v.major = *a;
    v.minor = *b;
    v.patch = *c;
    return v;
}

// Returns -1, 0 or 1. It compares the numbers first, then the pre-release lists.
int compare(const Version& a, const Version& b) {
    auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = cmp(a.major, b.major)) return c;
    if (int c = cmp(a.minor, b.minor)) return c;
    if (int c = cmp(a.patch, b.patch)) return c;
    // A release without pre-release ranks above one with it: for 1.0.0 against 1.0.0-rc, this
    // gives cmp(true, false) = 1. Two empty lists give 0.
    if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
    for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
        const auto &x = a.pre[i], &y = b.pre[i];
        bool xn = all_digits(x), yn = all_digits(y);
        if (xn && yn) {
            // Compares by value, so "10" ranks above "9". This relies on the identifiers having
            // passed parse_version, where every all-digit identifier was checked with numeric.
            if (int c = cmp(*numeric(x), *numeric(y))) return c;
        } else if (xn != yn) {
            // A numeric identifier ranks below an alphanumeric one, so "1" < "alpha".
            return xn ? -1 : 1;
        } else if (int c = x.compare(y)) {
            return c < 0 ? -1 : 1;
        }
    }
    // When the shared part is equal, the longer list ranks higher: "rc" < "rc.1".
    return cmp(a.pre.size(), b.pre.size());
}

// ---- manifest ---------------------------------------------------------------------------------

std::expected<void, std::string> detail::https_only(std::string_view what, std::string_view address) {
    // An address passes only if it parses and its scheme is exactly "https".
    auto a = text::parse_address(address);
    if (a && a->scheme == "https") return {};
    return std::unexpected(std::string(what) + " is not an HTTPS address: " + text::printable_address(address));
}

std::string platform_key() {
    utsname u{};
    // Example: on a machine reporting "x86_64" the key is "linux-x86_64". If uname fails, it is
    // "linux-unknown".
    std::string machine = uname(&u) == 0 ? u.machine : "unknown";
    return "linux-" + machine;
}

// There are three outcomes: an error text, an empty optional (no newer version, or no entry for
// this platform), or a Release.
std::expected<std::optional<Release>, std::string> parse_manifest(std::string_view json, std::string_view platform,
                                                                  const Version& running) {
    // With no callback and exceptions off, bad input yields a discarded value instead of throwing.
    auto doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::unexpected("the update manifest is not JSON");
    auto str = [](const nlohmann::json& o, const char* k) -> std::optional<std::string> {
        auto it = o.find(k);
        if (it == o.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto version_text = str(doc, "version");
    if (!version_text) return std::unexpected("the update manifest has no version");
    // Notes that are absent, or not a string, become empty.
    auto notes = str(doc, "notes").value_or("");
    if (notes.size() > MAX_NOTES_LENGTH)
        return std::unexpected("the update manifest's notes are too long (more than " +
                               std::to_string(MAX_NOTES_LENGTH) + " bytes)");
    auto version = parse_version(*version_text);
    if (!version) return std::unexpected(version.error());
    // A version that is not newer than the running one ends here. The platforms section is then
    // never examined, so a malformed one still yields no update.
    if (compare(*version, running) <= 0) return std::optional<Release>{};
    auto platforms = doc.find("platforms");
    if (platforms == doc.end() || !platforms->is_object()) return std::unexpected("the update manifest has no platforms");
    auto entry = platforms->find(std::string(platform));
    // A manifest without this machine's key means no update, not an error.
    if (entry == platforms->end()) return std::optional<Release>{};  // nothing for this machine
    if (!entry->is_object()) return std::unexpected("the update manifest's platform entry is not an object");
    auto url = str(*entry, "url");
    auto signature = str(*entry, "signature");
    if (!url || !signature) return std::unexpected("the update manifest's platform entry lacks url or signature");
    if (url->size() > MAX_URL_LENGTH)
        return std::unexpected("the update manifest's url is too long (more than " + std::to_string(MAX_URL_LENGTH) +
                               " bytes)");
    if (auto https = detail::https_only("the update manifest's url", *url); !https) return std::unexpected(https.error());
    // The release keeps the version text as written, including any 'v' prefix or metadata.
    return Release{*version_text, std::move(notes), *url, *signature};
}

}  // namespace updater

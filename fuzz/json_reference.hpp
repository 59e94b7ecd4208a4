#pragma once
// What the fuzzers compare the strict readers with: nlohmann's own DOM parse, plus how often each
// key appears at the top level (the DOM keeps only one of a repeated key).
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace fuzz_reference {

struct Reading {
    nlohmann::json doc;
    std::map<std::string, int> top_keys;  // keys of a top-level object and how often each appears
};

// The document as nlohmann reads it (strictly: nothing may follow the value), or nothing. JSON
// text holds no byte-order mark (the DOM parser would skip one) and no raw NUL.
inline std::optional<Reading> read(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return std::nullopt;
    Reading r;
    r.doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (r.doc.is_discarded()) return std::nullopt;
    auto count = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& value) {
        if (ev == nlohmann::json::parse_event_t::key && depth == 1 && r.doc.is_object())
            ++r.top_keys[value.get<std::string>()];
        return true;
    };
    (void)nlohmann::json::parse(text, count, false);
    return r;
}

inline int count(const Reading& r, const std::string& key) {
    auto it = r.top_keys.find(key);
    return it == r.top_keys.end() ? 0 : it->second;
}

}  // namespace fuzz_reference

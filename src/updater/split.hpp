#pragma once
// Small text helpers shared by the update mechanism's readers (internal to src/updater).
#include <string>
#include <string_view>
#include <vector>

namespace updater::detail {

// The pieces of `s` between `sep` characters (one piece more than there are separators).
inline std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        auto i = s.find(sep);
        out.push_back(s.substr(0, i));
        if (i == std::string_view::npos) break;
        s.remove_prefix(i + 1);
    }
    return out;
}

// Twelve random lower-case hex digits, for the names of downloads and staging folders.
std::string random_suffix();

}  // namespace updater::detail

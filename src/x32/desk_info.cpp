#include "x32/types.hpp"

namespace x32 {

DeskInfo DeskInfo::from_xinfo(const std::vector<osc::OscArg>& args, std::string_view fallback) {
    auto text = [&args](std::size_t i) -> const std::string* { return i < args.size() ? args[i].as_string() : nullptr; };
    DeskInfo info;
    const std::string* ip = text(0);
    info.ip = (ip && !ip->empty()) ? *ip : std::string(fallback);
    if (auto* s = text(1)) info.name = *s;
    if (auto* s = text(2)) info.model = *s;
    if (auto* s = text(3)) info.version = *s;
    return info;
}

}  // namespace x32

/*
 * Builds a desk description from the arguments of an /xinfo reply, in order: address, name, model
 * and version. Each text is cut with cut_desk_text, which never splits a UTF-8 sequence.
 */
#include "x32/types.hpp"

namespace x32 {

std::string cut_desk_text(std::string_view text, std::size_t max) {
    if (text.size() <= max) return std::string(text);
    // If the byte at max is a UTF-8 continuation byte, the cut moves back to that character's lead
    // byte, so the character is dropped whole.
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

DeskInfo DeskInfo::from_xinfo(const std::vector<osc::OscArg>& args, std::string_view fallback) {
    auto text = [&args](std::size_t i) -> const std::string* { return i < args.size() ? args[i].as_string() : nullptr; };
    DeskInfo info;
    const std::string* ip = text(0);
    // A missing or empty first argument falls back to the caller's address. Other missing
    // arguments leave their field at its default.
    info.ip = cut_desk_text((ip && !ip->empty()) ? std::string_view(*ip) : fallback);
    if (auto* s = text(1)) info.name = cut_desk_text(*s);
    if (auto* s = text(2)) info.model = cut_desk_text(*s);
    if (auto* s = text(3)) info.version = cut_desk_text(*s);
    return info;
}

}  // namespace x32

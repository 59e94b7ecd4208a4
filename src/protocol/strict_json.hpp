#pragma once

#include <nlohmann/json.hpp>

#include <exception>
#include <string_view>

namespace protocol {

// Runs nlohmann's SAX parser over the whole of `text` (nothing but whitespace may follow the
// value): true when the text is one JSON value and `sax` accepted every part of it. A raw NUL byte
// anywhere is refused first, as the lexer would take it for the end of the input and ignore the rest,
// and so is a leading UTF-8 byte-order mark, which the lexer would skip: JSON text has none.
template <class Sax>
bool parse_whole_json(std::string_view text, Sax& sax) {
    if (text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF")) return false;
    try {
        return nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &sax,
                                         nlohmann::json::input_format_t::json, /*strict=*/true);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace protocol

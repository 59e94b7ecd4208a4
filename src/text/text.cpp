// UTF-8, JSON strings, header values and addresses.
#include "text/text.hpp"

#include <algorithm>

namespace text {

bool valid_header_value(std::string_view value) {
    return std::ranges::none_of(value, [](char c) {
        auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7f;
    });
}

bool valid_in_request_line(std::string_view value) {
    return std::ranges::none_of(value, [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
    });
}

}  // namespace text

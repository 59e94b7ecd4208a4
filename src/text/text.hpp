#pragma once
// Text rules shared by every module that reads or writes text for a peer: UTF-8, JSON strings,
// HTTP header values and http(s)/ws(s) addresses. Nothing here does I/O.
#include <string>
#include <string_view>

namespace text {

// Whether `value` may stand in an HTTP header value: no CR, LF, NUL or other control character
// but tab.
bool valid_header_value(std::string_view value);

// Whether `value` may stand unescaped in a request line: no control characters, no space.
bool valid_in_request_line(std::string_view value);

}  // namespace text

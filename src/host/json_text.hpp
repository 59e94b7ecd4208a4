#pragma once
// Small pieces shared by the host's two JSON writers (the compact state and the pretty
// settings file) and its strict reader. Internal to the host module.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "text/text.hpp"

namespace host {

// Appends `text` as a JSON string: quotes, the escapes \" \\ \b \f \n \r \t, other control
// characters as \u00XX, everything else as it is; ill-formed UTF-8 becomes U+FFFD.
using text::append_json_string;

// A JSON value as the strict reader sees it: array elements and object members in order in
// `items` (a member with its `key`), repeated keys kept. Containers deeper than the reader keeps
// hold no children, only their kind.
struct JsonNode {
    enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t uinteger = 0;
    double real = 0.0;
    std::string text;
    std::string key;  // the member's key when the node is inside an object
    std::vector<JsonNode> items;
};

// Parses one JSON text strictly (well-formed UTF-8, no byte-order mark, nothing but white space
// after the value). Children of containers deeper than `keep_depth` (the root is depth 0) are
// skipped. Errors carry the parser's description.
std::expected<JsonNode, std::string> parse_json(std::string_view text, std::size_t keep_depth);

// What a node is, for error texts ("null", "integer `5`", "string \"x\"", "sequence", "map"), used
// in "invalid type: {}, expected {}".
std::string describe(const JsonNode& node);
std::string invalid_type(const JsonNode& node, std::string_view expected);

}  // namespace host

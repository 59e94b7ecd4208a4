// The strict reader on nlohmann's SAX interface.
#include "host/json_text.hpp"

#include <charconv>
#include <span>

#include <nlohmann/json.hpp>

#include "seal/seal.hpp"

namespace host {

namespace {

// Builds a JsonNode tree from SAX events, keeping repeated keys and dropping what lies deeper
// than `keep_depth`. The parser itself is not recursive, and the tree stays shallow, so no input
// can exhaust the stack.
class TreeBuilder {
public:
    using json = nlohmann::json;
    explicit TreeBuilder(std::size_t keep_depth) : keep_depth_(keep_depth) {}

    bool null() { return leaf(JsonNode{}); }
    bool boolean(bool v) {
        JsonNode n;
        n.kind = JsonNode::Kind::Bool;
        n.boolean = v;
        return leaf(std::move(n));
    }
    bool number_integer(json::number_integer_t v) {
        JsonNode n;
        n.kind = JsonNode::Kind::Int;
        n.integer = v;
        return leaf(std::move(n));
    }
    bool number_unsigned(json::number_unsigned_t v) {
        JsonNode n;
        n.kind = JsonNode::Kind::Uint;
        n.uinteger = v;
        return leaf(std::move(n));
    }
    bool number_float(json::number_float_t v, const json::string_t&) {
        JsonNode n;
        n.kind = JsonNode::Kind::Float;
        n.real = v;
        return leaf(std::move(n));
    }
    bool string(json::string_t& v) {
        JsonNode n;
        n.kind = JsonNode::Kind::String;
        n.text = std::move(v);
        return leaf(std::move(n));
    }
    bool binary(json::binary_t&) { return fail("binary values are not JSON"); }
    bool start_object(std::size_t) { return open(JsonNode::Kind::Object); }
    bool start_array(std::size_t) { return open(JsonNode::Kind::Array); }
    bool key(json::string_t& k) {
        if (skipped_ == 0) pending_key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        return fail(ex.what());
    }

    std::expected<JsonNode, std::string> result() {
        if (!error_.empty()) return std::unexpected(error_);
        if (!done_) return std::unexpected(std::string("EOF while parsing a value"));
        return std::move(root_);
    }

private:
    bool fail(std::string text) {
        if (error_.empty()) error_ = std::move(text);
        return false;
    }

    // Places a finished node into its parent, or makes it the root.
    void place(JsonNode n) {
        if (stack_.empty()) {
            root_ = std::move(n);
            done_ = true;
        } else {
            if (stack_.back().kind == JsonNode::Kind::Object) n.key = std::move(pending_key_);
            pending_key_.clear();
            stack_.back().items.push_back(std::move(n));
        }
    }

    bool leaf(JsonNode n) {
        if (skipped_ == 0) place(std::move(n));
        return true;
    }

    bool open(JsonNode::Kind kind) {
        if (skipped_ > 0) {
            ++skipped_;
            return true;
        }
        if (stack_.size() >= keep_depth_) {
            // Kept as a childless node of its kind; everything inside is skipped.
            JsonNode n;
            n.kind = kind;
            place(std::move(n));
            skipped_ = 1;
            return true;
        }
        if (!stack_.empty() && stack_.back().kind == JsonNode::Kind::Object) keys_.push_back(std::move(pending_key_));
        else keys_.emplace_back();
        pending_key_.clear();
        JsonNode n;
        n.kind = kind;
        stack_.push_back(std::move(n));
        return true;
    }

    bool close() {
        if (skipped_ > 0) {
            --skipped_;
            return true;
        }
        JsonNode n = std::move(stack_.back());
        stack_.pop_back();
        pending_key_ = std::move(keys_.back());
        keys_.pop_back();
        place(std::move(n));
        return true;
    }

    std::size_t keep_depth_;
    std::size_t skipped_ = 0;
    std::vector<JsonNode> stack_;
    std::vector<std::string> keys_;  // the key under which each open container goes
    std::string pending_key_;
    JsonNode root_;
    bool done_ = false;
    std::string error_;
};

}  // namespace

std::expected<JsonNode, std::string> parse_json(std::string_view text, std::size_t keep_depth) {
    if (auto err = seal::utf8_error(text)) return std::unexpected(std::move(*err));
    // The parser would skip a byte-order mark; JSON text has none.
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected value at line 1 column 1"));
    // The parser takes a NUL byte for the end of the input and would ignore whatever follows it;
    // a raw NUL is not allowed anywhere in JSON text.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        return std::unexpected("unexpected NUL byte at offset " + std::to_string(nul));
    TreeBuilder builder(keep_depth);
    try {
        nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true, false);
    } catch (const std::exception& ex) {
        return std::unexpected(std::string(ex.what()));
    }
    return builder.result();
}

std::string describe(const JsonNode& node) {
    switch (node.kind) {
        case JsonNode::Kind::Null: return "null";
        case JsonNode::Kind::Bool: return node.boolean ? "boolean `true`" : "boolean `false`";
        case JsonNode::Kind::Int: return "integer `" + std::to_string(node.integer) + "`";
        case JsonNode::Kind::Uint: return "integer `" + std::to_string(node.uinteger) + "`";
        case JsonNode::Kind::Float: {
            char buf[64];
            auto r = std::to_chars(buf, buf + sizeof buf, node.real);
            return "floating point `" + std::string(buf, r.ptr) + "`";
        }
        case JsonNode::Kind::String: {
            std::string out = "string ";
            append_json_string(out, node.text);
            return out;
        }
        case JsonNode::Kind::Array: return "sequence";
        case JsonNode::Kind::Object: return "map";
    }
    return "value";
}

std::string invalid_type(const JsonNode& node, std::string_view expected) {
    return "invalid type: " + describe(node) + ", expected " + std::string(expected);
}

}  // namespace host

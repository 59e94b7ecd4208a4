// The strict reader of the relay's text messages, on nlohmann's SAX interface so that repeated
// members are seen and unknown members are skipped without building a document.
#include <nlohmann/json.hpp>

#include "protocol/protocol.hpp"
#include "protocol/strict_json.hpp"

namespace protocol {

namespace {

// One value at the top level of the message, as far as the reader cares.
struct Value {
    // None means the member never appeared. Other marks a value present but unusable (null, a
    // negative number, a float, a nested object, or an array with a bad element), so it fails the
    // kind checks later.
    enum class Kind { None, Unsigned, Bool, String, Bytes, Other };
    Kind kind = Kind::None;
    std::uint64_t u = 0;
    bool b = false;
    std::string s;
    std::vector<std::uint8_t> bytes;  // an array whose elements are all integers 0..255
    // The count is what lets a missing member and a repeated member be told apart.
    int count = 0;                    // how often the member appeared
};

// The name is used only in error texts.
struct Member {
    const char* name;
    Value* value;
};

// Values are recorded at depth 1, where the members of the top object or the elements of the top
// array sit. Depth 2 is looked at only to check the elements of an array being collected, and
// anything deeper is ignored.
class Reader final : public nlohmann::json_sax<nlohmann::json> {
public:
    // There is one slot per member name across all message kinds. The tag, read after parsing,
    // picks which slots count.
    Value t, code, buses, meters, clients, bus;
    // No more than 8 elements are ever stored, so emplace_back never reallocates and `collecting_`
    // stays valid.
    std::vector<Value> elems;  // array form: the first few elements (capacity kept, pointers stay valid)
    Reader() { elems.reserve(8); }
    // Every top-level element is counted, including those past the eighth, so the array's length
    // check is exact.
    std::size_t elem_count = 0;
    enum class Form { None, Object, Array } form = Form::None;
    std::string error;

    bool null() override { return scalar([](Value& v) { v.kind = Value::Kind::Other; }, false, 0); }
    bool boolean(bool val) override {
        return scalar([&](Value& v) {
            v.kind = Value::Kind::Bool;
            v.b = val;
        }, false, 0);
    }
    bool number_integer(number_integer_t) override {
        // Only negative numbers come here; they are never acceptable.
        return scalar([](Value& v) { v.kind = Value::Kind::Other; }, false, 0);
    }
    // The value is passed on as well, so that an element of a collected array can be checked
    // against 255.
    bool number_unsigned(number_unsigned_t val) override {
        return scalar([&](Value& v) {
            v.kind = Value::Kind::Unsigned;
            v.u = val;
        }, true, val);
    }
    // A number written with a fraction or exponent, such as 1.0, is refused wherever an integer is
    // wanted.
    bool number_float(number_float_t, const string_t&) override {
        return scalar([](Value& v) { v.kind = Value::Kind::Other; }, false, 0);
    }
    bool string(string_t& val) override {
        return scalar([&](Value& v) {
            v.kind = Value::Kind::String;
            // The text is moved out of the parser's buffer rather than copied.
            v.s = std::move(val);
        }, false, 0);
    }
    bool binary(binary_t&) override { return scalar([](Value& v) { v.kind = Value::Kind::Other; }, false, 0); }

    bool start_object(std::size_t) override {
        if (depth_ == 0) {
            form = Form::Object;
        } else if (depth_ == 1) {
            // A nested object is recorded as Other, which consumes its key's slot.
            if (Value* v = begin_value()) v->kind = Value::Kind::Other;
        } else if (depth_ == 2 && collecting_) {
            collecting_->kind = Value::Kind::Other;
        }
        ++depth_;
        return true;
    }
    bool key(string_t& k) override {
        // Only keys of the top object matter. An unknown key leaves the slot null, so its value is
        // skipped.
        if (depth_ == 1) slot_ = member_slot(k);
        return true;
    }
    bool end_object() override { return end(); }
    bool start_array(std::size_t) override {
        if (depth_ == 0) {
            form = Form::Array;
        } else if (depth_ == 1) {
            if (Value* v = begin_value()) {
                v->kind = Value::Kind::Bytes;
                collecting_ = v;
            }
        } else if (depth_ == 2 && collecting_) {
            collecting_->kind = Value::Kind::Other;
        }
        ++depth_;
        return true;
    }
    bool end_array() override { return end(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        // Returning false stops the parse. A message set earlier by scalar() is kept.
        if (error.empty()) error = "not valid JSON";
        return false;
    }

private:
    template <class Set>
    bool scalar(Set set, bool is_unsigned, std::uint64_t u) {
        // A bare scalar as the whole text is refused, which also means `form` is set on every
        // successful parse.
        if (depth_ == 0) {
            error = "not a JSON object or array";
            return false;
        }
        if (depth_ == 1) {
            if (Value* v = begin_value()) set(*v);
        } else if (depth_ == 2 && collecting_ && collecting_->kind == Value::Kind::Bytes) {
            // Example: [1, 300] becomes Other at 300, and [1, "x"] at "x".
            if (is_unsigned && u <= 255)
                collecting_->bytes.push_back(static_cast<std::uint8_t>(u));
            else
                collecting_->kind = Value::Kind::Other;
        }
        return true;
    }
    // Where the value now starting at depth 1 is recorded, or nothing when it is ignored.
    Value* begin_value() {
        if (form == Form::Array) {
            // In the array form each top-level element gets its own Value with count 1. The ninth
            // and later elements are counted but not stored.
            ++elem_count;
            if (elems.size() < 8) {
                elems.emplace_back();
                elems.back().count = 1;
                return &elems.back();
            }
            return nullptr;
        }
        // `slot_` was set by the preceding key and is cleared here, so only the value following
        // that key uses it.
        Value* v = slot_;
        slot_ = nullptr;
        return v;
    }
    Value* member_slot(const std::string& k) {
        Value* v = nullptr;
        if (k == "t") v = &t;
        else if (k == "code") v = &code;
        else if (k == "buses") v = &buses;
        else if (k == "meters") v = &meters;
        else if (k == "clients") v = &clients;
        else if (k == "bus") v = &bus;
        if (!v) return nullptr;
        // A repeated member is still counted, so the want_* checks or the tag check report it. Its
        // second value is dropped.
        if (++v->count > 1) return nullptr;  // a repeat is an error if it matters; keep the first
        return v;
    }
    bool end() {
        --depth_;
        // Leaving a depth-1 array ends the collection. Closing a deeper container leaves
        // `collecting_` as it was, and that container has already made it Other.
        if (depth_ <= 1) collecting_ = nullptr;
        return true;
    }

    std::size_t depth_ = 0;
    Value* slot_ = nullptr;
    Value* collecting_ = nullptr;
};

std::unexpected<std::string> fail(std::string text) { return std::unexpected("invalid relay message: " + std::move(text)); }

std::string quoted(const char* name) { return std::string("\"") + name + "\""; }

// Checks that a member is there once and is an unsigned integer up to `max`.
std::expected<std::uint64_t, std::string> want_uint(const Member& m, std::uint64_t max) {
    // The checks run in this order: missing, repeated, kind, then range. Each failure gives its
    // own text.
    if (m.value->count == 0) return fail("missing member " + quoted(m.name));
    if (m.value->count > 1) return fail("repeated member " + quoted(m.name));
    if (m.value->kind != Value::Kind::Unsigned) return fail(quoted(m.name) + " is not a non-negative integer");
    if (m.value->u > max) return fail(quoted(m.name) + " is out of range");
    return m.value->u;
}
std::expected<bool, std::string> want_bool(const Member& m) {
    if (m.value->count == 0) return fail("missing member " + quoted(m.name));
    if (m.value->count > 1) return fail("repeated member " + quoted(m.name));
    if (m.value->kind != Value::Kind::Bool) return fail(quoted(m.name) + " is not true or false");
    return m.value->b;
}
std::expected<std::vector<std::uint8_t>, std::string> want_bytes(const Member& m) {
    if (m.value->count == 0) return fail("missing member " + quoted(m.name));
    if (m.value->count > 1) return fail("repeated member " + quoted(m.name));
    if (m.value->kind != Value::Kind::Bytes) return fail(quoted(m.name) + " is not a list of integers 0 to 255");
    // `Member::value` points to a non-const Value, so the bytes can be moved out even though the
    // Member is const.
    return std::move(m.value->bytes);
}

// The kinds of message, in the order of `RelayToHost::value`, and their tags.
enum class Kind : std::size_t { Bye, Watch, Snap };
// A tag's index is both its Kind and its alternative's index in RelayToHost::value.
constexpr std::array<std::string_view, 3> kTags = {"bye", "watch", "snap"};
static_assert(kTags.size() == std::variant_size_v<decltype(RelayToHost::value)>, "a tag for every kind");

// The kind a tag names; nothing for an unknown tag (the message is refused).
std::optional<Kind> kind_of(const Value& tag) {
    // A tag that is not a string counts as an unknown tag.
    if (tag.kind != Value::Kind::String) return std::nullopt;
    for (std::size_t i = 0; i < kTags.size(); ++i)
        if (kTags[i] == tag.s) return static_cast<Kind>(i);
    return std::nullopt;
}

// These counts fix the array form's length: bye and snap take 2 elements, and watch takes 4.
std::size_t member_count(Kind kind) {
    switch (kind) {
    case Kind::Bye: return 1;
    case Kind::Watch: return 3;
    case Kind::Snap: return 1;
    }
    return 0;
}

// Builds the variant of `kind` from its members, given in the variant's own order.
std::expected<RelayToHost, std::string> build(Kind kind, std::span<Value* const> members) {
    // Members are taken by position, in the alternative's own field order.
    auto m = [&](std::size_t i, const char* name) { return Member{name, members[i]}; };
    switch (kind) {
    case Kind::Bye: {
        // The limits match the field widths: code up to 65535, clients up to 4294967295, bus up to
        // 255. No narrower range is checked.
        auto code = want_uint(m(0, "code"), 65535);
        if (!code) return std::unexpected(code.error());
        return RelayToHost{RelayToHost::Bye{static_cast<std::uint16_t>(*code)}};
    }
    case Kind::Watch: {
        auto buses = want_bytes(m(0, "buses"));
        if (!buses) return std::unexpected(buses.error());
        auto meters = want_bool(m(1, "meters"));
        if (!meters) return std::unexpected(meters.error());
        auto clients = want_uint(m(2, "clients"), 4294967295u);
        if (!clients) return std::unexpected(clients.error());
        return RelayToHost{RelayToHost::Watch{std::move(*buses), *meters, static_cast<std::uint32_t>(*clients)}};
    }
    case Kind::Snap: {
        auto bus = want_uint(m(0, "bus"), 255);
        if (!bus) return std::unexpected(bus.error());
        return RelayToHost{RelayToHost::Snap{static_cast<std::uint8_t>(*bus)}};
    }
    }
    return fail("unknown tag");
}

}  // namespace

std::expected<RelayToHost, std::string> RelayToHost::deserialize(std::string_view text) {
    Reader r;
    // When the parse stops, the reader's own error text takes precedence over the generic one.
    if (!parse_whole_json(text, r)) return fail(r.error.empty() ? "not valid JSON" : r.error);

    if (r.form == Reader::Form::Object) {
        if (r.t.count == 0) return fail("missing tag \"t\"");
        if (r.t.count > 1) return fail("repeated tag \"t\"");
        const auto kind = kind_of(r.t);
        if (!kind) return fail("unknown tag");
        switch (*kind) {
        case Kind::Bye: {
            // Each kind reads only its own slots. Slots filled for members of other kinds are
            // ignored.
            Value* ms[] = {&r.code};
            return build(*kind, ms);
        }
        case Kind::Watch: {
            Value* ms[] = {&r.buses, &r.meters, &r.clients};
            return build(*kind, ms);
        }
        case Kind::Snap: {
            Value* ms[] = {&r.bus};
            return build(*kind, ms);
        }
        }
        return fail("unknown tag");
    }

    // Array form: the tag, then exactly the variant's members in order.
    if (r.elem_count == 0) return fail("empty array");
    // The first element is the tag. If it is not a string, the message is refused as having an
    // unknown tag.
    const auto kind = kind_of(r.elems[0]);
    if (!kind) return fail("unknown tag");
    std::size_t n = member_count(*kind);
    // Example: ["snap",3] has the 2 elements snap needs, while ["snap",3,4] and ["snap"] are
    // refused.
    if (r.elem_count != n + 1) return fail("expected " + std::to_string(n + 1) + " elements");
    std::vector<Value*> ms;
    // Indexes up to n are stored, because n + 1 is at most 4 and up to 8 elements are kept. Each
    // has count 1, so only kind and range checks can fail.
    for (std::size_t i = 1; i <= n; ++i) ms.push_back(&r.elems[i]);
    return build(*kind, ms);
}

}  // namespace protocol

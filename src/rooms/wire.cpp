// The wire forms of the rooms interface that need no network: the strict reader of a creation
// answer and the body of a change.
#include <nlohmann/json.hpp>

#include "protocol/protocol.hpp"
#include "protocol/strict_json.hpp"
#include "rooms/rooms.hpp"
#include "text/text.hpp"

namespace rooms {

namespace {

constexpr const char* DECODE_ERROR = UNUSABLE_ANSWER;

// One to MAX_ROOM_ID letters, digits, "_" or "-".
bool sound_room_id(std::string_view id) {
    if (id.empty() || id.size() > MAX_ROOM_ID) return false;
    for (char c : id) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// SAX reader of a creation answer: records the two strings and how often each member appears.
class CreatedReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    enum class Form { None, Object, Array } form = Form::None;
    std::optional<std::string> room, secret;
    int room_count = 0, secret_count = 0;
    std::size_t elements = 0;
    bool bad = false;  // a value of the wrong kind where it matters

    bool null() override { return other(); }
    bool boolean(bool) override { return other(); }
    bool number_integer(number_integer_t) override { return other(); }
    bool number_unsigned(number_unsigned_t) override { return other(); }
    bool number_float(number_float_t, const string_t&) override { return other(); }
    bool binary(binary_t&) override { return other(); }
    bool string(string_t& s) override {
        if (depth_ == 0) return false;
        if (depth_ == 1) {
            if (std::optional<std::string>* slot = take_slot()) *slot = std::move(s);
        }
        return true;
    }
    bool start_object(std::size_t) override { return open(Form::Object); }
    bool start_array(std::size_t) override { return open(Form::Array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        if (depth_ != 1) return true;
        slot_ = nullptr;
        if (k == "roomId") {
            if (++room_count == 1) slot_ = &room;
        } else if (k == "hostSecret") {
            if (++secret_count == 1) slot_ = &secret;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    std::optional<std::string>* take_slot() {
        if (form == Form::Array) {
            ++elements;
            if (elements == 1) return &room;
            if (elements == 2) return &secret;
            return nullptr;
        }
        auto* s = slot_;
        slot_ = nullptr;
        return s;
    }
    // A value that is not a string: wrong where a member of ours or an array element stands.
    bool other() {
        if (depth_ == 0) return false;
        if (depth_ == 1 && take_slot()) bad = true;
        return true;
    }
    bool open(Form f) {
        if (depth_ == 0)
            form = f;
        else if (depth_ == 1 && take_slot())
            bad = true;
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    std::size_t depth_ = 0;
    std::optional<std::string>* slot_ = nullptr;
};

}  // namespace

std::expected<CreatedRoom, std::string> read_created_room(std::string_view body) {
    CreatedReader r;
    if (!protocol::parse_whole_json(body, r) || r.bad || !r.room || !r.secret) return std::unexpected(DECODE_ERROR);
    if (r.form == CreatedReader::Form::Object && (r.room_count != 1 || r.secret_count != 1))
        return std::unexpected(DECODE_ERROR);
    if (r.form == CreatedReader::Form::Array && r.elements != 2) return std::unexpected(DECODE_ERROR);
    // The secret is sent as the bearer token and inside the WebSocket's subprotocol token
    // "host.<secret>", and the id goes into request paths and the join link /r/<id>: a room whose
    // values cannot stand there could never be used, and one longer than the limits would not
    // fit in the settings file that keeps it.
    if (!sound_room_id(*r.room) || r.secret->size() > MAX_HOST_SECRET || !text::is_token(*r.secret))
        return std::unexpected(DECODE_ERROR);
    return CreatedRoom{std::move(*r.room), std::move(*r.secret)};
}

std::string RoomChange::to_json() const {
    std::string out = "{";
    if (name) {
        out += "\"name\":";
        protocol::append_json_string(out, *name);
    }
    if (password) {
        if (name) out += ',';
        out += "\"password\":";
        if (*password)
            protocol::append_json_string(out, **password);
        else
            out += "null";
    }
    out += '}';
    return out;
}

}  // namespace rooms

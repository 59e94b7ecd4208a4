// The two rooms requests and the strict reader of the creation answer.
#include "rooms/rooms.hpp"

#include <nlohmann/json.hpp>

#include "protocol/protocol.hpp"
#include "rooms/https.hpp"

namespace rooms {

namespace {

constexpr std::uint64_t ANSWER_LIMIT = 1 << 20;
constexpr const char* DECODE_ERROR = "error decoding response body";

bool success(unsigned status) { return status >= 200 && status <= 299; }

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

std::string url_for(const std::string& base, std::string_view path) { return base + std::string(path); }

}  // namespace

std::expected<CreatedRoom, std::string> read_created_room(std::string_view body) {
    CreatedReader r;
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(body.data(), body.data() + body.size(), &r, nlohmann::json::input_format_t::json,
                                       /*strict=*/true);
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok || r.bad || !r.room || !r.secret) return std::unexpected(DECODE_ERROR);
    if (r.form == CreatedReader::Form::Object && (r.room_count != 1 || r.secret_count != 1))
        return std::unexpected(DECODE_ERROR);
    if (r.form == CreatedReader::Form::Array && r.elements != 2) return std::unexpected(DECODE_ERROR);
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

Client client() { return Client{}; }

rt::Task<std::expected<CreatedRoom, std::string>> create(std::string base, Client c) {
    HttpRequest req;
    req.method = "POST";
    req.url = url_for(base, "/api/rooms");
    req.roots_pem = std::move(c.roots_pem);
    req.timeout = c.timeout;
    req.body_limit = ANSWER_LIMIT;
    req.want_body = [](const HttpHead& h) { return success(h.status); };
    auto op = http_request(std::move(req));
    auto res = co_await std::move(op);
    if (!res) co_return std::unexpected(std::move(res.error()));
    if (!success(res->status))
        co_return std::unexpected("relay refused to create a room (" + std::to_string(res->status) + ")");
    co_return read_created_room(res->body);
}

rt::Task<std::expected<void, std::string>> update(std::string base, std::string roomId, std::string hostSecret,
                                                  RoomChange change, Client c) {
    HttpRequest req;
    req.method = "PUT";
    req.url = url_for(base, "/api/rooms/" + roomId + "/password");
    req.headers = {{"Authorization", "Bearer " + hostSecret, true}, {"Content-Type", "application/json", false}};
    req.body = change.to_json();
    req.roots_pem = std::move(c.roots_pem);
    req.timeout = c.timeout;
    req.body_limit = ANSWER_LIMIT;
    // The head's status is kept so that a refusal whose body cannot be read is still a refusal.
    auto status = std::make_shared<unsigned>(0);
    req.want_body = [status](const HttpHead& h) {
        *status = h.status;
        return !success(h.status);
    };
    auto op = http_request(std::move(req));
    auto res = co_await std::move(op);
    std::string refused = "relay refused the change (" + std::to_string(*status) + ")";
    if (!res) {
        if (*status != 0) co_return std::unexpected(std::move(refused));
        co_return std::unexpected(std::move(res.error()));
    }
    if (success(res->status)) co_return std::expected<void, std::string>{};
    auto doc = nlohmann::json::parse(res->body, nullptr, /*allow_exceptions=*/false);
    if (doc.is_object()) {
        auto it = doc.find("error");
        if (it != doc.end() && it->is_string()) co_return std::unexpected(it->get<std::string>());
    }
    co_return std::unexpected(std::move(refused));
}

rt::Task<std::expected<CreatedRoom, std::string>> create_and_carry(std::string base, std::string name,
                                                                   std::optional<std::string> password, Client c) {
    auto made_op = create(base, c);
    auto made = co_await std::move(made_op);
    if (!made) co_return made;
    if (name.empty() && !password) co_return made;
    RoomChange change{std::move(name), std::optional<std::optional<std::string>>(std::move(password))};
    auto upd_op = update(base, made->roomId, made->hostSecret, std::move(change), std::move(c));
    auto upd = co_await std::move(upd_op);
    if (!upd) co_return std::unexpected(std::move(upd.error()));
    co_return made;
}

}  // namespace rooms

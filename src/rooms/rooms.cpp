// The two rooms requests.
#include "rooms/rooms.hpp"

#include <nlohmann/json.hpp>

#include "net/https.hpp"

namespace rooms {

namespace {

// A status counts as success only in 200–299 inclusive, so 199 and 300 both fail.
bool success(unsigned status) { return status >= 200 && status <= 299; }

// A creation answer's body as it arrives, up to ANSWER_BYTES_MOST: one that announces more, or
// brings more, is not read on.
struct Answer {
    std::string body;
    bool too_long = false;
    unsigned status = 0;  // of the head, once it is there
};

// The chunk callback has to return a task, so this wraps a plain verdict in one. Returning false
// asks the client not to read on.
rt::Task<bool> ready(bool go_on) { co_return go_on; }

std::string url_for(const std::string& base, std::string_view path) { return base + std::string(path); }

}  // namespace

Client client() { return Client{}; }

// The 401/404 test comes first, so those never fall into the general 4xx branch. Examples: 403
// gives Refused, 429 gives Unknown, 500 gives Unknown, and 0 (no head) gives Unknown.
Unmade unmade_by(unsigned status) {
    if (status == 401 || status == 404) return Unmade::RoomGone;
    if (status >= 400 && status <= 499 && status != 408 && status != 429) return Unmade::Refused;
    return Unmade::Unknown;
}

namespace {

// `create`, with how far it came.
rt::Task<std::expected<CreatedRoom, CreateFailure>> create_staged(std::string base, Client c) {
    using Stage = CreateFailure::Stage;
    net::HttpRequest req;
    req.method = "POST";
    req.url = url_for(base, "/api/rooms");
    req.roots_pem = std::move(c.roots_pem);
    req.timeout = c.timeout;
    // The answer is shared by both callbacks, which are moved into the request, and by this
    // coroutine, which still reads it after the request completes.
    auto answer = std::make_shared<Answer>();
    // The status is recorded before anything else, so that a later transport error can still tell
    // whether a 2xx head came. A non-2xx body is never read, and an announced length over the
    // limit stops reading before any chunk arrives.
    req.want_body = [answer](const net::HttpHead& h) {
        answer->status = h.status;
        if (!success(h.status)) return false;
        answer->too_long = h.content_length && *h.content_length > ANSWER_BYTES_MOST;
        return !answer->too_long;
    };
    req.on_chunk = [answer](std::string_view piece) {
        // The check compares the piece with the room left rather than summing the sizes. Because
        // body never grows past the limit, the subtraction cannot wrap. For example, with 16380
        // bytes held and a 10-byte piece, 10 > 4 marks the answer too long.
        answer->too_long = piece.size() > ANSWER_BYTES_MOST - answer->body.size();
        if (!answer->too_long) answer->body.append(piece);
        return ready(!answer->too_long);
    };
    auto op = net::http_request(std::move(req));
    auto res = co_await std::move(op);
    // This is checked before the transport result, so an over-long answer is reported as unusable
    // whatever the client returns for the stopped read.
    if (answer->too_long) co_return std::unexpected(CreateFailure{UNUSABLE_ANSWER, Stage::Unusable});
    // A room announced whose answer breaks off is made, and cannot be used.
    if (!res)
        co_return std::unexpected(
            CreateFailure{std::move(res.error()), success(answer->status) ? Stage::Unusable : Stage::Unreached});
    if (!success(res->status))
        co_return std::unexpected(
            CreateFailure{"relay refused to create a room (" + std::to_string(res->status) + ")", Stage::Refused});
    auto room = read_created_room(answer->body);
    if (!room) co_return std::unexpected(CreateFailure{std::move(room.error()), Stage::Unusable});
    co_return std::move(*room);
}

}  // namespace

rt::Task<std::expected<CreatedRoom, std::string>> create(std::string base, Client c) {
    auto op = create_staged(std::move(base), std::move(c));
    auto made = co_await std::move(op);
    if (!made) co_return std::unexpected(std::move(made.error().text));
    co_return std::move(*made);
}

rt::Task<std::expected<void, UpdateFailure>> send_update(std::string base, std::string roomId,
                                                         std::string hostSecret, RoomChange change, Client c) {
    net::HttpRequest req;
    req.method = "PUT";
    req.url = url_for(base, "/api/rooms/" + roomId + "/password");
    req.headers = {{"Authorization", "Bearer " + hostSecret, true}, {"Content-Type", "application/json", false}};
    req.body = change.to_json();
    req.roots_pem = std::move(c.roots_pem);
    req.timeout = c.timeout;
    // Unlike create, a change only ever reads error bodies, so the client's own limit suffices
    // here.
    req.body_limit = ANSWER_BYTES_MOST;
    // The head's status is kept so that a refusal whose body cannot be read is still a refusal.
    auto status = std::make_shared<unsigned>(0);
    req.want_body = [status](const net::HttpHead& h) {
        *status = h.status;
        // Only a refusal's body is wanted, for its "error" text. A success needs nothing more than
        // its status.
        return !success(h.status);
    };
    auto op = net::http_request(std::move(req));
    auto res = co_await std::move(op);
    // If no head ever arrived, the status is still 0. That case is handled separately below, using
    // the client's own error text.
    std::string refused = "relay refused the change (" + std::to_string(*status) + ")";
    if (!res) {
        // A head came but the request then failed, so the status alone decides how the failure is
        // taken.
        if (*status != 0) co_return std::unexpected(UpdateFailure{std::move(refused), unmade_by(*status)});
        co_return std::unexpected(UpdateFailure{std::move(res.error()), Unmade::Unknown});
    }
    if (success(res->status)) co_return std::expected<void, UpdateFailure>{};
    // Parsing without exceptions turns a malformed body into a value that is not an object, which
    // leads to the generic refusal text.
    auto doc = nlohmann::json::parse(res->body, nullptr, /*allow_exceptions=*/false);
    if (doc.is_object()) {
        auto it = doc.find("error");
        if (it != doc.end() && it->is_string())
            co_return std::unexpected(UpdateFailure{it->get<std::string>(), unmade_by(res->status)});
    }
    co_return std::unexpected(UpdateFailure{std::move(refused), unmade_by(res->status)});
}

rt::Task<std::expected<void, std::string>> update(std::string base, std::string roomId, std::string hostSecret,
                                                  RoomChange change, Client c) {
    auto op = send_update(std::move(base), std::move(roomId), std::move(hostSecret), std::move(change), std::move(c));
    auto res = co_await std::move(op);
    if (!res) co_return std::unexpected(std::move(res.error().text));
    co_return std::expected<void, std::string>{};
}

rt::Task<std::expected<CreatedRoom, CreateFailure>> create_and_carry(std::string base, std::string name,
                                                                     std::optional<std::string> password, Client c) {
    // base and c are copied rather than moved, because the carry-over update needs them again.
    auto made_op = create_staged(base, c);
    auto made = co_await std::move(made_op);
    if (!made) co_return std::unexpected(std::move(made.error()));
    // With no name and no password there is nothing to carry, so no update is sent.
    if (name.empty() && !password) co_return std::move(*made);
    // The outer optional is always filled, so the body always carries "password". A missing
    // password becomes null, which removes it. For example, name "" and no password give
    // {"name":"","password":null}.
    RoomChange change{std::move(name), std::optional<std::optional<std::string>>(std::move(password))};
    auto upd_op = send_update(base, made->roomId, made->hostSecret, std::move(change), std::move(c));
    auto upd = co_await std::move(upd_op);
    if (!upd) {
        // Only a refusal of the values says the relay would not take them; otherwise the room may
        // have them or not, and is left behind either way.
        const bool refused = upd.error().unmade == Unmade::Refused;
        co_return std::unexpected(CreateFailure{std::move(upd.error().text), refused
                                                    ? CreateFailure::Stage::CarryRefused
                                                    : CreateFailure::Stage::CarryUnconfirmed});
    }
    co_return std::move(*made);
}

}  // namespace rooms

#pragma once
// The relay's rooms interface: a POST to <base>/api/rooms creates a room and answers its id and
// host secret (`CreatedRoom`); a PUT to <base>/api/rooms/<roomId>/password with the secret as
// bearer token changes the room's password or name (`RoomChange`). Every request builds a new
// client (`client`): HTTPS checked against the built-in root authorities (plain http:// serves
// the local stand-in), one 15 s time-out for the whole request. Error texts carry the URL and
// the status, never the secret.
//
// The requests go through the shared HTTPS client (net/https.hpp), whose TLS set-up (net/tls.hpp)
// the relay WebSocket and the update download use as well.
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "rt/rt.hpp"

namespace rooms {

// The longest room id and host secret a creation answer may carry; a longer one is a bad answer,
// so that a kept room always fits in the settings file.
inline constexpr std::size_t MAX_ROOM_ID = 128;
inline constexpr std::size_t MAX_HOST_SECRET = 1024;
// The longest answer body read, as for the relay's messages: a sound relay answers in a few
// hundred bytes. A longer creation answer is not read and is an unusable answer; a longer refusal
// of a change is not read either.
inline constexpr std::size_t ANSWER_BYTES_MOST = 16 << 10;
// What a creation answer that cannot be used gives.
inline constexpr const char* UNUSABLE_ANSWER = "error decoding response body";

// The relay's answer to a room creation.
struct CreatedRoom {
    std::string roomId;
    std::string hostSecret;
    bool operator==(const CreatedRoom&) const = default;
};

// Reads a creation answer strictly: an object with the strings "roomId" and "hostSecret" (any
// order, each once, other members ignored) or an array of exactly those two strings, followed
// by nothing but whitespace, with a secret of 1 to MAX_HOST_SECRET bytes that is an HTTP token
// (letters, digits and !#$%&'*+-.^_`|~) and an id of 1 to MAX_ROOM_ID letters, digits,
// "_" or "-". Anything else is "error decoding response body".
std::expected<CreatedRoom, std::string> read_created_room(std::string_view body);

// What a change request asks for.
struct RoomChange {
    std::optional<std::string> name;                     // nothing: the name stays
    std::optional<std::optional<std::string>> password;  // nothing: stays; an empty inner: removed

    static RoomChange set_name(std::string n) { return RoomChange{std::move(n), std::nullopt}; }
    static RoomChange set_password(std::optional<std::string> p) { return RoomChange{std::nullopt, std::move(p)}; }
    // Compact JSON: "name" (when given), then "password" (a string or null, when asked).
    std::string to_json() const;
};

// The settings of one request's client.
struct Client {
    std::string roots_pem;  // root authorities for https://; empty: the built-in set
    std::chrono::milliseconds timeout{15000};
};
// A new client for one request: built-in roots, 15 s in all.
Client client();

// POST <base>/api/rooms. Errors: the client's failure text, "relay refused to create a room
// (<status>)" (body unread), or "error decoding response body" (also for an answer longer than
// ANSWER_BYTES_MOST, which is not read on).
rt::Task<std::expected<CreatedRoom, std::string>> create(std::string base, Client c = client());

// PUT <base>/api/rooms/<roomId>/password with the change. Errors: the client's failure text,
// the answer's "error" string, or "relay refused the change (<status>)".
rt::Task<std::expected<void, std::string>> update(std::string base, std::string roomId, std::string hostSecret,
                                                  RoomChange change, Client c = client());

// How a change that failed is to be taken, from the answer's status (0: no answer at all).
enum class Unmade {
    // No answer (a time-out, a cut connection), or one that does not say what became of the
    // change (408, 429, 5xx, anything else that is not a 4xx below): the relay may have made it.
    Unknown,
    // Any other 4xx (400, 403, 413, 422, ...): the relay will not take this name or password,
    // and keeps what it had.
    Refused,
    // 401 or 404: the room, or its secret, is no longer the relay's.
    RoomGone,
};
Unmade unmade_by(unsigned status);

// A change's failure: its text, and how it is to be taken.
struct UpdateFailure {
    std::string text;
    Unmade unmade = Unmade::Unknown;
};
// `update`, telling a refusal from a change whose fate is not known.
rt::Task<std::expected<void, UpdateFailure>> send_update(std::string base, std::string roomId, std::string hostSecret,
                                                         RoomChange change, Client c = client());

// Why a creation with carry-over failed: the text, and how far it came.
struct CreateFailure {
    enum class Stage {
        Unreached,         // the creation got no answer
        Refused,           // the creation was answered with a status other than 2xx
        Unusable,          // the relay answered with a room that cannot be used
        CarryRefused,      // the room was made; the relay refused its name and password
        CarryUnconfirmed,  // the room was made; its name and password got no answer that says yes
    };
    std::string text;
    Stage stage = Stage::Unreached;
    // The relay made a room, which is left behind.
    bool room_made() const { return stage >= Stage::Unusable; }
    bool operator==(const CreateFailure&) const = default;
};

// A new room that takes over a name and a password: `create`, then, when the name is not empty
// or a password is given, one `update` setting both ("name" the carried name, possibly empty;
// "password" the carried password or null). A failed update fails the whole creation with its
// text (the new room is abandoned).
rt::Task<std::expected<CreatedRoom, CreateFailure>> create_and_carry(std::string base, std::string name,
                                                                     std::optional<std::string> password,
                                                                     Client c = client());

}  // namespace rooms

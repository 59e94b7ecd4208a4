#pragma once
// The relay link: the host's one WebSocket connection to its room on the relay.
//
// `start_relay_link` forms the room's WebSocket address ("http" of the room's relayUrl turned into
// "ws", then "/api/rooms/<roomId>/ws") and the subprotocol header value ("quintavel.v1, host." +
// secret), opens an unbounded command channel and spawns `run_relay_task`, which owns the
// connection for as long as the `RelayLink` lives:
//
//  - connect (TCP or TLS; TLS checks the relay's certificate and host name against the given root
//    authorities), offering exactly one "Sec-WebSocket-Protocol" header, and accept only an answer
//    that names one offered token; an attempt not through its upgrade within 20 s has failed;
//  - once connected, discard every command queued so far, report online, and from then on write
//    each command as one frame; send the text heartbeat "ping" every 25 s and drop a connection
//    that has not said "pong" within 10 s of the first unanswered ping, or that takes longer than
//    that for one write, or lets more than `QUEUED_BYTES_MOST` of commands wait to be written;
//  - turn what the relay sends into `RelayEvent`s (watch and snap messages, change frames), refusing
//    with a line on standard error a message longer than `MESSAGE_BYTES_MOST` before it is held
//    whole and a change frame of more than `protocol::CHANGE_ENTRIES_MOST` entries, end for
//    good on a bye or on the close codes 4409 (replaced), 4401 and 4404 (rejected), and after any
//    other loss reconnect with a randomised back-off (0.5 s doubling up to 10 s, ±25 %), dropping
//    commands that arrive meanwhile.
//
// The task reports through a callable; the host wraps it with its relay generation. Dropping the
// `RelayLink` aborts the task and closes the command channel. The secret only ever travels in the
// handshake header: never in an address, an error text or a log line. All timings come from
// `RelayTimings`, whose defaults are the protocol's, so tests can scale them down.
#include "protocol/protocol.hpp"
#include "rt/rt.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace relay {

// ---------------------------------------------------------------------------------------------
// Events and the link

// The link's status as the task reports it (the host keeps its own, which adds "idle" for no task).
enum class LinkStatus : std::uint8_t { Connecting = 1, Online = 2, Offline = 3, Replaced = 4, Rejected = 5 };

// What the relay task reports, in the order it happened.
struct RelayEvent {
    struct Status {
        LinkStatus status = LinkStatus::Connecting;
        std::uint16_t code = 0;  // Replaced and Rejected: the close or bye code that ended the task
        bool operator==(const Status&) const = default;
    };
    // A watch or a snap (a bye never gets here: it ends the task).
    struct Message {
        protocol::RelayToHost message;
        bool operator==(const Message&) const = default;
    };
    // A binary frame for a bus: the entries of a change frame (possibly none), or no list at all
    // for a frame of type 2 to 5, which carries nothing for the host.
    struct Binary {
        std::uint8_t bus = 0;
        std::optional<std::vector<protocol::BusChange>> changes;
        bool operator==(const Binary&) const = default;
    };
    std::variant<Status, Message, Binary> value;
    bool operator==(const RelayEvent&) const = default;
};

using EventSink = std::function<void(RelayEvent)>;

// The host's hold on a running relay task: the sending end of its command channel and its handle.
// Dropping it aborts the task (at its next suspension point) and closes the channel.
struct RelayLink {
    rt::Sender<protocol::RelayCommand> commands;
    rt::ScopedTask task;

    // Queues one command; false when the task has ended (the command is dropped).
    bool send(protocol::RelayCommand command) const { return commands.post(std::move(command)); }
};

// The periods of the heartbeat, the back-off and a connection attempt. The defaults are the
// protocol's.
struct RelayTimings {
    std::chrono::milliseconds ping_every{25000};      // text "ping" this often while connected
    std::chrono::milliseconds pong_within{10000};     // after the first unanswered ping; one write
    std::chrono::milliseconds backoff_first{500};     // back-off base after the first failure
    std::chrono::milliseconds backoff_most{10000};    // the base never grows past this
    std::chrono::milliseconds connect_within{20000};  // name lookup, TCP, TLS and upgrade together
};

// At most this much of commands (their bytes, and 64 for each) waits to be written on one
// connection. A relay that takes them slower counts as lost: the connection is dropped with all
// that waits on it, as with a failed write, and the host sends its whole view again once online.
inline constexpr std::size_t QUEUED_BYTES_MOST = std::size_t{4} << 20;

// The close codes after which the task ends instead of reconnecting.
inline constexpr std::array<std::uint16_t, 3> STOP_CLOSE_CODES = {4409, 4401, 4404};
inline constexpr std::uint16_t CODE_REPLACED = 4409;
inline constexpr std::string_view SUBPROTOCOL = "quintavel.v1";

// ---------------------------------------------------------------------------------------------
// Starting the task

// Starts the relay task for a room on `ex` and gives its link. `relay_url` is the room's own
// relay address (http or https, possibly with a path), `secret` the unsealed host secret (kept
// only inside the task's handshake header), `roots_pem` the root authorities that a wss
// certificate must chain to (PEM text; empty means the built-in set).
RelayLink start_relay_link(rt::Executor ex, std::string_view relay_url, std::string_view room_id,
                           std::string_view secret, std::string roots_pem, EventSink emit,
                           RelayTimings timings = {});

// The task body: connects to `address` offering `protocols` (the header value), reads commands
// from `commands` and reports through `emit` until it stops (bye or a stop code) or is aborted.
rt::Task<void> run_relay_task(std::string address, std::string protocols,
                              rt::Receiver<protocol::RelayCommand> commands, EventSink emit,
                              std::string roots_pem, RelayTimings timings);

// ---------------------------------------------------------------------------------------------
// Pure parts (tested by tables)

// relay_url with a leading "http" turned into "ws", then "/api/rooms/" + room_id + "/ws".
std::string websocket_address(std::string_view relay_url, std::string_view room_id);
// "quintavel.v1, host." + secret.
std::string subprotocol_value(std::string_view secret);

// A ws or wss address split for connecting.
struct WsAddress {
    bool tls = false;
    std::string host;         // without brackets, for the name lookup and the certificate check
    std::string port;         // "80" / "443" when the address names none
    std::string host_header;  // the Host header: host (bracketed when IPv6) and ":port" when given
    std::string target;       // path and query, "/" at least
};
// Nothing when the address does not parse by the shared address rules (text/text.hpp) or names
// another scheme than ws or wss.
std::optional<WsAddress> parse_ws_address(std::string_view address);

// The tokens of a Sec-WebSocket-Protocol value, trimmed, empty ones left out.
std::vector<std::string> protocol_tokens(std::string_view value);

// Whether the relay's handshake answer accepts one offered token: exactly one
// "Sec-WebSocket-Protocol" field in `answers`, holding exactly one token that `offered` (the
// header value we sent) names.
bool answer_accepts(std::string_view offered, const std::vector<std::string>& answers);

// The back-off base for `attempt` (failures since the last good connection): backoff_first
// doubled `attempt` times, at most backoff_most.
std::chrono::milliseconds backoff_base(const RelayTimings& t, std::uint32_t attempt);
// base × (0.75 + 0.5 × U), rounded down to whole milliseconds, with U = (r >> 11) × 2^-53.
std::chrono::milliseconds backoff_delay(const RelayTimings& t, std::uint32_t attempt, std::uint64_t r);

// The longest message the relay's side of the protocol has a use for (a watch, a change frame of
// `protocol::CHANGE_ENTRIES_MOST` entries, a snapshot are far shorter). A longer one is read in
// pieces and dropped as they come, never held or parsed whole; the connection stays up.
inline constexpr std::size_t MESSAGE_BYTES_MOST = 16 << 10;

// One thing the relay sent on the connection.
struct Incoming {
    enum class Kind { Text, Binary, Close, End, TooLong };
    Kind kind = Kind::End;
    std::string text;                  // Text
    std::vector<std::uint8_t> bytes;   // Binary
    std::uint16_t close_code = 1006;   // Close (1006 when the frame had no code)
    std::uint64_t length = 0;          // TooLong: the message's length, its bytes dropped
};

// What the task does with it.
struct Reaction {
    enum class Kind {
        Ignore,     // nothing
        Pong,       // clear the pong deadline
        Post,       // report `event`
        Stop,       // end the task with `code`
        Reconnect,  // drop the connection and try again
    };
    Kind kind = Kind::Ignore;
    std::optional<RelayEvent> event;
    std::uint16_t code = 0;
    std::string note;            // a line for standard error: what was refused and why
    std::string_view note_kind;  // the kind of that line (rt::log_line)
};
Reaction react(const Incoming& in);

// The status a stop code ends with: replaced for 4409, rejected for every other.
LinkStatus stop_status(std::uint16_t code);

}  // namespace relay

#pragma once
// The host loop's one event channel and everything that travels on it.
//
// The host loop owns all of the host's state; everyone else reaches it by posting an `Event` on
// one unbounded channel. Requests that want an answer carry a one-shot reply channel: a state
// reply (`HostState`), an action reply (success or an error text) or an acknowledgement. The shell
// holds a `HostHandle` (a sending end) to ask for snapshots, to perform `Action`s and to shut the
// loop down. Tasks started for one desk connection or one relay link carry that connection's
// generation, so that the loop can drop what arrives from a connection it has since replaced.
#include "host/model.hpp"
#include "host/state.hpp"
#include "host/status.hpp"
#include "osc/osc.hpp"
#include "relay/relay.hpp"
#include "rooms/rooms.hpp"
#include "simulator/simulator.hpp"
#include "rt/rt.hpp"
#include "seal/seal.hpp"
#include "x32/desk_link.hpp"
#include "x32/types.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace host {

// Payload types of other modules.
using DeskLinkT = x32::DeskLink;
using DeskEventT = x32::DeskEvent;
using OscMessageT = osc::OscMessage;
using TestDeskT = simulator::TestDesk;
using RelayEventT = relay::RelayEvent;

// ---------------------------------------------------------------------------------------------
// Replies

// Success, or a user-facing error text.
using ActionResult = std::expected<void, std::string>;
// The acknowledgement of a shutdown: no value.
struct Ack {};

using StateReply = rt::OneshotSender<HostState>;
using ActionReply = rt::OneshotSender<ActionResult>;
using AckReply = rt::OneshotSender<Ack>;

// The text an action gets when the loop is gone or dropped its request.
inline constexpr const char* kHostStopped = "the host has stopped";

// ---------------------------------------------------------------------------------------------
// Actions: what the window and the status item ask of the host.

struct Action {
    struct Discover {};
    struct ConnectDesk {
        std::string address;  // as typed; the host trims it
    };
    struct ConnectTestDesk {};
    struct DisconnectDesk {};
    struct SetConfig {
        HostConfig config;
    };
    struct SetPassword {
        std::optional<std::string> password;  // none or empty after trimming removes it
    };
    struct SetRoomName {
        std::string name;
    };
    struct NewRoom {};
    struct CopyLink {};
    struct SetOpenAtLogin {
        bool on = false;
    };
    using Kind = std::variant<Discover, ConnectDesk, ConnectTestDesk, DisconnectDesk, SetConfig, SetPassword,
                              SetRoomName, NewRoom, CopyLink, SetOpenAtLogin>;
    Kind kind;

    template <class K>
        requires std::is_constructible_v<Kind, K&&> && (!std::is_same_v<std::decay_t<K>, Action>)
    Action(K&& k) : kind(std::forward<K>(k)) {}
};

// A room change asked of the relay: a new password (none removes it) or a new name; or the name
// and password the host keeps for the room sent once more, when the relay's copy may differ.
struct RoomEdit {
    struct Password {
        std::optional<std::string> password;
    };
    struct Name {
        std::string name;
    };
    struct Both {
        std::string name;
        std::optional<std::string> password;  // in clear; none removes it
    };
    using Kind = std::variant<Password, Name, Both>;
    Kind kind;

    template <class K>
        requires std::is_constructible_v<Kind, K&&> && (!std::is_same_v<std::decay_t<K>, RoomEdit>)
    RoomEdit(K&& k) : kind(std::forward<K>(k)) {}
};

// A room the relay created, as `create_room_task` hands it back.
struct NewRoom {
    std::string relay_url;                 // the relay base address it was created at
    std::string room_id;
    std::string host_secret;               // in clear; the host seals it when saving
    std::string name;                      // the name it was created with
    std::optional<std::string> password;   // the sealed password it was created with, or none
};

// Why the seal works under a key that lives only for this run, as the window tells it (why the
// keychain gave none and what to do), and whether the keychain is still being asked: then its key
// may come later (Event::SettingsKey), and a saved room that does not open now may open then.
struct RunKeyNotice {
    std::string text;
    bool keychain_asked = false;
};

// ---------------------------------------------------------------------------------------------
// Events

struct Event {
    struct GetState {
        StateReply reply;
    };
    struct Action {
        host::Action action;
        ActionReply reply;
    };
    struct Shutdown {
        AckReply reply;
        // Told (before the reply) when the loop has stopped the desk and relay links and waits
        // for its last save of host.json: the shutdown then waits for that save too.
        AckReply saving;
    };
    struct DeskConnected {
        std::expected<DeskLinkT, std::string> result;
        std::uint64_t generation = 0;
        std::optional<ActionReply> reply;
    };
    struct TestDeskStarted {
        std::expected<TestDeskT, std::string> result;  // the running test desk knows its port
        std::optional<ActionReply> reply;
    };
    struct Desk {
        DeskEventT event;
        std::uint64_t generation = 0;
    };
    struct DeskRead {
        std::vector<OscMessageT> replies;
        std::optional<x32::DeskInfo> info;
        std::uint64_t generation = 0;
    };
    struct BusRead {
        std::uint64_t generation = 0;
        std::uint64_t request = 0;
        std::uint8_t bus = 0;
        // The addresses that no pass got an answer for, in order.
        std::vector<std::string> unanswered;
    };
    // A bus read is about to ask the desk for these keys of the bus (posted before the datagrams
    // leave, so it is handled before any answer).
    struct BusAsked {
        std::uint64_t generation = 0;
        std::uint8_t bus = 0;
        std::vector<std::uint16_t> keys;
    };
    // Time to ask the desk again for the values a bus read got no answer for.
    struct AskAgain {
        std::uint64_t generation = 0;
        std::uint64_t request = 0;  // the read whose entry holds them
        std::uint8_t bus = 0;
    };
    // Time to look at a key of a desk bus again: a musician's write has settled, or the answers
    // due for it may be lost.
    struct CheckValue {
        std::uint64_t generation = 0;
        std::uint8_t bus = 0;  // the desk's bus (the even one of a linked pair too)
        std::uint16_t key = 0;
    };
    // Time to ask the desk again for the read-out's addresses it has not answered.
    struct AskReadOutAgain {
        std::uint64_t generation = 0;
        std::uint64_t round = 0;  // the read-out they belong to
    };
    struct Discovered {
        std::vector<x32::DeskInfo> desks;
    };
    struct Relay {
        RelayEventT event;
        std::uint64_t generation = 0;
    };
    struct RoomCreated {
        std::expected<NewRoom, std::string> result;
        std::optional<SavedRoom> prior;
        std::optional<ActionReply> reply;
        std::uint64_t request = 0;  // the creation's number: later creations have higher ones
        // How far a failed creation came.
        rooms::CreateFailure::Stage stage = rooms::CreateFailure::Stage::Unreached;
    };
    struct RetryRoom {
        std::optional<SavedRoom> prior;
        std::uint64_t token = 0;  // the retry it belongs to: only the one armed last counts
    };
    struct RoomUpdated {
        RoomEdit edit;
        ActionResult result;
        ActionReply reply;
        std::string room_id;  // the room the change was sent for
        std::uint64_t number = 0;  // the change's number: later changes have higher ones
        // How a failure is to be taken: a refusal (the change was not made), the room gone, or
        // not known (no answer, or one that does not say: the relay may make it, even later).
        rooms::Unmade unmade = rooms::Unmade::Unknown;
    };
    struct ResendRoom {
        std::uint64_t token = 0;  // the resend it belongs to: only the one armed last counts
    };
    struct FlushChanges {};
    struct TopologyChanged {};
    struct PublishDue {};
    struct Update {
        UpdateStatus status;
    };
    // A save of host.json has ended on the worker (its first failure's text, or nothing).
    struct SettingsWritten {
        std::expected<void, std::string> result;
    };
    // Time to write again the text whose save failed (`serial`: that save's number).
    struct RetrySave {
        std::uint64_t serial = 0;
    };
    // The save numbered `serial` was started Timings::save_slow ago.
    struct SaveSlow {
        std::uint64_t serial = 0;
    };
    // Answered once no save of host.json is being written or waiting (for tests and shutdown).
    struct SettingsSettled {
        AckReply reply;
    };
    // The login item's file work has ended on the worker: how the change went (none when there
    // was no change, only a look at the file), and whether the file is there now (none when that
    // could not be told).
    struct LoginItemDone {
        std::optional<ActionResult> result;
        std::optional<bool> exists;
        std::optional<ActionReply> reply;
    };

    // The clipboard writer has returned (why the link was not copied, or nothing).
    struct LinkCopied {
        std::expected<void, std::string> result;
    };
    // What the keychain gave after the host was built: its settings key, which the host takes in
    // place of its run key, or else news of why there is none yet.
    struct SettingsKey {
        std::optional<seal::Key> key;
        RunKeyNotice notice;  // without a key
    };

    using Kind = std::variant<GetState, Action, Shutdown, DeskConnected, TestDeskStarted, Desk, DeskRead, BusRead,
                              BusAsked, AskAgain, CheckValue, AskReadOutAgain, Discovered, Relay, RoomCreated, RetryRoom, RoomUpdated,
                              ResendRoom, FlushChanges, TopologyChanged, PublishDue, Update, SettingsWritten,
                              RetrySave, SaveSlow, SettingsSettled, LoginItemDone, LinkCopied, SettingsKey>;
    Kind kind;

    template <class K>
        requires std::is_constructible_v<Kind, K&&> && (!std::is_same_v<std::decay_t<K>, Event>)
    Event(K&& k) : kind(std::forward<K>(k)) {}
};

using EventSender = rt::Sender<Event>;
using EventReceiver = rt::Receiver<Event>;

// A new event channel: the sending end for the handle and the host, the receiving end for the loop.
inline std::pair<EventSender, EventReceiver> event_channel() { return rt::channel<Event>(); }

// ---------------------------------------------------------------------------------------------
// HostHandle: the shell's way into the loop. Cheap to copy; carries nothing but a sending end.

class HostHandle {
public:
    HostHandle() = default;
    explicit HostHandle(EventSender events) : events_(std::move(events)) {}

    // The current state, or none when the loop is gone. Waits without a time limit.
    rt::Task<std::optional<HostState>> snapshot() const;
    // Success or the loop's error text; "the host has stopped" when the loop is gone.
    rt::Task<ActionResult> act(host::Action action) const;
    // Asks the loop to stop and waits at most 1 s for its acknowledgement (for runtime tasks);
    // when the loop tells that it waits for its last save, at most kSaveWaitAtExit more.
    rt::Task<void> shutdown_async() const;

    // Blocking forms for threads that are not runtime threads (the platform's main thread).
    std::optional<HostState> snapshot_blocking() const;
    ActionResult act_blocking(host::Action action) const;
    // Returns on the acknowledgement, at once when the loop is gone, or after at most 1 s (and
    // kSaveWaitAtExit more while the loop waits for its last save).
    void shutdown() const;

    const EventSender& events() const { return events_; }

private:
    EventSender events_;
};

// How long `shutdown` waits for the loop's acknowledgement.
inline constexpr std::chrono::seconds kShutdownWait{1};
// How long the ending loop waits for its last save of host.json, and `shutdown` for the loop
// once it has told that it waits for a save: on a slow disk a save may take a second or two,
// and the newest state may wait behind the save being written.
inline constexpr std::chrono::seconds kSaveWaitAtExit{5};
// Said on standard error when the program ends before its last change reached host.json.
inline constexpr const char* kLastChangeNotSaved = "The last change was not saved: ";

// ---------------------------------------------------------------------------------------------
// Timers and the desk link's callback

// Starts a detached timer task that posts `event` after `delay`; a failed post (the loop has
// ended) drops it silently. Keep the handle to cancel the timer with `abort`; drop it to let it run.
rt::TaskHandle send_later(rt::Executor ex, EventSender events, rt::Duration delay, Event event);

// The desk link's event callback: each call posts `Event::Desk` with the sink's generation and
// never waits. Usable as std::function<void(x32::DeskEvent)>.
struct DeskEventSink {
    EventSender events;
    std::uint64_t generation = 0;

    void operator()(DeskEventT event) const;
};

}  // namespace host

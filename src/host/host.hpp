#pragma once
// The host core: one task, the host loop, owns every piece of the host's state and handles the
// host's events one at a time: requests from the window and the status item, desk link and test
// desk results, relay task events, room results and its own timers. After the events that
// changed something it publishes a fresh `HostState` through the state listener: at once when the
// last publication is at least `Timings::publish` old, otherwise once that period is over, so
// that a flood of events costs a few states a second and the last state always goes out.
// Everything else reaches it through the event channel of events.hpp, most often through a
// `HostHandle`.
//
// Files by role: host.cpp (the record, the loop, publishing, snapshots), host_desk.cpp (desk
// connection, desk messages, read-out, meters), host_actions.cpp (the ten actions and rooms),
// host_relay.cpp (relay link, topology, bus values, change queue, musicians' changes),
// host_key.cpp (the keychain's key taking the run key's place),
// topology.* (the pure parts of all that).
#include "host/events.hpp"
#include "host/model.hpp"
#include "host/topology.hpp"
#include "protocol/protocol.hpp"
#include "relay/relay.hpp"
#include "seal/seal.hpp"
#include "simulator/simulator.hpp"
#include "x32/desk_link.hpp"
#include "x32/discovery.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace host {

// Called on the host loop with every published state; it holds the loop until it returns.
using StateListener = std::function<void(const HostState&)>;
// Called on the runtime's tools lane (rt::Lane::Tools) with the join link to put on the
// clipboard, one copy at a time; it may block until the clipboard tool has exited, and bounds that
// wait itself. Gives why the link was not copied (a tool missing, failing or out of time), the end
// of a sentence; the copyLink action is answered with it once the writer returns.
using ClipboardWriter = std::function<std::expected<void, std::string>(const std::string&)>;

// Writes the text of host.json to the path; called on the runtime's settings lane
// (rt::Lane::Settings), one save at a time. Gives the first failure's text. The program uses
// write_settings_text.
using SettingsWriter =
    std::function<std::expected<void, std::string>(const std::filesystem::path& path, const std::string& text)>;

// The login item, as the shell provides it; the host reaches it only through these, on the
// runtime's worker (rt::offload) and one call at a time: its file may be on a slow disk. The file
// is looked at once at the start and after each change; the state shows what was seen last.
// Without `set` the action is answered with kNoLoginItem; without `exists` the state shows it off.
struct LoginItem {
    std::function<bool()> exists;                  // the login item file is there now
    std::function<ActionResult(bool on)> set;      // write (on) or remove (off); its error text
};

// The host's own timer periods. The program always uses these defaults; tests may shorten them.
struct Timings {
    rt::Duration flush = std::chrono::milliseconds(20);      // coalesced desk changes to the relay
    rt::Duration topology = std::chrono::milliseconds(250);  // republish after a name/colour/link change
    rt::Duration room_retry = std::chrono::seconds(5);       // retry a failed room creation
    rt::Duration room_request = std::chrono::seconds(15);    // a rooms request in all, then it has failed
    // After a change whose answer never came: the room's name and password go to the relay once
    // more this long after, so that a late commit of the older value does not stay there.
    rt::Duration room_resend = std::chrono::seconds(15);
    rt::Duration meters = std::chrono::milliseconds(80);     // at most one meter message per period
    rt::Duration discovery = x32::DISCOVERY_WINDOW;          // how long discovery listens
    rt::Duration publish = std::chrono::milliseconds(20);    // at most one published state per period
    // A save of host.json that failed is written again after this pause, doubled after each
    // further failure up to save_retry_most; and once more when the program ends.
    rt::Duration save_retry = std::chrono::seconds(1);
    rt::Duration save_retry_most = std::chrono::seconds(30);
    // A save still being written after this long is shown in the state until it ends.
    rt::Duration save_slow = std::chrono::seconds(3);
    // The longest round trip to the relay that a bus snapshot is allowed: a musician's change of
    // the bus that reaches the host this long after the snapshot went out may have reached the
    // relay before it, so the pages may show the snapshot's older value, and it is told back.
    rt::Duration snapshot_round_trip = std::chrono::seconds(2);
    // A musician's write to an address has settled this long after the last one: then the desk is
    // asked what it plays there (a drag costs one query).
    rt::Duration confirm = std::chrono::milliseconds(150);
    // A held value whose answer has not come this long after the desk was asked is asked again.
    rt::Duration confirm_retry = std::chrono::seconds(1);
    // An answer of the desk that has not come this long after its query is taken as lost.
    rt::Duration answer_limit = std::chrono::seconds(5);
    // The buses whose values are kept (the mixes opened) are asked again in the background, a few
    // values each step: one round of a bus's values takes about `recheck`, and all buses together
    // ask at most `recheck_rate` values a second (so a round of many buses takes longer). What a
    // read left unanswered is asked again each step (or each keep-alive period, when shorter).
    rt::Duration recheck = std::chrono::seconds(15);
    rt::Duration recheck_step = std::chrono::seconds(1);
    unsigned recheck_rate = 40;
};

// What starting the relay link is given (see relay::start_relay_link).
struct RelayStart {
    rt::Executor ex;
    std::string relay_url;  // the room's own relay address
    std::string room_id;
    std::string secret;     // unsealed; lives only as long as the start call
    std::string roots_pem;
    relay::EventSink emit;  // posts Event::Relay with this link's generation
    relay::RelayTimings timings;
};

// Where the tasks the host starts reach out to. The program uses the defaults; tests point them
// at their own stand-ins on 127.0.0.1.
struct Reach {
    std::uint16_t desk_port = x32::DESK_PORT;
    x32::LinkTimings link_timings{};
    simulator::TestDeskTiming test_desk_timing{};
    relay::RelayTimings relay_timings{};
    std::string roots_pem;  // root authorities for the relay and rooms; empty: the built-in set
    // Starts the relay link; none runs relay::start_relay_link.
    std::function<relay::RelayLink(RelayStart)> start_relay;
    // Discovery; none runs the ordinary broadcast discovery on port 10023.
    std::function<rt::Task<std::vector<x32::DeskInfo>>(rt::Duration window)> discover;
};

// What the set-up step hands to the host.
struct HostSetup {
    Saved saved;                        // as loaded from host.json (defaults on any error)
    // host.json is there but could not be read (SettingsLoad::unread): the host saves nothing
    // over it in this run, and shows why.
    std::optional<std::string> settings_unread;
    std::string relay_url;              // relay base address, no trailing "/"
    std::string web_url;                // web application base address, no trailing "/"
    std::filesystem::path settings_path;
    std::string version;
    std::optional<seal::Key> key;       // the settings key; none makes a run key
    // Set when `key` is a run key (or none is given): why, as the window tells it. The keychain's
    // key may then still come, as Event::SettingsKey.
    std::optional<RunKeyNotice> run_key;
    std::uint64_t topology_rev = 1;     // milliseconds since the epoch at set-up (1 before it)
    StateListener state_listener;
    ClipboardWriter clipboard;
    LoginItem login_item;
    SettingsWriter settings_writer;     // none: write_settings_text
    Timings timings{};
    Reach reach{};
};

// The desk connection: the address as given, its generation, and its link once delivered.
struct DeskTarget {
    std::string host;
    std::uint64_t generation = 0;
    std::optional<x32::DeskLink> link;
    // The link reported Online before the connect task delivered it: the read-out is due as soon
    // as the link is there.
    bool online_before_link = false;
};

// The latest failure texts: one for the desk side, one for the room and its relay link, one for
// a change of the room's name or password, and one for saving host.json. Each is cleared only when
// its own side recovers (a made room does not wipe a change that failed). The state shows the
// save's failure while there is one (the changes since then are lost when the program ends),
// otherwise the one set last that is still there.
struct ErrorTexts {
    std::optional<std::string> desk;
    std::optional<std::string> room;
    std::optional<std::string> edit;
    std::optional<std::string> settings;

    void set_desk(std::string text) { set(desk, desk_at, std::move(text)); }
    void set_room(std::string text) { set(room, room_at, std::move(text)); }
    void set_edit(std::string text) { set(edit, edit_at, std::move(text)); }
    void set_settings(std::string text) { set(settings, settings_at, std::move(text)); }
    std::optional<std::string> shown() const {
        if (settings) return settings;
        const std::optional<std::string>* best = nullptr;
        std::uint64_t at = 0;
        for (auto [text, when] : {std::pair{&desk, desk_at}, std::pair{&room, room_at}, std::pair{&edit, edit_at}})
            if (*text && (!best || when > at)) best = text, at = when;
        return best ? *best : std::nullopt;
    }

private:
    void set(std::optional<std::string>& slot, std::uint64_t& at, std::string text) {
        slot = std::move(text);
        at = ++clock;
    }
    std::uint64_t desk_at = 0, room_at = 0, edit_at = 0, settings_at = 0, clock = 0;
};

class Host {
public:
    // The host loop: builds the host from `setup` inside its own frame (it never moves) and runs
    // until `Event::Shutdown`. Start it with
    // rt::spawn(ex, host::Host::run(ex, sender, std::move(receiver), std::move(setup))).
    static rt::Task<void> run(rt::Executor ex, EventSender events, EventReceiver receiver, HostSetup setup);

    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    ~Host();

private:
    Host(rt::Executor ex, EventSender events, HostSetup setup);

    // Publishes the state if something changed since the last publication and the period since
    // it is over; otherwise arms the timer that publishes it then. The first configuration of a
    // newly read desk is made here at once, whatever the period.
    void publish();
    HostState snapshot() const;

    // Desk connection.
    void connect_desk(std::string address, std::uint16_t port, std::optional<ActionReply> reply);
    void start_test_desk(std::optional<ActionReply> reply);
    void disconnect_desk();

    // Rooms.
    void start_sharing(std::optional<SavedRoom> prior, std::optional<ActionReply> reply);
    // `for_value`: the wait was earned by the relay refusing the values the room carried.
    void arm_room_retry(rt::Duration delay, std::optional<SavedRoom> prior, bool for_value = false);
    // The relay no longer takes the saved room (`refusal` says how, after "The relay at <url>"):
    // a new room that carries what the user set, at once or, for rejections in a row, later.
    void reject_room(std::optional<rt::Clock::time_point> online_since, const std::string& refusal);
    // What a new room made now carries: the name, and the password when it opens.
    RoomWish to_carry() const;
    // The saved room is known to hold what the user set.
    bool room_holds_wish() const;
    // Takes the saved room out to be replaced; the new room is to get what the user set.
    std::optional<SavedRoom> take_saved_room();
    // What the user set for the room (always there once the host is built).
    RoomWish& wish() { return *saved_.roomWish; }
    const RoomWish& wish() const { return *saved_.roomWish; }
    // Takes a change of the user's into what the user set and brings the room to it; the reply
    // is answered once the relay has answered the change.
    void update_room(RoomEdit edit, ActionReply reply);
    // Sends what the user set to the saved room when the two differ and nothing is in flight;
    // answers the replies that wait for nothing more.
    void sync_room();
    void arm_resend(rt::Duration delay);
    void start_relay();

    // Mixer model, topology and bus values.
    void apply_config(HostConfig config);
    void clear_mixer();
    void publish_topology(bool forced);
    void request_bus_values(std::uint8_t bus);
    void send_bus_snapshot(std::uint8_t bus);
    void queue_change(std::uint8_t bus, protocol::BusChange change);
    void update_meter_subscription();

    // To the relay task, only while the relay is online.
    void send_json(const protocol::HostToRelay& message);
    void send_binary(protocol::Bytes bytes);

    // Saves what host.json is to hold. The text is made here; a state too large for a settings
    // file is not saved and its refusal given back: shown as the save's failure, or with
    // `refusing` not at all (the caller undoes its change and refuses the action with it). The
    // text is written on the worker, one save at a time: a save asked for while one is being
    // written waits, and a later one replaces it, so the newest state is written last.
    ActionResult save_settings(bool refusing = false);
    void start_save(std::string text);
    bool saving() const { return save_running_ || save_waiting_.has_value(); }
    void save_failed(std::string text);
    // Why the state shown as the save's failure was not saved, as the end of a sentence.
    std::string save_failure_cause() const;

    // The login item's file work, one job at a time on the worker: a change (`on`) or only a
    // look at the file, each followed by Event::LoginItemDone.
    void queue_login_item(std::optional<bool> on, std::optional<ActionReply> reply);
    void next_login_item_job();

    bool handle(Event event);  // false for the shutdown

    // The event handlers, one for each kind of `Event` (host.cpp checks that none is missing).
    // host.cpp
    void on(Event::GetState& e);
    void on(Event::Shutdown& e);
    void on(Event::Discovered& e);
    void on(Event::PublishDue& e);
    void on(Event::Update& e);
    void on(Event::SettingsWritten& e);
    void on(Event::RetrySave& e);
    void on(Event::SaveSlow& e);
    void on(Event::SettingsSettled& e);
    // host_desk.cpp
    void on(Event::DeskConnected& e);
    void on(Event::TestDeskStarted& e);
    void on(Event::Desk& e);
    void on(Event::DeskRead& e);
    void on(Event::AskReadOutAgain& e);
    void on_desk_status(x32::DeskStatus status);
    void on_desk_message(const osc::OscMessage& message);
    void on_xinfo(const osc::OscMessage& message);
    void on_meters(const osc::OscMessage& message);
    bool desk_current(std::uint64_t generation) const;
    bool desk_online() const;
    // host_actions.cpp
    void on(Event::Action& e);
    void act(Action::Discover& a, ActionReply& reply);  // one for each kind of `Action`
    void act(Action::ConnectDesk& a, ActionReply& reply);
    void act(Action::ConnectTestDesk& a, ActionReply& reply);
    void act(Action::DisconnectDesk& a, ActionReply& reply);
    void act(Action::SetConfig& a, ActionReply& reply);
    void act(Action::SetPassword& a, ActionReply& reply);
    void act(Action::SetRoomName& a, ActionReply& reply);
    void act(Action::NewRoom& a, ActionReply& reply);
    void act(Action::CopyLink& a, ActionReply& reply);
    void act(Action::SetOpenAtLogin& a, ActionReply& reply);
    void on(Event::LoginItemDone& e);
    void start_copy(std::string text);
    void on(Event::LinkCopied& e);
    void on(Event::SettingsKey& e);
    // A text sealed under the run key this host has given up, sealed again under its key; any
    // other text stays as it is. True when it changed.
    bool reseal(std::string& sealed) const;
    bool reseal(std::optional<std::string>& sealed) const;
    // Why the saved room cannot be shared, as the error line tells it: a new link is advised only
    // where the keychain's key can no longer come to open it.
    const char* secret_unreadable_text() const;
    void on(Event::RoomCreated& e);
    void on(Event::RetryRoom& e);
    void on(Event::RoomUpdated& e);
    void on(Event::ResendRoom& e);
    // host_relay.cpp
    void on(Event::Relay& e);
    void on_relay_event(relay::RelayEvent::Status& v);  // one for each kind of relay event
    void on_relay_event(relay::RelayEvent::Message& v);
    void on_relay_event(relay::RelayEvent::Binary& v);
    void forget_musicians();  // no musicians, watched buses or meters
    void on(Event::BusRead& e);
    void on(Event::BusAsked& e);
    void on(Event::AskAgain& e);
    void on(Event::CheckValue& e);
    void ask_desk(std::uint8_t bus, std::uint16_t key);  // a bare query, counted in the bus's ledger
    // The ledger of a desk bus, with the host's limits.
    AnswerLedger& ledger(std::uint8_t bus);
    // Arms the timer of a key of a desk bus when its ledger wants one.
    void arm_check(std::uint8_t bus, std::uint16_t key);
    void on(Event::FlushChanges& e);
    void on(Event::TopologyChanged& e);
    void on_musician_change(std::uint8_t bus, const std::vector<protocol::BusChange>& entries);
    void record_desk_value(const DeskValue& v);

    rt::Executor ex_;
    EventSender events_;

    // From the set-up.
    Saved saved_;
    std::string relay_url_;
    std::string web_url_;
    std::filesystem::path settings_path_;
    std::string version_;
    seal::Key key_;
    // While `key_` is a run key: why (the window's notice). After the keychain's key has taken
    // its place, the run key itself, for sealed texts still on their way back.
    std::optional<RunKeyNotice> run_key_;
    std::optional<seal::Key> given_up_key_;
    StateListener state_listener_;
    ClipboardWriter clipboard_;
    LoginItem login_item_;
    Timings timings_;
    Reach reach_;

    // The desk side: the connection, the test desk and what the desk told.
    struct DeskSide {
        std::optional<DeskTarget> desk;
        std::uint64_t desk_generation = 0;
        std::optional<simulator::TestDesk> test_desk;
        std::optional<x32::DeskInfo> desk_info;
        // Since the desk last came online: its latest "/xinfo" answer, and whether the read-out
        // is still to be applied (it takes that answer when its own query got none in time).
        std::optional<x32::DeskInfo> xinfo_heard;
        bool reading_out = false;
        MixerModel mixer;
        std::optional<rt::Clock::time_point> last_meter_time;
        std::optional<protocol::Bytes> last_meters;
        // The read-out's addresses that nothing has answered yet, asked again until something
        // does, and the number of the read-out they belong to.
        std::vector<std::string> read_out_missing;
        std::uint64_t read_out_round = 0;

        // Forgets what the read-out of the last connection gave.
        void forget_read_out() {
            read_out_missing.clear();
            desk_info.reset();
            xinfo_heard.reset();
            reading_out = false;
            mixer.clear();
        }
    };
    DeskSide desk_side_;
    HostConfig config_;
    std::vector<x32::DeskInfo> desks_;
    bool discovering_ = false;

    // Sharing: what the relay is shown of the desk (topology, bus values, queued changes).
    struct Sharing {
        std::optional<protocol::Topology> topology;
        std::set<std::uint8_t> shared_strips;
        std::map<std::uint8_t, std::uint8_t> strip_partners;
        std::map<std::uint8_t, BusValues> bus_values;
        // The answers still to come of each desk bus's reads and checks, and the musicians'
        // values waiting for the desk's word: kept across the reads of one desk connection
        // (answers of a replaced read still come), forgotten with the connection.
        std::map<std::uint8_t, AnswerLedger> ledgers;
        // The buses whose read task runs, one at a time for each bus, and each one's stop: a read
        // whose values were voided runs on (its answers still come) but ends after its batch, and
        // its end starts the next read.
        std::set<std::uint8_t> pending_reads;
        std::map<std::uint8_t, std::shared_ptr<std::atomic<bool>>> read_stops;
        std::set<std::uint8_t> waiting_snapshots;
        std::map<std::uint8_t, rt::Clock::time_point> snapshots_sent;  // when each bus's last one went out
        std::uint64_t read_counter = 0;
        std::map<std::uint8_t, std::map<std::uint16_t, protocol::BusChange>> pending_changes;
        bool flush_armed = false;
        bool topology_armed = false;
        std::uint64_t topology_rev = 1;

        // Forgets the bus values and the queued changes, and stops the reads in flight.
        void reset_values() {
            bus_values.clear();
            for (auto& [bus, stop] : read_stops) *stop = true;
            pending_changes.clear();
        }
    };
    Sharing sharing_;

    // The relay link and what its musicians asked for.
    struct RelayLinkSide {
        std::optional<relay::RelayLink> link;
        RelayStatus status = RelayStatus::Idle;
        std::uint64_t generation = 0;
        std::vector<std::uint8_t> watching;
        std::uint32_t clients = 0;
        bool meters = false;

        // No musicians, watched buses or meters (the desk subscription is the host's to update).
        void forget_musicians() {
            watching.clear();
            clients = 0;
            meters = false;
        }
    };
    RelayLinkSide relay_;

    // The room.
    std::optional<rt::TaskHandle> retry_timer_;
    std::uint64_t retry_token_ = 0;  // the number of the retry armed last
    bool rejected_new_room_ = false;
    // The room host.json holds: the saved room, or while a new room is being made the one it
    // replaces, which stays on disk until a creation succeeds.
    std::optional<SavedRoom> stored_room_;
    std::uint64_t room_requests_ = 0;  // creations started
    // Every creation up to this number is over: a success ends all creations started before it.
    std::uint64_t room_success_ = 0;
    bool creating_ = false;  // the latest creation has not answered yet
    // Rejections in a row, none of whose rooms stayed online for a retry period: from the second
    // on, new rooms wait, longer each time.
    int rejections_ = 0;
    std::optional<rt::Clock::time_point> online_since_;  // the relay link's last change to Online
    // When the last creation made because the relay rejected the room started (or is due).
    std::optional<rt::Clock::time_point> rejection_creation_;
    // Creations in a row that made a room the host could not take: the relay refused the new
    // room's name and password, left them unconfirmed, or gave an answer that cannot be used.
    int carry_refusals_ = 0;
    RoomWish carried_;             // what the latest creation carries
    bool retry_for_value_ = false;  // the pending retry waits because the carried values were refused
    // The change of the room on its way to the relay (one at a time, so that the relay ends with
    // what the user set last): its number, its room, what it asks for (the name; the password as
    // the sealed text of what the user set, or none for a removal) and the actions it answers.
    struct RoomSync {
        std::uint64_t number = 0;
        std::string room_id;
        std::optional<std::string> name;
        std::optional<std::optional<std::string>> password;
        bool full = false;  // both, sent once more after a change whose answer never came
        RoomWish wanted;    // what the user had set when it was sent
        std::vector<ActionReply> replies;
    };
    std::uint64_t edits_ = 0;
    std::optional<RoomSync> sync_in_flight_;
    std::vector<ActionReply> sync_waiting_;  // answered with the next change that is answered
    // A change got no answer that says what became of it (the saved room's `unsure`, kept in
    // host.json): the relay may still make it, now or much later, so the room's name and password
    // go once more when the resend timer says so (at once after a start), and the change's error
    // stays until the relay has confirmed them. Answers that say nothing in a row space the
    // resends further apart.
    bool resend_due_ = false;
    int unconfirmed_ = 0;
    bool edit_unconfirmed_ = false;  // the change's error is such a change, being retried
    std::optional<RoomWish> unanswered_;  // what the user had set when that change was sent
    std::optional<rt::TaskHandle> resend_timer_;
    std::uint64_t resend_token_ = 0;
    // The last failure to save host.json written to standard error; cleared by a save that works.
    std::optional<std::string> save_failure_said_;
    // Saving host.json: the writer, whether a save is on the worker, the newest text waiting for
    // it, and who waits for the saves to end (the shutdown's acknowledgement among them).
    SettingsWriter settings_writer_;
    bool save_running_ = false;
    std::optional<std::string> save_waiting_;
    std::vector<AckReply> settled_waiters_;
    // The save on the worker: its number and its text (written again should it fail). A failed
    // text that nothing newer replaced waits for its retry (numbered by its save), the pause
    // before that retry grows with each failure in a row, and the shutdown tries it once more.
    std::uint64_t save_serial_ = 0;
    std::string save_text_;
    std::optional<std::string> save_failed_text_;
    std::uint64_t save_failed_serial_ = 0;
    rt::Duration save_pause_{};
    bool save_slow_ = false;  // the save on the worker has run for Timings::save_slow
    bool ending_ = false;     // the shutdown has come: no more retries are armed
    // host.json could not be read at the start (why): nothing is saved over it in this run, and
    // whether a change was kept from the file for that.
    std::optional<std::string> settings_unread_;
    bool save_held_ = false;

    // The login item: whether its file was there when last looked at, and its file work.
    struct LoginItemJob {
        std::optional<bool> on;
        std::optional<ActionReply> reply;
    };
    bool open_at_login_ = false;
    bool login_item_busy_ = false;
    std::deque<LoginItemJob> login_item_jobs_;
    // Copying the join link: one copy on the tools lane at a time. A copy asked for while one runs
    // is answered with that copy's result when its link is the same; otherwise it waits, and a
    // later one replaces its link, answered together once the newest link has been copied.
    struct Copying {
        std::string text;
        std::vector<ActionReply> replies;
    };
    std::optional<Copying> copy_running_;
    std::optional<Copying> copy_waiting_;

    UpdateStatus update_{};
    ErrorTexts errors_;
    bool dirty_ = true;
    rt::Clock::time_point next_publish_{};  // no publication before this
    bool publish_armed_ = false;            // an Event::PublishDue is on its way
};

// Tasks the host starts; each posts exactly one event (dropped when the loop has gone).
rt::Task<void> discovery_task(EventSender events,
                              std::function<rt::Task<std::vector<x32::DeskInfo>>(rt::Duration)> find,
                              rt::Duration window);
// The bus reads running now in this process (for tests and benchmarks).
int bus_reads_running();
// Reads one bus (three passes over the addresses, a batch at a time) and posts Event::BusRead;
// once `stop` is set it ends after the batch it waits for.
rt::Task<void> read_bus_values(std::vector<std::string> addresses, x32::DeskLink link, EventSender events,
                               std::uint64_t generation, std::uint64_t request, std::uint8_t bus,
                               std::shared_ptr<const std::atomic<bool>> stop = nullptr);
rt::Task<void> create_room_task(std::optional<ActionReply> reply, std::string relay_url, std::string name,
                                std::optional<std::string> password, std::optional<std::string> sealed_password,
                                std::optional<SavedRoom> prior, EventSender events, std::string roots_pem,
                                std::uint64_t request, rt::Duration timeout = std::chrono::seconds(15));
rt::Task<void> update_room_task(RoomEdit edit, std::string relay_url, std::string room_id, std::string secret,
                                EventSender events, ActionReply reply, std::string roots_pem, std::uint64_t number,
                                rt::Duration timeout = std::chrono::seconds(15));

// "20 s", "0.4 s": a period as the window tells it.
std::string seconds_text(rt::Duration d);

// The host's error texts.
inline constexpr const char* kSettingsNotSaved = "The settings could not be saved, so the room and the other "
                                                 "changes last only until the program ends: ";
inline constexpr const char* kChangeNotSaved = "The change was not made, because the settings could not hold it: ";
inline constexpr const char* kSecretUnreadable = "The room's secret could not be read.";
inline constexpr const char* kWishUnreadable = "The password set earlier could not be read. Set the password again.";
inline constexpr const char* kNameTooLong = "The name is longer than 256 characters.";
inline constexpr const char* kPasswordTooLong = "The password is longer than 256 characters.";
inline constexpr const char* kSecretUnreadableNewLink = "The room's secret could not be read. Make a new link.";
inline constexpr const char* kSaveStillRunning =
    "host.json is still being written (the disk is slow): the latest changes are not saved yet.";
// Follows the unread file's path and why ("... could not be read (Input/output error)").
inline constexpr const char* kSettingsUnread =
    ", so this run started with the default settings and saves nothing over the file. Restart the program once "
    "it can be read.";
inline constexpr const char* kNoLoginItem = "Open at login is not available.";
inline constexpr const char* kLinkNotCopied = "The link was not copied: ";
inline constexpr const char* kNoLinkYet = "The link was not copied: there is no room yet.";
inline constexpr const char* kReplaced =
    "Another copy of this app has taken over the room. Close it, then restart this one.";

}  // namespace host

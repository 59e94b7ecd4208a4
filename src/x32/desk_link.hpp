#pragma once
// The client side of one connection to an X32-family desk: OSC over UDP (port 10023 on a desk).
//
// `DeskLink::connect` resolves the desk (IPv4 only), opens a UDP socket on 0.0.0.0 and an
// ephemeral port, reports Connecting, sends "/xremote" and "/xinfo" and starts three tasks:
//  - the receive loop: takes datagrams from the desk's IPv4 address only (others and undecodable
//    ones are dropped), turns the link Online on the first one (after Connecting or Offline it
//    first sends "/xremote" and the meter request again, for a desk switched on after the link
//    or back from a silence), reports each message, then answers the queries that wait for its
//    address;
//  - the renewal task: "/xremote" and the meter request every 8 s;
//  - the keep-alive task: every 2.5 s, Offline after more than 6.5 s of silence (not while the
//    desk never answered), then "/xinfo".
// Everything received and every status change reaches the owner through one callback taking an
// `x32::DeskEvent`; the callback must only hand the event on (the link's tasks call it, at times
// under the state lock) and must not call back into the link.
//
// The handle is cheap to copy; its tasks hold copies too, so dropping the owner's copy does not
// stop them: `close()` does. Two locks, each held only for short sections and never together: the
// state lock (status, last-datagram time, meter subscription, pending queries) and the task list.
//
// Queries: `query` sends an address bare and waits for the next message that bears it;
// `query_all` asks many, 24 at a time, with further passes for the unanswered; `read_config`
// reads the desk's description and the names, colours and links of all strips and buses.
#include "osc/osc.hpp"
#include "rt/rt.hpp"
#include "x32/types.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace x32 {


// What a link reports: one received message, or its new status.
struct DeskEvent {
    struct Message {
        osc::OscMessage message;
    };
    struct Status {
        DeskStatus status;
    };
    std::variant<Message, Status> value;

    DeskEvent(Message m) : value(std::move(m)) {}
    DeskEvent(Status s) : value(s) {}
    DeskEvent(osc::OscMessage m) : value(Message{std::move(m)}) {}
    DeskEvent(DeskStatus s) : value(Status{s}) {}
    const osc::OscMessage* message() const;
    std::optional<DeskStatus> status() const;
};

using DeskEventCallback = std::function<void(DeskEvent)>;

// The meter request the link renews: "/meters" with the path, 0, 0 and the time factor.
struct MeterSubscription {
    std::string path;
    std::int32_t factor = 0;
    bool operator==(const MeterSubscription&) const = default;
};
// The host's one subscription: "/meters/0" with time factor 2.
inline MeterSubscription host_meters() { return {"/meters/0", 2}; }

// The link's periods and time-outs. The program uses the defaults; tests scale them down.
struct LinkTimings {
    rt::Duration renew = std::chrono::seconds(8);
    rt::Duration keep_alive = std::chrono::milliseconds(2500);
    rt::Duration silence = std::chrono::milliseconds(6500);  // Offline after strictly more than this
    rt::Duration receive_error_pause = std::chrono::milliseconds(500);
    rt::Duration query_timeout = std::chrono::milliseconds(400);  // per query of query_all
    rt::Duration xinfo_timeout = std::chrono::seconds(1);          // the read-out's "/xinfo"
    // set_meters asks for the same subscription again at most once in this period: the desk
    // holds a subscription for 10 s after its request, so one asked for less than this ago still
    // runs there until the next renewal.
    rt::Duration meter_repeat = std::chrono::seconds(1);
};

// What the read-out gives: every message that answered one of its addresses (each address at
// most once, in no particular order) and the desk's description, or none when "/xinfo" got no
// answer in time.
struct ReadOut {
    std::vector<osc::OscMessage> replies;
    std::optional<DeskInfo> info;
};

// At most this many queries of one query_all wait at a time.
inline constexpr std::size_t QUERY_BATCH = 24;
// Passes that the read-out (and the host's bus reads) ask for.
inline constexpr unsigned QUERY_PASSES = 3;

// `paths` without repeats, each kept at its first place.
std::vector<std::string> unique_paths(const std::vector<std::string>& paths);
// The read-out's 160 addresses: each strip's name and colour, each bus's name and colour, the
// 8 bus-pair links, then the 24 strip-pair links.
std::vector<std::string> read_out_paths();

namespace detail {
struct LinkCore;
struct TaskList;
}  // namespace detail

class DeskLink {
public:
    // Resolves `host` (an IPv4 or IPv6 literal without a lookup; a name with the system resolver,
    // whose blocking lookup Asio runs on a thread of its own, never the runtime thread) and takes its first IPv4 address, opens the socket and starts the
    // link on `ex`. The error is the resolver's or the socket's text, or "no IPv4 address".
    // Reports Status(Connecting) through `sink` before it returns the link.
    static rt::Task<std::expected<DeskLink, std::string>> connect(rt::Executor ex, std::string host,
                                                                    std::uint16_t port, DeskEventCallback sink,
                                                                    LinkTimings timings = {});

    // One non-blocking attempt to send the message to the desk; dropped without notice when the
    // socket cannot take it at once.
    void send(std::string_view address, const std::vector<osc::OscArg>& args = {}) const;
    DeskStatus status() const;
    // Replaces the meter subscription and requests it at once, unless the same one was requested
    // less than LinkTimings::meter_repeat ago (the renewal keeps that one); none stops renewing it.
    void set_meters(std::optional<MeterSubscription> meters) const;
    // Aborts the link's tasks, ends the waiting queries with nothing, drops the meter
    // subscription and stores Closed (not reported). The handle stays usable.
    void close() const;

    // The answering message, or nothing when none came within `timeout` or the link was closed.
    rt::Task<std::optional<osc::OscMessage>> query(std::string address, rt::Duration timeout) const;
    // Answers by address; unanswered addresses are absent. `passes` rounds over what is left.
    rt::Task<std::map<std::string, osc::OscMessage>> query_all(std::vector<std::string> addresses,
                                                               unsigned passes) const;
    // The read-out: "/xinfo" (LinkTimings::xinfo_timeout) alongside query_all of the 160
    // read_out_paths() with 3 passes.
    static rt::Task<ReadOut> read_config(DeskLink link);

    // The host text the link was made for, exactly as given.
    const std::string& host() const;
    // The local UDP port of the link's socket.
    std::uint16_t local_port() const;
    const LinkTimings& timings() const;
    // When the last datagram was taken from the desk (when the link was built, before the first).
    rt::Clock::time_point last_datagram() const;
    // One keep-alive tick as if the time were `now`: Offline when the desk answered before and
    // has been silent for more than the silence limit, then "/xinfo".
    void keep_alive_tick(rt::Clock::time_point now) const;

private:
    DeskLink(std::shared_ptr<detail::LinkCore> core, std::shared_ptr<detail::TaskList> tasks)
        : core_(std::move(core)), tasks_(std::move(tasks)) {}
    void set_status(DeskStatus status) const;
    void renew_meters() const;
    static rt::Task<void> receive_loop(DeskLink self);
    static rt::Task<void> renew_subscriptions(DeskLink self);
    static rt::Task<void> keep_alive(DeskLink self);
    static rt::Task<std::optional<osc::OscMessage>> run_query(DeskLink self, std::string address,
                                                              rt::Duration timeout);
    static rt::Task<std::map<std::string, osc::OscMessage>> run_query_all(DeskLink self,
                                                                          std::vector<std::string> addresses,
                                                                          unsigned passes);

    std::shared_ptr<detail::LinkCore> core_;
    std::shared_ptr<detail::TaskList> tasks_;
};

}  // namespace x32

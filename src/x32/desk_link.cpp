#include "x32/desk_link.hpp"

#include "net/socket.hpp"
#include "x32/address.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <unordered_set>

namespace x32 {

namespace asio = boost::asio;
using asio::ip::udp;

const osc::OscMessage* DeskEvent::message() const {
    auto* m = std::get_if<Message>(&value);
    return m ? &m->message : nullptr;
}
std::optional<DeskStatus> DeskEvent::status() const {
    if (auto* s = std::get_if<Status>(&value)) return s->status;
    return std::nullopt;
}

// One query waiting for a message under its address.
struct PendingQuery {
    std::uint64_t id = 0;
    rt::OneshotSender<osc::OscMessage> reply;
};
using PendingQueries = std::map<std::string, std::vector<PendingQuery>, std::less<>>;

// The mutable part of a link, under the state lock.
struct LinkState {
    std::optional<MeterSubscription> meters;
    // The meter request sent last, and when.
    std::optional<MeterSubscription> requested;
    rt::Clock::time_point requested_at;
    rt::Clock::time_point last_datagram;
    PendingQueries pending;
    std::uint64_t query_counter = 0;
    DeskStatus status = DeskStatus::Closed;
    // Set by close: from then on nothing changes the status and the tasks stop at their next step
    // (an abort reaches a task only at its next wait).
    bool closed = false;
};

namespace detail {

struct LinkCore {
    explicit LinkCore(rt::Executor e) : ex(e), socket(e) {}
    rt::Executor ex;
    udp::socket socket;
    int fd = -1;  // the socket's descriptor, for sends from any thread
    std::uint16_t local_port = 0;
    std::string host;
    udp::endpoint desk;
    DeskEventCallback sink;
    LinkTimings timings;
    std::mutex state_lock;
    LinkState state;
};

struct TaskList {
    std::mutex lock;
    std::vector<rt::TaskHandle> tasks;
};

}  // namespace detail

std::vector<std::string> unique_paths(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    out.reserve(paths.size());
    std::unordered_set<std::string_view> seen;
    for (const auto& p : paths)
        if (seen.insert(p).second) out.push_back(p);
    return out;
}

std::vector<std::string> read_out_paths() {
    std::vector<std::string> out;
    out.reserve(160);
    for (std::uint8_t s = 0; s < STRIP_COUNT; ++s) {
        out.push_back(name_path(s));
        out.push_back(color_path(s));
    }
    for (std::uint8_t b = 1; b <= BUS_COUNT; ++b) {
        out.push_back(bus_name_path(b));
        out.push_back(bus_color_path(b));
    }
    for (std::uint8_t b = 1; b < BUS_COUNT; b += 2) out.push_back(bus_link_path(b));
    for (std::uint8_t s = 0; s < STRIP_COUNT; s += 2) out.push_back(link_path(s));
    return out;
}

rt::Task<std::expected<DeskLink, std::string>> DeskLink::connect(rt::Executor ex, std::string host,
                                                                   std::uint16_t port, DeskEventCallback sink,
                                                                   LinkTimings timings) {
    using Result = std::expected<DeskLink, std::string>;
    // 1. The desk's IPv4 address: a literal as it is, a name through the resolver (Asio runs
    //    the blocking lookup on a thread of its own).
    std::optional<asio::ip::address_v4> desk_ip;
    boost::system::error_code ec;
    const auto literal = asio::ip::make_address(host, ec);
    if (!ec) {
        if (literal.is_v4()) desk_ip = literal.to_v4();
    } else {
        udp::resolver resolver(ex);
        const std::string service = std::to_string(port);
        auto lookup = resolver.async_resolve(host, service, udp::resolver::numeric_service,
                                             asio::as_tuple(asio::use_awaitable));
        auto [rerr, results] = co_await std::move(lookup);
        if (rerr) co_return Result(std::unexpect, rerr.message());
        for (const auto& entry : results) {
            if (entry.endpoint().address().is_v4()) {
                desk_ip = entry.endpoint().address().to_v4();
                break;
            }
        }
    }
    if (!desk_ip) co_return Result(std::unexpect, "no IPv4 address");

    // 2. The socket on any local address and a port the system picks.
    auto core = std::make_shared<detail::LinkCore>(ex);
    net::open_cloexec(core->socket, udp::v4(), ec);
    if (!ec) core->socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (ec) co_return Result(std::unexpect, ec.message());
    core->fd = core->socket.native_handle();
    core->local_port = core->socket.local_endpoint(ec).port();

    // 3. The link core with a fresh state.
    core->host = std::move(host);
    core->desk = udp::endpoint(*desk_ip, port);
    core->sink = std::move(sink);
    core->timings = timings;
    core->state.last_datagram = rt::Clock::now();
    DeskLink link(core, std::make_shared<detail::TaskList>());

    // 4. and 5.
    link.set_status(DeskStatus::Connecting);
    link.send("/xremote");
    link.send("/xinfo");

    // 6. The three tasks, each with its own copy of the handle.
    {
        std::lock_guard lk(link.tasks_->lock);
        link.tasks_->tasks.push_back(rt::spawn(ex, receive_loop(link)));
        link.tasks_->tasks.push_back(rt::spawn(ex, renew_subscriptions(link)));
        link.tasks_->tasks.push_back(rt::spawn(ex, keep_alive(link)));
    }
    co_return Result(std::move(link));
}

void DeskLink::send(std::string_view address, const std::vector<osc::OscArg>& args) const {
    const osc::Bytes datagram = osc::encode(address, args);
    // One attempt that never waits; a failure drops the datagram.
    (void)::sendto(core_->fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL, core_->desk.data(),
                   static_cast<socklen_t>(core_->desk.size()));
}

DeskStatus DeskLink::status() const {
    std::lock_guard lk(core_->state_lock);
    return core_->state.status;
}

void DeskLink::set_status(DeskStatus status) const {
    // The change and its report are one step: the callback only hands the event on.
    std::lock_guard lk(core_->state_lock);
    if (core_->state.closed || core_->state.status == status) return;
    core_->state.status = status;
    core_->sink(DeskEvent::Status{status});
}

void DeskLink::set_meters(std::optional<MeterSubscription> meters) const {
    {
        std::lock_guard lk(core_->state_lock);
        auto& st = core_->state;
        if (st.closed) return;
        st.meters = std::move(meters);
        // However often the subscription is dropped and set again, the desk is asked for it at
        // most once a period.
        if (st.meters && st.requested == st.meters && rt::Clock::now() - st.requested_at < core_->timings.meter_repeat)
            return;
    }
    renew_meters();
}

void DeskLink::renew_meters() const {
    std::optional<MeterSubscription> meters;
    {
        std::lock_guard lk(core_->state_lock);
        meters = core_->state.meters;
        if (meters) {
            core_->state.requested = meters;
            core_->state.requested_at = rt::Clock::now();
        }
    }
    if (!meters) return;
    send("/meters", {osc::OscArg::string(std::move(meters->path)), osc::OscArg::integer(0), osc::OscArg::integer(0),
                     osc::OscArg::integer(meters->factor)});
}

void DeskLink::close() const {
    {
        std::lock_guard lk(tasks_->lock);
        std::vector<rt::TaskHandle> tasks;
        tasks.swap(tasks_->tasks);
        for (const auto& t : tasks) t.abort();
    }
    PendingQueries dropped;  // the waiters' senders go when this does: each query ends at once
    {
        std::lock_guard lk(core_->state_lock);
        dropped.swap(core_->state.pending);
        core_->state.meters.reset();
        core_->state.status = DeskStatus::Closed;
        core_->state.closed = true;
    }
}

const std::string& DeskLink::host() const { return core_->host; }
std::uint16_t DeskLink::local_port() const { return core_->local_port; }
const LinkTimings& DeskLink::timings() const { return core_->timings; }

rt::Clock::time_point DeskLink::last_datagram() const {
    std::lock_guard lk(core_->state_lock);
    return core_->state.last_datagram;
}

rt::Task<void> DeskLink::receive_loop(DeskLink self) {
    auto& core = *self.core_;
    std::vector<std::uint8_t> buffer(65536);
    const auto desk_ip = core.desk.address().to_v4();
    for (;;) {
        udp::endpoint from;
        auto receive = core.socket.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
        auto [ec, n] = co_await std::move(receive);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            self.set_status(DeskStatus::Offline);
            co_await rt::sleep(core.timings.receive_error_pause);
            continue;
        }
        // Only the desk's own address counts; the source port is not compared.
        if (!from.address().is_v4() || from.address().to_v4() != desk_ip) continue;
        auto message = osc::decode(std::span<const std::uint8_t>(buffer.data(), n));
        if (!message) continue;

        DeskStatus previous;
        {
            // The new time and the change to Online in one step, so that a keep-alive tick in
            // between cannot find the old time and turn the link Offline.
            std::lock_guard lk(core.state_lock);
            if (core.state.closed) co_return;
            core.state.last_datagram = rt::Clock::now();
            previous = core.state.status;
            if (previous != DeskStatus::Online) {
                core.state.status = DeskStatus::Online;
                core.sink(DeskEvent::Status{DeskStatus::Online});
            }
        }
        // The desk holds no subscription of this link yet: it was switched on after the link
        // (the first "/xremote" went to nobody) or it comes back after a silence.
        if (previous != DeskStatus::Online) {
            self.send("/xremote");
            self.renew_meters();
        }
        core.sink(DeskEvent::Message{*message});

        std::vector<PendingQuery> waiters;
        {
            std::lock_guard lk(core.state_lock);
            auto it = core.state.pending.find(message->address);
            if (it != core.state.pending.end()) {
                waiters = std::move(it->second);
                core.state.pending.erase(it);
            }
        }
        for (auto& w : waiters) w.reply.send(*message);
    }
}

void DeskLink::keep_alive_tick(rt::Clock::time_point now) const {
    {
        // The silence test and the change to Offline in one step (see the receive loop). A desk
        // that never answered keeps the link Connecting.
        std::lock_guard lk(core_->state_lock);
        if (core_->state.closed) return;
        auto& st = core_->state;
        if (st.status != DeskStatus::Connecting && st.status != DeskStatus::Offline &&
            now - st.last_datagram > core_->timings.silence) {
            st.status = DeskStatus::Offline;
            core_->sink(DeskEvent::Status{DeskStatus::Offline});
        }
    }
    send("/xinfo");
}

rt::Task<void> DeskLink::keep_alive(DeskLink self) {
    rt::Interval ticks(co_await asio::this_coro::executor, self.core_->timings.keep_alive);
    for (;;) {
        co_await ticks.tick();
        self.keep_alive_tick(rt::Clock::now());
    }
}

rt::Task<void> DeskLink::renew_subscriptions(DeskLink self) {
    rt::Interval ticks(co_await asio::this_coro::executor, self.core_->timings.renew);
    for (;;) {
        co_await ticks.tick();
        self.send("/xremote");
        self.renew_meters();
    }
}

rt::Task<std::optional<osc::OscMessage>> DeskLink::query(std::string address, rt::Duration timeout) const {
    return run_query(*this, std::move(address), timeout);
}

rt::Task<std::map<std::string, osc::OscMessage>> DeskLink::query_all(std::vector<std::string> addresses,
                                                                     unsigned passes) const {
    return run_query_all(*this, std::move(addresses), passes);
}

namespace {
// Takes a query's waiter out of the pending table when the query ends, however it ends.
struct WaiterCleanup {
    detail::LinkCore* core;
    const std::string* address;
    std::uint64_t id;
    ~WaiterCleanup() {
        std::vector<PendingQuery> removed;  // dropped after the lock is released
        std::lock_guard lk(core->state_lock);
        auto it = core->state.pending.find(*address);
        if (it == core->state.pending.end()) return;
        auto& list = it->second;
        for (auto w = list.begin(); w != list.end();) {
            if (w->id == id) {
                removed.push_back(std::move(*w));
                w = list.erase(w);
            } else {
                ++w;
            }
        }
        if (list.empty()) core->state.pending.erase(it);
    }
};
}  // namespace

rt::Task<std::optional<osc::OscMessage>> DeskLink::run_query(DeskLink self, std::string address,
                                                             rt::Duration timeout) {
    auto channel = rt::oneshot<osc::OscMessage>();
    rt::OneshotReceiver<osc::OscMessage> reply = std::move(channel.second);
    std::uint64_t id;
    {
        // Registered before the datagram leaves, so no answer can arrive unseen.
        std::lock_guard lk(self.core_->state_lock);
        if (self.core_->state.closed) co_return std::nullopt;  // no receive loop is left to answer
        id = ++self.core_->state.query_counter;
        self.core_->state.pending[address].push_back(PendingQuery{id, std::move(channel.first)});
    }
    WaiterCleanup cleanup{self.core_.get(), &address, id};
    self.send(address);
    auto wait = reply.receive();
    auto answer = co_await rt::timeout(timeout, std::move(wait));
    if (answer && *answer) co_return std::move(**answer);
    co_return std::nullopt;
}

rt::Task<std::map<std::string, osc::OscMessage>> DeskLink::run_query_all(DeskLink self,
                                                                         std::vector<std::string> addresses,
                                                                         unsigned passes) {
    using Answer = std::pair<std::size_t, std::optional<osc::OscMessage>>;
    std::map<std::string, osc::OscMessage> result;
    std::vector<std::string> todo = unique_paths(addresses);
    const rt::Executor ex = self.core_->ex;
    const rt::Duration timeout = self.core_->timings.query_timeout;
    for (unsigned pass = 0; pass < passes && !todo.empty(); ++pass) {
        std::vector<std::string> unanswered;
        for (std::size_t start = 0; start < todo.size(); start += QUERY_BATCH) {
            const std::size_t end = std::min(start + QUERY_BATCH, todo.size());
            auto channel = rt::channel<Answer>();
            rt::Receiver<Answer> answers = std::move(channel.second);
            std::vector<rt::ScopedTask> batch;  // aborted with this task
            batch.reserve(end - start);
            {
                rt::Sender<Answer> tx = std::move(channel.first);
                for (std::size_t i = start; i < end; ++i) {
                    batch.emplace_back(rt::spawn(ex, [self, tx, i, address = todo[i], timeout]() -> rt::Task<void> {
                        auto q = self.query(address, timeout);
                        auto answer = co_await std::move(q);
                        tx.send(Answer{i, std::move(answer)});
                    }));
                }
            }
            std::vector<std::optional<osc::OscMessage>> got(end - start);
            for (std::size_t k = start; k < end; ++k) {
                auto a = co_await answers.receive();
                if (!a) break;  // every query has ended
                got[a->first - start] = std::move(a->second);
            }
            for (std::size_t i = start; i < end; ++i) {
                if (got[i - start])
                    result.insert_or_assign(todo[i], std::move(*got[i - start]));
                else
                    unanswered.push_back(todo[i]);
            }
        }
        todo = std::move(unanswered);
    }
    co_return result;
}

rt::Task<ReadOut> DeskLink::read_config(DeskLink link) {
    auto xinfo = link.query("/xinfo", link.core_->timings.xinfo_timeout);
    auto values = link.query_all(read_out_paths(), QUERY_PASSES);
    using namespace asio::experimental::awaitable_operators;
    auto both = std::move(xinfo) && std::move(values);
    auto [description, answers] = co_await std::move(both);
    ReadOut out;
    out.replies.reserve(answers.size());
    for (auto& [address, message] : answers) out.replies.push_back(std::move(message));
    if (description) out.info = DeskInfo::from_xinfo(description->args, link.host());
    co_return out;
}

}  // namespace x32

#include "host/host.hpp"

namespace host {

Host::Host(rt::Executor ex, EventSender events, HostSetup setup)
    : ex_(std::move(ex)),
      events_(std::move(events)),
      version_(std::move(setup.version)),
      state_listener_(std::move(setup.state_listener)),
      clipboard_(std::move(setup.clipboard)),
      timings_(setup.timings) {}

rt::Task<void> Host::run(Host host, EventReceiver events) {
    host.publish();
    for (;;) {
        auto ev = co_await events.receive();
        if (!ev) break;  // cannot happen while the host holds its own sender
        if (!host.handle(std::move(*ev))) break;
        host.publish();
    }
    events.close();
}

void Host::publish() {
    if (!dirty_) return;
    dirty_ = false;
    if (state_listener_) state_listener_(snapshot());
}

HostState Host::snapshot() const { return HostState{version_}; }

bool Host::handle(Event event) {
    return std::visit(
        [&](auto& e) -> bool {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, Event::GetState>) {
                e.reply.send(snapshot());
            } else if constexpr (std::is_same_v<E, Event::Shutdown>) {
                e.reply.send(Ack{});
                return false;
            }
            return true;
        },
        event.kind);
}

}  // namespace host

#pragma once
// The host core: one task, the host loop, owns every piece of the host's state and handles the
// host's events one at a time (requests from the window and the status item, desk, relay, room
// and timer results). It publishes a fresh `HostState` through the state listener after every
// event that changed something. Everything else reaches it through the event channel of
// events.hpp, most often through a `HostHandle`.
#include "host/events.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace host {

// Called on the host loop with every published state.
using StateListener = std::function<void(const HostState&)>;
// Called on the host loop with the join link to put on the clipboard.
using ClipboardWriter = std::function<void(const std::string&)>;

// The host's own timer periods. The program always uses these defaults; tests may shorten them.
struct Timings {
    rt::Duration flush = std::chrono::milliseconds(20);      // coalesced desk changes to the relay
    rt::Duration topology = std::chrono::milliseconds(250);  // republish after a name/colour/link change
    rt::Duration room_retry = std::chrono::seconds(5);       // retry a failed room creation
    rt::Duration meters = std::chrono::milliseconds(80);     // at most one meter frame per period
};

// What the set-up step hands to the host.
struct HostSetup {
    std::string version;
    StateListener state_listener;
    ClipboardWriter clipboard;
    Timings timings{};
};

class Host {
public:
    Host(rt::Executor ex, EventSender events, HostSetup setup);
    Host(Host&&) = default;
    Host& operator=(Host&&) = delete;

    // The host loop: runs until `Event::Shutdown`. Start it with
    // rt::spawn(ex, host::Host::run(std::move(host), std::move(receiver))).
    static rt::Task<void> run(Host host, EventReceiver events);

    // Publishes the state if something changed since the last publication.
    void publish();
    HostState snapshot() const;

private:
    // Handles one event; false for the shutdown.
    bool handle(Event event);

    rt::Executor ex_;
    EventSender events_;
    std::string version_;
    StateListener state_listener_;
    ClipboardWriter clipboard_;
    Timings timings_;
    bool dirty_ = true;
};

}  // namespace host

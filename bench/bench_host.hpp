// The host as the benchmarks run it: bus 1 and strips 1 to 8 of the desk at `desk_host`:`desk_port`
// shared in a room "bench" (its secret "bench-secret") on `relay_url`, its settings in `folder`,
// and a login item that does nothing.
#pragma once

#include "host/host.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

inline host::HostSetup bench_host_setup(const std::string& relay_url, const std::string& desk_host,
                                        std::uint16_t desk_port, const std::filesystem::path& folder) {
    auto key = seal::Key::random();
    host::HostSetup setup;
    setup.saved.room = host::SavedRoom{relay_url, "bench", seal::seal(key, "bench-secret"), "Bench", std::nullopt};
    setup.saved.deskHost = desk_host;
    setup.saved.config = host::HostConfig{{1}, {0, 1, 2, 3, 4, 5, 6, 7}};
    setup.saved.configured = true;
    setup.relay_url = relay_url;
    setup.web_url = "https://app.bench.invalid";
    setup.settings_path = folder / "host.json";
    setup.version = "0.0.0";
    setup.key = std::move(key);
    setup.login_item.exists = [] { return false; };
    setup.login_item.set = [](bool) -> host::ActionResult { return {}; };
    setup.reach.desk_port = desk_port;
    return setup;
}

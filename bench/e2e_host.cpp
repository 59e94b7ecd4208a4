// The host without its window, for the end-to-end change benchmark: the real host loop with the
// real relay task and desk link, on the runtime the desktop program builds (its default pool).
//
//   e2e_host RELAY_URL DESK_ADDRESS DESK_PORT FOLDER
//
// It shares bus 1 and strips 1 to 8 of the desk at DESK_ADDRESS:DESK_PORT in a room "bench" on
// RELAY_URL (http://127.0.0.1:PORT), keeps its settings in FOLDER and runs until its standard
// input closes. The room's secret is "bench-secret".
#include "host/host.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: e2e_host RELAY_URL DESK_ADDRESS DESK_PORT FOLDER\n");
        return 2;
    }
    const std::string relay_url = argv[1];
    auto key = seal::Key::random();
    host::Saved saved;
    saved.room = host::SavedRoom{relay_url, "bench", seal::seal(key, "bench-secret"), "Bench", std::nullopt};
    saved.deskHost = argv[2];
    saved.config = host::HostConfig{{1}, {0, 1, 2, 3, 4, 5, 6, 7}};
    saved.configured = true;

    host::HostSetup setup;
    setup.saved = std::move(saved);
    setup.relay_url = relay_url;
    setup.web_url = "https://app.bench.invalid";
    setup.settings_path = std::filesystem::path(argv[4]) / "host.json";
    setup.version = "0.0.0";
    setup.key = std::move(key);
    setup.login_item.exists = [] { return false; };
    setup.login_item.set = [](bool) -> host::ActionResult { return {}; };
    setup.reach.desk_port = static_cast<std::uint16_t>(std::atoi(argv[3]));

    // E2E_THREADS overrides the pool size, to compare pools.
    const char* threads = std::getenv("E2E_THREADS");
    rt::Runtime runtime(threads ? static_cast<unsigned>(std::atoi(threads)) : 0u);
    auto ex = runtime.executor();
    auto [tx, rx] = host::event_channel();
    auto task = rt::spawn(ex, host::Host::run(ex, tx, std::move(rx), std::move(setup)));
    host::HostHandle handle(tx);

    char c;
    while (::read(0, &c, 1) > 0) {
    }
    handle.shutdown();
    task.wait_for(std::chrono::seconds(5));
    runtime.stop();
    return 0;
}

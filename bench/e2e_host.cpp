// The host without its window, for the end-to-end change benchmark: the real host loop with the
// real relay task and desk link, on the runtime the desktop program builds (its default pool).
//
//   e2e_host RELAY_URL DESK_ADDRESS DESK_PORT FOLDER
//
// It shares bus 1 and strips 1 to 8 of the desk at DESK_ADDRESS:DESK_PORT in a room "bench" on
// RELAY_URL (http://127.0.0.1:PORT), keeps its settings in FOLDER and runs until its standard
// input closes. The room's secret is "bench-secret".
#include "bench_host.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: e2e_host RELAY_URL DESK_ADDRESS DESK_PORT FOLDER\n");
        return 2;
    }
    auto setup = bench_host_setup(argv[1], argv[2], static_cast<std::uint16_t>(std::atoi(argv[3])), argv[4]);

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

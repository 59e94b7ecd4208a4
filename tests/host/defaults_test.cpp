// The program's own periods and sizes: every timing struct is built with its defaults and compared
// with the protocol's figures. Tests elsewhere shorten these, so only this test sees them.
#include "host/host.hpp"
#include "relay/relay.hpp"
#include "simulator/simulator.hpp"
#include "updater/updater.hpp"
#include "x32/desk_link.hpp"
#include "x32/discovery.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// Truncates any std::chrono duration to whole milliseconds, so periods kept in seconds,
// microseconds or ms can share one comparison type; 1999 microseconds would become 1 ms.
template <class D>
ms in_ms(D d) {
    return std::chrono::duration_cast<ms>(d);
}

TEST(Defaults, PeriodsAndSizesAreTheProtocolsFigures) {
    // Each struct is value-initialised with {}, so every field compared below holds the value its
    // type gives by default and nothing set elsewhere.
    const x32::LinkTimings link{};
    const simulator::TestDeskTiming test_desk{};
    const host::Timings host{};
    const host::Reach reach{};
    const relay::RelayTimings relay{};
    const updater::TaskTimings update{};
    // One Row pairs a label with the actual and wanted periods, so one loop checks them all and
    // the failure message names the row.
    struct Row {
        const char* what;
        ms actual;
        ms want;
    };
    // The wanted figures are chrono literals stored as ms; seconds convert without loss, so 8s
    // becomes 8000 and 1800s becomes 1800000.
    const Row rows[] = {
        {"desk link renewal", in_ms(link.renew), 8s},
        {"desk link keep-alive", in_ms(link.keep_alive), 2500ms},
        {"desk link silence before offline", in_ms(link.silence), 6500ms},
        {"desk link pause after a receive error", in_ms(link.receive_error_pause), 500ms},
        {"desk query time-out", in_ms(link.query_timeout), 400ms},
        {"discovery window", in_ms(x32::DISCOVERY_WINDOW), 1200ms},
        {"test desk meter tick", in_ms(test_desk.tick), 50ms},
        {"test desk subscription lifetime", in_ms(test_desk.lifetime), 10s},
        {"host change flush", in_ms(host.flush), 20ms},
        {"host topology republish", in_ms(host.topology), 250ms},
        {"host room retry", in_ms(host.room_retry), 5s},
        {"host meter period", in_ms(host.meters), 80ms},
        {"host discovery window", in_ms(host.discovery), 1200ms},
        {"host write settling before its check", in_ms(host.confirm), 150ms},
        {"host check asked again", in_ms(host.confirm_retry), 1s},
        {"host answer given up", in_ms(host.answer_limit), 5s},
        {"host background round of a bus", in_ms(host.recheck), 15s},
        {"host background step", in_ms(host.recheck_step), 1s},
        {"relay ping", in_ms(relay.ping_every), 25s},
        {"relay pong window", in_ms(relay.pong_within), 10s},
        {"relay timings the host passes on", in_ms(reach.relay_timings.ping_every), 25s},
        {"desk link timings the host passes on", in_ms(reach.link_timings.renew), 8s},
        {"test desk timing the host passes on", in_ms(reach.test_desk_timing.lifetime), 10s},
        {"first update check", in_ms(update.first_check), 30s},
        {"update check period", in_ms(update.period), 1800s},
    };
    // The raw counts are compared so that a failure prints plain millisecond numbers, with the
    // row's label streamed after them.
    for (const auto& r : rows) EXPECT_EQ(r.actual.count(), r.want.count()) << r.what;
    // The batch size and the recheck rate are counts, not periods, so they are checked on their
    // own outside the table.
    EXPECT_EQ(x32::QUERY_BATCH, 24u) << "queries sent at once";
    EXPECT_EQ(host.recheck_rate, 40u) << "background queries a second, all buses together";
    // The port the host passes on for reaching the desk is compared as a plain number.
    EXPECT_EQ(reach.desk_port, 10023);
}

}  // namespace

/*
 * Tests how the host turns desk OSC values into the relay's integer units and back. It also tests
 * building and comparing a topology from desk tables and a host configuration, and planning desk
 * writes from one bus's change frame. Topology tests fill a fresh DeskTables, then pass its
 * inventory to build_topology. ChangeTest builds one topology in SetUp and hands plan_change the
 * shared strips and partner map derived from it. The ledger test runs AnswerLedger through
 * scripted reports and timer steps.
 */
#include "host/topology.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>

namespace {

using host::BusValues;
using protocol::BusChange;
using x32::Control;

// Wraps one argument into a message, the only shape these tests send.
osc::OscMessage msg(std::string address, osc::OscArg arg) { return {std::move(address), {std::move(arg)}}; }

// Each number is scaled by the default resolution's full scale for its control (160 for a send
// level, 1023 for a master level, 100 for a pan), rounded, and clamped to 0 and that scale, with
// NaN giving 0. An on is 1 for any nonzero number, even a negative one. For example, a master at
// 0.75 gives 1023 × 0.75 = 767.25, kept as 767.
TEST(DeskValues, ConvertToTheRelayUnits) {
    struct Case {
        Control control;
        bool master;
        double number;
        std::uint16_t want;
    } cases[] = {
        {Control::Level, false, 0.75, 120},  {Control::Level, true, 0.75, 767},   {Control::Pan, false, 0.5, 50},
        {Control::On, false, 0.0, 0},        {Control::On, false, 1.0, 1},        {Control::On, true, -0.5, 1},
        {Control::Level, false, 0.003125, 1},  // 0.5 rounds away from zero
        {Control::Level, false, -1.0, 0},    {Control::Level, true, 1e9, 1023},
        {Control::Pan, false, std::numeric_limits<double>::quiet_NaN(), 0},
        // Beyond the desk's own full scale: the full scale.
        {Control::Level, false, 2.0, 160},   {Control::Level, true, 3.0, 1023},   {Control::Pan, false, 1.01, 100},
        {Control::Level, false, 1.0, 160},   {Control::Level, true, std::numeric_limits<double>::infinity(), 1023},
        {Control::Level, false, -std::numeric_limits<double>::infinity(), 0},
        {Control::Level, true, std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(host::desk_to_value(protocol::Resolution{}, c.control, c.master, c.number), c.want)
            << int(c.control) << " " << c.master << " " << c.number;
}

// desk_value needs a number as the first argument, and channels come out zero-based, so /ch/01 is
// 0. With link tables, a send to the second bus of a linked pair is reported on the first (bus 4
// becomes 3) and its pan is dropped. Without tables the bus is kept as sent.
TEST(DeskValues, MessagesNeedANumberAndFollowTheStereoRule) {
    host::BusLinks links{};
    links[1] = true;  // buses 3-4
    // parse_address's result is used without a check, so every address given here must parse.
    auto value = [&](const osc::OscMessage& m, const host::BusLinks* l) {
        return host::desk_value(protocol::Resolution{}, m, *x32::parse_address(m.address), l);
    };
    auto v = value(msg("/ch/01/mix/04/level", osc::OscArg::real(0.75f)), &links);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->bus, 3);
    EXPECT_EQ(v->channel, 0);
    EXPECT_EQ(v->value, 120);
    EXPECT_FALSE(value(msg("/ch/01/mix/04/pan", osc::OscArg::real(0.5f)), &links)) << "pan of the even bus";
    EXPECT_EQ(value(msg("/ch/01/mix/03/pan", osc::OscArg::real(0.5f)), &links)->value, 50);
    EXPECT_EQ(value(msg("/ch/01/mix/04/level", osc::OscArg::real(0.75f)), nullptr)->bus, 4) << "no tables";

    // A bus master reports MASTER_CHANNEL in place of a channel and uses the master scale: 0.75 ×
    // 1023 is 767.
    auto master = value(msg("/bus/02/mix/fader", osc::OscArg::real(0.75f)), &links);
    ASSERT_TRUE(master);
    EXPECT_EQ(master->channel, host::MASTER_CHANNEL);
    EXPECT_EQ(master->value, 767);
    EXPECT_EQ(value(msg("/bus/02/mix/on", osc::OscArg::integer(1)), &links)->value, 1);

    EXPECT_FALSE(value(msg("/ch/01/mix/01/level", osc::OscArg::string("x")), nullptr));
    osc::OscMessage bare{"/ch/01/mix/01/level", {}};
    EXPECT_FALSE(value(bare, nullptr));
}

// Tests set entries in the default tables before calling inventory(), which reads them at that
// moment.
struct TopologyTest : ::testing::Test {
    host::DeskTables tables;
    host::Inventory inventory() const { return tables.inventory(); }
};

// Bus links are indexed by pair, so entry 0 joins buses 1-2, and the configured bus 2 is listed
// once as stereo bus 1 with its name. Strip links join zero-based strips 2k and 2k+1. Asking for
// strip 5 pulls in partner 4 ahead of it, giving the order 4, 5, 2.
TEST_F(TopologyTest, LinkedBusesAreListedOnceAndStripsPullTheirPartners) {
    tables.bus_links[0] = true;    // buses 1-2
    tables.strip_links[2] = true;  // strips 4-5
    tables.strip_names[4] = "Keys L";
    tables.bus_names[0] = "Wedges";
    host::HostConfig config{{2, 5}, {5, 2}};
    auto t = host::build_topology(inventory(), config, x32::DeskInfo{"10.0.0.2", "FOH", "X32", "4.0"});

    ASSERT_EQ(t.buses.size(), 2u);
    EXPECT_EQ(t.buses[0], (protocol::TopologyBus{1, "Wedges", 0, true}));
    EXPECT_EQ(t.buses[1].id, 5);
    EXPECT_FALSE(t.buses[1].stereo);

    ASSERT_EQ(t.strips.size(), 3u);
    EXPECT_EQ(t.strips[0].id, 4);
    EXPECT_EQ(t.strips[0].name, "Keys L");
    EXPECT_EQ(t.strips[0].pair, 5);
    EXPECT_EQ(t.strips[1].id, 5);
    EXPECT_EQ(t.strips[1].pair, 4);
    EXPECT_EQ(t.strips[2].id, 2);
    EXPECT_FALSE(t.strips[2].pair);
    EXPECT_EQ(t.desk, (protocol::TopologyDesk{"X32", "FOH"}));
    EXPECT_EQ(t.res, (protocol::Resolution{160, 1023, 100}));

    // strip_partners maps each linked strip to its partner both ways; shared_strips holds every
    // listed strip, linked or not.
    EXPECT_EQ(host::strip_partners(t), (std::map<std::uint8_t, std::uint8_t>{{4, 5}, {5, 4}}));
    EXPECT_EQ(host::shared_strips(t), (std::set<std::uint8_t>{2, 4, 5}));
}

// same_content ignores only the revision. same_shape also ignores names, but not the stereo flag
// or the strip order.
TEST_F(TopologyTest, ContentAndShapeComparisons) {
    host::HostConfig config{{1}, {0, 1}};
    auto a = host::build_topology(inventory(), config, std::nullopt);
    auto b = a;
    b.rev = 99;
    EXPECT_TRUE(host::same_content(a, b)) << "the revision does not count";
    b.strips[0].name = "Kick";
    EXPECT_FALSE(host::same_content(a, b));
    EXPECT_TRUE(host::same_shape(a, b)) << "a rename keeps the shape";
    b.buses[0].stereo = true;
    EXPECT_FALSE(host::same_shape(a, b));
    auto c = host::build_topology(inventory(), host::HostConfig{{1}, {1, 0}}, std::nullopt);
    EXPECT_FALSE(host::same_shape(a, c)) << "strip order is shape";
}

// The read list is the master's fader and on, then each strip's send level and on, plus a pan only
// on a stereo bus. Addresses are one-based and two-digit, so strip 0 is /ch/01.
TEST_F(TopologyTest, BusReadsAskForPansOnlyOnStereoBuses) {
    tables.bus_links[1] = true;  // 3-4
    auto t = host::build_topology(inventory(), host::HostConfig{{1, 3}, {0}}, std::nullopt);
    EXPECT_EQ(host::bus_read_paths(t, t.buses[0]),
              (std::vector<std::string>{"/bus/01/mix/fader", "/bus/01/mix/on", "/ch/01/mix/01/level",
                                        "/ch/01/mix/01/on"}));
    EXPECT_EQ(host::bus_read_paths(t, t.buses[1]),
              (std::vector<std::string>{"/bus/03/mix/fader", "/bus/03/mix/on", "/ch/01/mix/03/level",
                                        "/ch/01/mix/03/on", "/ch/01/mix/03/pan"}));
}

// snapshot_frame uses the given values key by key and defaults for the rest. value_key takes a
// strip and a control index: 0 level, 1 pan, 2 on, the same indices the change entries use. A
// topology with no strips still gives a five-byte frame.
TEST_F(TopologyTest, SnapshotsCarryKnownValuesAndTheDefaults) {
    auto t = host::build_topology(inventory(), host::HostConfig{{1}, {0, 1}}, std::nullopt);
    BusValues none;
    EXPECT_EQ(host::snapshot_frame(t, 1, none),
              (protocol::Bytes{2, 1, 0x02, 0xFF, 1, 0, 0, 0, 50, 1, 1, 0, 0, 50, 1}));
    BusValues some;
    some.values[host::MASTER_LEVEL_KEY] = 1023;
    some.values[host::MASTER_ON_KEY] = 0;
    some.values[host::value_key(1, 0)] = 160;
    some.values[host::value_key(1, 1)] = 7;
    some.values[host::value_key(1, 2)] = 0;
    EXPECT_EQ(host::snapshot_frame(t, 1, some),
              (protocol::Bytes{2, 1, 0x03, 0xFF, 0, 0, 0, 0, 50, 1, 1, 0, 160, 7, 0}));
    auto empty = host::build_topology(inventory(), host::HostConfig{{1}, {}}, std::nullopt);
    EXPECT_EQ(host::snapshot_frame(empty, 1, none).size(), 5u);
}

// The topology lists buses 1 (mono) and 5 (stereo), and strips 0, 1 and 2, with 1 pulled in as 0's
// partner.
struct ChangeTest : TopologyTest {
    protocol::Topology t;
    void SetUp() override {
        tables.bus_links[2] = true;    // buses 5-6
        tables.strip_links[0] = true;  // strips 0-1
        t = host::build_topology(inventory(), host::HostConfig{{1, 5}, {0, 2}}, std::nullopt);
    }
    // The sets are derived from t at each call, so a test that changes t gets plans for the new t.
    // The bus must be one the topology lists.
    host::ChangePlan plan(std::uint8_t bus, std::vector<BusChange> entries) {
        return host::plan_change(t, *host::copy_bus_record(t, bus), host::shared_strips(t), host::strip_partners(t),
                                 entries);
    }
    static host::DeskWrite w(std::string a, osc::OscArg arg) { return {std::move(a), {std::move(arg)}}; }
};

// An entry is a channel, a control index and a value. On stereo bus 5, a level of 80 of 160 goes
// out as 0.5 to the sends of both buses 5 and 6, while a pan goes to bus 5 alone. On a mono bus
// the on goes out as an integer.
TEST_F(ChangeTest, StereoBusesWriteLevelsToBothAndPansToTheFirst) {
    auto p = plan(5, {{2, 0, 80}, {2, 1, 100}});
    EXPECT_EQ(p.writes, (std::vector<host::DeskWrite>{w("/ch/03/mix/05/level", osc::OscArg::real(0.5f)),
                                                      w("/ch/03/mix/06/level", osc::OscArg::real(0.5f)),
                                                      w("/ch/03/mix/05/pan", osc::OscArg::real(1.0f))}));
    auto mono = plan(1, {{2, 1, 100}, {2, 2, 0}});
    EXPECT_EQ(mono.writes, (std::vector<host::DeskWrite>{w("/ch/03/mix/01/on", osc::OscArg::integer(0))}))
        << "a pan on a mono bus is skipped";
}

// Values past the full scale are clamped before they are written and recorded: 2000 becomes 1023,
// 500 becomes 160 and an on of 9 becomes 1. limited lists each entry whose value was changed.
// Channel 255 addresses the master.
TEST_F(ChangeTest, ValuesAreLimitedToTheResolution) {
    auto p = plan(1, {{255, 0, 2000}, {2, 0, 500}, {255, 2, 9}});
    EXPECT_EQ(p.writes, (std::vector<host::DeskWrite>{w("/bus/01/mix/fader", osc::OscArg::real(1.0f)),
                                                      w("/ch/03/mix/01/level", osc::OscArg::real(1.0f)),
                                                      w("/bus/01/mix/on", osc::OscArg::integer(1))}));
    EXPECT_EQ(p.recorded, (std::vector<BusChange>{{255, 0, 1023}, {2, 0, 160}, {255, 2, 1}}));
    EXPECT_EQ(p.limited, p.recorded) << "all three were limited: the sender is told what is played";
    EXPECT_TRUE(plan(1, {{255, 0, 1023}, {2, 0, 160}, {2, 2, 1}}).limited.empty());
    EXPECT_TRUE(p.partner_copies.empty());
    EXPECT_TRUE(plan(1, {{255, 1, 50}}).writes.empty()) << "no pan for the master";

    // A topology's own resolution is the full scale of its writes, its copies and its snapshots.
    t.res = protocol::Resolution{100, 1000, 40};
    // With resolution {100, 1000, 40}, strip 0's level 150 clamps to 100 (1.0), a pan of 10 is
    // 10/40 = 0.25, and the master's 250 is 0.25 on both faders. Strip 1's copy is written after
    // the frame's own entries.
    auto own = plan(5, {{0, 0, 150}, {2, 1, 10}, {255, 0, 250}});
    EXPECT_EQ(own.writes, (std::vector<host::DeskWrite>{w("/ch/01/mix/05/level", osc::OscArg::real(1.0f)),
                                                        w("/ch/01/mix/06/level", osc::OscArg::real(1.0f)),
                                                        w("/ch/03/mix/05/pan", osc::OscArg::real(0.25f)),
                                                        w("/bus/05/mix/fader", osc::OscArg::real(0.25f)),
                                                        w("/bus/06/mix/fader", osc::OscArg::real(0.25f)),
                                                        w("/ch/02/mix/05/level", osc::OscArg::real(1.0f)),
                                                        w("/ch/02/mix/06/level", osc::OscArg::real(1.0f))}));
    EXPECT_EQ(own.partner_copies, (std::vector<BusChange>{{1, 0, 100}}));
    // The defaults scale with this resolution: 0.75 × 1000 = 750 for the master, and 40 / 2 = 20
    // for each pan.
    EXPECT_EQ(host::snapshot_frame(t, 1, BusValues{}),
              protocol::encode_snapshot(1, 750, true,
                                        std::vector<protocol::SnapshotStrip>{{0, 0, 20, true}, {1, 0, 20, true}, {2, 0, 20, true}}))
        << "defaults: the master at 0.75, pans in the middle";
    EXPECT_EQ(host::desk_to_value(t.res, x32::Control::Pan, false, 0.5), 20);
}

// A level or on for one strip of a linked pair is copied to its partner and written for both. This
// works in either direction, and an on of 7 is copied as 1.
TEST_F(ChangeTest, LinkedStripsFollowForLevelAndOnOnly) {
    auto p = plan(1, {{0, 0, 200}});
    EXPECT_EQ(p.partner_copies, (std::vector<BusChange>{{1, 0, 160}})) << "the copy carries the value the desk got";
    EXPECT_EQ(p.writes, (std::vector<host::DeskWrite>{w("/ch/01/mix/01/level", osc::OscArg::real(1.0f)),
                                                      w("/ch/02/mix/01/level", osc::OscArg::real(1.0f))}));
    EXPECT_TRUE(plan(1, {{0, 0, 80}, {1, 0, 40}}).partner_copies.empty()) << "the frame sets the partner itself";
    EXPECT_EQ(plan(1, {{1, 2, 0}}).partner_copies, (std::vector<BusChange>{{0, 2, 0}}));
    EXPECT_EQ(plan(1, {{1, 2, 7}}).partner_copies, (std::vector<BusChange>{{0, 2, 1}}));
    EXPECT_EQ(plan(5, {{1, 0, 90}}).partner_copies, (std::vector<BusChange>{{0, 0, 90}})) << "within the resolution";
    EXPECT_TRUE(plan(5, {{0, 1, 30}}).partner_copies.empty()) << "pans are never copied";
}

// Entries for one channel and control collapse to their last value, kept where the key first
// appeared. Strip 2's level ends at 80 (0.5) and strip 0's at 160. Strip 1's copy follows the
// frame's own keys, in both writes and recorded.
TEST_F(ChangeTest, AFrameWritesEachAddressOnceWithItsLastValue) {
    // Strip 2 moved three times, strip 0 (linked to 1) twice, on the stereo bus 5-6.
    auto p = plan(5, {{2, 0, 10}, {2, 1, 30}, {0, 0, 40}, {2, 0, 80}, {2, 1, 100}, {0, 0, 160}});
    EXPECT_EQ(p.writes, (std::vector<host::DeskWrite>{w("/ch/03/mix/05/level", osc::OscArg::real(0.5f)),
                                                      w("/ch/03/mix/06/level", osc::OscArg::real(0.5f)),
                                                      w("/ch/03/mix/05/pan", osc::OscArg::real(1.0f)),
                                                      w("/ch/01/mix/05/level", osc::OscArg::real(1.0f)),
                                                      w("/ch/01/mix/06/level", osc::OscArg::real(1.0f)),
                                                      w("/ch/02/mix/05/level", osc::OscArg::real(1.0f)),
                                                      w("/ch/02/mix/06/level", osc::OscArg::real(1.0f))}));
    EXPECT_EQ(p.partner_copies, (std::vector<BusChange>{{1, 0, 160}}));
    EXPECT_EQ(p.recorded, (std::vector<BusChange>{{2, 0, 80}, {2, 1, 100}, {0, 0, 160}, {1, 0, 160}}));

    // A flood of a million entries over every channel and control: at most one write per address.
    std::vector<BusChange> flood;
    // Channels cycle 0-255, controls 0-2 and values 0-160, so every key recurs. That includes the
    // master at 255 and many channels the topology does not list.
    for (std::uint32_t i = 0; i < 1'000'000; ++i)
        flood.push_back({static_cast<std::uint8_t>(i % 256), static_cast<std::uint8_t>(i / 256 % 3),
                         static_cast<std::uint16_t>(i % 161)});
    auto big = plan(5, flood);
    std::set<std::string> addresses;
    for (const auto& x : big.writes) EXPECT_TRUE(addresses.insert(x.address).second) << x.address;
    // Strips 0, 1 and 2 (level and on to both buses, pan to the first) and the master's level and on.
    EXPECT_EQ(big.writes.size(), 3u * 5 + 4);
}

// Strip 7 is not among strips 0, 1 and 2, so only strip 2's entry is written.
TEST_F(ChangeTest, StripsThatAreNotSharedAreSkipped) {
    auto p = plan(1, {{7, 0, 80}, {2, 0, 80}});
    ASSERT_EQ(p.writes.size(), 1u);
    EXPECT_EQ(p.writes[0].address, "/ch/03/mix/01/level");
}

// The desk's reports of one key in the order they come, against the queries asked for it, a
// musician's value (120, where the desk had 78 before) and the key's timer.
TEST(AnswerLedger, AMusiciansValueIsHeldUntilTheDeskHasSaidWhatItPlays) {
    using R = host::AnswerLedger::Report;
    constexpr std::uint16_t k = host::value_key(0, Control::Level);
    struct Step {
        // 'a' the host asks, 'q' a read asks, 'm' the musician sets 120 ('f': on the second bus of
        // a linked pair, with no value known before it), 'r' a report of `value`;
        // 'c' the write's settling time, 'u' its retry period, 't' the answers' limit passes, and
        // the timer fires
        char what;
        std::uint16_t value = 0;  // of a report
        R want = R::Take;         // what a report gives; for a timer, Check when it asks
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"nothing held: reports are taken", {{'r', 80}, {'a'}, {'r', 78}}},
        {"a write that arrived: the answer after it settled ends the hold",
         {{'m'}, {'c', 0, R::Check}, {'r', 120}, {'r', 80}}},
        {"a drag settles once", {{'m'}, {'m'}, {'m'}, {'c', 0, R::Check}, {'r', 120}}},
        {"a lost write: two answers of the value before it, written again, then played",
         {{'m'}, {'c', 0, R::Check}, {'r', 78, R::Check}, {'r', 78, R::Write}, {'c', 0, R::Check}, {'r', 120}}},
        {"written again a bounded number of times, then the desk's value is taken",
         {{'m'}, {'c', 0, R::Check}, {'r', 78, R::Check}, {'r', 78, R::Write}, {'c', 0, R::Check},
          {'r', 78, R::Check}, {'r', 78, R::Write}, {'c', 0, R::Check}, {'r', 78, R::Check}, {'r', 78, R::Write},
          {'c', 0, R::Check}, {'r', 78, R::Check}, {'r', 78}}},
        {"the second bus of a linked pair that settles on another value: written again",
         {{'f'}, {'c', 0, R::Check}, {'r', 78, R::Check}, {'r', 78, R::Write}, {'c', 0, R::Check}, {'r', 120}}},
        {"a crossing move reported before the write settled is dropped; the answer decides",
         {{'m'}, {'r', 80, R::Drop}, {'c', 0, R::Check}, {'r', 120}}},
        {"a crossing move taken for the answer is checked",
         {{'m'}, {'c', 0, R::Check}, {'r', 80, R::Check}, {'r', 120}}},
        {"a desk move after the write: two answers that agree on another value are the desk's",
         {{'m'}, {'c', 0, R::Check}, {'r', 90, R::Check}, {'r', 90}}},
        {"answers of queries from before the write are dropped",
         {{'a'}, {'a'}, {'m'}, {'c', 0, R::Check}, {'r', 78, R::Drop}, {'r', 78, R::Drop}, {'r', 120}}},
        {"a read's query told after the write counts as an older one",
         {{'m'}, {'q'}, {'c', 0, R::Check}, {'r', 78, R::Drop}, {'r', 120}}},
        {"two lost answers and a later move: given up, asked again, and the move is the desk's",
         {{'q'}, {'q'}, {'q'}, {'m'}, {'c', 0, R::Check}, {'r', 78, R::Drop}, {'r', 120, R::Drop}, {'r', 40, R::Drop},
          {'t', 0, R::Check}, {'r', 40, R::Check}, {'r', 40}}},
        {"an answer that does not come: asked again",
         {{'m'}, {'c', 0, R::Check}, {'u', 0, R::Check}, {'r', 120}, {'r', 120}}},
        {"a desk that answers nothing: the hold is let go after a few rounds",
         {{'m'}, {'c', 0, R::Check}, {'u', 0, R::Check}, {'u', 0, R::Check}, {'t', 0, R::Check}, {'u', 0, R::Check},
          {'u', 0, R::Drop}, {'r', 80}}},
    };
    // Settle 150 ms, retry 1 s, answer limit 5 s. The 't' step passes 1 ms beyond the limit.
    const host::AnswerLedger::Limits limits{std::chrono::milliseconds(150), std::chrono::seconds(1),
                                            std::chrono::seconds(5)};
    for (const auto& c : cases) {
        // A fresh ledger per case means no hold carries over from one case to the next.
        host::AnswerLedger ledger;
        ledger.set_limits(limits);
        auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& st = c.steps[i];
            // fire advances the clock and calls tick, which says whether to ask the desk. A timer
            // step expects an ask exactly when its want is Check, so one left at Take expects
            // none.
            auto fire = [&](std::chrono::steady_clock::duration pass) {
                now += pass;
                const bool asks = ledger.tick(k, now);
                EXPECT_EQ(asks, st.want == R::Check) << c.name << ", step " << i;
            };
            switch (st.what) {
                case 'a': ledger.asked(k, now); break;
                case 'q': ledger.read_asked(k, now); break;
                case 'm': ledger.musician_set(k, 120, 78, now); break;
                case 'f': ledger.musician_set(k, 120, std::nullopt, now, true); break;
                case 'c': fire(limits.settle); break;
                case 'u': fire(limits.retry); break;
                case 't': fire(limits.answer + std::chrono::milliseconds(1)); break;
                // Each report's verdict (Take, Drop, Check or Write) must match the script.
                case 'r': EXPECT_EQ(ledger.report(k, st.value, now), st.want) << c.name << ", step " << i; break;
            }
        }
        // Every script ends with the key let go, whether the musician's value played or the desk's
        // was taken.
        EXPECT_FALSE(ledger.held(k)) << c.name;
    }
}

// The blob's first four bytes hold a count, and the blob must be long enough for that many floats.
// Only blob[0] is set here.
TEST(Meters, MessagesNeedAWholeBlob) {
    // A count of 3, then three 32-bit floats: the vector is sized before the bytes go in.
    const float values[] = {1.0f, 0.0f, 0.5f};
    std::vector<std::uint8_t> blob(4 + sizeof values);
    blob[0] = 3;
    std::memcpy(blob.data() + 4, values, sizeof values);
    auto levels = host::meter_message_levels(msg("/meters/0", osc::OscArg::blob(blob)));
    ASSERT_TRUE(levels);
    EXPECT_EQ(levels->size(), 3u);
    EXPECT_EQ((*levels)[0], 12);
    EXPECT_EQ((*levels)[1], 0);

    // A count of 70 needs more than the four bytes that follow, so the blob is refused, as is an
    // argument that is not a blob.
    std::vector<std::uint8_t> short_blob{70, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(host::meter_message_levels(msg("/meters/0", osc::OscArg::blob(short_blob))));
    EXPECT_FALSE(host::meter_message_levels(msg("/meters/0", osc::OscArg::integer(1))));
}

}  // namespace

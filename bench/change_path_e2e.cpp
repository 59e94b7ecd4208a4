// End-to-end cost of a musician's change: relay → program → desk, open loop.
//
// One process holds both ends so that both timestamps come from one clock: a WebSocket relay on
// 127.0.0.1 (it accepts the subprotocol "quintavel.v1", answers the heartbeat "ping" with "pong"
// and sends change frames) and a UDP socket standing for the desk on another loopback address
// (127.0.0.3 unless told otherwise; it answers queries as the test desk does, at once). Between
// them runs, as a process of its own, either
//  - the program: e2e_host, the real host loop with the real relay task and desk link, or
//  - the bridge a user would write instead: naive_bridge.js (node, ws → dgram), or
//  - with --floor, floor_bridge: blocking reads and sendto in C, the least CPU any bridge can
//    spend per change on this machine. Its latency is not a floor: a thread woken from a blocking
//    read is not reliably quicker than one woken from epoll.
// For each rate, each subject gets the same schedule: one change per frame, sent at its planned
// time whatever happened to the earlier ones, so queueing counts: the latency of a change runs
// from the moment the relay queues its frame for writing (at the planned time, or at once when
// the relay's own thread woke late) to the arrival of its datagram at the desk. After a one-second
// warm-up the changes of the measured window are counted; a change that has not arrived one
// second after the last send is lost. The CPU time of the subject's threads over the window
// (from /proc/PID/task/*/schedstat) is divided by the changes sent in it. The UDP receive-buffer
// overflows of the whole machine (RcvbufErrors in /proc/net/snmp) over the window are shown too.
//
// At each start of the program the desk stays silent until the relay connection is up, then
// answers the read-out at once; the time from its last answer to the topology's arrival at the
// relay is the figure "read-out → topology".
//
//   change_path_e2e --host PATH --bridge PATH [--floor PATH] [--node node] [--rates 100,1000,5000]
//                   [--seconds 10] [--runs 3] [--desk 127.0.0.3]
#include "e2e_peers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace {

using namespace e2e;

// ---------------------------------------------------------------------------------------------
// The subject's process and its CPU time

class Child {
public:
    Child(const std::vector<std::string>& args, const std::vector<std::string>& env_extra) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<std::string> env_store(env_extra);
        for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env_store) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0)
            throw std::runtime_error("cannot start " + args[0]);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Child() { stop(); }
    // Waits for a line on the child's standard output.
    bool wait_line(const std::string& want, std::chrono::milliseconds limit) {
        std::string acc;
        auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[256];
            auto n = ::read(stdout_, buf, sizeof buf);
            if (n <= 0) return false;
            acc.append(buf, static_cast<std::size_t>(n));
            if (acc.find(want) != std::string::npos) return true;
        }
        return false;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::close(stdin_);
        ::close(stdout_);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = 0;
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = 0;
    int stdin_ = -1, stdout_ = -1;
};

// Nanoseconds on a CPU of every thread of `pid`.
std::uint64_t cpu_ns(pid_t pid) {
    std::uint64_t total = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir, ec)) {
        std::ifstream f(e.path() / "schedstat");
        std::uint64_t ns = 0;
        if (f >> ns) total += ns;
    }
    return total;
}

// The machine's UDP receive-buffer overflows so far.
long rcvbuf_errors() {
    std::ifstream f("/proc/net/snmp");
    std::string line, head;
    while (std::getline(f, line)) {
        if (line.rfind("Udp:", 0) != 0) continue;
        if (head.empty()) {
            head = line;
            continue;
        }
        std::istringstream hs(head), vs(line);
        std::string h, v;
        while (hs >> h && vs >> v)
            if (h == "RcvbufErrors") return std::stol(v);
        return -1;
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------
// One subject at one rate

struct Result {
    double p50 = 0, p99 = 0, max = 0;  // µs
    std::size_t sent = 0, lost = 0;
    double cpu_us = 0;  // per change
    long rcvbuf = 0;
    std::optional<double> topology_us;
};

enum class Subject { Program, Bridge, Floor };

struct Options {
    std::string host, bridge, floor, node = "node", desk = "127.0.0.3";
    std::vector<int> rates{100, 1000, 5000};
    int seconds = 10;
    int runs = 3;
};

std::string fmt_us(double us) {
    char b[32];
    if (us >= 10000) std::snprintf(b, sizeof b, "%.1f ms", us / 1000);
    else std::snprintf(b, sizeof b, "%.0f µs", us);
    return b;
}

Result run_one(const Options& o, Relay& relay, Subject subject, int rate) {
    const bool program = subject == Subject::Program;
    Ledger ledger;
    Desk desk(o.desk, ledger, program);
    Result r;
    const std::string url = "http://127.0.0.1:" + std::to_string(relay.port());
    std::unique_ptr<Child> child;
    auto dir = std::filesystem::temp_directory_path() / ("velmor-e2e-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    if (program) {
        relay.on_session([&desk] {
            // The relay is up: let the desk answer after the host has taken the online status.
            std::thread([&desk] {
                std::this_thread::sleep_for(100ms);
                desk.open(true);
            }).detach();
        });
        child = std::make_unique<Child>(
            std::vector<std::string>{o.host, url, o.desk, std::to_string(desk.port()), dir.string()},
            std::vector<std::string>{});
        if (!relay.wait_session(true, 20s)) throw std::runtime_error("the program sent no topology");
        auto t = relay.topology_at();
        r.topology_us = micros(*t - desk.last_answer());
        relay.send_text(R"({"t":"watch","buses":[1],"meters":false,"clients":1})");
        std::this_thread::sleep_for(500ms);  // the bus read
    } else {
        relay.on_session(nullptr);
        const auto node_path =
            std::filesystem::absolute(o.bridge).parent_path().parent_path() / "tools/relay-standin/node_modules";
        const std::string ws_url = "ws" + url.substr(4) + "/api/rooms/bench/ws";
        if (subject == Subject::Floor)
            child = std::make_unique<Child>(std::vector<std::string>{o.floor, ws_url, o.desk, std::to_string(desk.port())},
                                            std::vector<std::string>{});
        else
            child = std::make_unique<Child>(
                std::vector<std::string>{o.node, o.bridge, ws_url, o.desk, std::to_string(desk.port())},
                std::vector<std::string>{"NODE_PATH=" + node_path.string()});
        if (!child->wait_line("ready", 20s) || !relay.wait_session(false, 5s))
            throw std::runtime_error("the bridge did not connect");
    }

    const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
    const std::size_t warm = static_cast<std::size_t>(rate);  // one second
    const std::size_t measured = static_cast<std::size_t>(rate) * o.seconds;
    const std::size_t count = warm + measured;
    ledger.reset(count);
    const auto start = Clock::now() + 20ms;
    std::uint64_t cpu0 = 0, cpu1 = 0;
    long rb0 = 0, rb1 = 0;
    std::thread meter([&] {
        std::this_thread::sleep_until(start + period * static_cast<long>(warm));
        cpu0 = cpu_ns(child->pid());
        rb0 = rcvbuf_errors();
        std::this_thread::sleep_until(start + period * static_cast<long>(count));
        cpu1 = cpu_ns(child->pid());
        rb1 = rcvbuf_errors();
    });
    relay.run_schedule(ledger, start, period, count);
    meter.join();
    std::this_thread::sleep_for(1s);
    child->stop();

    std::vector<double> lat;
    {
        std::lock_guard lk(ledger.m);
        for (std::size_t i = warm; i < count; ++i) {
            if (ledger.arrived[i] == Clock::time_point{}) ++r.lost;
            else lat.push_back(micros(ledger.arrived[i] - ledger.planned[i]));
        }
    }
    std::sort(lat.begin(), lat.end());
    if (!lat.empty()) {
        r.p50 = lat[lat.size() / 2];
        r.p99 = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
        r.max = lat.back();
    }
    r.sent = measured;
    r.cpu_us = static_cast<double>(cpu1 - cpu0) / 1000.0 / static_cast<double>(measured);
    r.rcvbuf = rb1 - rb0;
    std::filesystem::remove_all(dir);
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--host") o.host = v;
        else if (k == "--bridge") o.bridge = v;
        else if (k == "--floor") o.floor = v;
        else if (k == "--node") o.node = v;
        else if (k == "--desk") o.desk = v;
        else if (k == "--seconds") o.seconds = std::stoi(v);
        else if (k == "--runs") o.runs = std::stoi(v);
        else if (k == "--rates") {
            o.rates.clear();
            std::stringstream ss(v);
            std::string x;
            while (std::getline(ss, x, ',')) o.rates.push_back(std::stoi(x));
        } else {
            std::fprintf(stderr, "unknown option %s\n", k.c_str());
            return 2;
        }
    }
    if (o.host.empty() || o.bridge.empty()) {
        std::fprintf(stderr, "usage: change_path_e2e --host PATH --bridge PATH [--floor PATH] [--node node] "
                             "[--rates 100,1000,5000] "
                             "[--seconds 10] [--runs 3] [--desk 127.0.0.3]\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    ::prctl(PR_SET_TIMERSLACK, 1UL);  // the schedule's timers fire on time, not up to 50 µs late
    Relay relay;
    std::printf("change path, open loop, %d s per rate after 1 s warm-up; latency from the relay's write to the "
                "desk's receipt\n",
                o.seconds);
    std::printf("%-4s %-7s %-8s %9s %9s %9s %6s %11s %8s\n", "run", "rate", "subject", "p50", "p99", "max", "lost",
                "CPU/change", "rcvbuf");
    struct Trio {
        Result p, b;
        std::optional<Result> f;
    };
    std::map<int, std::vector<Trio>> all;
    std::vector<double> topo;
    const auto row = [](int run, int rate, const char* name, const Result& r) {
        std::printf("%-4d %-7d %-8s %9s %9s %9s %6zu %8.1f µs %8ld\n", run, rate, name, fmt_us(r.p50).c_str(),
                    fmt_us(r.p99).c_str(), fmt_us(r.max).c_str(), r.lost, r.cpu_us, r.rcvbuf);
    };
    for (int run = 1; run <= o.runs; ++run) {
        for (int rate : o.rates) {
            Trio t{run_one(o, relay, Subject::Program, rate), run_one(o, relay, Subject::Bridge, rate), std::nullopt};
            if (!o.floor.empty()) t.f = run_one(o, relay, Subject::Floor, rate);
            if (t.p.topology_us) topo.push_back(*t.p.topology_us);
            row(run, rate, "program", t.p);
            row(run, rate, "bridge", t.b);
            if (t.f) row(run, rate, "floor", *t.f);
            std::printf("%-4d %-7d %-8s %9.2fx %8.2fx %8.2fx %6s %10.2fx\n", run, rate, "bridge/p", t.b.p50 / t.p.p50,
                        t.b.p99 / t.p.p99, t.b.max / t.p.max, "", t.b.cpu_us / t.p.cpu_us);
            std::fflush(stdout);
            all[rate].push_back(std::move(t));
        }
    }
    std::printf("\nmedians of %d runs (ratio = bridge / program, above 1 favours the program)\n", o.runs);
    std::printf("%-7s %-22s %-22s %-22s %-10s\n", "rate", "p50 program/bridge", "p99 program/bridge",
                "CPU/change program/bridge", "lost p/b");
    for (auto& [rate, v] : all) {
        std::vector<double> pp50, bp50, pp99, bp99, pc, bc;
        std::size_t pl = 0, bl = 0;
        for (auto& t : v) {
            pp50.push_back(t.p.p50), bp50.push_back(t.b.p50), pp99.push_back(t.p.p99), bp99.push_back(t.b.p99);
            pc.push_back(t.p.cpu_us), bc.push_back(t.b.cpu_us);
            pl += t.p.lost, bl += t.b.lost;
        }
        std::printf("%-7d %8s / %-8s %4.1fx %8s / %-8s %4.1fx %6.1f / %-6.1f µs %4.1fx %zu / %zu\n", rate,
                    fmt_us(median(pp50)).c_str(), fmt_us(median(bp50)).c_str(), median(bp50) / median(pp50),
                    fmt_us(median(pp99)).c_str(), fmt_us(median(bp99)).c_str(), median(bp99) / median(pp99),
                    median(pc), median(bc), median(bc) / median(pc), pl, bl);
    }
    if (!o.floor.empty()) {
        std::printf("\nthe floor (floor_bridge, the least CPU a bridge can spend per change), medians\n");
        std::printf("%-7s %-10s %-10s %-12s %-16s %-16s %-16s\n", "rate", "p50", "p99", "CPU/change",
                    "p50 bridge/floor", "p50 program/floor", "CPU bridge/floor");
        for (auto& [rate, v] : all) {
            std::vector<double> f50, f99, fc, bp50, pp50, bc;
            for (auto& t : v) {
                f50.push_back(t.f->p50), f99.push_back(t.f->p99), fc.push_back(t.f->cpu_us);
                bp50.push_back(t.b.p50), pp50.push_back(t.p.p50), bc.push_back(t.b.cpu_us);
            }
            std::printf("%-7d %-10s %-10s %6.1f µs    %8.2fx %16.2fx %16.2fx\n", rate, fmt_us(median(f50)).c_str(),
                        fmt_us(median(f99)).c_str(), median(fc), median(bp50) / median(f50),
                        median(pp50) / median(f50), median(bc) / median(fc));
        }
    }
    std::sort(topo.begin(), topo.end());
    if (!topo.empty())
        std::printf("\nread-out → topology (last desk answer to the topology at the relay), %zu starts: median %s, "
                    "max %s\n",
                    topo.size(), fmt_us(median(topo)).c_str(), fmt_us(topo.back()).c_str());
    return 0;
}

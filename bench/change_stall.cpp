// How long the program's runtime stands still, and how long a musician's change waits, while
// something heavy or hostile happens.
//
// One process holds the program's runtime (one thread, as the program runs it) with the real host
// loop, relay task and desk link, and, on threads of their own, a relay on 127.0.0.1 and a desk on
// 127.0.0.3 (bench/e2e_peers.hpp). A ticker on the runtime wakes every millisecond and keeps the
// longest gap between two of its wake-ups. Each row starts its provocation, and from that moment
// the relay sends a musician's change every 2 ms (open loop) until 100 ms after the provocation has
// ended: the first of them is the change sent right behind it, and a change that has not reached
// the desk one second after the last send is lost. The longest gap of a 1 ms ticker grows with the
// length of the window it is taken over (the scheduler's late wake-ups add up), so every row but
// idle is followed by an idle window of its own length, with the same changes and nothing
// provoked, and that window's longest gap and worst change are shown beside the row's: the program
// held something where a row's figures stand above its own idle window's. The rows:
//  - idle: nothing, for half a second;
//  - frame 1M: one change frame of 1,000,000 entries (4 MB) for bus 1 (the master fader and the
//    strips' switches, not the levels the changes use), with the writes it brought the desk and the
//    peak of the process's resident memory over its figure before;
//  - watch 4 MB: one watch message of 4 MB;
//    for these two, also the time the same bytes and a change behind them take over a fresh
//    loopback connection with nothing else (`loopback_floor_ms`), the least the change can wait;
//  - copy link: the copyLink action with the desktop's clipboard tool, then with a tool that takes
//    2 s to exit;
//  - roots: five HTTPS requests to a closed port on 127.0.0.1 (the TLS context is made, then the
//    connection is refused);
//  - update ED / update Ed: a signed release of --update-mb MB (prehashed / legacy signature) found,
//    downloaded, verified and installed through the updater's own `Updater`, from a fetcher that
//    hands the archive over 1 MB at a time;
//  - update links: a signed archive of 19,950 links into long "././…" chains;
//  - save 0 ms / save 200 ms: five setConfig actions 60 ms apart while every write of host.json
//    takes as long as it takes / 200 ms more (through the host's settings writer), with the slowest
//    answer, the writes made and whether host.json holds the last state once the saves have ended.
//  - autostart 200 ms: six toggles of open at login one after another while every close of the
//    written autostart entry takes 200 ms more (a slow home folder), with the slowest answer and
//    whether the state and the entry agree at the end;
//  - save 300 ms, then quit: on a second host of the same runtime, saves of 300 ms each, 30 strips
//    then 31 and a quit at once, with how long the quit took and whether host.json holds 31;
//  - hung copy tool + setConfig: copyLink twice with a tool that never exits, beside five setConfig
//    actions, with how soon the saves settled, whether host.json holds the last state and what
//    the copies were answered;
//  - stderr blocked: 2,000 change frames of 147 entries, one a millisecond, each refused with a
//    line on standard error, while standard error is a pipe that nobody reads for 3 s (a paused
//    terminal);
//  - creation 1 MiB: the newRoom action answered with a room creation answer of 1 MiB, while the
//    room's link carries the changes.
//
//   change_stall [--desk 127.0.0.3] [--rows idle,frame,...] [--update-mb 200] [--work DIR]
#include "bench_host.hpp"
#include "e2e_peers.hpp"
#include "support/stderr_pipe.hpp"

#include "app/core/clipboard.hpp"
#include "host/host.hpp"
#include "host/settings.hpp"
#include "net/https.hpp"
#include "rt/log.hpp"
#include "updater/test_key.hpp"
#include "updater/updater.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace {

using namespace e2e;
namespace fs = std::filesystem;

constexpr auto kChangeEvery = 2ms;
constexpr std::size_t kChangesMost = 30000;  // a minute of changes

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// This process's resident memory, or its peak since the last reset, in kB.
long status_kb(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// ---------------------------------------------------------------------------------------------
// The ticker: a task on the program's runtime

struct Ticker {
    std::atomic<std::int64_t> longest_ns{0};
    std::atomic<bool> reset{false};
};

rt::Task<void> tick(std::shared_ptr<Ticker> t) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto last = Clock::now();
    for (;;) {
        timer.expires_after(1ms);
        co_await timer.async_wait(asio::use_awaitable);
        const auto now = Clock::now();
        const std::int64_t gap = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count();
        last = now;
        if (t->reset.exchange(false)) t->longest_ns = 0;
        else if (gap > t->longest_ns) t->longest_ns = gap;
    }
}

// ---------------------------------------------------------------------------------------------
// Update releases

struct Release {
    fs::path archive;
    std::string signature;
};

// Signs the file at `path` in minisign's prehashed or legacy form (through a mapping of it).
std::string sign_file(const testing_support::TestKey& key, const fs::path& path, bool prehash) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) throw std::runtime_error("cannot map " + path.string());
    auto sig = key.sign(std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(st.st_size)), prehash);
    ::munmap(p, static_cast<std::size_t>(st.st_size));
    return sig;
}

// bin/velmor-host and a file of `mb` MB of random bytes, so the archive is as large.
fs::path make_big_archive(const fs::path& dir, int mb) {
    auto tree = dir / "big-tree", out = dir / "big.tar.gz";
    if (fs::exists(out)) return out;
    const std::string cmd = "set -e; rm -rf '" + tree.string() + "'; mkdir -p '" + tree.string() + "/bin' '" +
                            tree.string() + "/share'; printf '#!/bin/sh\\necho 0.2.0\\n' > '" + tree.string() +
                            "/bin/velmor-host'; chmod 755 '" + tree.string() + "/bin/velmor-host'; head -c " +
                            std::to_string(mb) + "M /dev/urandom > '" + tree.string() + "/share/blob'; tar -C '" +
                            tree.string() + "' -cf - bin share | gzip -1 > '" + out.string() + ".part'; mv '" +
                            out.string() + ".part' '" + out.string() + "'; rm -rf '" + tree.string() + "'";
    if (sh(cmd) != 0) throw std::runtime_error("cannot make the big archive");
    return out;
}

// bin/velmor-host and 19,950 links, each into a chain of "./" 1,000 times long that leads to the
// next link, forty links to a chain (as many as a path may pass), the last of each leading to the
// program.
fs::path make_links_archive(const fs::path& dir) {
    auto out = dir / "links.tar.gz";
    if (fs::exists(out)) return out;
    const std::string py =
        "import tarfile,io\n"
        "t=tarfile.open('" + out.string() + ".part','w:gz',format=tarfile.PAX_FORMAT)\n"
        "i=tarfile.TarInfo('bin/velmor-host'); i.size=2; i.mode=0o755; t.addfile(i, io.BytesIO(b'ok'))\n"
        "for n in range(19950):\n"
        "  i=tarfile.TarInfo('l/%d' % n); i.type=tarfile.SYMTYPE\n"
        "  i.linkname='./'*1000 + ('%d' % (n+1) if n % 40 != 39 and n != 19949 else '../bin/velmor-host')\n"
        "  t.addfile(i)\n"
        "t.close()\n";
    std::ofstream(dir / "links.py") << py;
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    if (sh(python + " '" + (dir / "links.py").string() + "' && mv '" + out.string() + ".part' '" + out.string() + "'") != 0)
        throw std::runtime_error("cannot make the links archive");
    return out;
}

// The archive handed over 1 MB at a time, each piece read and written on the worker as the
// program's own fetcher writes its download, letting the runtime go on between pieces.
rt::Task<std::expected<void, std::string>> hand_over(fs::path from, int out,
                                                     std::function<void(std::uint64_t, std::optional<std::uint64_t>)> on_chunk) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) co_return std::unexpected("cannot open " + from.string());
    const auto total = static_cast<std::uint64_t>(fs::file_size(from));
    auto ex = co_await asio::this_coro::executor;
    std::vector<char> buf(1 << 20);
    for (std::uint64_t done = 0; done < total;) {
        auto io = rt::offload([in, out, &buf]() -> ssize_t {
            auto n = ::read(in, buf.data(), buf.size());
            return n <= 0 || ::write(out, buf.data(), static_cast<std::size_t>(n)) != n ? -1 : n;
        });
        auto n = co_await std::move(io);
        if (n <= 0) {
            ::close(in);
            co_return std::unexpected("cannot hand the archive over");
        }
        done += static_cast<std::uint64_t>(n);
        on_chunk(static_cast<std::uint64_t>(n), total);
        co_await asio::post(ex, asio::use_awaitable);
    }
    ::close(in);
    co_return std::expected<void, std::string>{};
}

rt::Task<std::expected<std::string, std::string>> hand_text(std::string text) { co_return text; }

// Finds, downloads, verifies and installs `release` as the program's update task would; the result
// text goes to `done`.
rt::Task<void> run_update(updater::Settings settings, Release release, std::function<void(std::string)> done) {
    nlohmann::json manifest = {
        {"version", "0.2.0"},
        {"platforms", {{updater::platform_key(), {{"url", "https://127.0.0.1/r.tar.gz"}, {"signature", release.signature}}}}}};
    updater::FetchText text = [m = manifest.dump()](std::string) { return hand_text(m); };
    updater::Fetch file = [a = release.archive](std::string, int out,
                                                std::function<void(std::uint64_t, std::optional<std::uint64_t>)> cb) {
        return hand_over(a, out, std::move(cb));
    };
    auto u = updater::Updater::build(std::move(settings), text, file);
    if (!u) co_return done("not built: " + u.error());
    auto check = u->check();
    auto offered = co_await std::move(check);
    if (!offered || !*offered) co_return done("not offered");
    auto install = u->download_and_install(**offered, [](std::uint64_t, std::optional<std::uint64_t>) {});
    auto r = co_await std::move(install);
    done(r ? std::string("installed") : "update check failed: " + r.error());
}

// ---------------------------------------------------------------------------------------------
// HTTPS requests

rt::Task<void> run_requests(std::string url, int count, std::function<void(std::string)> done) {
    int refused = 0;
    for (int i = 0; i < count; ++i) {
        net::HttpRequest req;
        req.url = url;
        req.timeout = 5s;
        auto op = net::http_request(std::move(req));
        auto r = co_await std::move(op);
        if (!r) ++refused;
    }
    done(std::to_string(refused) + " of " + std::to_string(count) + " refused");
}

// ---------------------------------------------------------------------------------------------
// The program and its peers

std::mutex clipboard_m;
std::vector<std::string> clipboard_tool;
// How long each write of host.json takes on top of the write itself, and the writes made.
std::atomic<int> save_delay_ms{0};
std::atomic<int> saves_written{0};

// A slow autostart folder (a network home folder): the login item's entry written and removed for
// real under the work folder, each close of a written entry taking `autostart_close_ms` longer.
std::atomic<int> autostart_close_ms{0};

host::LoginItem slow_autostart(const fs::path& work) {
    const auto entry = work / "autostart" / "velmor-host.desktop";
    host::LoginItem item;
    item.exists = [entry] {
        struct stat st {};
        return ::stat(entry.c_str(), &st) == 0;
    };
    item.set = [entry](bool on) -> host::ActionResult {
        std::error_code ec;
        if (!on) {
            if (!fs::remove(entry, ec) && ec) return std::unexpected("Could not turn off Open at login: " + ec.message());
            return {};
        }
        fs::create_directories(entry.parent_path(), ec);
        const int fd = ::open(entry.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return std::unexpected(std::string("Could not turn on Open at login: ") + std::strerror(errno));
        const std::string text = "[Desktop Entry]\nType=Application\nExec=velmor-host --hidden\n";
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(autostart_close_ms.load()));
        ::close(fd);
        if (!written) return std::unexpected(std::string("Could not turn on Open at login: short write"));
        return {};
    };
    return item;
}

struct Bench {
    Ledger ledger;
    Relay relay;

    std::string desk_address;
    std::unique_ptr<Desk> desk;
    fs::path work;
    rt::Runtime runtime;  // the program's: one thread
    rt::Executor ex = runtime.executor();
    std::shared_ptr<Ticker> ticker = std::make_shared<Ticker>();
    host::HostHandle handle;
    rt::TaskHandle host_task;
    host::HostConfig config;  // what the host shares

    Bench(std::string desk_at, fs::path dir) : desk_address(std::move(desk_at)), work(std::move(dir)) {
        desk = std::make_unique<Desk>(desk_address, ledger, true);
        auto setup = bench_host_setup("http://127.0.0.1:" + std::to_string(relay.port()), desk_address, desk->port(),
                                      work);
        setup.clipboard = [](const std::string& text) {
            std::vector<std::string> tool;
            {
                std::lock_guard lk(clipboard_m);
                tool = clipboard_tool;
            }
            return app::pipe_to_command(tool, text);
        };
        config = setup.saved.config;
        setup.login_item = slow_autostart(work);
        setup.settings_writer = [](const fs::path& path, const std::string& text) {
            std::this_thread::sleep_for(std::chrono::milliseconds(save_delay_ms.load()));
            ++saves_written;
            return host::write_settings_text(path, text);
        };
        relay.on_session([this] {
            std::thread([this] {
                std::this_thread::sleep_for(100ms);
                desk->open(true);
            }).detach();
        });
        auto [tx, rx] = host::event_channel();
        host_task = rt::spawn(ex, host::Host::run(ex, tx, std::move(rx), std::move(setup)));
        handle = host::HostHandle(tx);
        if (!relay.wait_session(true, 20s)) throw std::runtime_error("the program sent no topology");
        relay.send_text(R"({"t":"watch","buses":[1],"meters":false,"clients":1})");
        std::this_thread::sleep_for(500ms);  // the bus read
        rt::spawn(ex, tick(ticker));
    }
    ~Bench() {
        handle.shutdown();
        host_task.wait_for(5s);
        runtime.stop();
    }
};

struct Row {
    std::string name;
    // Starts the provocation (the relay's frames are queued before the first change) and calls
    // `done` with what it came to, from any thread.
    std::function<void(Bench&, std::function<void(std::string)> done)> start;
};

// Nothing provoked for `length`: the floor a row of that length is held against.
Row idle_row(std::string name, Clock::duration length) {
    return {std::move(name), [length](Bench&, auto done) {
                std::thread([done, length] {
                    std::this_thread::sleep_for(length);
                    done("nothing happens");
                }).detach();
            }};
}

struct Outcome {
    double longest_ms = 0;
    std::optional<double> behind_ms;  // nothing: lost
    double worst_ms = 0;
    std::size_t sent = 0, lost = 0;
    std::string note;
    double seconds = 0;
};

Outcome run_row(Bench& b, const Row& row) {
    b.ledger.reset(kChangesMost);
    b.ticker->reset = true;
    std::this_thread::sleep_for(5ms);  // the ticker has taken the reset
    auto finished = std::make_shared<std::promise<std::string>>();
    auto note = finished->get_future();
    std::atomic<bool> stop{false};
    const auto t0 = Clock::now();
    row.start(b, [finished](std::string s) { finished->set_value(std::move(s)); });
    auto stream = b.relay.run_schedule_async(b.ledger, Clock::now(), kChangeEvery, kChangesMost, &stop);
    Outcome o;
    o.note = note.get();
    o.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(100ms);
    stop = true;
    o.sent = stream.get();
    std::this_thread::sleep_for(1s);
    o.longest_ms = static_cast<double>(b.ticker->longest_ns.load()) / 1e6;
    std::lock_guard lk(b.ledger.m);
    for (std::size_t i = 0; i < o.sent; ++i) {
        if (b.ledger.arrived[i] == Clock::time_point{}) {
            ++o.lost;
            continue;
        }
        const double ms = micros(b.ledger.arrived[i] - b.ledger.planned[i]) / 1000;
        if (i == 0) o.behind_ms = ms;
        o.worst_ms = std::max(o.worst_ms, ms);
    }
    return o;
}

// A fresh installation folder for the updater: the marker and a program.
updater::Settings installation(const fs::path& work, const testing_support::TestKey& key) {
    auto dir = work / "install";
    std::error_code ec;
    fs::remove_all(dir, ec);
    for (auto& e : fs::directory_iterator(work, ec))  // what an interrupted update left beside it
        if (e.path().filename().string().rfind(".install", 0) == 0) fs::remove_all(e.path(), ec);
    fs::create_directories(dir / "bin");
    std::ofstream(dir / "bin/velmor-host") << "#!/bin/sh\necho 0.1.0\n";
    std::ofstream(dir / updater::INSTALLATION_MARKER) << "";
    return updater::Settings{"https://127.0.0.1/latest.json", key.config(), "0.1.0", dir};
}

// A TCP socket bound to a free port of 127.0.0.1, and that address.
std::pair<int, sockaddr_in> bound_loopback_socket() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return {s, a};
}

std::string closed_port_url() {
    auto [s, a] = bound_loopback_socket();
    ::close(s);
    return "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/api/rooms";
}

// What the transport alone costs a change queued behind `bytes`: the time from the start of the
// write until a reader has taken the bytes and a 16-byte change behind them, on a fresh loopback
// TCP connection (as the relay's connection is, once idle), read 80 KB at a time as the relay task
// reads. The fastest of three.
double loopback_floor_ms(std::size_t bytes) {
    double best = 1e9;
    const std::string data(bytes + 16, 'x');
    for (int run = 0; run < 3; ++run) {
        auto [ls, a] = bound_loopback_socket();
        ::listen(ls, 1);
        int rd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(rd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("loopback refused");
        int wr = ::accept(ls, nullptr, nullptr);
        const auto t0 = Clock::now();
        std::thread writer([&] {
            for (std::size_t done = 0; done < data.size();) {
                auto n = ::write(wr, data.data() + done, data.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
        });
        std::vector<char> buf(80 << 10);
        for (std::size_t got = 0; got < data.size();) {
            auto n = ::read(rd, buf.data(), buf.size());
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        best = std::min(best, micros(Clock::now() - t0) / 1000);
        writer.join();
        ::close(wr);
        ::close(rd);
        ::close(ls);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    std::string desk_at = "127.0.0.3", rows_wanted;
    int update_mb = 200;
    fs::path work = fs::temp_directory_path() / ("velmor-stall-" + std::to_string(::getpid()));
    bool own_work = true;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--desk") desk_at = v;
        else if (k == "--rows") rows_wanted = "," + v + ",";
        else if (k == "--update-mb") update_mb = std::stoi(v);
        else if (k == "--work") work = v, own_work = false;
        else {
            std::fprintf(stderr, "usage: change_stall [--desk 127.0.0.3] "
                                 "[--rows idle,frame,watch,copy,roots,update,save,savequit,copyhung,autostart,stderr,creation] "
                                 "[--update-mb 200] [--work DIR]\n");
            return 2;
        }
    }
    auto wanted = [&](const char* name) { return rows_wanted.empty() || rows_wanted.find("," + std::string(name) + ",") != std::string::npos; };
    ::signal(SIGPIPE, SIG_IGN);
    ::prctl(PR_SET_TIMERSLACK, 1UL);  // the ticker's and the schedule's timers fire on time
    fs::create_directories(work);

    testing_support::TestKey key;
    std::optional<Release> big_ed, big_legacy, links;
    if (wanted("update")) {
        std::printf("making the update archives in %s ...\n", work.c_str());
        std::fflush(stdout);
        auto big = make_big_archive(work, update_mb);
        big_ed = Release{big, sign_file(key, big, true)};
        big_legacy = Release{big, sign_file(key, big, false)};
        auto l = make_links_archive(work);
        links = Release{l, sign_file(key, l, true)};
    }

    std::string frame, watch;
    {
        std::vector<protocol::BusChange> entries;
        entries.reserve(1'000'000);
        for (std::uint32_t i = 0; i < 1'000'000; ++i) {
            if (i % 2 == 0) entries.push_back({255, 0, static_cast<std::uint16_t>(i / 2 % 1024)});
            else entries.push_back({static_cast<std::uint8_t>(i / 2 % 8), 2, static_cast<std::uint16_t>(i / 16 % 2)});
        }
        auto bytes = protocol::encode_changes(1, entries);
        frame.assign(bytes.begin(), bytes.end());
        watch = R"({"t":"watch","meters":false,"clients":1,"buses":[)";
        while (watch.size() < (4u << 20)) watch += "1,";
        watch += "1]}";
    }

    Bench b(desk_at, work);
    std::vector<Row> rows;
    if (wanted("idle")) rows.push_back(idle_row("idle", 500ms));
    if (wanted("frame"))
        rows.push_back({"frame 1M entries", [&](Bench& b, auto done) {
                            const double floor_ms = loopback_floor_ms(frame.size());
                            const long idle_kb = status_kb("VmRSS:");
                            reset_peak();
                            const auto before = b.desk->other_writes.load();
                            b.relay.send_binary(frame);
                            std::thread([&b, done, before, idle_kb, floor_ms] {
                                // Done once the desk has had no other write for half a second.
                                auto last = b.desk->other_writes.load();
                                auto quiet_since = Clock::now();
                                while (Clock::now() - quiet_since < 500ms) {
                                    std::this_thread::sleep_for(20ms);
                                    auto now = b.desk->other_writes.load();
                                    if (now != last) last = now, quiet_since = Clock::now();
                                }
                                const long peak = status_kb("VmHWM:");
                                char note[200];
                                std::snprintf(note, sizeof note,
                                              "desk got %llu writes; peak RSS +%.1f MB over idle; its bytes alone "
                                              "over loopback %.2f ms",
                                              static_cast<unsigned long long>(last - before),
                                              static_cast<double>(peak - idle_kb) / 1024, floor_ms);
                                done(note);
                            }).detach();
                        }});
    if (wanted("watch"))
        rows.push_back({"watch 4 MB", [&](Bench& b, auto done) {
                            const double floor_ms = loopback_floor_ms(watch.size());
                            b.relay.send_text(watch);
                            std::thread([done, floor_ms] {
                                std::this_thread::sleep_for(300ms);
                                char note[80];
                                std::snprintf(note, sizeof note, "its bytes alone over loopback %.2f ms", floor_ms);
                                done(note);
                            }).detach();
                        }});
    auto copy_row = [](std::string name, std::vector<std::string> tool) {
        return Row{name, [tool](Bench& b, auto done) {
                       {
                           std::lock_guard lk(clipboard_m);
                           clipboard_tool = tool;
                       }
                       std::thread([&b, done] {
                           auto r = b.handle.act_blocking(host::Action{host::Action::CopyLink{}});
                           done(r ? "answered" : r.error());
                       }).detach();
                   }};
    };
    if (wanted("copy")) {
        auto tool = app::clipboard_command(std::getenv("WAYLAND_DISPLAY"));
        rows.push_back(copy_row("copy link, " + tool[0], tool));
        rows.push_back(copy_row("copy link, 2 s tool", {"sh", "-c", "cat >/dev/null; sleep 2"}));
    }
    if (wanted("roots"))
        rows.push_back({"roots, 5 HTTPS requests", [](Bench& b, auto done) {
                            rt::spawn(b.ex, run_requests(closed_port_url(), 5, done));
                        }});
    if (wanted("update")) {
        auto update_row = [&](std::string name, Release r) {
            return Row{name, [&key, &work, r](Bench& b, auto done) {
                           rt::spawn(b.ex, run_update(installation(work, key), r, done));
                       }};
        };
        rows.push_back(update_row("update " + std::to_string(update_mb) + " MB, ED", *big_ed));
        rows.push_back(update_row("update " + std::to_string(update_mb) + " MB, legacy Ed", *big_legacy));
        rows.push_back(update_row("update, 19,950 links", *links));
    }

    auto save_row = [](int delay_ms) {
        return Row{"save " + std::to_string(delay_ms) + " ms", [delay_ms](Bench& b, auto done) {
                       save_delay_ms = delay_ms;
                       std::thread([&b, done] {
                           const int before = saves_written;
                           double slowest_ms = 0;
                           for (int i = 0; i < 5; ++i) {
                               const auto t0 = Clock::now();
                               (void)b.handle.act_blocking(host::Action{host::Action::SetConfig{b.config}});
                               slowest_ms = std::max(slowest_ms, micros(Clock::now() - t0) / 1000);
                               std::this_thread::sleep_for(60ms);
                           }
                           auto [tx, rx] = rt::oneshot<host::Ack>();
                           b.handle.events().post(host::Event(host::Event::SettingsSettled{std::move(tx)}));
                           rx.wait_for(5s);
                           save_delay_ms = 0;
                           const bool kept = host::load_settings(b.work / "host.json").config == b.config;
                           char note[160];
                           std::snprintf(note, sizeof note, "5 saves asked, %d written; slowest answer %.2f ms; %s",
                                         saves_written - before, slowest_ms,
                                         kept ? "host.json holds the last state" : "host.json LOST the last state");
                           done(note);
                       }).detach();
                   }};
    };
    if (wanted("save")) {
        rows.push_back(save_row(0));
        rows.push_back(save_row(200));
    }
    if (wanted("autostart")) {
        // Six toggles of open at login, one after another, each turn-on closing its entry 200 ms late.
        rows.push_back({"autostart 200 ms", [](Bench& b, auto done) {
                            autostart_close_ms = 200;
                            std::thread([&b, done] {
                                double slowest_ms = 0;
                                int answered = 0;
                                bool on = false;
                                for (int i = 0; i < 6; ++i) {
                                    on = i % 2 == 0;
                                    const auto t0 = Clock::now();
                                    answered += b.handle.act_blocking(host::Action{host::Action::SetOpenAtLogin{on}}).has_value();
                                    slowest_ms = std::max(slowest_ms, micros(Clock::now() - t0) / 1000);
                                }
                                autostart_close_ms = 0;
                                auto st = b.handle.snapshot_blocking();
                                const bool there = fs::exists(b.work / "autostart" / "velmor-host.desktop");
                                char note[160];
                                std::snprintf(note, sizeof note, "6 toggles, %d answered, slowest %.2f ms; %s", answered,
                                              slowest_ms,
                                              st && st->openAtLogin == on && there == on ? "the state and the entry agree"
                                                                                         : "the state and the entry DIFFER");
                                done(note);
                            }).detach();
                        }});
    }
    // Saves of 300 ms each and a quit right after the last change, on a second host of the same
    // runtime (its own settings folder, no desk, no room), so that the bench's host carries the
    // changes meanwhile: 30 strips, then 31, then the shutdown as the shell makes it. Shown: how
    // long the quit took, and whether the second host's host.json holds 31 strips.
    if (wanted("savequit"))
        rows.push_back({"save 300 ms, then quit", [](Bench& b, auto done) {
                            std::thread([&b, done] {
                                auto folder = b.work / "quitting";
                                std::error_code ec;
                                fs::remove_all(folder, ec);
                                host::HostSetup setup;
                                setup.saved.configured = true;
                                setup.relay_url = closed_port_url();
                                setup.web_url = "https://app.bench.invalid";
                                setup.settings_path = folder / "host.json";
                                setup.version = "0.0.0";
                                setup.login_item.exists = [] { return false; };
                                setup.settings_writer = [](const fs::path& path, const std::string& text) {
                                    std::this_thread::sleep_for(300ms);
                                    return host::write_settings_text(path, text);
                                };
                                auto [tx, rx] = host::event_channel();
                                auto task = rt::spawn(b.ex, host::Host::run(b.ex, tx, std::move(rx), std::move(setup)));
                                host::HostHandle quitting(tx);
                                auto strips = [](int n) {
                                    host::HostConfig c{{1}, {}};
                                    for (int i = 0; i < n; ++i) c.strips.push_back(static_cast<std::uint8_t>(i));
                                    return c;
                                };
                                (void)quitting.act_blocking(host::Action{host::Action::SetConfig{strips(30)}});
                                (void)quitting.act_blocking(host::Action{host::Action::SetConfig{strips(31)}});
                                const auto t0 = Clock::now();
                                quitting.shutdown();
                                const double quit_ms = micros(Clock::now() - t0) / 1000;
                                const bool ended = task.wait_for(1s);
                                const bool kept = host::load_settings(folder / "host.json").config == strips(31);
                                char note[160];
                                std::snprintf(note, sizeof note, "quit took %.0f ms%s; %s", quit_ms,
                                              ended ? "" : ", the loop had NOT ended",
                                              kept ? "host.json holds the last state" : "host.json LOST the last state");
                                done(note);
                            }).detach();
                        }});
    // A clipboard tool that hangs (ended after its time limit), clicked twice, while five setConfig
    // actions 60 ms apart change the shared strips and end with the bench's own configuration.
    if (wanted("copyhung"))
        rows.push_back({"hung copy tool + setConfig", [](Bench& b, auto done) {
                            {
                                std::lock_guard lk(clipboard_m);
                                clipboard_tool = {"sh", "-c", "cat >/dev/null; exec sleep 3600"};
                            }
                            std::thread([&b, done] {
                                std::vector<std::future<host::ActionResult>> copies;
                                for (int i = 0; i < 2; ++i)
                                    copies.push_back(std::async(std::launch::async, [&b] {
                                        return b.handle.act_blocking(host::Action{host::Action::CopyLink{}});
                                    }));
                                std::this_thread::sleep_for(50ms);
                                auto wider = b.config;
                                wider.strips.push_back(8);
                                double slowest_ms = 0;
                                for (int i = 0; i < 5; ++i) {
                                    const auto t0 = Clock::now();
                                    (void)b.handle.act_blocking(host::Action{host::Action::SetConfig{i % 2 ? b.config : wider}});
                                    slowest_ms = std::max(slowest_ms, micros(Clock::now() - t0) / 1000);
                                    std::this_thread::sleep_for(60ms);
                                }
                                (void)b.handle.act_blocking(host::Action{host::Action::SetConfig{b.config}});
                                const auto t0 = Clock::now();
                                auto [tx, rx] = rt::oneshot<host::Ack>();
                                b.handle.events().post(host::Event(host::Event::SettingsSettled{std::move(tx)}));
                                rx.wait_for(10s);
                                const double settled_ms = micros(Clock::now() - t0) / 1000;
                                const bool kept = host::load_settings(b.work / "host.json").config == b.config;
                                std::string copied;
                                for (auto& c : copies) {
                                    auto r = c.get();
                                    copied = r ? std::string("copied") : r.error();
                                }
                                char note[400];
                                std::snprintf(note, sizeof note, "slowest answer %.2f ms; saves settled %.0f ms after; %s; copy: %s",
                                              slowest_ms, settled_ms,
                                              kept ? "host.json holds the last state" : "host.json LOST the last state",
                                              copied.c_str());
                                done(note);
                            }).detach();
                        }});
    if (wanted("stderr")) {
        std::string refused = {1, 1};
        refused.resize(2 + 4 * (protocol::CHANGE_ENTRIES_MOST + 1));
        rows.push_back({"stderr blocked 3 s", [refused](Bench& b, auto done) {
                            auto err = std::make_shared<testing_support::StderrPipe>(testing_support::StderrPipe::Mode::Blocked);
                            std::thread([&b, refused, err, done] {
                                const auto t0 = Clock::now();
                                for (int i = 0; i < 2000; ++i) {  // one a millisecond, among the changes
                                    b.relay.send_binary(refused);
                                    std::this_thread::sleep_until(t0 + 1ms * (i + 1));
                                }
                                std::this_thread::sleep_until(t0 + 3s);
                                err->unblock();
                                rt::flush_log();
                                const auto text = err->take();
                                char note[120];
                                std::snprintf(note, sizeof note, "standard error got %zu lines (%zu bytes) once read",
                                              static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')),
                                              text.size());
                                done(note);
                            }).detach();
                        }});
    }
    if (wanted("creation")) {
        const std::string head = R"({"roomId":"r1","hostSecret":"s1","pad":")", tail = R"("})";
        const std::string mib = head + std::string((1 << 20) - head.size() - tail.size(), 'x') + tail;
        const std::string answer = "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(mib.size()) + "\r\nConnection: close\r\n\r\n" + mib;
        rows.push_back({"creation 1 MiB", [answer](Bench& b, auto done) {
                            b.relay.answer_others(answer);
                            std::thread([&b, done] {
                                auto r = b.handle.act_blocking(host::Action{host::Action::NewRoom{}});
                                // The retries are refused (the host keeps the room's link meanwhile).
                                b.relay.answer_others("HTTP/1.1 503 Busy\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                                auto st = b.handle.snapshot_blocking();
                                std::string note = !r ? r.error()
                                                   : st && st->error ? *st->error
                                                   : st && st->room  ? "a new room " + st->room->roomId
                                                                     : "answered";
                                done(note);
                            }).detach();
                        }});
    }

    std::printf("stall benchmark: a 1 ms ticker on the program's runtime; a change every %lld ms from the start of "
                "each provocation; each row beside an idle window of its own length (idle gap, idle worst)\n",
                static_cast<long long>(kChangeEvery.count()));
    std::printf("%-26s %10s %10s %13s %12s %12s %8s %6s %8s  %s\n", "row", "tick gap", "idle gap", "change behind",
                "worst change", "idle worst", "changes", "lost", "took", "what it came to");
    auto ms = [](double v) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f ms", v);
        return std::string(text);
    };
    for (const auto& row : rows) {
        auto o = run_row(b, row);
        std::string idle_gap = "-", idle_worst = "-";
        if (row.name != "idle") {
            auto floor = run_row(b, idle_row("idle", std::chrono::duration_cast<Clock::duration>(
                                                         std::chrono::duration<double>(o.seconds))));
            idle_gap = ms(floor.longest_ms);
            idle_worst = floor.lost ? std::to_string(floor.lost) + " lost" : ms(floor.worst_ms);
        }
        std::printf("%-26s %10s %10s %13s %12s %12s %8zu %6zu %6.2f s  %s\n", row.name.c_str(), ms(o.longest_ms).c_str(),
                    idle_gap.c_str(), o.behind_ms ? ms(*o.behind_ms).c_str() : "lost", ms(o.worst_ms).c_str(),
                    idle_worst.c_str(), o.sent, o.lost, o.seconds, o.note.c_str());
        std::fflush(stdout);
    }
    std::error_code ec;
    fs::remove_all(work / "install", ec);
    if (own_work) fs::remove_all(work, ec);
    return 0;
}

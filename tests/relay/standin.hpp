#pragma once
// Starts the relay stand-in (tools/relay-standin/standin.js, run by node) for a test and talks to
// it: the port from its first line, then one JSON command per line and its JSON answer.
//
//   auto relay = standin::StandIn::start();          // or start({"--cert", c, "--key", k})
//   auto room = relay->cmd({{"cmd", "room"}});       // {"ok":true,"roomId":..,"hostSecret":..}
//   relay->cmd({{"cmd", "wait"}, {"counter", "connections"}, {"timeoutMs", 5000}});
//
// A test that stops a peer and starts another one on the same address keeps the port with a
// PortHold for as long as it needs it (see there).
//
// Throws std::runtime_error when node or the stand-in cannot be started or does not answer.
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace standin {

inline std::filesystem::path standin_dir() {
    if (const char* src = std::getenv("VELMOR_SOURCE_DIR")) return std::filesystem::path(src) / "tools/relay-standin";
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "tools/relay-standin";
}

class StandIn {
public:
    // Starts `node standin.js --port 0 <args>` (a "--port" in args overrides the 0).
    static std::unique_ptr<StandIn> start(std::vector<std::string> args = {}) {
        auto dir = standin_dir();
        if (!std::filesystem::exists(dir / "node_modules/ws"))
            throw std::runtime_error("relay stand-in: " + (dir / "node_modules/ws").string() +
                                     " is missing; run scripts/bootstrap");
        std::vector<std::string> argv = {"node", (dir / "standin.js").string()};
        bool has_port = false;
        for (auto& a : args) has_port = has_port || a == "--port";
        if (!has_port) {
            argv.push_back("--port");
            argv.push_back("0");
        }
        argv.insert(argv.end(), args.begin(), args.end());
        return std::unique_ptr<StandIn>(new StandIn(argv));
    }

    ~StandIn() { stop(); }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    std::uint16_t port() const { return port_; }
    std::string http_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Sends one command and waits for its answer (matched by id). Throws on time-out.
    nlohmann::json cmd(nlohmann::json c, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
        std::lock_guard lk(m_);
        long id = ++next_id_;
        c["id"] = id;
        std::string line = c.dump() + "\n";
        if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("relay stand-in: cannot write a command");
        auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto l = read_line(until);
            auto j = nlohmann::json::parse(l, nullptr, false);
            if (j.is_object() && j.contains("id") && j["id"] == id) return j;
        }
    }
    // cmd() that must succeed.
    nlohmann::json ok(nlohmann::json c, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
        auto r = cmd(c, limit);
        if (r.value("ok", false) != true) throw std::runtime_error("relay stand-in: " + c.dump() + " -> " + r.dump());
        return r;
    }

    // Kills the process at once (SIGKILL) and reaps it.
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
            pid_ = -1;
        }
        close_fds();
    }

private:
    explicit StandIn(const std::vector<std::string>& argv) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("relay stand-in: pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
        cargv.push_back(nullptr);
        int rc = posix_spawnp(&pid_, "node", &fa, nullptr, cargv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
        // A write to a stand-in that has died must not kill the test with SIGPIPE.
        ::signal(SIGPIPE, SIG_IGN);
        if (rc != 0) {
            pid_ = -1;
            close_fds();
            throw std::runtime_error("relay stand-in: cannot start node");
        }
        auto line = read_line(std::chrono::steady_clock::now() + std::chrono::seconds(20));
        port_ = static_cast<std::uint16_t>(std::stoi(line));
    }

    std::string read_line(std::chrono::steady_clock::time_point until) {
        for (;;) {
            auto nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) throw std::runtime_error("relay stand-in: no answer in time");
            pollfd p{out_, POLLIN, 0};
            int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) continue;
            char chunk[65536];
            ssize_t got = ::read(out_, chunk, sizeof chunk);
            if (got <= 0) throw std::runtime_error("relay stand-in: it has ended");
            buf_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    void stop() {
        if (pid_ > 0) {
            ::close(in_);  // the stand-in ends when its input closes
            in_ = -1;
            for (int i = 0; i < 200; ++i) {
                int st = 0;
                if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                ::usleep(10000);
            }
        }
        kill();
    }
    void close_fds() {
        if (in_ >= 0) ::close(in_);
        if (out_ >= 0) ::close(out_);
        in_ = out_ = -1;
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::uint16_t port_ = 0;
    std::string buf_;
    std::mutex m_;
    long next_id_ = 0;
};

// A TCP port on 127.0.0.1 kept for one test while its peers come and go on it. A port that is
// freed (a peer closed its listener, or was killed) is anyone's: the next outgoing connection or
// port-0 bind of any process on the machine may be given it, and the peer started in its place
// then fails with EADDRINUSE. The hold is a socket bound to the port with SO_REUSEADDR that never
// listens: the kernel hands the port to no one else while it exists, a peer that binds with
// SO_REUSEADDR as well (the stand-in does: node sets it on every listener) may listen on it, and
// while nobody listens a connection to it is refused, as to a closed port.
class PortHold {
public:
    PortHold() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            if (fd_ >= 0) ::close(fd_);
            throw std::runtime_error("port hold: cannot bind a port on 127.0.0.1");
        }
        port_ = ntohs(a.sin_port);
    }
    ~PortHold() { ::close(fd_); }
    PortHold(const PortHold&) = delete;
    PortHold& operator=(const PortHold&) = delete;

    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace standin

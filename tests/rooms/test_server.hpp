/*
 * TestCerts calls the openssl command to build two self-signed roots and a localhost leaf in a
 * temporary folder, and TestServer can take such a set to load the leaf into its TLS context. The
 * server binds a kernel-chosen loopback port and runs one background thread that accepts
 * connections one at a time. For each connection it reads a request head and body, records them
 * under a mutex, then writes the handler's answer. Tests read port(), requests(), received() and
 * the counters from their own thread while that loop runs. Destruction sets the stop flag, which
 * every wait rechecks, then joins the thread.
 */
#pragma once
// A small scripted HTTP(S) server on 127.0.0.1 for the rooms and HTTPS tests: it records every
// request and answers with whatever the test's handler returns. TLS is plain OpenSSL, and the
// test certificates are made with the openssl command line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A throw-away folder holding a test CA, a second unrelated CA and a server certificate for
// "localhost" (DNS name only) signed by the first.
struct TestCerts {
    std::filesystem::path dir;
    std::string ca_pem;     // the test root
    std::string other_pem;  // a root that signed nothing here
    std::filesystem::path cert, key;

    TestCerts() {
        // The process id and this object's address go into the folder name, so two sets in one
        // process or in parallel test processes get separate folders.
        dir = std::filesystem::temp_directory_path() / ("velmor-certs-" + std::to_string(::getpid()) + "-" +
                                                        std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::filesystem::create_directories(dir);
        auto d = dir.string();
        // These extensions are applied only when the leaf is signed (through -extfile below),
        // making it a non-CA certificate for server authentication.
        std::ofstream(dir / "ext.cnf") << "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
                                          "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
        // The options are shared by the three key-making commands: a P-256 key, and -nodes leaves
        // each private key unencrypted so no passphrase is asked for.
        std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        run("openssl req -x509" + ec + "-keyout " + d + "/ca.key -out " + d + "/ca.pem -days 2 -subj /CN=velmor-test-ca");
        run("openssl req -x509" + ec + "-keyout " + d + "/other.key -out " + d + "/other.pem -days 2 -subj /CN=velmor-other-ca");
        // This only makes a signing request; the next command signs it with the test root, and
        // -CAcreateserial writes a serial file into the same folder.
        run("openssl req" + ec + "-keyout " + d + "/srv.key -out " + d + "/srv.csr -subj /CN=localhost");
        run("openssl x509 -req -in " + d + "/srv.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -out " +
            d + "/srv.pem -days 2 -extfile " + d + "/ext.cnf");
        ca_pem = read_text(dir / "ca.pem");
        other_pem = read_text(dir / "other.pem");
        cert = dir / "srv.pem";
        key = dir / "srv.key";
    }
    ~TestCerts() {
        // The error_code overload keeps the destructor from throwing if removal fails.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    static void run(const std::string& cmd) {
        // Output is discarded, so a failure shows only as the thrown command text on any non-zero
        // exit status.
        if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
    }
};

class TestServer {
public:
    struct Request {
        std::string method, target, version, body;
        std::map<std::string, std::string> headers;  // names in lower case
        std::string raw;                             // the whole request as received
    };
    // Returns the raw response; std::nullopt keeps the connection open without answering until
    // the server stops.
    using Handler = std::function<std::optional<std::string>(const Request&)>;

    // Without tls, ctx_ stays null and serve() speaks plain TCP with no handshake.
    explicit TestServer(Handler h, const TestCerts* tls = nullptr) : handler_(std::move(h)) {
        if (tls) {
            ctx_ = SSL_CTX_new(TLS_server_method());
            if (SSL_CTX_use_certificate_chain_file(ctx_, tls->cert.c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(ctx_, tls->key.c_str(), SSL_FILETYPE_PEM) != 1)
                throw std::runtime_error("test server: bad certificate");
        }
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The zeroed address leaves the port at 0, so the kernel picks a free one, read back with
        // getsockname below.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("test server: cannot listen");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // The thread starts last, after port_ and ctx_ are set.
        thread_ = std::thread([this] { loop(); });
    }
    ~TestServer() {
        // The loop notices stop_ within one 50 ms poll, and a connection held open for a nullopt
        // answer notices it within 20 ms.
        stop_ = true;
        thread_.join();
        ::close(fd_);
        if (ctx_) SSL_CTX_free(ctx_);
    }

    std::uint16_t port() const { return port_; }
    std::vector<Request> requests() const {
        std::lock_guard lk(m_);
        return requests_;
    }
    // Connections accepted.
    int connections() const { return connections_; }
    // The server notes a failed handshake only after the client has hung up, so a test waits
    // for the count rather than reading it straight after the client's error.
    int wait_handshake_failures(int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        // This checks every 5 ms and returns the count reached, which is below n if the limit ran
        // out first.
        auto end = std::chrono::steady_clock::now() + limit;
        while (handshake_failures_ < n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return handshake_failures_;
    }
    // Every byte read from clients after the TLS layer (or raw), over all connections.
    std::string received() const {
        std::lock_guard lk(m_);
        return received_;
    }

private:
    // The 50 ms poll timeout lets stop_ be rechecked. The result is false on stop or on a poll
    // error other than EINTR.
    bool wait_readable(int fd) {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            int r = ::poll(&p, 1, 50);
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) return false;
        }
        return false;
    }
    void loop() {
        while (!stop_) {
            // accept is called only once the socket is readable, so the loop never blocks in
            // accept past a stop.
            if (!wait_readable(fd_)) break;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            ++connections_;
            // Connections are served one after another on this thread: a second client waits in
            // the backlog until the first is finished.
            serve(c);
            ::close(c);
        }
    }
    void serve(int c) {
        SSL* ssl = nullptr;
        if (ctx_) {
            ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, c);
            // A failed handshake is only counted; nothing is read and loop() closes the socket.
            if (SSL_accept(ssl) != 1) {
                ++handshake_failures_;
                ERR_clear_error();
                SSL_free(ssl);
                return;
            }
        }
        auto rd = [&](char* buf, int n) -> int {
            if (!ssl && !wait_readable(c)) return -1;
            // Bytes SSL already decrypted are read without polling, because the socket itself may
            // hold nothing more.
            if (ssl && SSL_pending(ssl) == 0 && !wait_readable(c)) return -1;
            return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::read(c, buf, n));
        };
        std::string data;
        char buf[4096];
        std::size_t head_end;
        // If the peer closes before a blank line, the partial bytes still reach received_, but no
        // Request is recorded.
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            int n = rd(buf, sizeof buf);
            if (n <= 0) break;
            data.append(buf, n);
        }
        {
            std::lock_guard lk(m_);
            received_ += data;
        }
        if (head_end == std::string::npos) {
            if (ssl) SSL_free(ssl);
            return;
        }
        Request req;
        std::istringstream head(data.substr(0, head_end));
        std::string line;
        std::getline(head, line);
        std::istringstream first(line);
        // Extraction stops at whitespace, so the version carries no trailing carriage return.
        first >> req.method >> req.target >> req.version;
        while (std::getline(head, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            auto colon = line.find(':');
            // Lines without a colon are skipped, and a repeated header name keeps its last value.
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
            std::string value = line.substr(colon + 1);
            // Only leading spaces are removed, and trailing spaces stay in the value.
            value.erase(0, value.find_first_not_of(' '));
            req.headers[name] = value;
        }
        // For example, with Content-Length 5 and 3 body bytes already in data, the loop below
        // reads until at least 5 are held.
        std::size_t want = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
        req.body = data.substr(head_end + 4);
        while (req.body.size() < want) {
            int n = rd(buf, sizeof buf);
            if (n <= 0) break;
            req.body.append(buf, n);
            std::lock_guard lk(m_);
            received_.append(buf, n);
        }
        // raw is rebuilt from the head and body, so it matches what was read for this request.
        req.raw = data.substr(0, head_end + 4) + req.body;
        {
            std::lock_guard lk(m_);
            requests_.push_back(req);
        }
        // The handler runs on the server thread, outside the lock.
        auto answer = handler_(req);
        if (answer) {
            std::size_t off = 0;
            // Partial writes are resumed from off, and the first error or zero stops writing.
            while (off < answer->size()) {
                int n = ssl ? SSL_write(ssl, answer->data() + off, static_cast<int>(answer->size() - off))
                            : static_cast<int>(::write(c, answer->data() + off, answer->size() - off));
                if (n <= 0) break;
                off += n;
            }
            // close_notify is sent before loop() closes the socket.
            if (ssl) SSL_shutdown(ssl);
        } else {
            while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (ssl) SSL_free(ssl);
    }

    Handler handler_;
    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0}, handshake_failures_{0};
    // m_ guards requests_ and received_. The counters and stop_ are atomics read from the test
    // thread.
    mutable std::mutex m_;
    std::vector<Request> requests_;
    std::string received_;
    std::thread thread_;
};

// A complete HTTP/1.1 response with a Content-Length.
inline std::string response(int status, const std::string& body = "", const std::string& type = "application/json") {
    // The reason phrase is always "X"; only the number carries the status.
    std::string r = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    if (!body.empty()) r += "Content-Type: " + type + "\r\n";
    // A 204 gets no Content-Length, though a body passed with it is still appended.
    if (status != 204) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += "Connection: close\r\n\r\n" + body;
    return r;
}

}  // namespace testing_support

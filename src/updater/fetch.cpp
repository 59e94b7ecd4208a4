// The update mechanism's downloads, on the shared HTTPS client.
#include "net/https.hpp"
#include "updater/detail.hpp"
#include "updater/updater.hpp"

#include <unistd.h>

namespace updater {

namespace {

// The body limit for the feed's text: 1 << 20, that is 1,048,576 bytes, whatever limit is set for
// archives.
constexpr std::uint64_t kManifestLimit = 1 << 20;

rt::Task<std::expected<std::string, std::string>> fetch_text(std::string roots, std::chrono::milliseconds timeout,
                                                             std::string url) {
    if (auto https = detail::https_only("the update feed's address", url); !https) co_return std::unexpected(https.error());
    net::HttpRequest req;
    req.url = std::move(url);
    req.roots_pem = std::move(roots);
    // The feed's wait is capped at one minute: a timeout of 90000 ms becomes 60000, while a
    // shorter one stands as given.
    req.timeout = std::min(timeout, std::chrono::milliseconds(60000));
    req.body_limit = kManifestLimit;
    req.headers.push_back({"Accept", "application/json"});
    auto op = net::http_request(std::move(req));
    auto res = co_await std::move(op);
    if (!res) co_return std::unexpected(res.error());
    // Any status but 200 is an error that carries the number, so the feed's text is returned only
    // from a 200 answer.
    if (res->status != 200) co_return std::unexpected("the update feed answered " + std::to_string(res->status));
    co_return std::move(res->body);
}

// The body on its way to the download file. It is gathered into pieces of about a megabyte, and
// each is written on the runtime's worker while the download waits for it: a write can wait on
// the disk (the kernel holds back writers once much is unwritten), never the runtime thread.
struct Spool {
    int fd = -1;
    std::string pending;
    bool failed = false;
    // The length announced in the response head, or none; it is passed along with each written
    // piece so progress can be shown against it.
    std::optional<std::uint64_t> total;
    std::function<void(std::uint64_t, std::optional<std::uint64_t>)> on_written;
};
constexpr std::size_t kWritePiece = 1 << 20;

// Writes until every byte is out, retrying after EINTR; a write that returns 0 counts as a
// failure, so the loop cannot spin forever.
bool write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The spool is captured by shared_ptr, so it outlives the offloaded write. pending is cleared only
// after a write succeeds. on_written gets this piece's size, not a running total.
rt::Task<bool> write_out(std::shared_ptr<Spool> s) {
    if (s->pending.empty()) co_return true;
    auto job = rt::offload([s] { return write_all(s->fd, s->pending); });
    if (!co_await std::move(job)) {
        s->failed = true;
        co_return false;
    }
    const auto n = s->pending.size();
    s->pending.clear();
    s->on_written(n, s->total);
    co_return true;
}

// Only gathers bytes until a megabyte is pending: with 16 KiB chunks, the 64th brings pending to
// 1,048,576 bytes and starts a write.
rt::Task<bool> take(std::shared_ptr<Spool> s, std::string_view chunk) {
    s->pending.append(chunk);
    if (s->pending.size() < kWritePiece) co_return true;
    auto out = write_out(s);
    co_return co_await std::move(out);
}

rt::Task<std::expected<void, std::string>> fetch_file(
    std::string roots, std::uint64_t limit, std::chrono::milliseconds timeout, std::string url, int fd,
    std::function<void(std::uint64_t, std::optional<std::uint64_t>)> on_chunk) {
    if (auto https = detail::https_only("the update archive's address", url); !https)
        co_return std::unexpected(https.error());
    auto spool = std::make_shared<Spool>();
    spool->fd = fd;
    spool->on_written = std::move(on_chunk);
    net::HttpRequest req;
    req.url = std::move(url);
    req.roots_pem = std::move(roots);
    req.timeout = timeout;
    req.body_limit = limit;
    // Runs on the head, before any body byte: a status other than 200, or an announced length
    // above the limit, refuses the body.
    req.want_body = [spool, limit](const net::HttpHead& head) {
        spool->total = head.content_length;
        return head.status == 200 && (!head.content_length || *head.content_length <= limit);
    };
    req.on_chunk = [spool](std::string_view chunk) { return take(spool, chunk); };
    auto op = net::http_request(std::move(req));
    auto res = co_await std::move(op);
    // The last piece, under a megabyte, is written only for a complete 200 body.
    if (res && res->status == 200 && res->body_read) {
        auto rest = write_out(spool);
        co_await std::move(rest);
    }
    // A write failure is reported first, ahead of any error the request itself gives.
    if (spool->failed) co_return std::unexpected("cannot write the download");
    if (!res) co_return std::unexpected(res.error());
    if (res->status != 200) co_return std::unexpected("the update server answered " + std::to_string(res->status));
    if (!res->body_read) co_return std::unexpected("the update archive is larger than allowed");
    co_return std::expected<void, std::string>{};
}

}  // namespace

// Each fetcher holds its own copy of roots_pem. The limit applies only to archives.
Fetchers https_fetchers(std::string roots_pem, std::uint64_t limit, std::chrono::milliseconds timeout) {
    Fetchers f;
    f.text = [roots_pem, timeout](std::string url) { return fetch_text(roots_pem, timeout, std::move(url)); };
    f.file = [roots_pem, limit, timeout](std::string url, int out,
                                         std::function<void(std::uint64_t, std::optional<std::uint64_t>)> cb) {
        return fetch_file(roots_pem, limit, timeout, std::move(url), out, std::move(cb));
    };
    return f;
}

}  // namespace updater

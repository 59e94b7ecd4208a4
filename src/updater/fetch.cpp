// The update mechanism's downloads, on the shared HTTPS client.
#include "net/https.hpp"
#include "updater/detail.hpp"
#include "updater/updater.hpp"

#include <unistd.h>

namespace updater {

namespace {

constexpr std::uint64_t kManifestLimit = 1 << 20;

rt::Task<std::expected<std::string, std::string>> fetch_text(std::string roots, std::chrono::milliseconds timeout,
                                                             std::string url) {
    if (auto https = detail::https_only("the update feed's address", url); !https) co_return std::unexpected(https.error());
    net::HttpRequest req;
    req.url = std::move(url);
    req.roots_pem = std::move(roots);
    req.timeout = std::min(timeout, std::chrono::milliseconds(60000));
    req.body_limit = kManifestLimit;
    req.headers.push_back({"Accept", "application/json"});
    auto op = net::http_request(std::move(req));
    auto res = co_await std::move(op);
    if (!res) co_return std::unexpected(res.error());
    if (res->status != 200) co_return std::unexpected("the update feed answered " + std::to_string(res->status));
    co_return std::move(res->body);
}

rt::Task<std::expected<void, std::string>> fetch_file(
    std::string roots, std::uint64_t limit, std::chrono::milliseconds timeout, std::string url, int fd,
    std::function<void(std::uint64_t, std::optional<std::uint64_t>)> on_chunk) {
    if (auto https = detail::https_only("the update archive's address", url); !https)
        co_return std::unexpected(https.error());
    auto total = std::make_shared<std::optional<std::uint64_t>>();
    auto write_failed = std::make_shared<bool>(false);
    net::HttpRequest req;
    req.url = std::move(url);
    req.roots_pem = std::move(roots);
    req.timeout = timeout;
    req.body_limit = limit;
    req.want_body = [total, limit](const net::HttpHead& head) {
        *total = head.content_length;
        return head.status == 200 && (!head.content_length || *head.content_length <= limit);
    };
    req.on_chunk = [fd, total, write_failed, on_chunk](std::string_view chunk) {
        std::size_t done = 0;
        while (done < chunk.size()) {
            auto n = ::write(fd, chunk.data() + done, chunk.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                *write_failed = true;
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        on_chunk(chunk.size(), *total);
        return true;
    };
    auto op = net::http_request(std::move(req));
    auto res = co_await std::move(op);
    if (*write_failed) co_return std::unexpected("cannot write the download");
    if (!res) co_return std::unexpected(res.error());
    if (res->status != 200) co_return std::unexpected("the update server answered " + std::to_string(res->status));
    if (!res->body_read) co_return std::unexpected("the update archive is larger than allowed");
    co_return std::expected<void, std::string>{};
}

}  // namespace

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

// The update mechanism (feed check, download, verification, installation) and the background task.
#include "updater/updater.hpp"

#include "updater/detail.hpp"
#include "rt/log.hpp"

#include <fcntl.h>

#include <cstring>
#include <system_error>

namespace updater {

namespace fs = std::filesystem;

// ---- the mechanism ----------------------------------------------------------------------------

std::expected<Updater, std::string> Updater::build(Settings settings, FetchText fetch_text, Fetch fetch) {
    auto key = parse_public_key(settings.pubkey);
    if (!key) return std::unexpected(key.error());
    auto running = parse_version(settings.running_version);
    if (!running) return std::unexpected(running.error());
    if (settings.endpoint.empty()) return std::unexpected("no update endpoint is configured");
    if (auto https = detail::https_only("the update feed's address", settings.endpoint); !https)
        return std::unexpected(https.error());
    std::error_code ec;
    if (settings.install_dir.empty() || !fs::is_regular_file(settings.install_dir / INSTALLATION_MARKER, ec))
        return std::unexpected("the program is not running from an installation folder");
    Updater u;
    u.settings_ = std::move(settings);
    u.key_ = *key;
    u.running_ = *running;
    u.fetch_text_ = std::move(fetch_text);
    u.fetch_ = std::move(fetch);
    return u;
}

rt::Task<std::expected<std::optional<Release>, std::string>> Updater::check() {
    auto op = fetch_text_(settings_.endpoint);
    auto body = co_await std::move(op);
    if (!body) co_return std::unexpected(body.error());
    co_return parse_manifest(*body, settings_.platform, running_);
}

rt::Task<std::expected<void, std::string>> Updater::download_and_install(
    Release release, std::function<void(std::uint64_t, std::optional<std::uint64_t>)> on_chunk) {
    // The archive is written, verified and unpacked through one descriptor: what lies under its
    // name is never opened again.
    auto beside = settings_.install_dir.parent_path();
    auto base = "." + settings_.install_dir.filename().string() + ".download-";
    // Made on the worker, as every step on the disk: creating a file can wait for the
    // filesystem's journal while much is being written.
    auto download = beside / (base + detail::random_suffix());
    auto make = rt::offload([beside, base, download]() -> std::expected<detail::Fd, std::string> {
        detail::remove_leftovers(beside, base);
        detail::Fd made(::open(download.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!made) return std::unexpected("cannot write the download: " + std::string(std::strerror(errno)));
        return made;
    });
    auto made = co_await std::move(make);
    if (!made) co_return std::unexpected(made.error());
    detail::Fd fd = std::move(*made);
    auto op = fetch_(release.url, fd.get(), std::move(on_chunk));
    auto got = co_await std::move(op);
    // The descriptor is closed on the worker too: as the last reference to a removed file of
    // hundreds of MB, closing it frees the file's blocks, which takes milliseconds.
    auto finish = rt::offload([&got, &release, &download, fd = fd.release(), this]() -> std::expected<void, std::string> {
        detail::Fd owned(fd);
        std::expected<void, std::string> result;
        if (!got)
            result = std::unexpected(got.error());
        else if (auto v = settings_.verify(key_, fd, release.signature); !v)
            result = std::unexpected(v.error());
        else
            result = install_archive(fd, settings_.install_dir, settings_.limits);
        std::error_code ec;
        fs::remove(download, ec);  // a file that did not verify is never kept
        return result;  // `owned` closes the download here
    });
    co_return co_await std::move(finish);
}

// ---- the background task ----------------------------------------------------------------------

std::optional<std::uint8_t> Progress::add(std::uint64_t length, std::optional<std::uint64_t> total) {
    received_ += length;
    if (!total || *total == 0) return std::nullopt;
    auto pct = static_cast<std::uint8_t>(std::min<std::uint64_t>(received_ * 100 / *total, 100));
    if (pct == last_) return std::nullopt;
    last_ = pct;
    return pct;
}

rt::Task<void> update_task(std::function<std::expected<Updater, std::string>()> make_updater,
                           std::function<void(Status)> post, TaskTimings timings) {
    co_await rt::sleep(timings.first_check);
    for (;;) {
        std::string error;
        auto updater = make_updater();
        if (!updater) {
            error = updater.error();
        } else {
            auto op = updater->check();
            auto offered = co_await std::move(op);
            if (!offered) {
                error = offered.error();
            } else if (*offered) {
                Release release = **offered;
                post(Downloading{release.version, 0});
                Progress progress;
                std::function<void(std::uint64_t, std::optional<std::uint64_t>)> on_chunk =
                    [&progress, &post, version = release.version](std::uint64_t n, std::optional<std::uint64_t> total) {
                        if (auto pct = progress.add(n, total)) post(Downloading{version, *pct});
                    };
                auto install = updater->download_and_install(release, std::move(on_chunk));
                auto done = co_await std::move(install);
                if (done) {
                    post(Ready{release.version});
                    co_return;
                }
                error = done.error();
            }
        }
        if (!error.empty()) {
            // Said once per check at most; another failure within a second is counted.
            rt::log_line("update check failed", "update check failed: " + error);
            post(NoUpdate{});
        }
        co_await rt::sleep(timings.period);
    }
}

}  // namespace updater

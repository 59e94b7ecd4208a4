// The update task's wiring: the feed and archives are fetched with the rooms module's HTTP(S)
// client (built-in root authorities), and each status goes to the host as Event::Update.
#include "app/commands.hpp"
#include "app/core/app_config.hpp"
#include "rooms/https.hpp"
#include "updater/updater.hpp"

#include <fstream>
#include <memory>

namespace app {

namespace {

rt::Task<std::expected<std::string, std::string>> fetch_text(std::string url) {
    rooms::HttpRequest req;
    req.url = std::move(url);
    req.body_limit = 1 << 20;
    auto r = co_await rooms::http_request(std::move(req));
    if (!r) co_return std::unexpected(r.error());
    if (r->status != 200) co_return std::unexpected("the update feed answered " + std::to_string(r->status));
    co_return std::move(r->body);
}

rt::Task<std::expected<void, std::string>> fetch_file(
    std::string url, std::filesystem::path out,
    std::function<void(std::uint64_t, std::optional<std::uint64_t>)> on_chunk) {
    auto file = std::make_shared<std::ofstream>(out, std::ios::binary | std::ios::trunc);
    if (!*file) co_return std::unexpected("cannot write " + out.string());
    auto total = std::make_shared<std::optional<std::uint64_t>>();
    rooms::HttpRequest req;
    req.url = std::move(url);
    req.timeout = std::chrono::minutes(10);
    req.want_body = [total](const rooms::HttpHead& h) {
        *total = h.content_length;
        return h.status == 200;
    };
    req.on_chunk = [file, total, on_chunk](std::string_view chunk) {
        file->write(chunk.data(), std::streamsize(chunk.size()));
        if (on_chunk) on_chunk(chunk.size(), *total);
        return bool(*file);
    };
    auto r = co_await rooms::http_request(std::move(req));
    if (!r) co_return std::unexpected(r.error());
    if (r->status != 200) co_return std::unexpected("the download answered " + std::to_string(r->status));
    file->close();
    if (!*file) co_return std::unexpected("cannot write " + out.string());
    co_return std::expected<void, std::string>{};
}

}  // namespace

bool updates_configured() {
    std::string_view key = app_config().updater.pubkey;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!key.empty() && blank(key.front())) key.remove_prefix(1);
    while (!key.empty() && blank(key.back())) key.remove_suffix(1);
    return !key.empty();
}

void start_update_task(const AppHandle& app, host::HostHandle host) {
    if (!updates_configured()) return;
    updater::Settings settings;
    settings.endpoint = std::string(app_config().updater.endpoints[0]);
    settings.pubkey = std::string(app_config().updater.pubkey);
    settings.running_version = std::string(app_config().version);
    settings.install_dir = updater::running_install_dir().value_or(std::filesystem::path());
    auto make = [settings] {
        return updater::Updater::build(
            settings, [](std::string url) { return fetch_text(std::move(url)); },
            [](std::string url, std::filesystem::path out,
               std::function<void(std::uint64_t, std::optional<std::uint64_t>)> cb) {
                return fetch_file(std::move(url), std::move(out), std::move(cb));
            });
    };
    auto post = [host](host::UpdateStatus s) { host.events().post(host::Event(host::Event::Update{std::move(s)})); };
    rt::spawn(app.runtime(), updater::update_task(make, post));
}

}  // namespace app

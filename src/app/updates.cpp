// The update task's wiring: the feed and archives come over HTTPS checked against the built-in
// root authorities, and each status goes to the host as Event::Update.
#include "app/commands.hpp"
#include "app/core/app_config.hpp"
#include "updater/updater.hpp"

#include <memory>

namespace app {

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
        auto fetchers = updater::https_fetchers();  // built-in root authorities
        return updater::Updater::build(settings, fetchers.text, fetchers.file);
    };
    auto post = [host](host::UpdateStatus s) { host.events().post(host::Event(host::Event::Update{std::move(s)})); };
    rt::spawn(app.runtime(), updater::update_task(make, post));
}

}  // namespace app

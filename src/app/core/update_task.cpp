#include "app/core/update_task.hpp"

namespace app {

namespace {

// Each of the update task's statuses as the host keeps it (a status without its case does not
// compile).
struct HostStatus {
    host::UpdateStatus operator()(const updater::NoUpdate&) const { return host::UpdateNone{}; }
    host::UpdateStatus operator()(const updater::Downloading& d) const {
        return host::UpdateDownloading{d.version, d.percent};
    }
    host::UpdateStatus operator()(const updater::Ready& r) const { return host::UpdateReady{r.version}; }
};

// First what updates cut short left beside the installation, on the worker (it may be a whole
// installation's worth of files), then the update task itself: the two never overlap.
rt::Task<void> clear_then_update(std::filesystem::path install_dir,
                                 std::function<std::expected<updater::Updater, std::string>()> make,
                                 std::function<void(updater::Status)> post, updater::TaskTimings timings) {
    if (!install_dir.empty()) {
        auto clear = rt::offload([install_dir] { updater::remove_update_leftovers(install_dir); });
        co_await std::move(clear);
    }
    co_await updater::update_task(std::move(make), std::move(post), timings);
}

}  // namespace

host::UpdateStatus host_update_status(const updater::Status& status) { return std::visit(HostStatus{}, status); }

bool update_key_set(std::string_view key) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!key.empty() && blank(key.front())) key.remove_prefix(1);
    while (!key.empty() && blank(key.back())) key.remove_suffix(1);
    return !key.empty();
}

std::optional<rt::TaskHandle> spawn_update_task(const AppConfig& config, rt::Executor ex, host::HostHandle host,
                                                UpdateTaskSetup setup) {
    if (!update_key_set(config.updater.pubkey)) return std::nullopt;
    updater::Settings settings;
    settings.endpoint = std::string(config.updater.endpoints[0]);
    settings.pubkey = std::string(config.updater.pubkey);
    settings.running_version = std::string(config.version);
    settings.verify = std::move(setup.verify);
    settings.install_dir = setup.install_dir ? *setup.install_dir
                                             : updater::running_install_dir().value_or(std::filesystem::path());
    auto make = [settings, roots = std::move(setup.roots_pem)] {
        auto fetchers = updater::https_fetchers(roots);
        return updater::Updater::build(settings, fetchers.text, fetchers.file);
    };
    auto post = [host](const updater::Status& s) {
        host.events().post(host::Event(host::Event::Update{host_update_status(s)}));
    };
    return rt::spawn(ex, clear_then_update(settings.install_dir, make, post, setup.timings));
}

}  // namespace app

#pragma once
// The update task as the program starts it: the update settings of the application configuration,
// the feed and archives over HTTPS, and each status the task reports posted to the host loop as
// Event::Update. Nothing here needs the desktop shell.
#include "app/core/app_config.hpp"
#include "host/events.hpp"
#include "rt/rt.hpp"
#include "updater/updater.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace app {

// True when `pubkey` is not blank once leading and trailing white space is removed: only then
// does the program look for updates.
bool update_key_set(std::string_view pubkey);

// The host's form of a status the update task reports.
host::UpdateStatus host_update_status(const updater::Status& status);

// What the program takes by default and a test may give instead.
struct UpdateTaskSetup {
    std::string roots_pem;                             // empty: the built-in root authorities
    std::optional<std::filesystem::path> install_dir;  // nothing: the running installation, if any
    updater::TaskTimings timings;
    // The signature check (a test may slow it down).
    decltype(updater::Settings::verify) verify = updater::verify_fd;
};

// Spawns the update task on `ex` when `config` holds an update key, with its first endpoint, its
// key and its version; gives the task's handle, or nothing when no task was started.
std::optional<rt::TaskHandle> spawn_update_task(const AppConfig& config, rt::Executor ex, host::HostHandle host,
                                                UpdateTaskSetup setup = {});

}  // namespace app

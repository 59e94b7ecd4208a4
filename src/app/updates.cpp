// The update task's wiring in the program: the built-in configuration and root authorities.
#include "app/commands.hpp"
#include "app/core/update_task.hpp"

namespace app {

void start_update_task(const AppHandle& app, host::HostHandle host) {
    spawn_update_task(app_config(), app.runtime(), std::move(host));
}

}  // namespace app

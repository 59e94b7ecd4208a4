#pragma once
// The application configuration compiled into the program: identity (product name, version,
// identifier), where the window's page comes from, the bundle's icons, the update settings and
// the package information. The distributor's values (update feed, update key, built-in relay and
// web addresses) are set when the program is built; see build_config.hpp.
#include <array>
#include <string_view>

#include "build_config.hpp"

namespace app {

// The one reverse-domain identifier: keychain service, login item label and file name,
// single-instance lock, configuration folder.
inline constexpr std::string_view IDENTIFIER = "net.velmor.host";
// The application's icon in the icon theme (installed into hicolor under this name): the
// identifier, as the desktop entry's own name is.
inline constexpr std::string_view ICON_NAME = IDENTIFIER;

// Settings of the self-update mechanism (plug-in "updater").
struct UpdaterConfig {
    std::array<std::string_view, 1> endpoints;  // the update manifest's HTTPS address
    std::string_view pubkey;                    // minisign public key, base64; blank turns updates off
    bool requireSignedVersion = true;
};

// Package information carried beside the configuration.
struct PackageInfo {
    std::string_view name;
    std::string_view version;
    std::string_view description;
    std::string_view package_name;
};

struct AppConfig {
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;
    std::string_view dev_url;        // development builds load the page live from here
    std::string_view frontend_dist;  // relative to the configuration's folder
    std::array<std::string_view, 5> icons;
    UpdaterConfig updater;
    bool global_page_api = true;
    PackageInfo package;
};

inline constexpr AppConfig APP_CONFIG{
    .product_name = "velmor host",
    .version = build_config::version,
    .identifier = IDENTIFIER,
    .dev_url = "http://localhost:3210/",
    .frontend_dist = "../dist/client",
    .icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
              "icons/AppIcon.icon"},
    .updater = {.endpoints = {build_config::update_endpoint},
                .pubkey = build_config::update_pubkey,
                .requireSignedVersion = true},
    .global_page_api = true,
    .package = {.name = "velmor host",
                .version = build_config::version,
                .description = "The host app: the one connection to the desk.",
                .package_name = "velmor-host"},
};

// The configuration the program was built with.
inline const AppConfig& app_config() { return APP_CONFIG; }

}  // namespace app

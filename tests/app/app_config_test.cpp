/*
 * Checks the built-in application configuration. The package fields repeat the product name and
 * build version. The updater requires signed versions and uses the built-in public key. Every
 * built-in base address is HTTPS without a trailing slash.
 */
#include "app/core/app_config.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(AppConfig, IdentityAndPackage) {
    const auto& c = app::app_config();
    EXPECT_EQ(c.product_name, "velmor host");
    EXPECT_EQ(c.version, std::string_view(build_config::version));
    EXPECT_EQ(c.package.version, c.version);
    EXPECT_EQ(c.package.name, c.product_name);
    EXPECT_EQ(c.package.description, "The host app: the one connection to the desk.");
    EXPECT_EQ(c.package.package_name, "velmor-host");
    EXPECT_EQ(c.identifier, app::IDENTIFIER);
    EXPECT_TRUE(c.updater.requireSignedVersion);
    EXPECT_EQ(c.updater.pubkey, std::string_view(build_config::update_pubkey));
}

// The distributor's addresses are HTTPS base addresses without a trailing "/" (the program
// appends paths such as "/r/{}" to them).
TEST(AppConfig, BuiltInAddressesAreHttpsWithoutTrailingSlash) {
    // The first updater endpoint is checked along with the relay and web addresses, so all three
    // must fit the rule that paths are appended to them.
    for (std::string_view url : {std::string_view(build_config::relay_url), std::string_view(build_config::web_url),
                                 app::app_config().updater.endpoints[0]}) {
        EXPECT_TRUE(url.starts_with("https://")) << url;
        EXPECT_FALSE(url.ends_with("/")) << url;
    }
}

}  // namespace

// How the program meets the desktop: the icons the application configuration lists, the
// windows' default icon, and the action names the page can send.
#include "app/app_icon.hpp"
#include "app/assets.hpp"
#include "app/core/app_config.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>

namespace {

// ---------------------------------------------------------------------------------------------
// Icons

TEST(Icons, EveryIconTheConfigurationListsIsBuiltIn) {
    for (std::string_view listed : app::app_config().icons) {
        ASSERT_TRUE(listed.starts_with("icons/")) << listed;
        const std::string key = "/" + std::string(listed.substr(6));
        bool found = app::find_in(app::embedded_icons(), key) != nullptr;
        for (const auto& f : app::embedded_icons()) found = found || f.key.starts_with(key + "/");  // a folder
        EXPECT_TRUE(found) << listed;
    }
}

TEST(Icons, WindowsGetThe32PixelRgbaIcon) {
    GdkPixbuf* icon = app::default_window_icon();
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
    EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
    EXPECT_EQ(gdk_pixbuf_get_n_channels(icon), 4);
    EXPECT_EQ(gdk_pixbuf_get_byte_length(icon), 4096u);
    g_object_unref(icon);

    app::set_default_window_icon();
    GList* list = gtk_window_get_default_icon_list();
    ASSERT_EQ(g_list_length(list), 1u);
    EXPECT_EQ(gdk_pixbuf_get_width(GDK_PIXBUF(list->data)), 32);
    g_list_free(list);
}

}  // namespace

/*
 * Decodes the embedded 32x32 PNG into a pixbuf and makes it GTK's default window icon; when the
 * file is absent or fails to decode, nothing is set.
 */
#include "app/app_icon.hpp"

#include "app/assets.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

namespace app {

GdkPixbuf* default_window_icon() {
    const EmbeddedFile* png = find_in(embedded_icons(), "/32x32.png");
    if (!png) return nullptr;
    // The stream reads the embedded bytes in place, with no free function, so they must outlive
    // it.
    GInputStream* s = g_memory_input_stream_new_from_data(png->bytes.data(), gssize(png->bytes.size()), nullptr);
    GdkPixbuf* pb = gdk_pixbuf_new_from_stream(s, nullptr, nullptr);
    g_object_unref(s);
    return pb;
}

void set_default_window_icon() {
    if (GdkPixbuf* pb = default_window_icon()) {
        gtk_window_set_default_icon(pb);
        // GTK keeps its own reference to the default icon, so this drops only ours.
        g_object_unref(pb);
    }
}

}  // namespace app

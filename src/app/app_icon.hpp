#pragma once
// The application's icon for its windows: the 32 by 32 RGBA image "icons/32x32.png" of the
// application configuration, embedded from src/app/icons.
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace app {

// The decoded icon (a new reference), or null when it is missing or does not decode.
GdkPixbuf* default_window_icon();
// Makes it the icon of every window that sets none of its own; without one nothing changes.
void set_default_window_icon();

}  // namespace app

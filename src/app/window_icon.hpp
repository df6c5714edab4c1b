#pragma once
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace app {

// The 32 × 32 window icon: a dark rounded square holding a green dot inside a
// concentric green ring, on a transparent surround. New reference.
GdkPixbuf* make_window_icon();

}  // namespace app

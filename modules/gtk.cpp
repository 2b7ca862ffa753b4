#include "modules/gtk.h"

#include <gdk/gdkx.h>

namespace {

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
const mqGtkModule table = {
    {MQ_GTK_MODULE_VERSION, sizeof(mqGtkModule)},
#define MQ_GTK_FILL(name) &::name,
    MQ_GTK_FUNCTIONS(MQ_GTK_FILL)
#undef MQ_GTK_FILL
    &::gdk_x11_window_foreign_new_for_display,
    &::gdk_x11_display_get_type,
};
G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

MQ_MODULE_EXPORT(table)

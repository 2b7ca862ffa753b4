#include "platform/opener.h"

#include <gio/gio.h>
#include <glib.h>

#include <cstdlib>

#include "base/format.h"
#include "base/path.h"
#include "base/proc.h"

namespace mq {

std::string openerProgram() {
  const char* o = getenv("MARROWQUILL_OPENER");
  return o && *o ? o : "xdg-open";
}

Status openWithDesktop(const std::string& target) {
  std::string prog = openerProgram();
  std::string path = findOnPath(prog);
  if (path.empty()) return fail(errorf("could not start %s: not found", prog));
  // setsid -f leaves the opener (and the program it starts) outside our process group and free of
  // the parent-death signal, so it outlives this program.
  std::string setsid = findOnPath("setsid");
  ProcSpec spec;
  spec.argv = setsid.empty() ? std::vector<std::string>{path, target} : std::vector<std::string>{setsid, "-f", path, target};
  spec.captureOut = false;
  spec.timeout = std::chrono::seconds(setsid.empty() ? 30 : 10);
  auto r = runProcess(spec);
  if (!r) return fail(r.error());
  if (setsid.empty() && r->status != 0) return fail(errorf("%s failed: %s", prog, r->errTail));
  return {};
}

bool showInFileManager(const std::string& path) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    if (err) g_error_free(err);
    return false;
  }
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  std::string url = fileURL(path);
  g_variant_builder_add(&items, "s", url.c_str());
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                            "org.freedesktop.FileManager1", "ShowItems",
                                            g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                            nullptr, &err);
  bool ok = r != nullptr;
  if (r) g_variant_unref(r);
  if (err) g_error_free(err);
  g_object_unref(bus);
  return ok;
}

namespace {
std::string special(GUserDirectory d) {
  const char* p = g_get_user_special_dir(d);
  return p ? p : "";
}
}  // namespace

std::string userPicturesDir() { return special(G_USER_DIRECTORY_PICTURES); }
std::string userVideosDir() { return special(G_USER_DIRECTORY_VIDEOS); }

}  // namespace mq

/*
 * Finds the applications for a file's type through GIO, starts them, and shows the menu, chooser
 * and properties around that. desktopMenu ties it together: the first path's content type picks
 * the applications, their names become labels, and the chosen label leads to launchApp,
 * openWithChooser or showProperties. shiftHeld and openWithChooser check haveDisplay() before they
 * touch GTK through gtkLib(). GIO objects and lists are released by hand, so a new early return
 * must release what it holds.
 */
#include "platform/shellverbs.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "platform/dialogs.h"
#include "platform/opener.h"
#include "modules/gtk.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

namespace mq {
namespace {

const char kOther[] = "Open with another application\u2026";
const char kProps[] = "Properties";

// Takes over the list and the references in it, so a caller must not use it afterwards. Entries
// without an id are dropped, since launchApp needs one to start them.
std::vector<DesktopApp> toApps(GList* list) {
  std::vector<DesktopApp> out;
  for (GList* l = list; l; l = l->next) {
    auto* a = G_APP_INFO(l->data);
    const char* id = g_app_info_get_id(a);
    const char* name = g_app_info_get_display_name(a);
    if (id && name) out.push_back({id, name});
  }
  g_list_free_full(list, g_object_unref);
  return out;
}

// Reads the modifier state at the moment of the call. Without a display it answers false, which
// leaves desktopMenu with the recommended applications.
bool shiftHeld() {
  if (!haveDisplay()) return false;
  GdkKeymap* km = gtkLib().gdk_keymap_get_for_display(gtkLib().gdk_display_get_default());
  return km && (gtkLib().gdk_keymap_get_modifier_state(km) & GDK_SHIFT_MASK);
}

std::string when(time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::string contentTypeOf(const std::string& path) {
  GFile* f = g_file_new_for_path(path.c_str());
  // The query follows links, so a link gives its target's type. A failed query returns null, as
  // for a missing path, and the generic type set below stands.
  GFileInfo* info = g_file_query_info(f, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
  std::string type = "application/octet-stream";
  if (info) {
    const char* t = g_file_info_get_content_type(info);
    if (t && *t) {
      gchar* mime = g_content_type_get_mime_type(t);
      type = mime ? mime : t;
      g_free(mime);
    }
    g_object_unref(info);
  }
  g_object_unref(f);
  return type;
}

std::vector<DesktopApp> appsForType(const std::string& type, bool all) {
  return toApps(all ? g_app_info_get_all_for_type(type.c_str()) : g_app_info_get_recommended_for_type(type.c_str()));
}

Status launchApp(const std::string& idOrFile, const std::vector<std::string>& paths) {
  // A slash marks the path of a .desktop file; a plain id such as org.gnome.gedit.desktop has none
  // and is looked up among the installed applications.
  GDesktopAppInfo* app = idOrFile.find('/') != std::string::npos ? g_desktop_app_info_new_from_filename(idOrFile.c_str())
                                                                   : g_desktop_app_info_new(idOrFile.c_str());
  if (!app) return fail(Error("cannot start " + idOrFile));
  GList* files = nullptr;
  // Prepending reverses, so walking backwards restores the order: for paths a, b the list gets b,
  // then a in front of it, and reads a, b.
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) files = g_list_prepend(files, g_file_new_for_path(it->c_str()));
  GError* err = nullptr;
  bool ok = g_app_info_launch(G_APP_INFO(app), files, nullptr, &err);
  g_list_free_full(files, g_object_unref);
  g_object_unref(app);
  if (!ok) {
    std::string why = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return fail(Error("could not start " + idOrFile + ": " + why));
  }
  return {};
}

Result<bool> desktopMenu(const std::vector<std::string>& paths) {
  if (paths.empty()) return fail("nothing selected");
  std::string type = contentTypeOf(paths.front());
  // Shift is read before the menu opens, so pressing it while the menu is up does not change the
  // list.
  auto apps = appsForType(type, shiftHeld());
  std::vector<std::string> labels;
  // Application labels go in first, so labels[i] belongs to apps[i]; the loop at the end relies on
  // this.
  for (const auto& a : apps) labels.push_back("Open with " + a.name);
  labels.push_back(kOther);
  labels.push_back("");
  labels.push_back(kProps);
  auto chosen = popupMenu(labels);
  if (!chosen) return fail(chosen.error());
  // The outer result carries failure, the inner optional is empty on dismissal.
  if (!*chosen) return false;
  const std::string& l = **chosen;
  logf("INFO", "desktop menu: %s on %d item(s), first %s", l, paths.size(), paths.front());
  if (l == kProps) {
    if (auto s = showProperties(paths); !s) return fail(s.error());
    return true;
  }
  if (l == kOther) {
    if (auto s = openWithChooser(paths.front()); !s) return fail(s.error());
    return true;
  }
  for (size_t i = 0; i < apps.size(); ++i)
    if (labels[i] == l) {
      if (auto s = launchApp(apps[i].id, paths); !s) return fail(s.error());
      return true;
    }
  return false;
}

Status openWithChooser(const std::string& path) {
  std::string type = contentTypeOf(path);
  // Being set is enough, even to an empty string. This comes before the display check, so the
  // scripted branch is taken with or without a display.
  if (getenv("MARROWQUILL_DIALOG_SCRIPT")) {
    // The scripted chooser answers with the application's name, as the menu does.
    auto apps = appsForType(type, true);
    std::vector<std::string> names;
    for (const auto& a : apps) names.push_back(a.name);
    auto c = popupMenu(names);
    if (!c) return fail(c.error());
    if (!*c) return {};
    for (const auto& a : apps)
      if (a.name == **c) return launchApp(a.id, {path});
    return {};
  }
  if (!haveDisplay()) return fail("no display for the dialog");
  GFile* f = g_file_new_for_path(path.c_str());
  GtkWidget* dlg = gtkLib().gtk_app_chooser_dialog_new(nullptr, GTK_DIALOG_MODAL, f);
  g_object_unref(f);
  gtkLib().gtk_window_set_title(gtkAs<GtkWindow>(dlg), "Open with");
  gtkLib().gtk_window_set_keep_above(gtkAs<GtkWindow>(dlg), TRUE);
  GtkWidget* check = gtkLib().gtk_check_button_new_with_label("Always use this application for this kind of file");
  gtkLib().gtk_box_pack_end(gtkAs<GtkBox>(gtkLib().gtk_dialog_get_content_area(gtkAs<GtkDialog>(dlg))), check, FALSE, FALSE, 6);
  // The check was packed by hand into the dialog's content area, and a new widget stays hidden
  // until it is shown.
  gtkLib().gtk_widget_show(check);
  int r = runModal(gtkAs<GtkDialog>(dlg));
  Status out;
  if (r == GTK_RESPONSE_OK) {
    GAppInfo* app = gtkLib().gtk_app_chooser_get_app_info(gtkAs<GtkAppChooser>(dlg));
    if (app) {
      // Read while the dialog lives: the check is its child and goes with gtk_widget_destroy.
      if (gtkLib().gtk_toggle_button_get_active(gtkAs<GtkToggleButton>(check)))
        g_app_info_set_as_default_for_type(app, type.c_str(), nullptr);
      const char* id = g_app_info_get_id(app);
      if (id) out = launchApp(id, {path});
      g_object_unref(app);
    }
  }
  gtkLib().gtk_widget_destroy(dlg);
  return out;
}

Status showProperties(const std::vector<std::string>& paths) {
  if (paths.empty()) return fail("nothing selected");
  if (fileManagerCall("ShowItemProperties", paths)) return {};
  std::string text;
  for (const auto& p : paths) {
    struct stat st;
    if (!text.empty()) text += "\n\n";
    // lstat looks at the link itself, so a dangling link is listed as a link, not as missing. A
    // path that fails gets its own note and the others still appear.
    if (::lstat(p.c_str(), &st) != 0) {
      text += p + "\nnot found";
      continue;
    }
    std::string kind = S_ISDIR(st.st_mode) ? "folder" : S_ISLNK(st.st_mode) ? "link" : contentTypeOf(p);
    char perm[8];
    // Keeps the permission bits with setuid, setgid and sticky: mode 0100644 prints 0644, and
    // 0104755 prints 4755.
    snprintf(perm, sizeof perm, "%04o", unsigned(st.st_mode & 07777));
    text += sfmt("%s\nKind: %s\nSize: %d bytes\nModified: %s\nPermissions: %s", p, kind, int64_t(st.st_size),
                 when(st.st_mtime), std::string(perm));
  }
  messageBox(text, false);
  return {};
}

}  // namespace mq

#include "platform/dialogs.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/str.h"

// Xlib's macros (Bool, Status) would clash with the program's names: X11 comes last.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace mq {
namespace {

unsigned long gOwner = 0;

// The scripted stand-in: answers from a file, one JSON value per line.
struct Script {
  std::mutex mu;
  bool loaded = false;
  std::vector<std::string> lines;
  size_t next = 0;
};
Script& script() {
  static Script s;
  return s;
}

const char* scriptPath() {
  const char* p = getenv("MARROWQUILL_DIALOG_SCRIPT");
  return p && *p ? p : nullptr;
}

// The next scripted answer; null when the script has run out.
Json scripted(std::string_view kind, std::string_view text) {
  auto& s = script();
  std::lock_guard lock(s.mu);
  if (!s.loaded) {
    s.loaded = true;
    if (auto body = readFile(scriptPath()))
      for (auto& l : split(*body, "\n"))
        if (!trimSpace(l).empty()) s.lines.emplace_back(trimSpace(l));
  }
  Json v;
  std::string line = s.next < s.lines.size() ? s.lines[s.next++] : "null";
  if (auto d = jsonDecode(line)) v = *d;
  logf("DEBUG", "dialog script: %s %q answered %s", kind, text, line);
  return v;
}

std::string ciPattern(std::string_view pat) {
  std::string out;
  for (char c : pat) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      char lo = static_cast<char>(c | 0x20), up = static_cast<char>(c & ~0x20);
      out += '[';
      out += lo;
      out += up;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

void addFilters(GtkFileChooser* fc, const std::vector<DialogFilter>& filters) {
  for (auto& f : filters) {
    GtkFileFilter* g = gtk_file_filter_new();
    gtk_file_filter_set_name(g, f.name.c_str());
    for (auto& p : f.patterns) gtk_file_filter_add_pattern(g, ciPattern(p).c_str());
    gtk_file_chooser_add_filter(fc, g);
  }
}

// Keeps the dialog above the browser's window, which belongs to another process.
void ownDialog(GtkWidget* dlg) {
  gtk_window_set_keep_above(GTK_WINDOW(dlg), TRUE);
  gtk_window_set_position(GTK_WINDOW(dlg), GTK_WIN_POS_CENTER);
  gtk_widget_realize(dlg);
  if (!gOwner) return;
  GdkDisplay* d = gtk_widget_get_display(dlg);
  if (!GDK_IS_X11_DISPLAY(d)) return;
  GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(d, gOwner);
  if (foreign) {
    gdk_window_set_transient_for(gtk_widget_get_window(dlg), foreign);
    g_object_unref(foreign);
  }
}

int runDialog(GtkWidget* dlg) {
  ownDialog(dlg);
  gtk_window_present(GTK_WINDOW(dlg));
  int r = gtk_dialog_run(GTK_DIALOG(dlg));
  return r;
}

void finish(GtkWidget* dlg) {
  gtk_widget_destroy(dlg);
  while (gtk_events_pending()) gtk_main_iteration();
}

std::string takeFilename(GtkFileChooser* fc) {
  char* f = gtk_file_chooser_get_filename(fc);
  std::string s = f ? f : "";
  g_free(f);
  return s;
}

}  // namespace

bool haveDisplay() {
  static int state = -1;
  if (state < 0) {
    const char* x = getenv("DISPLAY");
    const char* w = getenv("WAYLAND_DISPLAY");
    bool any = (x && *x) || (w && *w);
    state = any && gtk_init_check(nullptr, nullptr) ? 1 : 0;
  }
  return state == 1;
}

void setDialogOwner(unsigned long xwindow) { gOwner = xwindow; }

Result<std::vector<std::string>> openFilesDialog(const std::string& title, const std::vector<DialogFilter>& filters) {
  if (scriptPath()) {
    Json v = scripted("open", title);
    std::vector<std::string> out;
    if (v.is_null()) return out;
    if (!v.is_array()) return fail("dialog script: expected a list of paths");
    for (auto& e : v)
      if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
  }
  if (!haveDisplay()) return fail("no display for the dialog");
  GtkWidget* dlg = gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                               GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  auto* fc = GTK_FILE_CHOOSER(dlg);
  gtk_file_chooser_set_select_multiple(fc, TRUE);
  gtk_file_chooser_set_local_only(fc, TRUE);
  addFilters(fc, filters);
  std::vector<std::string> out;
  if (runDialog(dlg) == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(fc);
    for (GSList* l = files; l; l = l->next) {
      out.emplace_back(static_cast<char*>(l->data));
      g_free(l->data);
    }
    g_slist_free(files);
  }
  finish(dlg);
  return out;
}

Result<std::string> folderDialog(const std::string& title) {
  if (scriptPath()) {
    Json v = scripted("folder", title);
    if (v.is_null()) return std::string();
    if (!v.is_string()) return fail("dialog script: expected a path");
    return v.get<std::string>();
  }
  if (!haveDisplay()) return fail("no display for the dialog");
  GtkWidget* dlg = gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                               "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dlg), TRUE);
  std::string out;
  if (runDialog(dlg) == GTK_RESPONSE_ACCEPT) out = takeFilename(GTK_FILE_CHOOSER(dlg));
  finish(dlg);
  return out;
}

Result<std::string> saveAsDialog(const std::string& title, const std::string& suggested,
                                 const std::vector<DialogFilter>& filters) {
  if (scriptPath()) {
    Json v = scripted("save", title);
    if (v.is_null()) return std::string();
    if (!v.is_string()) return fail("dialog script: expected a path");
    return v.get<std::string>();
  }
  if (!haveDisplay()) return fail("no display for the dialog");
  GtkWidget* dlg = gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                               GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  auto* fc = GTK_FILE_CHOOSER(dlg);
  gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  gtk_file_chooser_set_local_only(fc, TRUE);
  addFilters(fc, filters);
  std::string name = suggested, defExt;
  if (!suggested.empty()) {
    if (suggested.find('/') != std::string::npos) {
      std::string dir = dirName(suggested);
      if (isDir(dir)) gtk_file_chooser_set_current_folder(fc, dir.c_str());
      name = baseName(suggested);
    }
    defExt = extWithDot(name);
    gtk_file_chooser_set_current_name(fc, name.c_str());
  }
  std::string out;
  for (;;) {
    if (runDialog(dlg) != GTK_RESPONSE_ACCEPT) break;
    out = takeFilename(fc);
    if (out.empty() || defExt.empty() || !extWithDot(out).empty()) break;
    // The default extension: the dialog confirmed the typed name, so confirm the final one too.
    out += defExt;
    if (!pathExists(out)) break;
    auto again = confirm(sfmt("%s already exists.\n\nDo you want to replace it?", baseName(out)), "Replace", "Cancel");
    if (again && *again) break;
    out.clear();
  }
  finish(dlg);
  return out;
}

Result<bool> confirm(const std::string& message, const std::string& ok, const std::string& cancel) {
  if (scriptPath()) {
    Json v = scripted("confirm", message);
    if (v.is_null()) return false;
    if (!v.is_boolean()) return fail("dialog script: expected true or false");
    return v.get<bool>();
  }
  if (!haveDisplay()) return fail("no display for the question");
  GtkWidget* dlg = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                          message.c_str());
  gtk_window_set_title(GTK_WINDOW(dlg), "Marrowquill");
  gtk_dialog_add_button(GTK_DIALOG(dlg), ok.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_add_button(GTK_DIALOG(dlg), cancel.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_set_default_response(GTK_DIALOG(dlg), GTK_RESPONSE_OK);
  bool yes = runDialog(dlg) == GTK_RESPONSE_OK;
  finish(dlg);
  return yes;
}

void messageBox(const std::string& text, bool error) {
  if (scriptPath() || !haveDisplay()) {
    std::string s = text + "\n";
    fwrite(s.data(), 1, s.size(), stderr);
    fflush(stderr);
    return;
  }
  GtkWidget* dlg = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO,
                                          GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dlg), "Marrowquill");
  runDialog(dlg);
  finish(dlg);
}

}  // namespace mq

#include "platform/dialogs.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/file.h"
#include "base/folders.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/str.h"
#include "modules/gtk.h"
#include "platform/opener.h"
#include "platform/uiloop.h"

namespace mq {
namespace {

unsigned long gOwner = 0;
int gMessageFd = 2;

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

// Adds the filters in order; returns the one that lists the extension (null for none).
GtkFileFilter* addFilters(GtkFileChooser* fc, const std::vector<DialogFilter>& filters, const std::string& ext = "") {
  GtkFileFilter* own = nullptr;
  for (auto& f : filters) {
    GtkFileFilter* g = gtkLib().gtk_file_filter_new();
    gtkLib().gtk_file_filter_set_name(g, f.name.c_str());
    for (auto& p : f.patterns) {
      gtkLib().gtk_file_filter_add_pattern(g, ciPattern(p).c_str());
      if (!own && !ext.empty() && toLowerAscii(p) == "*" + ext) own = g;
    }
    gtkLib().gtk_file_chooser_add_filter(fc, g);
  }
  return own;
}

std::string replaceQuestion(const std::string& path) {
  return sfmt("%s already exists.\n\nDo you want to replace it?", baseName(path));
}

// Keeps the dialog above the browser's window, which belongs to another process.
void ownDialog(GtkWidget* dlg) {
  gtkLib().gtk_window_set_keep_above(gtkAs<GtkWindow>(dlg), TRUE);
  gtkLib().gtk_window_set_position(gtkAs<GtkWindow>(dlg), GTK_WIN_POS_CENTER);
  gtkLib().gtk_widget_realize(dlg);
  if (!gOwner) return;
  GdkDisplay* d = gtkLib().gtk_widget_get_display(dlg);
  if (!G_TYPE_CHECK_INSTANCE_TYPE(d, gtkLib().gdk_x11_display_get_type())) return;
  GdkWindow* foreign = gtkLib().gdk_x11_window_foreign_new_for_display(d, gOwner);
  if (foreign) {
    gtkLib().gdk_window_set_transient_for(gtkLib().gtk_widget_get_window(dlg), foreign);
    g_object_unref(foreign);
  }
}

std::atomic<int64_t> gModalNs{0};

// How long a menu waits for another program to let go of the mouse and the keyboard.
constexpr std::chrono::milliseconds kMenuGrabWait{10000};

int runDialog(GtkWidget* dlg) {
  if (uiQuitRequested()) return GTK_RESPONSE_DELETE_EVENT;
  ownDialog(dlg);
  gtkLib().gtk_window_present(gtkAs<GtkWindow>(dlg));
  return runModal(gtkAs<GtkDialog>(dlg));
}

// The desktop's layout of a message: the first paragraph as the bold primary text, the rest below it.
GtkWidget* messageDialog(const std::string& raw, GtkMessageType type, const char* icon, bool columns = false) {
  // A file name in the text may hold bytes that are no UTF-8; GTK shows only text.
  const std::string text = utf8Sanitize(raw);
  size_t cut = text.find("\n\n");
  std::string primary = cut == std::string::npos ? text : text.substr(0, cut);
  std::string secondary = cut == std::string::npos ? "" : std::string(trimSpace(text.substr(cut + 2)));
  GtkWidget* dlg = gtkLib().gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", primary.c_str());
  if (!secondary.empty() && columns) {
    // Text laid out in columns with spaces lines up only in a font whose characters are one width,
    // and only when its lines are not wrapped (the dialog's own text wraps; a label of ours does not).
    gchar* escaped = g_markup_escape_text(secondary.c_str(), -1);
    std::string markup = std::string("<tt>") + escaped + "</tt>";
    g_free(escaped);
    GtkWidget* label = gtkLib().gtk_label_new(nullptr);
    gtkLib().gtk_label_set_markup(gtkAs<GtkLabel>(label), markup.c_str());
    GtkWidget* area = gtkLib().gtk_message_dialog_get_message_area(gtkAs<GtkMessageDialog>(dlg));
    gtkLib().gtk_box_pack_start(gtkAs<GtkBox>(area), label, FALSE, FALSE, 0);
    gtkLib().gtk_widget_show(label);
  } else if (!secondary.empty()) {
    gtkLib().gtk_message_dialog_format_secondary_text(gtkAs<GtkMessageDialog>(dlg), "%s", secondary.c_str());
  }
  gtkLib().gtk_window_set_title(gtkAs<GtkWindow>(dlg), "Marrowquill");
  // GTK 3 no longer draws the type's icon by itself.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* image = gtkLib().gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_DIALOG);
  gtkLib().gtk_message_dialog_set_image(gtkAs<GtkMessageDialog>(dlg), image);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtkLib().gtk_widget_show(image);
  return dlg;
}

void finish(GtkWidget* dlg) {
  gtkLib().gtk_widget_destroy(dlg);
  while (gtkLib().gtk_events_pending()) gtkLib().gtk_main_iteration();
}

std::string takeFilename(GtkFileChooser* fc) {
  char* f = gtkLib().gtk_file_chooser_get_filename(fc);
  std::string s = f ? f : "";
  g_free(f);
  return s;
}

// GTK would take every part of the locale from the environment at its start, and from then on
// printf and strtod would write and read numbers with the user's decimal comma, and the character
// classes (and libraries that convert names by the locale's character set) would follow the user's
// too. It is given only what it shows: its translated texts, its dates, the print dialog's paper and
// units. Numbers, character classes and collation stay those of "C", as the program was started.
void takeUserLanguage() {
  gtkLib().gtk_disable_setlocale();
  for (int category : {LC_MESSAGES, LC_TIME, LC_PAPER, LC_MEASUREMENT}) std::setlocale(category, "");
}

}  // namespace

bool haveDisplay() {
  static int state = -1;
  if (state < 0) {
    const char* x = getenv("DISPLAY");
    const char* w = getenv("WAYLAND_DISPLAY");
    bool any = (x && *x) || (w && *w);
    // GTK is loaded only when a display asks for it; without it there is no dialog to show.
    if (any)
      if (auto m = gtkModule(); !m) {
        logf("ERROR", "%s", m.error().text());
        any = false;
      }
    if (any) takeUserLanguage();
    state = any && gtkLib().gtk_init_check(nullptr, nullptr) ? 1 : 0;
  }
  return state == 1;
}

void setDialogOwner(unsigned long xwindow) { gOwner = xwindow; }
void setMessageOutput(int fd) { gMessageFd = fd; }

int runModal(GtkDialog* dlg) {
  // A program asked to quit shows no more questions, and one that is up goes as if closed.
  if (uiQuitRequested()) return GTK_RESPONSE_DELETE_EVENT;
  ModalTime t;
  QuitScope q([dlg] { gtkLib().gtk_dialog_response(dlg, GTK_RESPONSE_DELETE_EVENT); });
  return gtkLib().gtk_dialog_run(dlg);
}

ModalTime::ModalTime() : start_(std::chrono::steady_clock::now()) {}
ModalTime::~ModalTime() {
  gModalNs.fetch_add(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count());
}
std::chrono::nanoseconds modalTime() { return std::chrono::nanoseconds(gModalNs.load()); }

std::string dialogStartFolder(const std::string& startDir) {
  if (!startDir.empty() && startDir[0] == '/' && isDir(startDir)) return cleanPath(startDir);
  return homeDir();
}

std::vector<DialogFilter> ownKindFirst(const std::vector<DialogFilter>& filters, const std::string& name) {
  std::string ext = toLowerAscii(extWithDot(name));
  std::vector<DialogFilter> out = filters;
  if (ext.empty()) return out;
  for (size_t i = 0; i < out.size(); i++) {
    for (const auto& p : out[i].patterns) {
      if (toLowerAscii(p) != "*" + ext) continue;
      std::rotate(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(i), out.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return out;
    }
  }
  return out;
}

Result<std::vector<std::string>> openFilesDialog(const std::string& title, const std::vector<DialogFilter>& filters,
                                                 const std::string& startDir) {
  std::string folder = dialogStartFolder(startDir);
  if (scriptPath()) {
    Json v = scripted("open", title + " in " + folder);
    std::vector<std::string> out;
    if (v.is_null()) return out;
    if (!v.is_array()) return fail("dialog script: expected a list of paths");
    // The script answers as the page writes paths, so a test can choose any bytes GTK could return.
    for (auto& e : v)
      if (e.is_string()) out.push_back(pathFromText(e.get<std::string>()));
    return out;
  }
  if (!haveDisplay()) return fail("no display for the dialog");
  GtkWidget* dlg = gtkLib().gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                               GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  auto* fc = gtkAs<GtkFileChooser>(dlg);
  gtkLib().gtk_file_chooser_set_select_multiple(fc, TRUE);
  gtkLib().gtk_file_chooser_set_local_only(fc, TRUE);
  if (!folder.empty()) gtkLib().gtk_file_chooser_set_current_folder(fc, folder.c_str());
  addFilters(fc, filters);
  std::vector<std::string> out;
  if (runDialog(dlg) == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtkLib().gtk_file_chooser_get_filenames(fc);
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
    return pathFromText(v.get<std::string>());
  }
  if (!haveDisplay()) return fail("no display for the dialog");
  GtkWidget* dlg = gtkLib().gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                               "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtkLib().gtk_file_chooser_set_local_only(gtkAs<GtkFileChooser>(dlg), TRUE);
  std::string out;
  if (runDialog(dlg) == GTK_RESPONSE_ACCEPT) out = takeFilename(gtkAs<GtkFileChooser>(dlg));
  finish(dlg);
  return out;
}

Result<std::string> saveAsDialog(const std::string& title, const std::string& suggested,
                                 const std::vector<DialogFilter>& filters, const SaveAsRules& rules) {
  if (scriptPath()) {
    for (;;) {
      Json v = scripted("save", title);
      if (v.is_null()) return std::string();
      if (!v.is_string()) return fail("dialog script: expected a path");
      std::string chosen = pathFromText(v.get<std::string>());
      if (!rules.finalName) return chosen;
      std::string out = rules.finalName(chosen);
      if (!pathExists(out)) return out;
      auto again = confirm(replaceQuestion(out), "Replace", "Cancel");
      if (!again) return fail(again.error());
      if (*again) return out;
    }
  }
  if (!haveDisplay()) return fail("no display for the dialog");
  GtkWidget* dlg = gtkLib().gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                               GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  auto* fc = gtkAs<GtkFileChooser>(dlg);
  // The overwrite question is ours: GTK's own makes "Replace" the default answer.
  gtkLib().gtk_file_chooser_set_do_overwrite_confirmation(fc, FALSE);
  gtkLib().gtk_file_chooser_set_local_only(fc, TRUE);
  if (rules.keepOrder) {
    if (GtkFileFilter* own = addFilters(fc, filters, toLowerAscii(extWithDot(baseName(suggested)))))
      gtkLib().gtk_file_chooser_set_filter(fc, own);
  } else {
    addFilters(fc, ownKindFirst(filters, baseName(suggested)));
  }
  std::string name = suggested, defExt;
  if (!suggested.empty()) {
    if (suggested.find('/') != std::string::npos) {
      std::string dir = dirName(suggested);
      if (isDir(dir)) gtkLib().gtk_file_chooser_set_current_folder(fc, dir.c_str());
      name = baseName(suggested);
    }
    defExt = extWithDot(name);
    // The name field holds text: bytes that are no UTF-8 show as U+FFFD.
    gtkLib().gtk_file_chooser_set_current_name(fc, utf8Sanitize(name).c_str());
  }
  std::string out;
  for (;;) {
    if (runDialog(dlg) != GTK_RESPONSE_ACCEPT) break;
    out = takeFilename(fc);
    if (out.empty()) break;
    if (rules.finalName) {
      out = rules.finalName(out);
    } else if (!defExt.empty() && extWithDot(out).empty()) {
      // The default extension goes on a typed name that has none.
      out += defExt;
    }
    if (!pathExists(out)) break;
    auto again = confirm(replaceQuestion(out), "Replace", "Cancel");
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
  GtkWidget* dlg = messageDialog(message, GTK_MESSAGE_QUESTION, "dialog-question");
  // The desktop's order puts the answer that acts last; the safe answer is the default, so Enter
  // and Escape both keep what the user has.
  GtkWidget* no = gtkLib().gtk_dialog_add_button(gtkAs<GtkDialog>(dlg), cancel.c_str(), GTK_RESPONSE_CANCEL);
  gtkLib().gtk_dialog_add_button(gtkAs<GtkDialog>(dlg), ok.c_str(), GTK_RESPONSE_OK);
  gtkLib().gtk_dialog_set_default_response(gtkAs<GtkDialog>(dlg), GTK_RESPONSE_CANCEL);
  gtkLib().gtk_widget_grab_focus(no);
  bool yes = runDialog(dlg) == GTK_RESPONSE_OK;
  finish(dlg);
  return yes;
}

Result<std::optional<Choice>> chooseDialog(const std::string& message, const std::vector<std::string>& labels,
                                           const std::string& checkLabel) {
  if (scriptPath()) {
    Json v = scripted("choose", message);
    if (v.is_null()) return std::optional<Choice>();
    Choice c;
    if (v.is_string()) {
      c.label = v.get<std::string>();
    } else if (v.is_object() && v.contains("label") && v["label"].is_string()) {
      c.label = v["label"].get<std::string>();
      c.checked = v.contains("check") && v["check"].is_boolean() && v["check"].get<bool>();
    } else {
      return fail("dialog script: expected a label");
    }
    if (std::find(labels.begin(), labels.end(), c.label) == labels.end())
      return fail("dialog script: no answer " + quote(c.label));
    return std::optional<Choice>(c);
  }
  if (!haveDisplay()) return fail("no display for the question");
  GtkWidget* dlg = messageDialog(message, GTK_MESSAGE_QUESTION, "dialog-question");
  GtkWidget* check = nullptr;
  if (!checkLabel.empty()) {
    check = gtkLib().gtk_check_button_new_with_label(checkLabel.c_str());
    gtkLib().gtk_box_pack_end(gtkAs<GtkBox>(gtkLib().gtk_message_dialog_get_message_area(gtkAs<GtkMessageDialog>(dlg))), check, FALSE, FALSE, 0);
    gtkLib().gtk_widget_show(check);
  }
  for (size_t i = 0; i < labels.size(); ++i) gtkLib().gtk_dialog_add_button(gtkAs<GtkDialog>(dlg), labels[i].c_str(), static_cast<gint>(i));
  if (!labels.empty()) gtkLib().gtk_dialog_set_default_response(gtkAs<GtkDialog>(dlg), static_cast<gint>(labels.size() - 1));
  int r = runDialog(dlg);
  std::optional<Choice> out;
  if (r >= 0 && static_cast<size_t>(r) < labels.size())
    out = Choice{labels[static_cast<size_t>(r)], check && gtkLib().gtk_toggle_button_get_active(gtkAs<GtkToggleButton>(check))};
  finish(dlg);
  return out;
}

namespace {

// The last print dialog's choices, offered again by the next one (printer, folder, options).
GtkPrintSettings* gLastPrint = nullptr;

PrintChoices choicesOf(GtkPrintSettings* s) {
  auto& g = gtkLib();
  return {.allPages = g.gtk_print_settings_get_print_pages(s) == GTK_PRINT_PAGES_ALL,
          .pagesPerSide = g.gtk_print_settings_get_number_up(s),
          .scale = g.gtk_print_settings_get_scale(s),
          .allSheets = g.gtk_print_settings_get_page_set(s) == GTK_PAGE_SET_ALL,
          .reverse = g.gtk_print_settings_get_reverse(s) != FALSE};
}

// The desktop's printers as far as the dialog's first choice goes: whether a real one is there, and
// the one that prints to a file. A print system that does not answer in time counts as none.
struct PrinterList {
  bool done = false;
  bool real = false;
  std::string toFile;
};
PrinterList listPrinters() {
  auto* held = new std::shared_ptr<PrinterList>(std::make_shared<PrinterList>());
  std::shared_ptr<PrinterList> list = *held;
  gtkLib().gtk_enumerate_printers(
      [](GtkPrinter* p, gpointer data) -> gboolean {
        auto& l = **static_cast<std::shared_ptr<PrinterList>*>(data);
        if (!gtkLib().gtk_printer_is_virtual(p)) l.real = true;
        else if (l.toFile.empty()) l.toFile = gtkLib().gtk_printer_get_name(p);
        return FALSE;
      },
      held,
      [](gpointer data) {
        auto* h = static_cast<std::shared_ptr<PrinterList>*>(data);
        (*h)->done = true;
        uiWake();
        delete h;
      },
      FALSE);
  uiWaitFor([&] { return list->done; }, std::chrono::seconds(3));
  return *list;
}

Result<std::string> localPathOf(const char* uri) {
  GError* err = nullptr;
  char* f = g_filename_from_uri(uri, nullptr, &err);
  if (!f) {
    std::string why = err ? err->message : "not a file address";
    if (err) g_error_free(err);
    return fail(sfmt("cannot save to %s: %s", uri, why));
  }
  std::string out = f;
  g_free(f);
  return out;
}

struct JobWait {
  bool done = false;
  std::string error;
};

// Hands the file itself to the printer's queue; the print system lays its pages out.
Status sendFile(GtkPrinter* printer, GtkPrintSettings* s, GtkPageSetup* setup, const std::string& path,
                const std::string& name) {
  auto& g = gtkLib();
  if (!g.gtk_printer_accepts_pdf(printer)) return fail(sfmt("the printer %s does not take PDF files", g.gtk_printer_get_name(printer)));
  GtkPrintJob* job = g.gtk_print_job_new(name.c_str(), printer, s, setup);
  GError* err = nullptr;
  if (!g.gtk_print_job_set_source_file(job, path.c_str(), &err)) {
    std::string why = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    g_object_unref(job);
    return fail(sfmt("could not print %s: %s", path, why));
  }
  // Shared with the job's callback, which may come after the wait below has given up.
  auto* w = new std::shared_ptr<JobWait>(std::make_shared<JobWait>());
  std::shared_ptr<JobWait> mine = *w;
  g.gtk_print_job_send(
      job,
      [](GtkPrintJob*, gpointer data, const GError* e) {
        auto& st = **static_cast<std::shared_ptr<JobWait>*>(data);
        if (e) st.error = e->message;
        st.done = true;
        uiWake();
      },
      w, [](gpointer data) { delete static_cast<std::shared_ptr<JobWait>*>(data); });
  g_object_unref(job);
  if (!uiWaitFor([&] { return mine->done; }, std::chrono::minutes(2)))
    return fail(sfmt("the printer %s did not take the job", g.gtk_printer_get_name(printer)));
  if (!mine->error.empty()) return fail(sfmt("could not print: %s", mine->error));
  return {};
}

}  // namespace

Status wholeFileOnly(const PrintChoices& c) {
  if (!c.allPages) return fail("Print to File saves every page of the PDF: choose All Pages");
  if (c.pagesPerSide > 1) return fail("Print to File saves the pages as they are: choose 1 page per side");
  if (c.scale != 100) return fail("Print to File saves the pages at their own size: set the scale to 100%");
  if (!c.allSheets) return fail("Print to File saves every page of the PDF: choose All sheets, not only odd or even ones");
  if (c.reverse) return fail("Print to File saves the pages in their own order: clear Reverse");
  return {};
}

Result<std::optional<Printed>> printPdfDialog(const std::string& path) {
  const std::string name = baseName(path);
  if (scriptPath()) {
    Json v = scripted("print", name);
    if (v.is_null()) return std::optional<Printed>();
    if (!v.is_object() || !v.contains("file") || !v["file"].is_string())
      return fail("dialog script: expected {\"file\": path} or null");
    Printed out{"Print to File", v["file"].get<std::string>()};
    if (auto st = atomicCopyFile(path, out.file); !st) return fail(st.error());
    return std::optional<Printed>(out);
  }
  if (!haveDisplay()) return fail("no display for the print dialog");
  auto& g = gtkLib();
  GtkWidget* dlg = g.gtk_print_unix_dialog_new("Print", nullptr);
  auto* pd = reinterpret_cast<GtkPrintUnixDialog*>(dlg);
  // The file goes out as it is: to a file only as PDF, and the pages are not laid out anew here.
  g.gtk_print_unix_dialog_set_manual_capabilities(pd, GTK_PRINT_CAPABILITY_GENERATE_PDF);
  GtkPrintSettings* start = g.gtk_print_settings_new();
  // The name the PDF has, in the last folder a print was saved to, else the Documents folder (not
  // the folder the program happened to start in).
  std::string folder = userDocumentsDir();
  if (folder.empty() || !isDir(folder)) folder = homeDir();
  const char* lastPrinter = gLastPrint ? g.gtk_print_settings_get(gLastPrint, GTK_PRINT_SETTINGS_PRINTER) : nullptr;
  if (gLastPrint) {
    if (lastPrinter) g.gtk_print_settings_set(start, GTK_PRINT_SETTINGS_PRINTER, lastPrinter);
    if (const char* u = g.gtk_print_settings_get(gLastPrint, GTK_PRINT_SETTINGS_OUTPUT_URI))
      if (auto last = localPathOf(u)) folder = dirName(*last);
  }
  // With no printer but Print to File, that one is chosen: else nothing is, and Print is greyed.
  if (!lastPrinter) {
    PrinterList printers = listPrinters();
    if (!printers.real && !printers.toFile.empty())
      g.gtk_print_settings_set(start, GTK_PRINT_SETTINGS_PRINTER, printers.toFile.c_str());
  }
  g.gtk_print_settings_set(start, GTK_PRINT_SETTINGS_OUTPUT_DIR, folder.c_str());
  std::string stem = name.size() > 4 && toLowerAscii(name.substr(name.size() - 4)) == ".pdf" ? name.substr(0, name.size() - 4) : name;
  g.gtk_print_settings_set(start, GTK_PRINT_SETTINGS_OUTPUT_BASENAME, stem.c_str());
  g.gtk_print_settings_set(start, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  g.gtk_print_unix_dialog_set_settings(pd, start);
  g_object_unref(start);
  int answer = runDialog(dlg);
  if (answer != GTK_RESPONSE_OK) {
    finish(dlg);
    return std::optional<Printed>();
  }
  GtkPrinter* printer = g.gtk_print_unix_dialog_get_selected_printer(pd);
  GtkPrintSettings* chosen = g.gtk_print_unix_dialog_get_settings(pd);
  GtkPageSetup* setup = g.gtk_print_unix_dialog_get_page_setup(pd);
  if (setup) g_object_ref(setup);
  if (printer) g_object_ref(printer);
  finish(dlg);
  auto done = [&]() -> Result<std::optional<Printed>> {
    if (!printer) return fail("no printer was chosen");
    Printed out{g.gtk_printer_get_name(printer), ""};
    const char* uri = g.gtk_print_settings_get(chosen, GTK_PRINT_SETTINGS_OUTPUT_URI);
    if (g.gtk_printer_is_virtual(printer) && uri) {
      if (auto st = wholeFileOnly(choicesOf(chosen)); !st) return fail(st.error());
      auto file = localPathOf(uri);
      if (!file) return fail(file.error());
      out.file = *file;
      if (auto st = atomicCopyFile(path, out.file); !st) return fail(st.error());
    } else if (auto st = sendFile(printer, chosen, setup, path, name); !st) {
      return fail(st.error());
    }
    return std::optional<Printed>(out);
  };
  auto r = done();
  if (r) {
    if (gLastPrint) g_object_unref(gLastPrint);
    gLastPrint = chosen;
  } else {
    g_object_unref(chosen);
  }
  if (setup) g_object_unref(setup);
  if (printer) g_object_unref(printer);
  return r;
}

Result<std::optional<std::string>> popupMenu(const std::vector<std::string>& labels) {
  if (scriptPath()) {
    Json v = scripted("menu", labels.empty() ? "" : labels.front());
    if (v.is_null()) return std::optional<std::string>();
    if (!v.is_string()) return fail("dialog script: expected a label");
    std::string l = v.get<std::string>();
    if (l.empty() || std::find(labels.begin(), labels.end(), l) == labels.end())
      return fail("dialog script: no menu entry " + quote(l));
    return std::optional<std::string>(l);
  }
  if (!haveDisplay()) return fail("no display for the menu");
  if (uiQuitRequested()) return std::optional<std::string>();
  GtkWidget* menu = gtkLib().gtk_menu_new();
  struct State {
    std::optional<std::string> chosen;
    bool done = false;
  } st;
  for (const auto& l : labels) {
    GtkWidget* item = l.empty() ? gtkLib().gtk_separator_menu_item_new() : gtkLib().gtk_menu_item_new_with_label(l.c_str());
    if (!l.empty()) {
      g_object_set_data_full(G_OBJECT(item), "mq-label", g_strdup(l.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer d) {
                         static_cast<State*>(d)->chosen = static_cast<const char*>(g_object_get_data(G_OBJECT(it), "mq-label"));
                       }), &st);
    }
    gtkLib().gtk_menu_shell_append(gtkAs<GtkMenuShell>(menu), item);
  }
  gtkLib().gtk_widget_show_all(menu);
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer d) { static_cast<State*>(d)->done = true; }), &st);
  // A popup needs a window of ours to hang from: a tiny one at the pointer, out of sight behind the menu.
  GdkDisplay* disp = gtkLib().gdk_display_get_default();
  GdkSeat* seat = gtkLib().gdk_display_get_default_seat(disp);
  int px = 0, py = 0;
  gtkLib().gdk_device_get_position(gtkLib().gdk_seat_get_pointer(seat), nullptr, &px, &py);
  GtkWidget* anchor = gtkLib().gtk_window_new(GTK_WINDOW_POPUP);
  gtkLib().gtk_window_set_default_size(gtkAs<GtkWindow>(anchor), 1, 1);
  gtkLib().gtk_window_move(gtkAs<GtkWindow>(anchor), px, py);
  gtkLib().gtk_widget_show(anchor);
  GdkRectangle at{0, 0, 1, 1};
  // The press that asked for the menu happened in the browser: GTK is given one of its own (else it
  // notes in the log, at every try below, that it had none).
  GdkEvent* press = gtkLib().gdk_event_new(GDK_BUTTON_PRESS);
  press->button.window = static_cast<GdkWindow*>(g_object_ref(gtkLib().gtk_widget_get_window(anchor)));
  press->button.time = GDK_CURRENT_TIME;
  press->button.button = 3;
  press->button.x_root = px;
  press->button.y_root = py;
  gtkLib().gdk_event_set_device(press, gtkLib().gdk_seat_get_pointer(seat));
  bool shown = false;
  {
    ModalTime t;
    QuitScope q([menu] { gtkLib().gtk_menu_shell_deactivate(gtkAs<GtkMenuShell>(menu)); });
    // The menu takes the pointer and the keyboard as it opens; while another program holds them
    // (the browser does until it has handled the right-click's button, which takes long on a busy
    // machine, and as long as the button is held) GTK gives up without showing it. It is asked
    // again until they are free.
    GtkWidget* top = gtkLib().gtk_widget_get_toplevel(menu);
    auto end = std::chrono::steady_clock::now() + kMenuGrabWait;
    for (;;) {
      gtkLib().gtk_menu_popup_at_rect(gtkAs<GtkMenu>(menu), gtkLib().gtk_widget_get_window(anchor), &at,
                                      GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, press);
      shown = gtkLib().gtk_widget_get_visible(top);
      if (shown || uiQuitRequested() || std::chrono::steady_clock::now() >= end) break;
      uiWaitFor([] { return uiQuitRequested(); }, std::chrono::milliseconds(50));
    }
    if (shown) {
      while (!st.done && !uiQuitRequested()) g_main_context_iteration(nullptr, TRUE);
      // "activate" comes after "deactivate": let it arrive.
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
    }
  }
  gtkLib().gdk_event_free(press);
  gtkLib().gtk_widget_destroy(menu);
  gtkLib().gtk_widget_destroy(anchor);
  if (!shown && !uiQuitRequested()) {
    logf("WARN", "menu: another program kept the mouse and the keyboard; no menu was shown");
    return fail("the menu could not open: another program holds the mouse and the keyboard");
  }
  return st.chosen;
}

bool canShowBox() { return !scriptPath() && haveDisplay(); }

void messageBox(const std::string& text, bool error, bool columns) {
  if (!canShowBox()) {
    std::string s = text + "\n";
    writeAll(gMessageFd, s);
    return;
  }
  GtkWidget* dlg = messageDialog(text, error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO,
                                 error ? "dialog-error" : "dialog-information", columns);
  gtkLib().gtk_dialog_add_button(gtkAs<GtkDialog>(dlg), "_OK", GTK_RESPONSE_OK);
  gtkLib().gtk_dialog_set_default_response(gtkAs<GtkDialog>(dlg), GTK_RESPONSE_OK);
  runDialog(dlg);
  finish(dlg);
}

}  // namespace mq

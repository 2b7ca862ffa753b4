#include "platform/clipboard.h"


#include <memory>

#include "base/path.h"
#include "base/str.h"
#include "platform/dialogs.h"
#include "platform/uiloop.h"
#include "modules/gtk.h"

namespace mq {
namespace {

// An owner that has not answered by then is taken as holding the clipboard.
constexpr std::chrono::milliseconds kAnswerTime{2000};
constexpr guint kTextInfo = 0xFFFFFFFFu;

const char kGnome[] = "x-special/gnome-copied-files";
const char kUriList[] = "text/uri-list";
const char kKdeCut[] = "application/x-kde-cutselection";

struct Content {
  std::vector<ClipOffer> offers;
  std::optional<std::string> text;
};

void getContent(GtkClipboard*, GtkSelectionData* sd, guint info, gpointer data) {
  auto* c = static_cast<Content*>(data);
  if (info == kTextInfo) {
    if (c->text) gtkLib().gtk_selection_data_set_text(sd, c->text->data(), static_cast<gint>(c->text->size()));
    return;
  }
  if (info >= c->offers.size()) return;
  const auto& o = c->offers[info];
  gtkLib().gtk_selection_data_set(sd, gtkLib().gdk_atom_intern(o.target.c_str(), FALSE), 8,
                         reinterpret_cast<const guchar*>(o.bytes.data()), static_cast<gint>(o.bytes.size()));
}

void clearContent(GtkClipboard*, gpointer data) { delete static_cast<Content*>(data); }

Result<GtkClipboard*> board() {
  if (!haveDisplay()) return fail("the clipboard is not available without a display");
  GtkClipboard* cb = gtkLib().gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!cb) return fail("the clipboard is not available without a display");
  return cb;
}

// An answer that may come after we stopped waiting: the callback keeps it alive.
struct Pending {
  bool done = false;
  bool got = false;
  std::string bytes;
  std::vector<std::string> targets;
};

Status wait(const std::shared_ptr<Pending>& p) {
  if (!uiWaitFor([&] { return p->done; }, kAnswerTime)) return fail("the clipboard is in use by another program");
  return {};
}

std::string paths2text(const std::vector<std::string>& paths) {
  std::string s;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) s += '\n';
    s += paths[i];
  }
  return s;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    at = nl + 1;
  }
  return out;
}

void addLocal(std::vector<std::string>& out, const std::string& uri) {
  std::string u = std::string(trimSpace(uri));
  // Some owners end the data with a zero byte.
  while (!u.empty() && u.back() == '\0') u.pop_back();
  if (u.empty()) return;
  auto p = fileURLToPath(u);
  if (p) out.push_back(*p);
}

}  // namespace

std::string gnomeCopiedFiles(const std::vector<std::string>& paths, bool cut) {
  std::string s = cut ? "cut" : "copy";
  for (const auto& p : paths) s += "\n" + fileURL(p);
  return s;
}

std::string uriList(const std::vector<std::string>& paths) {
  std::string s;
  for (const auto& p : paths) s += fileURL(p) + "\r\n";
  return s;
}

std::optional<ClipFiles> parseGnomeCopiedFiles(const std::string& text) {
  auto ls = lines(text);
  if (ls.empty()) return std::nullopt;
  std::string first = std::string(trimSpace(ls[0]));
  ClipFiles f;
  if (first == "cut") f.cut = true;
  else if (first != "copy") return std::nullopt;
  for (size_t i = 1; i < ls.size(); ++i) addLocal(f.paths, ls[i]);
  return f;
}

std::vector<std::string> parseUriList(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& l : lines(text)) {
    if (l.starts_with("#")) continue;
    addLocal(out, l);
  }
  return out;
}

Status clipboardOffer(std::vector<ClipOffer> offers, std::optional<std::string> text) {
  auto cb = board();
  if (!cb) return fail(cb.error());
  GtkTargetList* list = gtkLib().gtk_target_list_new(nullptr, 0);
  for (size_t i = 0; i < offers.size(); ++i)
    gtkLib().gtk_target_list_add(list, gtkLib().gdk_atom_intern(offers[i].target.c_str(), FALSE), 0, static_cast<guint>(i));
  if (text) gtkLib().gtk_target_list_add_text_targets(list, kTextInfo);
  gint n = 0;
  GtkTargetEntry* table = gtkLib().gtk_target_table_new_from_list(list, &n);
  gtkLib().gtk_target_list_unref(list);
  auto* c = new Content{std::move(offers), std::move(text)};
  gboolean ok = gtkLib().gtk_clipboard_set_with_data(*cb, table, static_cast<guint>(n), getContent, clearContent, c);
  gtkLib().gtk_target_table_free(table, n);
  if (!ok) {
    delete c;
    return fail("could not put the content on the clipboard");
  }
  gtkLib().gtk_clipboard_set_can_store(*cb, nullptr, 0);
  return {};
}

Status clipboardEmpty() {
  auto cb = board();
  if (!cb) return fail(cb.error());
  // Owning the clipboard with no targets: other programs read nothing, and our own reads agree.
  static const GtkTargetEntry none[] = {{const_cast<gchar*>("MARROWQUILL_EMPTY"), 0, 0}};
  auto* c = new Content{};
  if (!gtkLib().gtk_clipboard_set_with_data(*cb, none, 0, getContent, clearContent, c)) {
    delete c;
    return fail("could not empty the clipboard");
  }
  return {};
}

Result<std::vector<std::string>> clipboardTargets() {
  auto cb = board();
  if (!cb) return fail(cb.error());
  auto p = std::make_shared<Pending>();
  auto* hold = new std::shared_ptr<Pending>(p);
  gtkLib().gtk_clipboard_request_targets(
      *cb,
      [](GtkClipboard*, GdkAtom* atoms, gint n, gpointer data) {
        auto* h = static_cast<std::shared_ptr<Pending>*>(data);
        for (gint i = 0; atoms && i < n; ++i) {
          gchar* name = gtkLib().gdk_atom_name(atoms[i]);
          (*h)->targets.emplace_back(name ? name : "");
          g_free(name);
        }
        (*h)->done = true;
        delete h;
      },
      hold);
  if (auto w = wait(p); !w) return fail(w.error());
  return p->targets;
}

Result<std::optional<std::string>> clipboardRead(const std::string& target) {
  auto cb = board();
  if (!cb) return fail(cb.error());
  auto p = std::make_shared<Pending>();
  auto* hold = new std::shared_ptr<Pending>(p);
  gtkLib().gtk_clipboard_request_contents(
      *cb, gtkLib().gdk_atom_intern(target.c_str(), FALSE),
      [](GtkClipboard*, GtkSelectionData* sd, gpointer data) {
        auto* h = static_cast<std::shared_ptr<Pending>*>(data);
        gint len = sd ? gtkLib().gtk_selection_data_get_length(sd) : -1;
        if (len >= 0) {
          const guchar* d = gtkLib().gtk_selection_data_get_data(sd);
          (*h)->got = true;
          (*h)->bytes.assign(reinterpret_cast<const char*>(d), static_cast<size_t>(len));
        }
        (*h)->done = true;
        delete h;
      },
      hold);
  if (auto w = wait(p); !w) return fail(w.error());
  if (!p->got) return std::optional<std::string>();
  return std::optional<std::string>(std::move(p->bytes));
}

Status clipboardSetText(const std::string& text) { return clipboardOffer({}, text); }

Result<std::optional<std::string>> clipboardGetText() {
  auto cb = board();
  if (!cb) return fail(cb.error());
  auto p = std::make_shared<Pending>();
  auto* hold = new std::shared_ptr<Pending>(p);
  gtkLib().gtk_clipboard_request_text(
      *cb,
      [](GtkClipboard*, const gchar* text, gpointer data) {
        auto* h = static_cast<std::shared_ptr<Pending>*>(data);
        if (text) {
          (*h)->got = true;
          (*h)->bytes = text;
        }
        (*h)->done = true;
        delete h;
      },
      hold);
  if (auto w = wait(p); !w) return fail(w.error());
  if (!p->got) return std::optional<std::string>();
  return std::optional<std::string>(std::move(p->bytes));
}

Status clipboardSetFiles(const std::vector<std::string>& paths, bool cut) {
  std::vector<ClipOffer> offers = {{kGnome, gnomeCopiedFiles(paths, cut)}, {kUriList, uriList(paths)}};
  if (cut) offers.push_back({kKdeCut, "1"});
  // The text form is for text fields, which take UTF-8 only; the file forms carry the bytes.
  if (auto r = clipboardOffer(std::move(offers), utf8Sanitize(paths2text(paths))); !r)
    return fail(Error("could not put the files on the clipboard: " + r.error().text(), r.error()));
  return {};
}

Result<ClipFiles> clipboardGetFiles() {
  auto ts = clipboardTargets();
  if (!ts) return fail(ts.error());
  auto has = [&](const char* t) {
    for (const auto& x : *ts)
      if (x == t) return true;
    return false;
  };
  if (has(kGnome)) {
    auto d = clipboardRead(kGnome);
    if (!d) return fail(d.error());
    if (*d) {
      if (auto f = parseGnomeCopiedFiles(**d)) return *f;
    }
  }
  ClipFiles f;
  if (!has(kUriList)) return f;
  auto d = clipboardRead(kUriList);
  if (!d) return fail(d.error());
  if (!*d) return f;
  f.paths = parseUriList(**d);
  if (has(kKdeCut)) {
    auto k = clipboardRead(kKdeCut);
    if (k && *k) f.cut = trimSpace(**k).starts_with("1");
  }
  return f;
}

Status clipboardSetPicture(const ClipPicture& pic) {
  std::vector<ClipOffer> offers;
  if (!pic.png.empty()) offers.push_back({"image/png", pic.png});
  if (!pic.bmp.empty()) offers.push_back({"image/bmp", pic.bmp});
  if (offers.empty()) return fail("there is no picture to put on the clipboard");
  return clipboardOffer(std::move(offers));
}

Result<std::optional<ClipPicture>> clipboardGetPicture() {
  auto ts = clipboardTargets();
  if (!ts) return fail(ts.error());
  for (const char* t : {"image/png", "image/bmp", "image/x-bmp", "image/x-MS-bmp"}) {
    bool offered = false;
    for (const auto& x : *ts) offered = offered || x == t;
    if (!offered) continue;
    auto d = clipboardRead(t);
    if (!d) return fail(d.error());
    if (!*d || (*d)->empty()) continue;
    ClipPicture pic;
    (t[6] == 'p' ? pic.png : pic.bmp) = std::move(**d);
    return std::optional<ClipPicture>(std::move(pic));
  }
  return std::optional<ClipPicture>();
}

void clipboardStore() {
  if (!haveDisplay()) return;
  if (GtkClipboard* cb = gtkLib().gtk_clipboard_get(GDK_SELECTION_CLIPBOARD)) gtkLib().gtk_clipboard_store(cb);
}

}  // namespace mq

/*
 * Connects the page's picture editor to saving, the clipboard and text recognition. The page sends
 * a picture as text; stripDataURL makes bytes of it, and these go to an encoder, to the clipboard
 * or to a temporary file. Failures come back as error results. Recognition alone goes on after its
 * call has returned, and reports through a page hook.
 */
#include "app/markup.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "app/app.h"
#include "app/bridge.h"
#include "app/documents.h"
#include "app/fileinfo.h"
#include "base/file.h"
#include "base/folders.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "capture/markup.h"
#include "capture/ocr.h"
#include "media/image_opts.h"
#include "platform/clipboard.h"
#include "platform/dialogs.h"
#include "platform/page.h"

namespace mq {
namespace {

const std::vector<DialogFilter>& pictureFilters() {
  static const std::vector<DialogFilter> f = {{"PNG picture", {"*.png"}},
                                              {"JPEG picture", {"*.jpg", "*.jpeg"}},
                                              {"GIF picture", {"*.gif"}},
                                              {"BMP picture", {"*.bmp"}},
                                              {"WebP picture", {"*.webp"}}};
  return f;
}

// Writes the picture to a new private file in the temporary folder; its path.
Result<std::string> ocrTempFile(const std::string& bytes, const std::string& ext) {
  // The suffix length given to mkstemps must cover the dot as well: "png" makes it 3 + 1 = 4. The
  // X's must stand right before that suffix, and the call writes the final name into tmpl.
  std::string tmpl = joinPath(tempBase(), "marrowquill-ocr-XXXXXX." + ext);
  // mkstemps creates the file exclusively, readable by the user alone.
  int fd = ::mkstemps(tmpl.data(), static_cast<int>(ext.size() + 1));
  if (fd < 0) return fail(sysError("create " + tmpl, errno));
  if (auto st = finishNewFile(fd, tmpl, bytes); !st) return fail(st.error());
  return tmpl;
}

}  // namespace

Result<Json> kxImageRead(App&, std::string path) { return imageRead(path); }

// The path and its format are settled before the picture data is decoded, so a name that cannot be
// saved costs no decoding. A conflict is a normal answer and not an error.
Result<Json> kxImageSave(App& app, std::string path, std::string data, std::string mod, bool force) {
  auto p = cleanAbs(path);
  if (!p) return fail(p.error());
  std::string format = markupFormat(*p);
  if (format.empty()) return fail("a picture can be saved as .png, .jpg, .gif, .bmp or .webp");
  auto bytes = stripDataURL(data);
  if (!bytes) return fail(bytes.error());
  data = std::string();  // the page's text is no longer needed: up to 280 MB
  auto out = encodeFlat(std::move(*bytes), format);
  if (!out) return fail(out.error());
  auto saved = saveOver(app, *p, *out, mod, force, true);
  if (!saved) return fail(saved.error());
  // Two layers: a failed result was handled above, while an empty value inside a good one means
  // the file changed since mod.
  if (!*saved) return Json{{"conflict", true}};
  logf("INFO", "picture saved: %s (%d bytes)", *p, out->size());
  return Json{{"conflict", false}, {"file", fileInfoJson(**saved)}};
}

Result<std::string> kxImageSaveAsDialog(App&, std::string current) {
  SaveAsRules rules;
  rules.keepOrder = true;
  // A typed name without a picture extension is saved as PNG; the overwrite question is about that name.
  rules.finalName = [](const std::string& chosen) { return markupFormat(chosen).empty() ? chosen + ".png" : chosen; };
  return saveAsDialog("Save picture as", current, pictureFilters(), rules);
}

Result<bool> kxClipboardImage(App&, std::string data) {
  auto bytes = stripDataURL(data);
  if (!bytes) return fail(bytes.error());
  data = std::string();
  logf("INFO", "clipboard picture: %d bytes", bytes->size());
  auto forms = clipboardForms(std::move(*bytes));
  if (!forms) return fail(forms.error());
  if (auto st = clipboardSetPicture({std::move(forms->png), std::move(forms->bmp)}); !st) {
    // The match is on the exact text, so a change of that message in the clipboard code ends the
    // rewording here. Other errors pass through as they are.
    if (st.error().text() == "could not put the content on the clipboard")
      return fail("could not put the picture on the clipboard");
    return fail(st.error());
  }
  return true;
}

// True means only that the work has started. The outcome comes later through annotateOcrDone with
// the same id, by which the page can match it to its request.
Result<bool> kxOcrImage(App&, std::string data, int64_t id) {
  auto bytes = stripDataURL(data);
  if (!bytes) return fail(bytes.error());
  data = std::string();
  std::string kind = sniffImage(*bytes, "");
  // The kind found in the content also becomes the temporary file's extension.
  if (kind != "png" && kind != "jpg") return fail("the picture must be PNG or JPEG");
  auto file = ocrTempFile(*bytes, kind);
  if (!file) return fail(file.error());
  // Counted before the thread starts, so there is no moment when the work runs but tasksRunning
  // does not know of it.
  taskBegin();
  // The path and id are captured by value because this function returns, and its locals end, while
  // the thread runs.
  std::thread([file = *file, id] {
    try {
      ocrResult r = runOcr(file);
      ::unlink(file.c_str());
      evalPage(hookGuarded("annotateOcrDone", sfmt("%d, %s", id, jsonEncode(ocrJson(r)))));
    } catch (const std::exception& e) {
      ::unlink(file.c_str());
      logPanic("kxOcrImage", e.what());
      // The page waits for its answer: it gets the failure instead of nothing.
      ocrResult r;
      r.error = std::string("text recognition failed: ") + e.what();
      evalPage(hookGuarded("annotateOcrDone", sfmt("%d, %s", id, jsonEncode(ocrJson(r)))));
    }
    // Reached after a result and after a caught exception alike, to balance taskBegin.
    taskEnd();
  }).detach();
  return true;
}

// The functions with a path as argument 0 carry path rules. Keep the order: a test expects these
// five as the last names bound.
void bindAnnotate(Binder& b) {
  b.add("kxImageRead", &kxImageRead, PathRules{{0}});
  b.add("kxImageSave", &kxImageSave, PathRules{{0}});
  b.add("kxImageSaveAsDialog", &kxImageSaveAsDialog, PathRules{{0}, {}, true});
  b.add("kxClipboardImage", &kxClipboardImage);
  b.add("kxOcrImage", &kxOcrImage);
}

}  // namespace mq

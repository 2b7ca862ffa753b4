#include "modules/pdf.h"

// poppler's own text device: the cpp wrapper gives words only in its reading order, and the text of
// a PDF is wanted in the order the page draws it.
#include <poppler/Error.h>
#include <poppler/GlobalParams.h>
#include <poppler/Object.h>
#include <poppler/PDFDoc.h>
#include <poppler/Page.h>
#include <poppler/TextOutputDev.h>
#include <goo/GooString.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct mqPdfDoc {
  std::unique_ptr<PDFDoc> doc;
  bool locked = false;
};

namespace {

mqPdfLogFn logTo = nullptr;

void toLog(ErrorCategory, Goffset, const char* msg) {
  if (logTo && msg) logTo(msg);
}

void setup() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!globalParams) globalParams = std::make_unique<GlobalParams>();
    setErrorCallback(toLog);
  });
}

void setLog(mqPdfLogFn fn) {
  setup();
  logTo = fn;
}

mqPdfDoc* open(const char* path) {
  setup();
  try {
    auto d = std::make_unique<PDFDoc>(std::make_unique<GooString>(path));
    if (d->isOk()) return new mqPdfDoc{std::move(d), false};
    if (d->getErrorCode() == errEncrypted) return new mqPdfDoc{std::move(d), true};
    return nullptr;
  } catch (...) {
    return nullptr;
  }
}

// A filter that only pictures are made with (the decoder makes a whole bitmap of the size the data
// claims, gigabytes from a few bytes), never the text of a page.
bool pictureFilter(const Object& f) {
  static const char* const kPicture[] = {"JBIG2Decode", "DCTDecode", "DCT", "JPXDecode", "CCITTFaxDecode", "CCF"};
  if (!f.isName()) return false;
  for (const char* n : kPicture)
    if (f.isName(n)) return true;
  return false;
}

bool decodesToPicture(const Object& stream) {
  if (!stream.isStream()) return false;
  Object f = stream.streamGetDict()->lookup("Filter");
  if (pictureFilter(f)) return true;
  if (f.isArray())
    for (int i = 0; i < f.arrayGetLength(); ++i)
      if (pictureFilter(f.arrayGet(i))) return true;
  return false;
}

// The page's content, and the forms it may draw (through its resources and theirs), are read as
// text operators: one that decodes as a picture is not a page the reader can take apart, and is
// refused before it is decoded.
const char* pictureContent(Page* p) {
  Object c = p->getContents();
  if (decodesToPicture(c)) return "the page's content is stored as a picture";
  if (c.isArray())
    for (int i = 0; i < c.arrayGetLength(); ++i)
      if (decodesToPicture(c.arrayGet(i))) return "the page's content is stored as a picture";
  // Forms by their resources, each form once, without recursion; a file of more forms than this is
  // left to the process's limits.
  constexpr size_t kMostForms = 10000;
  std::set<std::pair<int, int>> seen;
  std::vector<Object> todo;
  if (Dict* res = p->getResourceDict()) todo.push_back(res->lookup("XObject"));
  while (!todo.empty() && seen.size() < kMostForms) {
    Object xs = std::move(todo.back());
    todo.pop_back();
    if (!xs.isDict()) continue;
    for (int i = 0; i < xs.dictGetLength() && seen.size() < kMostForms; ++i) {
      const Object& ref = xs.dictGetValNF(i);
      if (ref.isRef() && !seen.insert({ref.getRefNum(), ref.getRefGen()}).second) continue;
      Object x = xs.dictGetVal(i);
      if (!x.isStream()) continue;
      Dict* d = x.streamGetDict();
      if (!d->lookup("Subtype").isName("Form")) continue;
      if (decodesToPicture(x)) return "a form the page draws is stored as a picture";
      Object r = d->lookup("Resources");
      if (r.isDict()) todo.push_back(r.dictLookup("XObject"));
    }
  }
  return nullptr;
}

int locked(mqPdfDoc* d) { return d->locked ? 1 : 0; }
int pages(mqPdfDoc* d) { return d->locked ? 0 : d->doc->getNumPages(); }

int page(mqPdfDoc* d, int i, mqPdfPieceFn piece, mqPdfTextFn text, void* ctx, char* why, size_t whyLen) {
  auto say = [&](const char* s) {
    mqModuleSay(why, whyLen, s);
    return -1;
  };
  try {
    if (d->locked || i < 0 || i >= d->doc->getNumPages()) return 0;
    Page* pg = d->doc->getPage(i + 1);
    if (!pg) return 0;
    if (const char* why = pictureContent(pg)) return say(why);
    // Content-stream order, no physical layout, as the page draws its text.
    TextOutputDev dev(nullptr, false, 0, true, false);
    if (!dev.isOk()) return say("the text device did not start");
    d->doc->displayPage(&dev, i + 1, 72, 72, 0, false, true, false);
    std::unique_ptr<TextWordList> words = dev.makeWordList();
    bool any = false;
    const int n = words ? words->getLength() : 0;
    for (int k = 0; k < n; ++k) {
      const TextWord* w = words->get(k);
      double x0, y0, x1, y1;
      w->getBBox(&x0, &y0, &x1, &y1);
      std::unique_ptr<GooString> s(w->getText());
      if (!s) continue;
      // The device's y grows downwards from the top; pieces carry it growing upwards.
      piece(ctx, w->getFontSize(), x0, -y1, x1 - x0, s->c_str(), static_cast<size_t>(s->getLength()));
      any = true;
    }
    if (!any) {
      std::unique_ptr<GooString> s(dev.getText(-1e9, -1e9, 1e9, 1e9));
      if (s) text(ctx, s->c_str(), static_cast<size_t>(s->getLength()));
    }
    return 0;
  } catch (const std::exception& e) {
    return say(e.what());
  } catch (...) {
    return say("unknown error");
  }
}

void close(mqPdfDoc* d) { delete d; }

const mqPdfModule table = {{MQ_PDF_MODULE_VERSION, sizeof(mqPdfModule)}, setLog, open, locked, pages, page, close};

}  // namespace

const mqPdfModule* mqPdfReader(void) { return &table; }

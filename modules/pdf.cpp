#include "modules/pdf.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <memory>
#include <string>

struct mqPdfDoc {
  std::unique_ptr<poppler::document> doc;
};

namespace {

mqPdfLogFn logTo = nullptr;

void toLog(const std::string& msg, void*) {
  if (logTo) logTo(msg.c_str());
}

void setLog(mqPdfLogFn fn) {
  logTo = fn;
  poppler::set_debug_error_function(toLog, nullptr);
}

mqPdfDoc* open(const char* path) {
  try {
    std::unique_ptr<poppler::document> d(poppler::document::load_from_file(path));
    if (!d) return nullptr;
    return new mqPdfDoc{std::move(d)};
  } catch (...) {
    return nullptr;
  }
}

int locked(mqPdfDoc* d) { return d->doc->is_locked() ? 1 : 0; }
int pages(mqPdfDoc* d) { return d->doc->pages(); }

int page(mqPdfDoc* d, int i, mqPdfPieceFn piece, mqPdfTextFn text, void* ctx, char* why, size_t whyLen) {
  auto say = [&](const char* s) {
    mqModuleSay(why, whyLen, s);
    return -1;
  };
  try {
    std::unique_ptr<poppler::page> p(d->doc->create_page(i));
    if (!p) return 0;
    bool any = false;
    for (const poppler::text_box& b : p->text_list(poppler::page::text_list_include_font)) {
      poppler::rectf r = b.bbox();
      poppler::byte_array u = b.text().to_utf8();
      piece(ctx, b.get_font_size(), r.x(), -r.bottom(), r.width(), u.data(), u.size());
      any = true;
    }
    if (!any) {
      poppler::byte_array u = p->text().to_utf8();
      text(ctx, u.data(), u.size());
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

MQ_MODULE_EXPORT(table)

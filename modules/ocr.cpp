#include "modules/ocr.h"

#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <memory>

namespace {

int recognise(const uint8_t* rgba, int w, int h, const char* dataDir, const char* lang, int deadlineMs,
              int oneThread, mqOcrWordFn word, mqOcrLineEndFn lineEnd, void* ctx) {
  try {
    // The engine's OpenMP threads spin against each other and other work: one thread per request is
    // faster, and requests run side by side anyway.
    if (oneThread) omp_set_max_active_levels(0);
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    // Tesseract's own defaults of its command line: LSTM where the data has it, automatic layout.
    if (api->Init(dataDir, lang, tesseract::OEM_DEFAULT) != 0) return MQ_OCR_NO_DATA;
    api->SetPageSegMode(tesseract::PSM_AUTO);
    api->SetImage(rgba, w, h, 4, w * 4);
    tesseract::ETEXT_DESC monitor;
    monitor.set_deadline_msecs(deadlineMs);
    if (api->Recognize(&monitor) != 0) return monitor.deadline_exceeded() ? MQ_OCR_TIMED_OUT : MQ_OCR_FAILED;
    std::unique_ptr<tesseract::ResultIterator> it(api->GetIterator());
    if (it) {
      do {
        if (it->Empty(tesseract::RIL_WORD)) continue;
        std::unique_ptr<char[]> t(it->GetUTF8Text(tesseract::RIL_WORD));
        int l = 0, tp = 0, rt = 0, b = 0;
        bool boxed = it->BoundingBox(tesseract::RIL_WORD, &l, &tp, &rt, &b);
        word(ctx, t ? t.get() : "", boxed, l, tp, rt, b);
        if (it->IsAtFinalElement(tesseract::RIL_TEXTLINE, tesseract::RIL_WORD)) lineEnd(ctx);
      } while (it->Next(tesseract::RIL_WORD));
    }
    api->End();
    return MQ_OCR_OK;
  } catch (...) {
    return MQ_OCR_FAILED;
  }
}

const mqOcrModule table = {{MQ_OCR_MODULE_VERSION, sizeof(mqOcrModule)}, recognise};

}  // namespace

MQ_MODULE_EXPORT(table)

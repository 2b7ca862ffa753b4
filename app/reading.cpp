#include "app/reading.h"

#include <sys/stat.h>

#include <thread>

#include "app/app.h"
#include "app/bridge.h"
#include "base/log.h"
#include "base/path.h"
#include "capture/ocr.h"
#include "capture/tts.h"
#include "platform/page.h"

namespace mq {

Result<bool> kxOcr(App&, std::string path, int64_t id) {
  auto p = cleanAbs(path);
  if (!p) return fail(p.error());
  struct stat st;
  if (::stat(p->c_str(), &st) != 0) return fail("file not found: " + *p);
  taskBegin();
  std::thread([file = *p, id] {
    ocrResult r;
    try {
      r = runOcr(file);
    } catch (const std::exception& e) {
      // The page waits under this id: it gets the failure rather than "Reading the text…" for ever.
      logPanic("kxOcr", e.what());
      r = ocrResult{};
      r.error = std::string("the OCR engine could not be started: ") + e.what();
    }
    evalPage(hookPlain("ocrDone", sfmt("%d, %s", id, jsonEncode(ocrJson(r)))));
    taskEnd();
  }).detach();
  return true;
}

Result<std::string> kxTtsStart(App& app) { return ttsStart(app.localDir); }

}  // namespace mq

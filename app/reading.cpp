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
    try {
      ocrResult r = runOcr(file);
      evalPage(hookPlain("ocrDone", sfmt("%d, %s", id, jsonEncode(ocrJson(r)))));
    } catch (const std::exception& e) {
      logPanic("kxOcr", e.what());
    }
    taskEnd();
  }).detach();
  return true;
}

Result<std::string> kxTtsStart(App& app) { return ttsStart(app.localDir); }

}  // namespace mq

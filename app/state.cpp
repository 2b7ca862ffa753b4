#include "app/state.h"

#include "app/app.h"
#include "base/file.h"
#include "base/path.h"

namespace mq {

Json kxStateGet(App& app) {
  auto text = readFile(joinPath(app.cfgDir, "state.json"));
  if (!text) return Json::object();
  auto v = jsonDecode(*text);
  if (!v || v->is_discarded()) return Json::object();
  return *v;
}

Result<bool> kxStateSet(App& app, Json value) {
  if (value.is_discarded()) return fail("invalid state");
  std::string text = jsonEncode(value);
  if (auto back = jsonDecode(text); !back) return fail("invalid state");
  if (auto st = atomicWritePrivate(joinPath(app.cfgDir, "state.json"), text); !st) return fail(st.error());
  return true;
}

}  // namespace mq

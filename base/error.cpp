#include "base/error.h"

#include <cstring>
#include <string>

namespace mq {

bool Error::is(const Error& target) const {
  for (const Error* e = this; e; e = e->cause())
    if (e->text_ == target.text_) return true;
  return false;
}

std::string errnoText(int err) {
  // strerrordesc_np gives the untranslated English sentence whatever the locale.
  if (const char* d = strerrordesc_np(err)) return d;
  return "errno " + std::to_string(err);
}

Error sysError(std::string_view what, int err) {
  std::string t(what);
  t += ": ";
  t += errnoText(err);
  return Error(std::move(t));
}

}  // namespace mq

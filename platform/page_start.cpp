#include "platform/page_start.h"

namespace mq::pagehost {

std::string pageStartScript(std::string_view settingsJson) {
  std::string_view fn;
  for (const auto& f : pageStartFiles())
    if (f.name == "page_start.js") fn = f.bytes;
  // The file is one function expression (comments before it); the parentheses make it callable
  // whatever it ends with.
  std::string s = "(";
  s.append(fn);
  s.append("\n)(");
  s.append(settingsJson);
  s.append(");");
  return s;
}

}  // namespace mq::pagehost

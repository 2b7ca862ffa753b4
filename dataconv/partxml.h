// Workbook parts parsed with expat, without namespace processing: elements and attributes are seen by
// their local names (after the last ":"), an unbound prefix is no error, and a document type or
// entity declaration refuses the part.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace mq {

struct partAttrs {
  const char** a;  // expat's name, value pairs
  // The first attribute with this local name; null when absent.
  const char* get(std::string_view local) const;
};

class partHandler {
 public:
  virtual ~partHandler() = default;
  virtual void start(std::string_view local, const partAttrs& attrs) = 0;
  virtual void end(std::string_view local) = 0;
  virtual void text(std::string_view s) = 0;
  // Set by a handler to stop the parse with its own error.
  Error stop;
};

std::string_view partLocal(const char* qname);
// Parses the whole part; the error names the line ("XML syntax error on line N: ...").
Status parsePart(std::string_view bytes, partHandler& h);

}  // namespace mq

// Workbook parts parsed with expat, without namespace processing: elements and attributes are seen by
// their local names (after the last ":"), an unbound prefix is no error, and a document type or
// entity declaration refuses the part.
#pragma once

#include <memory>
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

// A part parsed as its bytes arrive, so a large part is never held whole.
class partParser {
 public:
  explicit partParser(partHandler& h);
  ~partParser();
  partParser(const partParser&) = delete;
  partParser& operator=(const partParser&) = delete;
  // The next piece; last marks the end of the part. False once the parse has failed: the error,
  // which names the line ("XML syntax error on line N: ..."), is then in result().
  bool feed(std::string_view piece, bool last);
  Status result() const { return st_; }

  struct ctx;  // expat's side

 private:
  std::unique_ptr<ctx> c_;
  Status st_;
};

// Parses the whole part.
Status parsePart(std::string_view bytes, partHandler& h);

}  // namespace mq

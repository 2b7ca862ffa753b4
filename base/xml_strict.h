// The exact XML reader: expat, a conforming XML 1.0 parser, for every reading whose answer must be
// exact (what guards an engine, the data conversions, workbook parts). Any well-formedness error
// refuses the document; a document type declaration refuses it too, so no entity is ever declared.
// base/xml.h is the lenient reader, only for showing documents that may be damaged.
//
// Without namespace processing, elements and attributes are seen by their local names (after the
// last ":") and an unbound prefix is no error.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace mq {

struct StrictXmlAttrs {
  const char** a;  // expat's name, value pairs
  // The first attribute with this local name; null when absent.
  const char* get(std::string_view local) const;
};

class StrictXmlHandler {
 public:
  virtual ~StrictXmlHandler() = default;
  virtual void start(std::string_view local, const StrictXmlAttrs& attrs) = 0;
  virtual void end(std::string_view local) = 0;
  virtual void text(std::string_view s) = 0;
  // Set by a handler to stop the parse with its own error.
  Error stop;

  // Read when the parse starts; all off for the engines' guards and the workbook parts.
  // start() and end() get the names as written, prefix and all, instead of local names.
  bool namesAsWritten = false;
  // A document type declaration that declares nothing itself (no internal subset) is passed over
  // instead of refusing the document; an entity only it could declare still refuses it.
  bool bareDoctypeOK = false;
  // The bytes are in this encoding whatever the document declares (a text decoded before); null: as
  // the document says.
  const char* encoding = nullptr;
};

std::string_view xmlLocalName(const char* qname);

// A part parsed as its bytes arrive, so a large part is never held whole.
class StrictXmlParser {
 public:
  explicit StrictXmlParser(StrictXmlHandler& h);
  ~StrictXmlParser();
  StrictXmlParser(const StrictXmlParser&) = delete;
  StrictXmlParser& operator=(const StrictXmlParser&) = delete;
  // The next piece; last marks the end of the part. False once the parse has failed: the error,
  // which names the line and column ("XML syntax error on line N, column M: ..."), is then in result().
  bool feed(std::string_view piece, bool last);
  Status result() const { return st_; }

  struct ctx;  // expat's side

 private:
  std::unique_ptr<ctx> c_;
  Status st_;
};

// Parses the whole part.
Status parseStrictXml(std::string_view bytes, StrictXmlHandler& h);

// The encoding the XML declaration at the start of bytes names, as written; empty when it names none.
std::string xmlDeclaredEncoding(std::string_view bytes);

}  // namespace mq

// The exact XML reader: expat, a conforming XML 1.0 parser, for every reading whose answer must be
// exact (what guards an engine, the data conversions, workbook parts). Any well-formedness error
// refuses the document; a document type declaration refuses it too, so no entity is ever declared.
// base/xml.h is the lenient reader, only for showing documents that may be damaged.
//
// Without namespace processing, elements and attributes are seen by their local names (after the
// last ":") and an unbound prefix is no error. With it (parseStrictXmlNs), names are resolved
// through the declarations in force, and every namespace error refuses the document too: an
// undeclared prefix, a prefix bound to "", one declared twice on an element, an attribute given
// twice under two prefixes of one namespace, a reserved prefix or name misused.
#pragma once

#include <functional>
#include <memory>
#include <span>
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

// ---- With namespaces ----

struct StrictXmlName {
  std::string_view ns;      // the namespace name; "" for none
  std::string_view local;
  std::string_view prefix;  // as written; "" for none
};

struct StrictXmlNsAttr {
  StrictXmlName name;
  std::string_view value;  // normalised as XML 1.0 says, references expanded
};

class StrictXmlNsHandler {
 public:
  virtual ~StrictXmlNsHandler() = default;
  // One namespace declaration of the element whose start comes next (prefix "" for the default
  // namespace, uri "" where a default is taken back), in the order written.
  virtual void declare(std::string_view prefix, std::string_view uri) = 0;
  // Attributes in the order written, those a document type gives by default after them.
  virtual void start(const StrictXmlName& name, std::span<const StrictXmlNsAttr> attrs) = 0;
  virtual void end(const StrictXmlName& name) = 0;
  virtual void text(std::string_view s) = 0;
  // Set by a handler to stop the parse with its own error.
  Error stop;
};

struct StrictXmlNsOptions {
  // A document type's internal subset is read, where it would otherwise refuse the document: its
  // internal entities are expanded and its attribute defaults given, expat's limit on what entities
  // may amplify holds. An external or unparsed entity, a parameter entity, or a reference the reader
  // cannot expand still refuses the document: nothing is read from outside it.
  bool internalSubset = false;
  // For an encoding expat does not know by itself (it knows UTF-8, UTF-16, ISO-8859-1 and ASCII):
  // the document's bytes as UTF-8, read in their place, or why they cannot be.
  std::function<Result<std::string>(std::string_view label, std::string_view bytes)> transcode{};
};

// Parses the whole part with namespaces. A version other than 1.x in the XML declaration refuses
// it, as the grammar of XML 1.0 does.
Status parseStrictXmlNs(std::string_view bytes, StrictXmlNsHandler& h, const StrictXmlNsOptions& opts = {});

// The encoding the XML declaration at the start of bytes names, as written; empty when it names none.
std::string xmlDeclaredEncoding(std::string_view bytes);

}  // namespace mq

#include "base/xml_strict.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/format.h"

namespace mq {

std::string_view xmlLocalName(const char* qname) {
  // One pass for the end and the last ":".
  const char* local = qname;
  const char* p = qname;
  for (; *p; ++p)
    if (*p == ':') local = p + 1;
  return std::string_view(local, size_t(p - local));
}

const char* StrictXmlAttrs::get(std::string_view local) const {
  for (const char** p = a; p && *p; p += 2)
    if (xmlLocalName(p[0]) == local) return p[1];
  return nullptr;
}

struct StrictXmlParser::ctx {
  XML_Parser p = nullptr;
  StrictXmlHandler* h = nullptr;
  bool dtd = false;
  bool done = false;
  std::string entity;  // an entity the document uses that only its document type could declare
  int64_t entityLine = 0, entityColumn = 0;
};

namespace {

using ctx = StrictXmlParser::ctx;

std::string_view nameOf(const ctx* c, const XML_Char* name) {
  return c->h->namesAsWritten ? std::string_view(name) : xmlLocalName(name);
}
void onStart(void* u, const XML_Char* name, const XML_Char** atts) {
  auto* c = static_cast<ctx*>(u);
  c->h->start(nameOf(c, name), StrictXmlAttrs{atts});
  if (!c->h->stop.empty()) XML_StopParser(c->p, XML_FALSE);
}
void onEnd(void* u, const XML_Char* name) {
  auto* c = static_cast<ctx*>(u);
  c->h->end(nameOf(c, name));
  if (!c->h->stop.empty()) XML_StopParser(c->p, XML_FALSE);
}
void onText(void* u, const XML_Char* s, int len) { static_cast<ctx*>(u)->h->text(std::string_view(s, size_t(len))); }
void onDoctype(void* u, const XML_Char*, const XML_Char*, const XML_Char*, int internalSubset) {
  auto* c = static_cast<ctx*>(u);
  if (c->h->bareDoctypeOK && !internalSubset) return;
  c->dtd = true;
  XML_StopParser(c->p, XML_FALSE);
}
// With a document type named but not read, an entity it might declare is not a well-formedness
// error to the parser; its text would be lost, so it refuses the document.
void onSkippedEntity(void* u, const XML_Char* name, int) {
  auto* c = static_cast<ctx*>(u);
  c->entity = name;
  c->entityLine = int64_t(XML_GetCurrentLineNumber(c->p));
  c->entityColumn = int64_t(XML_GetCurrentColumnNumber(c->p)) + 1;
  XML_StopParser(c->p, XML_FALSE);
}

}  // namespace

StrictXmlParser::StrictXmlParser(StrictXmlHandler& h) : c_(std::make_unique<ctx>()) {
  c_->h = &h;
  c_->p = XML_ParserCreate(h.encoding);
  if (!c_->p) {
    st_ = fail(Error("out of memory"));
    c_->done = true;
    return;
  }
  XML_SetUserData(c_->p, c_.get());
  XML_SetElementHandler(c_->p, onStart, onEnd);
  XML_SetCharacterDataHandler(c_->p, onText);
  XML_SetStartDoctypeDeclHandler(c_->p, onDoctype);
  XML_SetSkippedEntityHandler(c_->p, onSkippedEntity);
}

StrictXmlParser::~StrictXmlParser() {
  if (c_->p) XML_ParserFree(c_->p);
}

bool StrictXmlParser::feed(std::string_view piece, bool last) {
  if (c_->done) return st_.has_value();
  size_t off = 0;
  do {
    // Small pieces: expat copies what it is given into a buffer of its own.
    size_t n = std::min<size_t>(piece.size() - off, size_t(1) << 20);
    bool end = last && off + n == piece.size();
    if (XML_Parse(c_->p, piece.data() + off, int(n), end) != XML_STATUS_OK) {
      c_->done = true;
      if (!c_->h->stop.empty()) {
        st_ = fail(c_->h->stop);
      } else if (c_->dtd) {
        st_ = fail(Error(c_->h->bareDoctypeOK ? "XML syntax error: a document type declaration that declares "
                                                "entities or attributes is not read here"
                                              : "XML syntax error: a document type declaration is not allowed here"));
      } else {
        // Columns counted from 1, in characters.
        const int64_t line = int64_t(XML_GetCurrentLineNumber(c_->p)), col = int64_t(XML_GetCurrentColumnNumber(c_->p)) + 1;
        st_ = fail(c_->entity.empty()
                       ? errorf("XML syntax error on line %d, column %d: %s", line, col,
                                std::string(XML_ErrorString(XML_GetErrorCode(c_->p))))
                       : errorf("XML syntax error on line %d, column %d: the entity &%s; is not defined in the document",
                                c_->entityLine, c_->entityColumn, c_->entity));
      }
      return false;
    }
    off += n;
  } while (off < piece.size());
  if (last) c_->done = true;
  return true;
}

Status parseStrictXml(std::string_view bytes, StrictXmlHandler& h) {
  StrictXmlParser p(h);
  p.feed(bytes, true);
  return p.result();
}

std::string xmlDeclaredEncoding(std::string_view bytes) {
  struct found {
    XML_Parser p;
    std::string enc;
  } f{XML_ParserCreate("ISO-8859-1"), {}};
  if (!f.p) return {};
  XML_SetUserData(f.p, &f);
  // The declaration comes first or not at all: the parse stops at whatever follows it.
  XML_SetXmlDeclHandler(f.p, [](void* u, const XML_Char*, const XML_Char* enc, int) {
    auto* x = static_cast<found*>(u);
    if (enc) x->enc = enc;
    XML_StopParser(x->p, XML_FALSE);
  });
  XML_SetStartElementHandler(f.p, [](void* u, const XML_Char*, const XML_Char**) {
    XML_StopParser(static_cast<found*>(u)->p, XML_FALSE);
  });
  // The declaration is short; a little past it is enough for the parser to report it.
  bytes = bytes.substr(0, std::min<size_t>(bytes.size(), 4096));
  XML_Parse(f.p, bytes.data(), int(bytes.size()), XML_FALSE);
  XML_ParserFree(f.p);
  return f.enc;
}

}  // namespace mq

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
};

namespace {

using ctx = StrictXmlParser::ctx;

void onStart(void* u, const XML_Char* name, const XML_Char** atts) {
  auto* c = static_cast<ctx*>(u);
  c->h->start(xmlLocalName(name), StrictXmlAttrs{atts});
  if (!c->h->stop.empty()) XML_StopParser(c->p, XML_FALSE);
}
void onEnd(void* u, const XML_Char* name) {
  auto* c = static_cast<ctx*>(u);
  c->h->end(xmlLocalName(name));
  if (!c->h->stop.empty()) XML_StopParser(c->p, XML_FALSE);
}
void onText(void* u, const XML_Char* s, int len) { static_cast<ctx*>(u)->h->text(std::string_view(s, size_t(len))); }
void onDoctype(void* u, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto* c = static_cast<ctx*>(u);
  c->dtd = true;
  XML_StopParser(c->p, XML_FALSE);
}

}  // namespace

StrictXmlParser::StrictXmlParser(StrictXmlHandler& h) : c_(std::make_unique<ctx>()) {
  c_->h = &h;
  c_->p = XML_ParserCreate(nullptr);
  if (!c_->p) {
    st_ = fail(Error("out of memory"));
    c_->done = true;
    return;
  }
  XML_SetUserData(c_->p, c_.get());
  XML_SetElementHandler(c_->p, onStart, onEnd);
  XML_SetCharacterDataHandler(c_->p, onText);
  XML_SetStartDoctypeDeclHandler(c_->p, onDoctype);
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
        st_ = fail(Error("XML syntax error: a document type declaration is not allowed here"));
      } else {
        st_ = fail(errorf("XML syntax error on line %d: %s", int64_t(XML_GetCurrentLineNumber(c_->p)),
                          std::string(XML_ErrorString(XML_GetErrorCode(c_->p)))));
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

}  // namespace mq

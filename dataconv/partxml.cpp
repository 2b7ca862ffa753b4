/*
 * Feeds a part to expat and passes its tags and text to a partHandler under local names. parsePart
 * owns the parser and lends the callbacks a ctx as user data. A callback halts the parse when the
 * handler has set stop or a doctype appears, and parsePart then picks the error to return: the
 * handler's own, the doctype refusal, or expat's message with its line.
 */
#include "dataconv/partxml.h"

#include <expat.h>

#include <climits>
#include <cstring>

#include "base/format.h"

namespace mq {

std::string_view partLocal(const char* qname) {
  const char* c = std::strrchr(qname, ':');
  return c ? std::string_view(c + 1) : std::string_view(qname);
}

const char* partAttrs::get(std::string_view local) const {
  for (const char** p = a; p && *p; p += 2)
    if (partLocal(p[0]) == local) return p[1];
  return nullptr;
}

namespace {

struct ctx {
  XML_Parser p;
  partHandler* h;
  bool dtd = false;
};

void onStart(void* u, const XML_Char* name, const XML_Char** atts) {
  auto* c = static_cast<ctx*>(u);
  c->h->start(partLocal(name), partAttrs{atts});
  if (!c->h->stop.empty()) XML_StopParser(c->p, XML_FALSE);
}
void onEnd(void* u, const XML_Char* name) {
  auto* c = static_cast<ctx*>(u);
  c->h->end(partLocal(name));
  if (!c->h->stop.empty()) XML_StopParser(c->p, XML_FALSE);
}
// Does not look at stop: one set in text() takes effect at the next tag.
void onText(void* u, const XML_Char* s, int len) { static_cast<ctx*>(u)->h->text(std::string_view(s, size_t(len))); }
void onDoctype(void* u, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto* c = static_cast<ctx*>(u);
  c->dtd = true;
  XML_StopParser(c->p, XML_FALSE);
}

}  // namespace

Status parsePart(std::string_view bytes, partHandler& h) {
  XML_Parser p = XML_ParserCreate(nullptr);
  if (!p) return fail(Error("out of memory"));
  ctx c{p, &h};
  XML_SetUserData(p, &c);
  XML_SetElementHandler(p, onStart, onEnd);
  XML_SetCharacterDataHandler(p, onText);
  XML_SetStartDoctypeDeclHandler(p, onDoctype);
  Status st;
  size_t off = 0;
  bool ok = true;
  do {
    // Small pieces: expat copies what it is given into a buffer of its own.
    size_t n = std::min<size_t>(bytes.size() - off, size_t(1) << 20);
    // Empty input still makes one call with last set, so expat reports the missing root element
    // instead of success.
    bool last = off + n == bytes.size();
    if (XML_Parse(p, bytes.data() + off, int(n), last) != XML_STATUS_OK) {
      ok = false;
      break;
    }
    off += n;
  } while (off < bytes.size());
  if (!ok) {
    // After a stop expat itself only says that parsing was aborted, so the recorded reasons are
    // looked at first.
    if (!h.stop.empty()) {
      st = fail(h.stop);
    } else if (c.dtd) {
      st = fail(Error("XML syntax error: a document type declaration is not allowed here"));
    } else {
      st = fail(errorf("XML syntax error on line %d: %s", int64_t(XML_GetCurrentLineNumber(p)),
                       std::string(XML_ErrorString(XML_GetErrorCode(p)))));
    }
  }
  XML_ParserFree(p);
  return st;
}

}  // namespace mq

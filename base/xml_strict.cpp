#include "base/xml_strict.h"

// The library is built with document types: its limits on what entities amplify are declared only
// then.
#ifndef XML_DTD
#define XML_DTD 1
#endif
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
  if (!c->h->stop.empty()) return;  // expat may still report what it had read
  c->h->start(nameOf(c, name), StrictXmlAttrs{atts});
  if (!c->h->stop.empty()) XML_StopParser(c->p, XML_FALSE);
}
void onEnd(void* u, const XML_Char* name) {
  auto* c = static_cast<ctx*>(u);
  if (!c->h->stop.empty()) return;
  c->h->end(nameOf(c, name));
  if (!c->h->stop.empty()) XML_StopParser(c->p, XML_FALSE);
}
void onText(void* u, const XML_Char* s, int len) {
  auto* c = static_cast<ctx*>(u);
  if (c->h->stop.empty()) c->h->text(std::string_view(s, size_t(len)));
}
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

namespace {

// Between a namespace name and the local name (and the prefix) in the names expat reports: a line
// feed, which expat refuses in a namespace name, so a name splits one way only.
constexpr char kNsSep = '\n';
// What entities may make of a document: past the first MiB, no more than twice what it holds.
constexpr unsigned long long kAmplifyFrom = 1 << 20;
constexpr float kAmplifyAtMost = 2.0f;

// "uri\nlocal\nprefix", "uri\nlocal" or "local".
StrictXmlName splitName(const char* n) {
  std::string_view s(n);
  size_t a = s.find(kNsSep);
  if (a == std::string_view::npos) return {"", s, ""};
  size_t b = s.find(kNsSep, a + 1);
  if (b == std::string_view::npos) return {s.substr(0, a), s.substr(a + 1), ""};
  return {s.substr(0, a), s.substr(a + 1, b - a - 1), s.substr(b + 1)};
}

// "1." and digits, as XML 1.0's VersionNum.
bool versionOne(std::string_view v) {
  return v.size() > 2 && v.starts_with("1.") &&
         std::all_of(v.begin() + 2, v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct nsRun {
  XML_Parser p = nullptr;
  StrictXmlNsHandler* h = nullptr;
  const StrictXmlNsOptions* o = nullptr;
  std::string refusal{};   // our words for why the parse was stopped
  bool doctype = false;    // stopped at a document type that is not read
  std::string encoding{};  // an encoding expat does not know by itself
  std::vector<StrictXmlNsAttr> attrs{};

  void refuse(std::string why) {
    if (refusal.empty()) refusal = std::move(why);
    XML_StopParser(p, XML_FALSE);
  }
  void handled() {
    if (!h->stop.empty()) XML_StopParser(p, XML_FALSE);
  }
  // Once stopped, expat may still report what it had read: the handler hears no more.
  bool stopped() const { return !h->stop.empty() || !refusal.empty() || doctype; }
};

void nsXmlDecl(void* u, const XML_Char* version, const XML_Char*, int) {
  auto* r = static_cast<nsRun*>(u);
  if (version && !versionOne(version))
    r->refuse(sfmt("unsupported version %q; only versions 1.x are supported", std::string(version)));
}
void nsDoctype(void* u, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto* r = static_cast<nsRun*>(u);
  if (r->o->internalSubset) return;
  r->doctype = true;
  XML_StopParser(r->p, XML_FALSE);
}
void nsEntity(void* u, const XML_Char* name, int param, const XML_Char*, int, const XML_Char*, const XML_Char* sys,
              const XML_Char*, const XML_Char* notation) {
  if (param || sys || notation)
    static_cast<nsRun*>(u)->refuse(sfmt("its document type declares %q, an entity that is not text of its own", std::string(name)));
}
void nsSkipped(void* u, const XML_Char* name, int) {
  static_cast<nsRun*>(u)->refuse(sfmt("the entity %q is not declared in the document", std::string(name)));
}
int nsEncoding(void* u, const XML_Char* name, XML_Encoding*) {
  static_cast<nsRun*>(u)->encoding = name ? name : "";
  return XML_STATUS_ERROR;
}
void nsDeclare(void* u, const XML_Char* prefix, const XML_Char* uri) {
  auto* r = static_cast<nsRun*>(u);
  if (r->stopped()) return;
  r->h->declare(prefix ? prefix : "", uri ? uri : "");
  r->handled();
}
void nsStart(void* u, const XML_Char* name, const XML_Char** atts) {
  auto* r = static_cast<nsRun*>(u);
  if (r->stopped()) return;
  r->attrs.clear();
  for (const XML_Char** a = atts; a && *a; a += 2) r->attrs.push_back({splitName(a[0]), a[1]});
  r->h->start(splitName(name), r->attrs);
  r->handled();
}
void nsEnd(void* u, const XML_Char* name) {
  auto* r = static_cast<nsRun*>(u);
  if (r->stopped()) return;
  r->h->end(splitName(name));
  r->handled();
}
void nsText(void* u, const XML_Char* s, int len) {
  auto* r = static_cast<nsRun*>(u);
  if (r->stopped()) return;
  r->h->text(std::string_view(s, size_t(len)));
  r->handled();
}

// One parse; encoding names the bytes' encoding in place of their declaration (nullptr: theirs).
Status parseNs(std::string_view bytes, const char* encoding, nsRun& r) {
  struct freer {
    XML_Parser p;
    ~freer() {
      if (p) XML_ParserFree(p);
    }
  } f{XML_ParserCreateNS(encoding, kNsSep)};
  if (!f.p) return fail(Error("out of memory"));
  r.p = f.p;
  XML_SetUserData(f.p, &r);
  XML_SetReturnNSTriplet(f.p, XML_TRUE);
  // No external subset or parameter entity is ever read.
  XML_SetParamEntityParsing(f.p, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetXmlDeclHandler(f.p, nsXmlDecl);
  XML_SetStartDoctypeDeclHandler(f.p, nsDoctype);
  XML_SetEntityDeclHandler(f.p, nsEntity);
  XML_SetSkippedEntityHandler(f.p, nsSkipped);
  XML_SetUnknownEncodingHandler(f.p, nsEncoding, &r);
  XML_SetNamespaceDeclHandler(f.p, nsDeclare, nullptr);
  XML_SetElementHandler(f.p, nsStart, nsEnd);
  XML_SetCharacterDataHandler(f.p, nsText);
  XML_SetBillionLaughsAttackProtectionActivationThreshold(f.p, kAmplifyFrom);
  XML_SetBillionLaughsAttackProtectionMaximumAmplification(f.p, kAmplifyAtMost);
  size_t off = 0;
  do {
    // Small pieces: expat copies what it is given into a buffer of its own.
    size_t n = std::min<size_t>(bytes.size() - off, size_t(1) << 20);
    bool end = off + n == bytes.size();
    if (XML_Parse(f.p, bytes.data() + off, int(n), end) != XML_STATUS_OK) {
      const int64_t line = int64_t(XML_GetCurrentLineNumber(f.p));
      if (!r.h->stop.empty()) return fail(r.h->stop);
      if (r.doctype) return fail(Error("XML syntax error: a document type declaration is not allowed here"));
      if (!r.refusal.empty()) return fail(errorf("XML syntax error on line %d: %s", line, r.refusal));
      return fail(errorf("XML syntax error on line %d: %s", line, std::string(XML_ErrorString(XML_GetErrorCode(f.p)))));
    }
    off += n;
  } while (off < bytes.size());
  return {};
}

}  // namespace

Status parseStrictXmlNs(std::string_view bytes, StrictXmlNsHandler& h, const StrictXmlNsOptions& opts) {
  nsRun r{.h = &h, .o = &opts};
  Status st = parseNs(bytes, nullptr, r);
  if (st || r.encoding.empty()) return st;
  // An encoding of its own: stopped at its declaration, before any element was seen. The bytes are
  // read again as the UTF-8 they stand for.
  const std::string label = r.encoding;
  auto text = opts.transcode ? opts.transcode(label, bytes)
                             : Result<std::string>(fail(sfmt("its encoding %q is not one the program reads", label)));
  if (!text) return fail(errorf("XML syntax error on line 1: %v", text.error()));
  nsRun again{.h = &h, .o = &opts};
  return parseNs(*text, "UTF-8", again);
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

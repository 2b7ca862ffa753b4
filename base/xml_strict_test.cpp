/*
 * Feeds short documents to the namespace-resolving and the plain strict reader, and compares what
 * their handlers recorded, or the error text, with exact strings. The namespace tests use a
 * handler that keeps a list of events, the plain ones a handler that appends to one string and a
 * helper that returns that string or the error. Handlers keep their record and stop error after a
 * parse, so a new one is made for each document. Many expected messages end in expat's own
 * wording, so a change there shows up as a failure here.
 */
#include "base/xml_strict.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mq {
namespace {

// Every event as one line: "ns(prefix=uri)", "<{ns}local prefix [attrs]>", "text", "</local>".
struct recorder : StrictXmlNsHandler {
  std::vector<std::string> events;
  // Empty means never stop, since no element has an empty local name.
  std::string stopAt;  // stop with an error of our own at this element
  void declare(std::string_view prefix, std::string_view uri) override {
    events.push_back("ns(" + std::string(prefix) + "=" + std::string(uri) + ")");
  }
  // Attributes come out as "{ns}local/prefix=value". The views are copied into strings because
  // expat's buffers are good only during the callback.
  void start(const StrictXmlName& n, std::span<const StrictXmlNsAttr> attrs) override {
    std::string e = "<{" + std::string(n.ns) + "}" + std::string(n.local) + " " + std::string(n.prefix);
    for (const auto& a : attrs)
      e += " {" + std::string(a.name.ns) + "}" + std::string(a.name.local) + "/" + std::string(a.name.prefix) + "=" +
           std::string(a.value);
    events.push_back(e + ">");
    // Set after the event is pushed, so the stopping element itself is still on record.
    if (n.local == stopAt) stop = Error("stopped here");
  }
  void end(const StrictXmlName& n) override { events.push_back("</" + std::string(n.local) + ">"); }
  void text(std::string_view s) override {
    // Expat may hand over one run of text in several calls, for instance around references and
    // CDATA sections. A further piece goes in before the closing quote: "'t'" takes "<" and then
    // "<u>" to become "'t<<u>'". Only text events begin with a quote, so the test on the last
    // event is enough.
    if (!events.empty() && events.back().starts_with("'")) events.back().insert(events.back().size() - 1, s);
    else events.push_back("'" + std::string(s) + "'");
  }
};

TEST(StrictXmlNs, NamesResolvedThroughTheDeclarations) {
  recorder r;
  ASSERT_TRUE(parseStrictXmlNs("<a:root xmlns:a=\"urn:a\" xmlns=\"urn:d\" b=\"1\" a:c=\"x&amp;&#9;y\"><kid xmlns=\"\">t&lt;"
                               "<![CDATA[<u>]]></kid><xml:p xml:space=\"preserve\"/></a:root>",
                               r));
  // Declarations are reported before the start of the element that carries them. The default
  // namespace does not reach attributes, so b has none although urn:d is in force, and xmlns=""
  // leaves kid without one. The prefix xml needs no declaration. The tab written as &#9; survives
  // attribute normalisation, which would turn a literal tab into a space.
  EXPECT_EQ(r.events, (std::vector<std::string>{
                          "ns(a=urn:a)", "ns(=urn:d)", "<{urn:a}root a {}b/=1 {urn:a}c/a=x&\ty>", "ns(=)", "<{}kid >", "'t<<u>'",
                          "</kid>", "<{http://www.w3.org/XML/1998/namespace}p xml {http://www.w3.org/XML/1998/namespace}space/xml=preserve>",
                          "</p>", "</root>"}));
}

// Every namespace error, and every well-formedness error, refuses the document in one sentence.
TEST(StrictXmlNs, NamespaceErrorsRefuse) {
  struct row {
    const char* xml;
    const char* error;
  } rows[] = {
      {"<a xmlns:p=\"urn:x\" xmlns:q=\"urn:x\" p:b=\"1\" q:b=\"2\"/>", "XML syntax error on line 1: duplicate attribute"},
      {"<a b=\"1\" b=\"2\"/>", "XML syntax error on line 1: duplicate attribute"},
      {"<a xmlns:p=\"urn:x\" xmlns:p=\"urn:y\"/>", "XML syntax error on line 1: duplicate attribute"},
      {"<a xmlns:p=\"\"/>", "XML syntax error on line 1: must not undeclare prefix"},
      {"<p:a/>", "XML syntax error on line 1: unbound prefix"},
      {"<a\np:b=\"1\"/>", "XML syntax error on line 1: unbound prefix"},
      {"<a xmlns:xml=\"urn:x\"/>",
       "XML syntax error on line 1: reserved prefix (xml) must not be undeclared or bound to another namespace name"},
      {"<a xmlns:xmlns=\"urn:x\"/>", "XML syntax error on line 1: reserved prefix (xmlns) must not be declared or undeclared"},
      {"<a xmlns=\"urn:a&#10;b\"/>", "XML syntax error on line 1: syntax error"},
      {"<a><b></a>", "XML syntax error on line 1: mismatched tag"},
      {"<a/><b/>", "XML syntax error on line 1: junk after document element"},
      {"", "XML syntax error on line 1: no element found"},
  };
  for (const auto& row : rows) {
    recorder r;
    Status st = parseStrictXmlNs(row.xml, r);
    ASSERT_FALSE(st) << row.xml;
    EXPECT_EQ(st.error().text(), row.error) << row.xml;
  }
}

TEST(StrictXmlNs, VersionsOtherThanOneRefuse) {
  for (const char* v : {"1.0", "1.1", "1.10"}) {
    recorder r;
    EXPECT_TRUE(parseStrictXmlNs(std::string("<?xml version=\"") + v + "\"?><a/>", r)) << v;
  }
  // Each value fails a different check: "2.0" lacks the leading "1.", "1." has no digit after it,
  // and "1.0a" has something other than digits there.
  for (const char* v : {"2.0", "1.", "1.0a"}) {
    recorder r;
    Status st = parseStrictXmlNs(std::string("<?xml version=\"") + v + "\"?><a/>", r);
    ASSERT_FALSE(st) << v;
    EXPECT_EQ(st.error().text(), std::string("XML syntax error on line 1: unsupported version \"") + v +
                                     "\"; only versions 1.x are supported");
  }
}

// A document type is refused unless its internal subset is to be read; then its internal entities
// are expanded and its defaults given, and nothing is ever read from outside the document.
TEST(StrictXmlNs, DocumentTypes) {
  const std::string doc = "<!DOCTYPE a [<!ENTITY e \"v&#233;\"><!ATTLIST a d CDATA \"given\" xmlns:p CDATA \"urn:p\">]>"
                          "<a b=\"&e;\">&e;<p:c/></a>";
  recorder refused;
  Status st = parseStrictXmlNs(doc, refused);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "XML syntax error: a document type declaration is not allowed here");
  // The parse stops at the document type, before the root element, so the handler hears nothing.
  EXPECT_TRUE(refused.events.empty());

  recorder r;
  ASSERT_TRUE(parseStrictXmlNs(doc, r, {.internalSubset = true})) << doc;
  // The namespace declaration and d come from the ATTLIST alone, and the defaulted binding still
  // resolves p:c inside the element. Defaults follow the written attributes, so d comes after b.
  EXPECT_EQ(r.events, (std::vector<std::string>{"ns(p=urn:p)", "<{}a  {}b/=v\xC3\xA9 {}d/=given>", "'v\xC3\xA9'", "<{urn:p}c p>", "</c>",
                                                "</a>"}));

  // Ten of each entity in the next: a thousand million laughs from a few hundred bytes.
  std::string laughs = "<!DOCTYPE a [<!ENTITY l0 \"laugh\">";
  // Entity l9 would expand to 10^9 copies of "laugh" from a document under a kilobyte. The
  // parser's limit starts to count past 1 MiB and allows a factor of 2, so the parse ends long
  // before that.
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><a>&l9;</a>";
  // The first three rows are refused at the declaration itself, whether or not the entity is used.
  // The fourth passes the document type, whose external part is not read, and fails only when &e;
  // is met.
  struct row {
    const char* name;
    std::string xml;
    const char* error;
  } rows[] = {
      {"external entity", "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>",
       "XML syntax error on line 1: its document type declares \"e\", an entity that is not text of its own"},
      {"parameter entity", "<!DOCTYPE a [<!ENTITY % p \"x\">]><a/>",
       "XML syntax error on line 1: its document type declares \"p\", an entity that is not text of its own"},
      {"unparsed entity", "<!DOCTYPE a [<!NOTATION n SYSTEM \"n\"><!ENTITY e SYSTEM \"x\" NDATA n>]><a/>",
       "XML syntax error on line 1: its document type declares \"e\", an entity that is not text of its own"},
      {"entity the document does not declare", "<!DOCTYPE a SYSTEM \"a.dtd\"><a>&e;</a>",
       "XML syntax error on line 1: the entity \"e\" is not declared in the document"},
      {"entities that amplify", laughs,
       "XML syntax error on line 1: limit on input amplification factor (from DTD and entities) breached"},
  };
  for (const auto& row : rows) {
    recorder h;
    Status bad = parseStrictXmlNs(row.xml, h, {.internalSubset = true});
    ASSERT_FALSE(bad) << row.name;
    EXPECT_EQ(bad.error().text(), row.error) << row.name;
  }
}

TEST(StrictXmlNs, Encodings) {
  recorder latin;
  ASSERT_TRUE(parseStrictXmlNs("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xE9</a>", latin));
  // Event 0 is the start of a, event 1 its text.
  EXPECT_EQ(latin.events[1], "'caf\xC3\xA9'");
  recorder utf16;
  // The length is given because the text holds zero bytes: 2 for the mark and 8 for four
  // characters.
  ASSERT_TRUE(parseStrictXmlNs(std::string("\xFF\xFE<\0a\0/\0>\0", 10), utf16));
  EXPECT_EQ(utf16.events.size(), 2u);

  // An encoding of its own: read as what the hook makes of the bytes, or refused in its words.
  const std::string cp1252 = "<?xml version=\"1.0\" encoding=\"windows-1252\"?><a>\x80</a>";
  recorder none;
  Status st = parseStrictXmlNs(cp1252, none);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "XML syntax error on line 1: its encoding \"windows-1252\" is not one the program reads");
  std::string seen;
  // The hook gets the whole document, declaration included, which the size check below confirms.
  // Its result still names windows-1252, which does no harm because the second parse is told the
  // encoding is UTF-8.
  StrictXmlNsOptions o{.transcode = [&](std::string_view label, std::string_view bytes) -> Result<std::string> {
    seen = std::string(label) + " " + std::to_string(bytes.size());
    std::string out(bytes);
    out.replace(out.find('\x80'), 1, "\xE2\x82\xAC");
    return out;
  }};
  recorder euro;
  ASSERT_TRUE(parseStrictXmlNs(cp1252, euro, o));
  EXPECT_EQ(seen, "windows-1252 " + std::to_string(cp1252.size()));
  // No event appears twice, since the first parse ended at the declaration, before any element.
  EXPECT_EQ(euro.events, (std::vector<std::string>{"<{}a >", "'\xE2\x82\xAC'", "</a>"}));
  o.transcode = [](std::string_view, std::string_view) -> Result<std::string> { return fail("not this one"); };
  recorder refused;
  st = parseStrictXmlNs(cp1252, refused, o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "XML syntax error on line 1: not this one");
}

TEST(StrictXmlNs, HandlerStops) {
  recorder r;
  r.stopAt = "b";
  Status st = parseStrictXmlNs("<a><b/><c/></a>", r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "stopped here");
  // Expat may still report the end of <b/> after being stopped; the reader drops it, so the start
  // stays last.
  EXPECT_EQ(r.events.back(), "<{}b >");
}

// Records the names and texts handed over, one line each.
struct plainRecorder : StrictXmlHandler {
  std::string log;
  void start(std::string_view name, const StrictXmlAttrs& a) override {
    log += "<" + std::string(name);
    // The array holds name and value in turn and ends with a null name. Names are logged as expat
    // gives them, so attributes keep their prefix even where element names are local.
    for (const char** p = a.a; p && *p; p += 2) log += " " + std::string(p[0]) + "=" + p[1];
    log += ">";
  }
  void end(std::string_view name) override { log += "</" + std::string(name) + ">"; }
  void text(std::string_view s) override { log += s; }
};

// Options such as namesAsWritten must be set on r before the call. On failure the partial log is
// left out of the result.
std::string run(plainRecorder& r, std::string_view xml) {
  if (Status st = parseStrictXml(xml, r); !st) return "error: " + st.error().text();
  return r.log;
}

TEST(StrictXml, NamesLocalOrAsWritten) {
  const char* doc = "<p:a xmlns:p='u' p:k='v'><p:b/></p:a>";
  plainRecorder local;
  // Without namespace processing, xmlns:p is an attribute like any other.
  EXPECT_EQ(run(local, doc), "<a xmlns:p=u p:k=v><b></b></a>");
  plainRecorder written;
  written.namesAsWritten = true;
  EXPECT_EQ(run(written, doc), "<p:a xmlns:p=u p:k=v><p:b></p:b></p:a>");
}

// Errors say where, in lines and characters (not bytes) counted from 1.
TEST(StrictXml, ErrorsNameLineAndColumn) {
  plainRecorder r;
  // The mismatch is placed at the b of the end tag: two spaces, "<é>" in columns 3 to 5, "</" in 6
  // and 7. Counted in bytes it would be column 9, as é takes two.
  EXPECT_EQ(run(r, "<a>\n  <é></b>\n</a>"), "error: XML syntax error on line 2, column 8: mismatched tag");
}

// A document type refuses the document unless the handler takes a bare one; what it would declare
// never comes into the text.
TEST(StrictXml, DocumentTypes) {
  const char* bare = "<!DOCTYPE a SYSTEM 'a.dtd'><a>x</a>";
  plainRecorder strict;
  EXPECT_EQ(run(strict, bare), "error: XML syntax error: a document type declaration is not allowed here");
  plainRecorder lax;
  lax.bareDoctypeOK = true;
  EXPECT_EQ(run(lax, bare), "<a>x</a>");
  plainRecorder subset;
  subset.bareDoctypeOK = true;
  EXPECT_EQ(run(subset, "<!DOCTYPE a [<!ATTLIST a k CDATA 'v'>]><a/>"),
            "error: XML syntax error: a document type declaration that declares entities or attributes is not read here");
  plainRecorder entity;
  entity.bareDoctypeOK = true;
  // The document type takes 27 characters and <a> three more, so the reference starts at column
  // 31.
  EXPECT_EQ(run(entity, "<!DOCTYPE a SYSTEM 'a.dtd'><a>&e;</a>"),
            "error: XML syntax error on line 1, column 31: the entity &e; is not defined in the document");
}

// The encoding the handler gives overrides the declaration; the declared one can be asked for.
TEST(StrictXml, Encodings) {
  const std::string doc = "<?xml version='1.0' encoding='ISO-8859-1'?><a>caf\xC3\xA9</a>";
  plainRecorder declared;
  // Read as ISO-8859-1, the bytes C3 and A9 are two characters, and each becomes two bytes of
  // UTF-8.
  EXPECT_EQ(run(declared, doc), "<a>caf\xC3\x83\xC2\xA9</a>");
  plainRecorder utf8;
  utf8.encoding = "UTF-8";
  EXPECT_EQ(run(utf8, doc), "<a>caf\xC3\xA9</a>");
  EXPECT_EQ(xmlDeclaredEncoding(doc), "ISO-8859-1");
  EXPECT_EQ(xmlDeclaredEncoding("<?xml version=\"1.0\"?><a/>"), "");
  EXPECT_EQ(xmlDeclaredEncoding("<a/>"), "");
  // A label expat cannot decode is still returned, because the lookup forces ISO-8859-1 on its
  // parser and stops at the declaration.
  EXPECT_EQ(xmlDeclaredEncoding("<?xml version='1.0' encoding='windows-1252'?><a>\xE9</a>"), "windows-1252");
}

}  // namespace
}  // namespace mq

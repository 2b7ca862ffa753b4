#include "base/xml_strict.h"

#include <gtest/gtest.h>

namespace mq {
namespace {

// Records the names and texts handed over, one line each.
struct recorder : StrictXmlHandler {
  std::string log;
  void start(std::string_view name, const StrictXmlAttrs& a) override {
    log += "<" + std::string(name);
    for (const char** p = a.a; p && *p; p += 2) log += " " + std::string(p[0]) + "=" + p[1];
    log += ">";
  }
  void end(std::string_view name) override { log += "</" + std::string(name) + ">"; }
  void text(std::string_view s) override { log += s; }
};

std::string run(recorder& r, std::string_view xml) {
  if (Status st = parseStrictXml(xml, r); !st) return "error: " + st.error().text();
  return r.log;
}

TEST(StrictXml, NamesLocalOrAsWritten) {
  const char* doc = "<p:a xmlns:p='u' p:k='v'><p:b/></p:a>";
  recorder local;
  EXPECT_EQ(run(local, doc), "<a xmlns:p=u p:k=v><b></b></a>");
  recorder written;
  written.namesAsWritten = true;
  EXPECT_EQ(run(written, doc), "<p:a xmlns:p=u p:k=v><p:b></p:b></p:a>");
}

// Errors say where, in lines and characters (not bytes) counted from 1.
TEST(StrictXml, ErrorsNameLineAndColumn) {
  recorder r;
  EXPECT_EQ(run(r, "<a>\n  <é></b>\n</a>"), "error: XML syntax error on line 2, column 8: mismatched tag");
}

// A document type refuses the document unless the handler takes a bare one; what it would declare
// never comes into the text.
TEST(StrictXml, DocumentTypes) {
  const char* bare = "<!DOCTYPE a SYSTEM 'a.dtd'><a>x</a>";
  recorder strict;
  EXPECT_EQ(run(strict, bare), "error: XML syntax error: a document type declaration is not allowed here");
  recorder lax;
  lax.bareDoctypeOK = true;
  EXPECT_EQ(run(lax, bare), "<a>x</a>");
  recorder subset;
  subset.bareDoctypeOK = true;
  EXPECT_EQ(run(subset, "<!DOCTYPE a [<!ATTLIST a k CDATA 'v'>]><a/>"),
            "error: XML syntax error: a document type declaration that declares entities or attributes is not read here");
  recorder entity;
  entity.bareDoctypeOK = true;
  EXPECT_EQ(run(entity, "<!DOCTYPE a SYSTEM 'a.dtd'><a>&e;</a>"),
            "error: XML syntax error on line 1, column 31: the entity &e; is not defined in the document");
}

// The encoding the handler gives overrides the declaration; the declared one can be asked for.
TEST(StrictXml, Encodings) {
  const std::string doc = "<?xml version='1.0' encoding='ISO-8859-1'?><a>caf\xC3\xA9</a>";
  recorder declared;
  EXPECT_EQ(run(declared, doc), "<a>caf\xC3\x83\xC2\xA9</a>");
  recorder utf8;
  utf8.encoding = "UTF-8";
  EXPECT_EQ(run(utf8, doc), "<a>caf\xC3\xA9</a>");
  EXPECT_EQ(xmlDeclaredEncoding(doc), "ISO-8859-1");
  EXPECT_EQ(xmlDeclaredEncoding("<?xml version=\"1.0\"?><a/>"), "");
  EXPECT_EQ(xmlDeclaredEncoding("<a/>"), "");
  EXPECT_EQ(xmlDeclaredEncoding("<?xml version='1.0' encoding='windows-1252'?><a>\xE9</a>"), "windows-1252");
}

}  // namespace
}  // namespace mq

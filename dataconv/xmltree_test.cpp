/*
 * Checks the XML reader and writer with short texts: XML is read into a tree and compared as JSON,
 * and JSON is read into a tree and compared as the XML written from it. Both helpers turn a
 * failure into a string beginning "error: ", so a single string comparison covers results and
 * refusals alike. The last test converts whole files through a fixture and lets Python's
 * ElementTree read the output as an independent judge.
 */
#include "dataconv/xmltree.h"

#include <gtest/gtest.h>

#include "dataconv/jsonio.h"
#include "dataconv/testkit.h"

namespace mq {
namespace {

std::string readJSON(std::string_view xml, bool infer = true) {
  auto v = parseXMLTree(xml, infer);
  if (!v) return "error: " + v.error().text();
  return testkit::jsonOf(*v);
}

// writeXML is a template defined in the .cpp file, so this links only because that file
// instantiates it for strSink.
std::string xmlOf(std::string_view jsonText) {
  textBuf tb(jsonText);
  auto v = parseJSONTree(tb);
  if (!v) return "error: " + v.error().text();
  strSink w;
  writeXML(w, *v);
  return w.s;
}

TEST(XMLTreeRead, Cases) {
  // "#text" comes last, wherever the text stood, because it is set when the element ends, after
  // its attributes and children.
  EXPECT_EQ(readJSON("<a x='1'><b>2</b><b>3</b><c/>t</a>"), R"({"a":{"@x":1,"b":[2,3],"c":null,"#text":"t"}})");
  // Without inference the empty c stays an empty string instead of becoming null.
  EXPECT_EQ(readJSON("<a x='1'><b>2</b><b>3</b><c/>t</a>", false),
            R"({"a":{"@x":"1","b":["2","3"],"c":"","#text":"t"}})");
  EXPECT_EQ(readJSON("<p:a xmlns:p='u'/>"), R"({"p:a":{"@xmlns:p":"u"}})");
  // The pieces of text around a child are joined, so where the child stood between them is lost.
  EXPECT_EQ(readJSON("<a>x<b/>y</a>"), R"({"a":{"b":null,"#text":"xy"}})");
  EXPECT_EQ(readJSON("<!-- only -->"), "error: no XML element found");
  EXPECT_EQ(readJSON(""), "error: no XML element found");
  EXPECT_EQ(readJSON("<a>&lt;&amp;&#65;&#x42;<![CDATA[<x>&y;]]><?pi x?><!-- c --></a>"), R"({"a":"<&AB<x>&y;"})");
  // The second i turns the first one's value into a list in place, so i keeps its position before
  // j.
  EXPECT_EQ(readJSON("<a><i>1</i><j/><i>2</i><i>3</i></a>"), R"({"a":{"i":[1,2,3],"j":null}})");
  // These bytes are valid UTF-8 already, so the label is ignored; decoding them again would garble
  // the é. In the next case the lone E9 byte is not UTF-8, so there the label decides.
  EXPECT_EQ(readJSON("<?xml version='1.0' encoding='windows-1252'?><a>caf\xC3\xA9</a>"), R"({"a":"café"})");
  EXPECT_EQ(readJSON("<?xml version='1.0' encoding='latin1'?><a>caf\xE9</a>"), R"({"a":"café"})");
  // A document type that declares nothing itself is passed over (as property lists and pages name
  // theirs); one that declares entities or attributes is not read.
  EXPECT_EQ(readJSON("<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/"
                     "PropertyList-1.0.dtd\">\n<plist><dict><key>k</key><string>v</string></dict></plist>"),
            R"({"plist":{"dict":{"key":"k","string":"v"}}})");
  EXPECT_EQ(readJSON("<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>"),
            "error: XML syntax error: a document type declaration that declares entities or attributes is not read "
            "here");
  EXPECT_EQ(readJSON("<!DOCTYPE a SYSTEM 'a.dtd'>\n<a>\n  &nbsp;</a>"),
            "error: XML syntax error on line 3, column 3: the entity &nbsp; is not defined in the document");
}

// Attribute values are normalised as XML 1.0 says (no declarations: every attribute is CDATA): each
// line break and tab is one space, a character reference stays what it names.
TEST(XMLTreeRead, AttributesAreNormalised) {
  // A carriage return with its line feed counts as one break and gives one space. Outer blanks
  // stay, since only element text is trimmed.
  EXPECT_EQ(readJSON("<a x='one\ntwo\r\nthree\tfour' y='&#10;&#9;' z=\"  kept  \"/>", false),
            R"({"a":{"@x":"one two three four","@y":"\n\t","@z":"  kept  "}})");
}

// What is not well-formed XML is refused, each with its line and column.
TEST(XMLTreeRead, NotWellFormedIsRefusedWithItsPlace) {
  // Columns count from 1 and point at where the parser gave up: in "  <b></c>" that is the c at
  // column 8, and for the unclosed tag it is one past the 11 characters. The E9 byte stands at 3 +
  // 70000 + 1 = 70004.
  struct Case {
    const char* what;
    std::string xml;
    const char* error;
  } cases[] = {
      {"a second root", "<a/>\n<b/>", "XML syntax error on line 2, column 1: junk after document element"},
      {"a mismatched tag", "<a>\n  <b></c>\n</a>", "XML syntax error on line 2, column 8: mismatched tag"},
      {"an unclosed tag", "<a><b>x</b>", "XML syntax error on line 1, column 12: no element found"},
      {"a bad character", std::string("<a>x\x01y</a>"), "XML syntax error on line 1, column 5: not well-formed (invalid token)"},
      {"an undefined entity", "<a>&nbsp;</a>", "XML syntax error on line 1, column 4: undefined entity"},
      {"an attribute without a value", "<a b c='d'/>", "XML syntax error on line 1, column 6: not well-formed (invalid token)"},
      {"a repeated attribute", "<a b='1' b='2'/>", "XML syntax error on line 1, column 10: duplicate attribute"},
      {"an unquoted value", "<a b=1/>", "XML syntax error on line 1, column 6: not well-formed (invalid token)"},
      {"invalid UTF-8 past the first bytes", "<a>" + std::string(70000, 'x') + "\xE9</a>",
       "XML syntax error on line 1, column 70004: not well-formed (invalid token)"},
      {"a lone ampersand", "<a>fish & chips</a>", "XML syntax error on line 1, column 10: not well-formed (invalid token)"},
  };
  for (const Case& c : cases) EXPECT_EQ(readJSON(c.xml), std::string("error: ") + c.error) << c.what;
}

TEST(XMLTreeRead, DeepDocumentsStayBounded) {
  std::string deep;
  // No tag is ever closed, yet the error is the depth limit, because start() stops the read at the
  // 502nd open element.
  for (int i = 0; i < 1000000; ++i) deep += "<a>";
  auto v = parseXMLTree(deep, true);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().text(), "the XML file nests elements deeper than the limit of 500");
  // The root and 500 levels below it are read whole, the text of the deepest included; one level
  // more would be left out, so it is refused.
  auto nested = [](int levels) {
    std::string x;
    for (int i = 0; i < levels; ++i) x += "<a n='" + std::to_string(i) + "'>";
    x += "end";
    for (int i = 0; i < levels; ++i) x += "</a>";
    return x;
  };
  // The 501st start finds 500 elements open and passes; with 502 levels the last finds 501 and is
  // refused.
  auto ok = parseXMLTree(nested(501), true);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  int levels = 0;
  // Starts at the object that wraps the root element, so each step down enters exactly one
  // element.
  const dValue* p = &*ok;
  while (p->kind == dValue::Object && p->obj->find("a")) p = p->obj->find("a"), ++levels;
  EXPECT_EQ(levels, 501);
  EXPECT_EQ(testkit::jsonOf(*p), R"({"@n":500,"#text":"end"})");
  auto over = parseXMLTree(nested(502), true);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "the XML file nests elements deeper than the limit of 500");
}

TEST(XMLTreeWrite, Layout) {
  EXPECT_EQ(xmlOf(R"({"person":{"@id":7,"name":"Ann","tags":["x","y"]}})"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<person id=\"7\">\n  <name>Ann</name>\n  <tags>x</tags>\n"
            "  <tags>y</tags>\n</person>\n");
  EXPECT_EQ(xmlOf(R"([{"a":1},{"a":2}])"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n  <item>\n    <a>1</a>\n  </item>\n  <item>\n"
            "    <a>2</a>\n  </item>\n</root>\n");
  // A list cannot be the root, as it would give several root elements, so "root" wraps it.
  EXPECT_EQ(xmlOf(R"({"a":[1,2]})"), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n  <a>1</a>\n  <a>2</a>\n</root>\n");
  EXPECT_EQ(xmlOf(R"("x<y")"), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>x&lt;y</root>\n");
  // The line feed is written as a reference because a raw one would be read back as a space. "@b
  // c" and "@b?c" both become b_c, and the first wins. A bare "@" is too short for an attribute
  // and becomes a child.
  EXPECT_EQ(xmlOf(R"({"e":{"@a":"l1\nl2","#text":"t","@b c":[1],"@b?c":2,"k":null,"@":"x"}})"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<e a=\"l1&#10;l2\" b_c=\"[1]\">\n  t\n  <k/>\n  <_>x</_>\n</e>\n");
  // Each inner list gets its own l element, even an empty one. An empty "#text" still gives an
  // open and a close tag, not "<t/>".
  EXPECT_EQ(xmlOf(R"({"r":{"l":[[1,2],[]],"t":{"#text":""}}})"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r>\n  <l>\n    <item>1</item>\n    <item>2</item>\n  </l>\n"
            "  <l>\n  </l>\n  <t></t>\n</r>\n");
}

TEST(XMLTreeWrite, Names) {
  // Digits, "-" and "." are valid but may not come first, so they are kept behind an added "_";
  // other invalid characters are replaced.
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"first name", "first_name"}, {"1st", "_1st"}, {"", "_"}, {"é", "é"}, {"a@b", "a_b"},
               {"-x", "_-x"},               {":a", ":a"},    {"x.y-z", "x.y-z"}};
  for (auto& c : cases) EXPECT_EQ(d_xmlName(c.in), c.out) << c.in;
}

class XMLPeer : public testkit::ConvTest {};

TEST_F(XMLPeer, ElementTreeReadsOursAndTablesComeBack) {
  // Covers a character that needs escaping and an empty last cell.
  EXPECT_EQ(conv("xml", "csv", conv("csv", "xml", "a,b\n1,x & y\n2,\n")), "a,b\n1,x & y\n2,\n");
  MQ_NEED_PYTHON();
  std::string in = put("p.json", R"({"people":{"@n":2,"p":[{"name":"Ann <A>","age":31},{"name":"Bo\"b","age":4}]}})");
  std::string out = path("p.xml");
  ASSERT_TRUE(dataConvert(ctx, "json", "xml", in, out).has_value());
  std::string got = testkit::run(
      {testkit::python(), "-c",
       "import xml.etree.ElementTree as E,sys\nr=E.parse(sys.argv[1]).getroot()\n"
       "print(r.tag, r.get('n'), [(p.find('name').text, p.find('age').text) for p in r.findall('p')])",
       out});
  // The ages come back as strings because ElementTree hands out element text untyped.
  EXPECT_EQ(got, "people 2 [('Ann <A>', '31'), ('Bo\"b', '4')]\n");
}

}  // namespace
}  // namespace mq

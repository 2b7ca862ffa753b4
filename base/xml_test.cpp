/*
 * Checks the XML layer at three levels: the tree from dxParseXML, the token stream of XmlReader
 * and the escaping done by dxXE. Tests that need a tree usually go through parse, which records a
 * failure and hands back a default node; those that expect a refusal call dxParseXML themselves
 * and look at the error. Where many inputs share one check, a local Row table pairs each input
 * with its expected result, and a mismatch prints the input. The tests share no state and can run
 * in any order. Several compare exact error sentences, so rewording one in the parser means
 * changing it here too.
 */
#include "base/xml.h"

#include <gtest/gtest.h>

namespace mq {
namespace {

// Uses EXPECT because a fatal ASSERT needs a function returning void. After a failed parse the
// caller therefore goes on with a default node, and its own checks fail too.
dxNode parse(std::string_view s, dxParseOptions o = {}) {
  auto r = dxParseXML(s, o);
  EXPECT_TRUE(r.has_value()) << s << ": " << (r ? "" : r.error().text());
  return r ? std::move(*r) : dxNode();
}

TEST(Xml, LocalNamesAndTextNodes) {
  dxNode p = parse(R"(<w:p xmlns:w="urn:any"><w:r><w:t>a</w:t></w:r></w:p>)");
  EXPECT_EQ(p.Name, "p");
  const dxNode* t = p.kid("r")->kid("t");
  ASSERT_TRUE(t);
  // The same text stands in two places: joined in the element's Text, and as a "#text" kid that
  // keeps its position among the element's other kids.
  EXPECT_EQ(t->Text, "a");
  ASSERT_EQ(t->Kids.size(), 1u);
  EXPECT_EQ(t->Kids[0].Name, "#text");
  EXPECT_EQ(t->Kids[0].Text, "a");
  EXPECT_TRUE(t->Kids[0].Attr.empty());
  EXPECT_EQ(p.attr("w"), "urn:any");  // the declaration is kept under its local part
}

TEST(Xml, RelationshipAttributes) {
  // The key "r:id" is matched through this namespace, not through the prefix as written. An
  // attribute q:id bound to it answers to "r:id", while r:id with no declaration answers only to
  // its local part, "id".
  const char* rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  struct Row {
    std::string xml, key, want;
    bool present;
  } rows[] = {
      {std::string("<a xmlns:r='") + rel + "' r:id='rId1'/>", "r:id", "rId1", true},
      {std::string("<a xmlns:r='") + rel + "' r:id='rId1'/>", "id", "rId1", true},
      {std::string("<a xmlns:q='") + rel + "' id='plain' q:id='rId2'/>", "id", "plain", true},
      {std::string("<a xmlns:q='") + rel + "' id='plain' q:id='rId2'/>", "r:id", "rId2", true},
      {"<a r:id='rId3'/>", "id", "rId3", true},
      {"<a r:id='rId3'/>", "r:id", "", false},
      {"<a x:v='1' y:v='2'/>", "v", "1", true},
      {"<a xmlns='urn:d'/>", "xmlns", "urn:d", true},
      {"<a xml:space='preserve'/>", "space", "preserve", true},
  };
  for (const auto& r : rows) {
    dxNode n = parse(r.xml);
    // attr gives "" for a missing attribute, so hasAttr is checked beside it to tell a missing
    // attribute from an empty one.
    EXPECT_EQ(n.attr(r.key), r.want) << r.xml << " " << r.key;
    EXPECT_EQ(n.hasAttr(r.key), r.present) << r.xml << " " << r.key;
  }
}

TEST(Xml, BrokenAndEmptyInput) {
  // The input ends with both a and c open. Open elements are closed at the end of input and kept,
  // so c still counts as the second kid.
  dxNode a = parse("<a><b>x</b><c>");
  ASSERT_EQ(a.Kids.size(), 2u);
  EXPECT_EQ(a.Kids[0].Name, "b");
  EXPECT_EQ(a.Kids[0].Text, "x");
  EXPECT_EQ(a.Kids[1].Name, "c");

  // Well-formed or not, input that holds no element at all gets this one error, stray text
  // included.
  for (std::string_view in : {"", "<?xml version='1.0'?>", "<!-- only -->", "  text  "}) {
    auto r = dxParseXML(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().text(), "empty XML") << in;
  }
  // Here the input breaks before any element has started, so there is no partial tree to give and
  // the syntax error is reported with its line.
  for (std::string_view in : {"<", "< a/>", "<!-- never closed", "\xff<a/>"}) {
    auto r = dxParseXML(in);
    ASSERT_FALSE(r) << in;
    EXPECT_TRUE(r.error().text().starts_with("XML syntax error on line 1: ")) << r.error().text();
  }
  // Bad UTF-8 once the element has started keeps what was read before it.
  dxNode b = parse("<a><b>ok</b>x\xff<c/></a>");
  // The text run holding the bad byte is lost whole, its valid "x" included, and c after it is
  // never read; only b is left.
  ASSERT_EQ(b.Kids.size(), 1u);
  EXPECT_EQ(b.Kids[0].Text, "ok");
}

TEST(Xml, FirstTopElementAndSpaceText) {
  EXPECT_EQ(parse("<a/><b/>").Name, "a");
  dxNode p = parse("<p> <r/> </p>");
  // Text made of spaces alone is kept as nodes, so code that walks Kids must expect them around
  // elements. p.Text joins both runs, which gives two spaces.
  ASSERT_EQ(p.Kids.size(), 3u);
  EXPECT_EQ(p.Kids[0].Text, " ");
  EXPECT_EQ(p.Kids[1].Name, "r");
  EXPECT_EQ(p.Kids[2].Text, " ");
  EXPECT_EQ(p.Text, "  ");
}

TEST(Xml, EntitiesNeverFromADocumentType) {
  // References that cannot be resolved stay as written: unknown names, a missing semicolon, code
  // point 0, surrogates and values above 10FFFF. An entity declared in the document type is
  // treated as unknown, so a document cannot make its text grow through its own declarations. Raw
  // line ends become "\n", but "&#13;" keeps its carriage return because it is a reference and not
  // a raw line end.
  struct Row {
    std::string in, want;
  } rows[] = {
      {"<a>&lt;&gt;&amp;&apos;&quot;</a>", "<>&'\""},
      {"<a>&#65;&#x42;&#x1F600;</a>", "AB\xF0\x9F\x98\x80"},
      {"<a>&nbsp;&bogus</a>", "&nbsp;&bogus"},
      {"<a>&#0;&#xD800;&#x110000;&#;</a>", "&#0;&#xD800;&#x110000;&#;"},
      {"<!DOCTYPE a [<!ENTITY e 'boom'> <!ELEMENT a ANY>]><a>&e;</a>", "&e;"},
      // The internal subset is part of the declaration, whatever "<" and ">" its parts hold.
      {"<!DOCTYPE x [ <?p < ?> ]><a>in</a>", "in"},
      {"<!DOCTYPE x [ <?p > ?> <!-- > ] --> <!ENTITY e \"a>]b\"> <!ATTLIST a v CDATA '>'> ]><a>in</a>", "in"},
      {"<!DOCTYPE html PUBLIC \"-//x>\" 'y]>' [ %pe; ]><a>in</a>", "in"},
      {"<a><![CDATA[<b>&amp;</b>]]></a>", "<b>&amp;</b>"},
      {"<a>x\r\ny\rz</a>", "x\ny\nz"},
      {"<a>&#13;</a>", "\r"},
  };
  for (const auto& r : rows) EXPECT_EQ(parse(r.in).allText(), r.want) << r.in;
}

TEST(Xml, LenientAttributesAndEndTags) {
  // An attribute without a value takes its own name as value, and an unquoted value may hold "-"
  // and ":". In w the known reference is decoded while "&zz;" stays as it is.
  dxNode a = parse("<a checked v=abc-1:x w=\"&amp;&zz;\"><b></c></b></a>", {.keepPrefixes = true});
  EXPECT_EQ(a.attr("checked"), "checked");
  EXPECT_EQ(a.attr("v"), "abc-1:x");
  EXPECT_EQ(a.attr("w"), "&&zz;");
  // Mismatched end tags simply close the open element.
  ASSERT_EQ(a.Kids.size(), 1u);
  EXPECT_EQ(a.Kids[0].Name, "b");
}

TEST(Xml, KeepPrefixes) {
  dxNode a = parse("<p:a xmlns:p='u' p:x='1' q:x='2' p:x='3'><p:b/></p:a>", {.keepPrefixes = true});
  EXPECT_EQ(a.Name, "p:a");
  // With prefixes kept, the repeated p:x is not dropped: the declaration, p:x, q:x and the second
  // p:x make four entries in written order.
  ASSERT_EQ(a.Attr.size(), 4u);
  EXPECT_EQ(a.Attr[0].first, "xmlns:p");
  EXPECT_EQ(a.Attr[3].first, "p:x");
  EXPECT_EQ(a.Attr[3].second, "3");
  EXPECT_EQ(a.Kids[0].Name, "p:b");
}

TEST(Xml, VersionAndEncoding) {
  // Versions 1.x are read as 1.0.
  EXPECT_EQ(parse("<?xml version='1.1'?><a>x</a>").Text, "x");
  // Only the major version matters: 1.1 is accepted above, while 2.0 is refused before any element
  // is read.
  auto r = dxParseXML("<?xml version='2.0'?><a/>");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("unsupported version \"2.0\""), std::string::npos);
  // UTF-16 by its mark or by its zero bytes, either order, with what follows in any plane; its
  // label is not handed on (the text is decoded already).
  auto utf16 = [](std::u16string_view s, bool be, bool mark) {
    std::string out = mark ? (be ? "\xFE\xFF" : "\xFF\xFE") : "";
    for (char16_t c : s) {
      char hi = char(c >> 8), lo = char(c & 0xFF);
      out += be ? hi : lo;
      out += be ? lo : hi;
    }
    return out;
  };
  dxParseOptions labelled;
  // This hook fails whenever it is called, so a successful parse shows that it was not asked.
  labelled.charset = [](std::string_view, std::string_view) -> Result<std::string> { return fail("not asked"); };
  for (bool be : {false, true})
    for (bool mark : {false, true}) {
      const std::string in = utf16(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><a v='\u00e9'>z\U0001F600</a>", be, mark);
      dxNode n = parse(in, labelled);
      EXPECT_EQ(n.attr("v"), "\xC3\xA9") << be << mark;
      EXPECT_EQ(n.Text, "z\xF0\x9F\x98\x80") << be << mark;
    }
  // With neither a mark nor a declaration, the zero byte after the leading space is what gives the
  // encoding away.
  EXPECT_EQ(parse(utf16(u" <a>b</a>", false, false)).Text, "b");
  // Any named encoding is read as UTF-8 unless the caller decodes it.
  EXPECT_EQ(parse("<?xml version='1.0' encoding='windows-1252'?><a>\xc3\xa9</a>").Text, "\xc3\xa9");
  dxParseOptions o;
  std::string seen;
  // Decodes Latin-1, where each byte is its own code point. Bytes from 0x80 up need two bytes in
  // UTF-8: E9 gives C0|3 = C3 and 80|29 = A9, the "é" expected below.
  o.charset = [&seen](std::string_view label, std::string_view rest) -> Result<std::string> {
    seen = label;
    std::string out;
    for (unsigned char c : rest) {
      if (c >= 0x80) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
      } else out += char(c);
    }
    return out;
  };
  EXPECT_EQ(parse("<?xml version='1.0' encoding='ISO-8859-1'?><a>\xe9</a>", o).Text, "\xc3\xa9");
  EXPECT_EQ(seen, "ISO-8859-1");
}

TEST(Xml, DeepNestingStaysBounded) {
  // Far deeper than the cap, so a parser or tree walk that recursed once per input level would
  // risk running out of stack.
  const int n = 200000;
  std::string s;
  for (int i = 0; i < n; ++i) s += "<d>";
  s += "x";
  for (int i = 0; i < n; ++i) s += "</d>";
  s += "";
  dxNode top = parse("<top>" + s + "<after/></top>");
  int depth = 0;
  const dxNode* cur = &top;
  // Counts the d elements nested below top by following the first one at each level, in a loop so
  // that the test itself does not recurse.
  while (const dxNode* k = cur->kid("d")) {
    cur = k;
    ++depth;
  }
  EXPECT_EQ(depth, kMaxXmlDepth);  // the top is depth 1; its descendants stop at the cap
  EXPECT_EQ(top.allText(), "x");
  EXPECT_TRUE(top.kid("after"));  // the rest of the document is where it belongs
  EXPECT_TRUE(top.find("after"));
  EXPECT_FALSE(top.find("nothing"));
  // A reader that would lose what stands past the cap asks for a refusal instead; a tree that fits
  // the cap still parses.
  dxParseOptions refuse;
  refuse.refuseDeep = true;
  auto deep = dxParseXML("<top>" + s + "</top>", refuse);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), kXmlTooDeep);
  std::string fits = "<top>";
  // Starting at 1 adds kMaxXmlDepth - 1 elements, which together with top makes exactly
  // kMaxXmlDepth levels.
  for (int i = 1; i < kMaxXmlDepth; ++i) fits += "<d>";
  fits += "x";
  for (int i = 1; i < kMaxXmlDepth; ++i) fits += "</d>";
  auto whole = dxParseXML(fits + "</top>", refuse);
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->allText(), "x");
  // One level more is refused.
  EXPECT_FALSE(dxParseXML("<top><d>" + fits.substr(5) + "</d></top>", refuse));
}

TEST(Xml, FindIsDepthFirstInOrder) {
  dxNode a = parse("<a><b><t id='1'/></b><t id='2'/></a>");
  // The nested t with id 1 comes before the direct kid with id 2, because find goes down into b
  // before it moves on to the next kid.
  EXPECT_EQ(a.find("t")->attr("id"), "1");
  // find looks below the node and does not match the node itself; kids, checked next, sees direct
  // kids only and so misses the t inside b.
  EXPECT_FALSE(a.find("a"));
  EXPECT_EQ(a.kids("t").size(), 1u);
  // The free functions accept a null node and give an empty result, so lookups can be chained
  // without a check at each step.
  EXPECT_EQ(dxFind(nullptr, "t"), nullptr);
  EXPECT_EQ(dxAllText(nullptr), "");
  EXPECT_EQ(dxAttr(nullptr, "x"), "");
  EXPECT_TRUE(dxKids(nullptr, "t").empty());
}

TEST(Xml, MemoryBound) {
  std::string s = "<a>";
  for (int i = 0; i < 10000; ++i) s += "<b/>";
  s += "</a>";
  // The input is only 40,007 bytes long (10,000 times 4, plus 7), well under the limit, so the
  // refusal shows that maxBytes bounds the memory of the tree and not the length of the input.
  auto r = dxParseXML(s, {.maxBytes = 100000});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the XML is too large to read");
}

TEST(Xml, ManyAttributesStayLinear) {
  std::string s = "<a";
  // No time is measured. Comparing every new name with all earlier ones would take about 1.25
  // billion comparisons for 50,000 names, which would show as a very slow test.
  for (int i = 0; i < 50000; ++i) s += " k" + std::to_string(i) + "='" + std::to_string(i) + "'";
  s += " k7='dup'/>";
  dxNode a = parse(s);
  // Without keepPrefixes a repeated name is dropped and the first value stays, so k7 is still "7".
  EXPECT_EQ(a.Attr.size(), 50000u);
  EXPECT_EQ(a.attr("k7"), "7");
  EXPECT_EQ(a.attr("k49999"), "49999");
}

TEST(Xml, Tokens) {
  XmlReader r("<?pi body?><!--c--><a:x xmlns:a='urn:a' a:k='v'>t</a:x>", {.resolveNs = true});
  XmlToken t;
  std::vector<std::string> seen;
  while (true) {
    // Two answers are packed in one result: an error when the input is broken, else false once the
    // tokens have run out.
    auto more = r.next(t);
    ASSERT_TRUE(more);
    if (!*more) break;
    switch (t.kind) {
      case XmlToken::Kind::ProcInst: seen.push_back("pi:" + t.name + ":" + t.text); break;
      case XmlToken::Kind::Comment: seen.push_back("c:" + t.text); break;
      case XmlToken::Kind::Start:
        // Index 1 is a:k, since the xmlns:a declaration is itself listed first. Names keep their
        // prefix here and the resolved namespace stands beside them in ns.
        seen.push_back("s:" + t.name + "@" + t.ns + ":" + t.attrs[1].name + "@" + t.attrs[1].ns);
        break;
      case XmlToken::Kind::End: seen.push_back("e:" + t.name + "@" + t.ns); break;
      case XmlToken::Kind::Text: seen.push_back("t:" + t.text); break;
      default: break;
    }
  }
  std::vector<std::string> want = {"pi:pi:body", "c:c", "s:a:x@urn:a:a:k@urn:a", "t:t", "e:a:x@urn:a"};
  EXPECT_EQ(seen, want);
}

// Every token and attribute value knows where it stands as written, so one value can be changed
// and the rest copied byte for byte.
TEST(Xml, TokenAndValueSpans) {
  // The self-closing i gives a start token and an end token; the end has no text of its own, so
  // its span is empty. Joined in order, the spans give back the whole document. Value spans leave
  // out the quotes and keep references undecoded, and d, written without a value, has length 0.
  const std::string doc = "<r><i a=\"x &amp; y\" b='q' c=u d/><![CDATA[<z>]]>t&lt;</r>";
  XmlReader r(doc);
  XmlToken t;
  std::vector<std::string> spans, values;
  while (true) {
    auto more = r.next(t);
    ASSERT_TRUE(more);
    if (!*more) break;
    spans.push_back(doc.substr(t.at, t.len));
    for (const auto& a : t.attrs) values.push_back(a.name + "=" + doc.substr(a.at, a.len));
  }
  EXPECT_EQ(spans, (std::vector<std::string>{"<r>", "<i a=\"x &amp; y\" b='q' c=u d/>", "", "<![CDATA[<z>]]>", "t&lt;",
                                             "</r>"}));
  EXPECT_EQ(values, (std::vector<std::string>{"a=x &amp; y", "b=q", "c=u", "d="}));
}

// Characters that XML 1.0 forbids, such as 0B, U+FFFF and NUL, are dropped, while each byte of
// broken UTF-8 becomes U+FFFD: the cut sequence E2 82 gives two of them. The apostrophe is left
// alone. The NUL row passes its length because the literal would otherwise end at "x".
TEST(Xml, Escape) {
  struct Row {
    std::string in, want;
  } rows[] = {
      {"<&\"'>", "&lt;&amp;&quot;'&gt;"},
      {"a\x0b" "b\xef\xbf\xbf" "c", "abc"},
      {"\xff", "\xef\xbf\xbd"},
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\t\n\r é \xf0\x9f\x98\x80 \xef\xbf\xbd", "\t\n\r é \xf0\x9f\x98\x80 \xef\xbf\xbd"},
      {std::string("x\0y", 3), "xy"},
  };
  for (const auto& r : rows) EXPECT_EQ(dxXE(r.in), r.want) << r.in;
}

// The top element's grandchildren go to the hook as each ends, and only the first top element's;
// the tree keeps the rest. One open where the input breaks goes as far as it was read.
TEST(Xml, SpillHandsOverGrandchildren) {
  // want lists the hook's calls in order as parent:kid=text, and left shows what stays in the
  // tree. The line breaks inside b appear in neither: they are not handed over and not kept.
  struct Row {
    std::string in, want, left;
  } rows[] = {
      {"<d><b>\n <p>x<r>y</r></p>\n <t/></b><e><q>z</q></e></d><d2><b><p>no</p></b></d2>",
       "b:p=xy b:t= e:q=z ", "d[b[] e[]]"},
      {"<d><b><p>x</p><p>cut <r>he", "b:p=x b:p=cut he ", "d[b[]]"},
  };
  for (const Row& r : rows) {
    std::string got;
    dxParseOptions o;
    o.spill = [&](const dxNode& top, const dxNode& parent, dxNode&& kid) {
      EXPECT_EQ(top.Name, "d");
      got += parent.Name + ":" + kid.Name + "=" + kid.allText() + " ";
    };
    auto t = dxParseXML(r.in, o);
    ASSERT_TRUE(t) << r.in;
    EXPECT_EQ(got, r.want) << r.in;
    std::string left = t->Name + "[";
    for (const dxNode& k : t->Kids) {
      left += (left.back() == '[' ? "" : " ") + k.Name + "[";
      for (const dxNode& g : k.Kids) left += g.Name + " ";
      left += "]";
    }
    EXPECT_EQ(left + "]", r.left) << r.in;
  }
}

// A hook that names its parent gets that one's children only, deeper than the top's grandchildren
// or not; the styles beside it stay whole in the tree.
TEST(Xml, SpillFromTheParentItNames) {
  // left shows two levels below the top only. In the last row no t stands directly under b, so the
  // hook is never called and q stays.
  struct Row {
    std::string in, want, left;
  } rows[] = {
      {"<d><st><s><tp/></s></st><b><t>\n<p>x<r>y</r></p> <h/></t><t><p>2nd</p></t></b></d>",
       "t:p=xy t:h= ", "d[st[s] b[t t]]"},
      {"<d><b><t><p>x</p><p>cut <r>he", "t:p=x t:p=cut he ", "d[b[t]]"},
      {"<d><b><q><p>x</p></q></b></d>", "", "d[b[q]]"},
  };
  for (const Row& r : rows) {
    std::string got;
    dxParseOptions o;
    o.spill = [&](const dxNode&, const dxNode& parent, dxNode&& kid) {
      got += parent.Name + ":" + kid.Name + "=" + kid.allText() + " ";
    };
    // Picks the first t under b by address, not by name, so the second t is left alone. While b
    // has not been read yet, dxKid gets null and gives null, which equals no element's address.
    o.spillFrom = [](const dxNode& top, const dxNode& el) { return &el == dxKid(top.kid("b"), "t"); };
    auto t = dxParseXML(r.in, o);
    ASSERT_TRUE(t) << r.in;
    EXPECT_EQ(got, r.want) << r.in;
    std::string left = t->Name + "[";
    for (const dxNode& k : t->Kids) {
      left += (left.back() == '[' ? "" : " ") + k.Name + "[";
      for (size_t i = 0; i < k.Kids.size(); ++i) left += (i ? " " : "") + k.Kids[i].Name;
      left += "]";
    }
    EXPECT_EQ(left + "]", r.left) << r.in;
  }
  // The tree keeps what the hook was not given.
  dxParseOptions o;
  // The hook throws away what it is given, so finding tp afterwards proves that st was never
  // passed to it.
  o.spill = [](const dxNode&, const dxNode&, dxNode&&) {};
  o.spillFrom = [](const dxNode& top, const dxNode& el) { return &el == dxKid(top.kid("b"), "t"); };
  auto t = dxParseXML("<d><st><s><tp a=\"1\"/></s></st><b><t><p/></t></b></d>", o);
  ASSERT_TRUE(t);
  EXPECT_EQ(dxAttr(dxFind(&*t, "tp"), "a"), "1");
}

}  // namespace
}  // namespace mq

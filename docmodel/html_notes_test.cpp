/*
 * Checks the label rules against a table of ids, then parses one small page and runs the mark,
 * section, single note and back link tests on its elements, looked up by id. Elements that differ
 * from a match in one respect are included to pin down where each test says no.
 */
#include "docmodel/html_notes.h"

#include <gtest/gtest.h>

#include "docmodel/doc_testutil.h"

namespace mq {
namespace {

TEST(HtmlNotes, LabelsAndKinds) {
  // "fnord" and "n1" fit no prefix rule and come back whole, "a b]c" has two characters replaced,
  // and the empty id falls back to "note".
  struct {
    const char* id;
    const char* label;
  } labels[] = {{"fn3", "3"}, {"fn-3", "3"}, {"fn:12", "12"}, {"footnote-7", "7"}, {"fn-note", "note"},
                {"fnord", "fnord"}, {"n1", "n1"}, {"a b]c", "a-b-c"}, {"", "note"}};
  for (const auto& l : labels) EXPECT_EQ(dxNoteLabel(l.id), l.label) << l.id;

  // The four marks each qualify by a different sign: role, class on the enclosing sup, data
  // attribute, epub:type.
  HtmlTree t = parseHtml(
      "<p><a id=m1 href='#fn1' role='doc-noteref'>1</a><sup class=footnote-ref><a id=m2 href='#fn-x'>2</a></sup>"
      "<a id=m3 href='#n' data-footnote-ref>3</a><a id=m4 epub:type='noteref' href='#e'>4</a>"
      "<a id=plain href='#fn9'>9</a><a id=away href='https://x/#fn1' role='doc-noteref'>x</a></p>"
      "<section id=s1 role='doc-endnotes'></section><div id=s2 class='footnotes other'></div>"
      "<div id=s3 data-footnotes></div><p id=s4 class=footnotes></p>"
      "<aside id=n1 epub:type='footnote'></aside><div id=n2 role='doc-endnote'></div><aside epub:type=footnote></aside>"
      "<a id=b1 href='#m1' role='doc-backlink'>b</a><a id=b2 href='#m2' class='footnote-backref'>b</a>");
  auto byId = [&](const char* id) {
    for (const HtmlNode* n : dxtest::findElements(t.root(), "a"))
      if (n->attrOr("id") == id) return n;
    for (const char* tag : {"section", "div", "p", "aside"})
      for (const HtmlNode* n : dxtest::findElements(t.root(), tag))
        if (n->attrOr("id") == id) return n;
    // The cast keeps the lambda's return type the same in all its returns; a plain nullptr would
    // not deduce to it.
    return static_cast<const HtmlNode*>(nullptr);
  };
  for (const char* id : {"m1", "m2", "m3", "m4"}) {
    // Stops the test on a failed lookup, since dxNoteMark reads through its argument.
    ASSERT_TRUE(byId(id)) << id;
    EXPECT_TRUE(dxNoteMark(byId(id))) << id;
  }
  EXPECT_EQ(dxNoteTarget(byId("m2")), "fn-x");
  EXPECT_FALSE(dxNoteMark(byId("plain")));
  // This one has the role, but its href does not begin with "#".
  EXPECT_FALSE(dxNoteMark(byId("away")));
  for (const char* id : {"s1", "s2", "s3"}) EXPECT_TRUE(dxNotesSection(byId(id))) << id;
  // The class alone does not make a p a section of notes.
  EXPECT_FALSE(dxNotesSection(byId("s4")));
  EXPECT_TRUE(dxNoteAlone(byId("n1")));
  EXPECT_TRUE(dxNoteAlone(byId("n2")));
  EXPECT_EQ(dxtest::findElements(t.root(), "aside").size(), 2u);
  EXPECT_FALSE(dxNoteAlone(dxtest::findElements(t.root(), "aside")[1]));  // no id to be pointed at
  EXPECT_TRUE(dxNoteBack(byId("b1")));
  EXPECT_TRUE(dxNoteBack(byId("b2")));
  EXPECT_FALSE(dxNoteBack(byId("m1")));
}

}  // namespace
}  // namespace mq

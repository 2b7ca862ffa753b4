/*
 * Checks the run and block helpers on small documents built by hand. The builders make one run or
 * block each, and show() prints a run list as a string with a bar between runs, so the expected
 * values pin down run boundaries and formats as well as text. The list tests depend on the order
 * of their items, since each number follows from the items before it.
 */
#include "docmodel/doc.h"

#include <gtest/gtest.h>

namespace mq {
namespace {

dxRun bold(std::string t) {
  dxRun r = dxText(std::move(t));
  r.B = true;
  return r;
}
dxRun linked(std::string t, std::string link) {
  dxRun r = dxText(std::move(t));
  r.Link = std::move(link);
  return r;
}
dxRun pic(std::string alt) {
  dxRun r;
  r.Img = std::make_shared<dxImg>();
  r.Img->Alt = std::move(alt);
  return r;
}
// A compact picture of runs for comparisons: text as is, [br], [img:alt], flags as B/L prefixes.
std::string show(const std::vector<dxRun>& runs) {
  std::string s;
  for (const auto& r : runs) {
    // An empty text run at the start adds nothing, so "" stands for no runs as well as for one
    // empty run.
    if (!s.empty()) s += '|';
    if (r.Br) s += "[br]";
    else if (r.Img) s += "[img:" + r.Img->Alt + "]";
    else s += (r.B ? "B:" : "") + (r.Link.empty() ? "" : "L(" + r.Link.str() + "):") + r.Text;
  }
  return s;
}

// Runs join only when both are text and flags and link agree: links x and y stay apart, and two
// breaks stay two although their formats are equal.
TEST(RunHelpers, MergeRuns) {
  struct Case {
    std::vector<dxRun> in;
    std::string want;
  } cases[] = {
      {{bold("a"), bold("b")}, "B:ab"},
      {{dxText("a"), pic("p"), dxText("b")}, "a|[img:p]|b"},
      {{linked("a", "x"), linked("b", "y")}, "L(x):a|L(y):b"},
      {{linked("a", "x"), linked("b", "x")}, "L(x):ab"},
      {{dxBreak(), dxBreak()}, "[br]|[br]"},
      {{dxText("a"), bold("b"), dxText("c")}, "a|B:b|c"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto copy = c.in;
    EXPECT_EQ(show(dxMergeRuns(c.in)), c.want);
    EXPECT_EQ(show(c.in), show(copy));  // input left alone
  }
}

TEST(RunHelpers, RunsText) {
  // A picture without alternative text adds nothing, so the result ends at "pic".
  EXPECT_EQ(dxRunsText({dxText("a"), dxBreak(), pic("pic"), pic("")}), "a\npic");
}

// Covers a trim across several runs, a picture that ends the scan, a list that is blank
// throughout, and a break between texts that must survive. Form feed and no-break space are not
// blank here.
TEST(RunHelpers, TrimRuns) {
  struct Case {
    std::vector<dxRun> in;
    std::string want;
  } cases[] = {
      {{dxBreak(), dxText("  "), dxText(" a "), dxBreak()}, "a"},
      {{pic("p"), dxText("  ")}, "[img:p]"},
      {{dxText(" "), dxText("\t\r\n"), dxText("")}, ""},
      {{dxText("\f a")}, "\f a"},
      {{dxText("\u00a0a ")}, "\u00a0a"},
      {{dxText(" a"), dxBreak(), dxText("b \n")}, "a|[br]|b"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(dxTrimRuns(c.in)), c.want);
}

dxBlock block(std::string kind, std::vector<dxRun> runs, int quote = 0) {
  dxBlock b;
  b.Kind = std::move(kind);
  b.Runs = std::move(runs);
  b.Quote = quote;
  return b;
}

TEST(RunHelpers, MergeCode) {
  dxDoc d;
  // x and y join; the paragraph keeps z apart from them, and w stays apart from z because its
  // quote depth is 1. Five blocks become four.
  d.Blocks = {block("code", {dxText("x")}), block("code", {dxText("y")}), block("p", {dxText("q")}),
              block("code", {dxText("z")}), block("code", {dxText("w")}, 1)};
  dxMergeCode(d);
  ASSERT_EQ(d.Blocks.size(), 4u);
  EXPECT_EQ(show(d.Blocks[0].Runs), "x|[br]|y");
  EXPECT_EQ(d.Blocks[1].Kind, "p");
  EXPECT_EQ(show(d.Blocks[2].Runs), "z");
  EXPECT_EQ(d.Blocks[3].Quote, 1);
}

// Start and Restart stay at their defaults, so a numbered item begins at 1 or continues its list.
dxBlock item(std::string text, bool ordered, int depth, int id) {
  dxBlock b = block("li", {dxText(std::move(text))});
  b.Ordered = ordered;
  b.Depth = depth;
  b.ListID = id;
  return b;
}

TEST(RunHelpers, BlocksRuns) {
  dxBlock table;
  table.Kind = "table";
  // Two rows of different length: a and b, then c alone.
  table.Rows = {{{{dxText("a")}, false}, {{dxText("b")}, false}}, {{{dxText("c")}, false}}};
  std::vector<dxBlock> blocks = {block("p", {dxText("x")}), item("y", true, 1, 7), item("z", true, 1, 7),
                                 block("hr", {}), table};
  // Depth 1 indents the marker by two spaces, and the marker is a run of its own. The rule between
  // z and the table adds no second break.
  EXPECT_EQ(show(dxBlocksRuns(blocks)), "x|[br]|  1. |y|[br]|  2. |z|[br]|a|\t|b|[br]|c");

  // Separate lists start at 1; one list interrupted by a paragraph goes on counting.
  std::vector<dxBlock> lists = {item("a", true, 0, 1), item("b", true, 0, 2), block("p", {dxText("p")}),
                                item("c", true, 0, 1), item("d", false, 0, 3)};
  // Counts are kept by ListID, so neither list 2 nor the paragraph disturbs list 1, and c gets 2.
  EXPECT_EQ(show(dxBlocksRuns(lists)), "1. |a|[br]|1. |b|[br]|p|[br]|2. |c|[br]|\u2022 |d");
}

// 26 and 27 are the two sides of the step from one letter to two. 0, 4000 and -2 lie outside what
// their formats can hold and come out in decimal.
TEST(ListNumbers, Labels) {
  struct Case {
    int n;
    dxNumFmt fmt;
    const char* want;
  } cases[] = {
      {7, dxNumFmt::Decimal, "7"},        {1, dxNumFmt::LowerLetter, "a"},    {26, dxNumFmt::LowerLetter, "z"},
      {27, dxNumFmt::LowerLetter, "aa"},  {7, dxNumFmt::UpperLetter, "G"},    {4, dxNumFmt::LowerRoman, "iv"},
      {1994, dxNumFmt::UpperRoman, "MCMXCIV"}, {0, dxNumFmt::LowerRoman, "0"}, {4000, dxNumFmt::UpperRoman, "4000"},
      {-2, dxNumFmt::LowerLetter, "-2"},
  };
  for (const Case& c : cases) EXPECT_EQ(dxNumLabel(c.n, c.fmt), c.want) << c.n;
}

// Each level counts on its own from its start; an item of a level ends the counts below it; a
// list met again goes on; an item that numbers itself is that number.
TEST(ListNumbers, Levels) {
  auto li = [](int depth, int id, bool ordered = true, int start = 0, bool restart = false) {
    dxBlock b = item("x", ordered, depth, id);
    b.Start = start;
    b.Restart = restart;
    return b;
  };
  // One counter serves the whole sequence, so adding or moving an entry can change the numbers
  // expected after it.
  dxListNumbers n;
  // The second item of level 1 gets 8 without a Start, because the level is still open. In the
  // last row Restart sets 3 on an open level, and the next item goes on to 4.
  const std::vector<std::pair<dxBlock, int>> seq = {
      {li(0, 1), 1}, {li(0, 1), 2}, {li(1, 1, true, 7), 7}, {li(1, 1), 8}, {li(2, 1), 1},
      {li(0, 1), 3}, {li(1, 1, true, 7), 7},                 // the deeper level starts again
      {li(0, 2), 1},                                         // another list
      {li(1, 1), 8},                                         // the first one, met again, goes on
      {li(0, 1, false), 0}, {li(1, 1, true, 7), 7},          // a bullet ends the deeper counts too
      {li(1, 1, true, 3, true), 3}, {li(1, 1), 4},
  };
  // The index is printed on failure, as many entries look alike.
  for (size_t i = 0; i < seq.size(); ++i) EXPECT_EQ(n.next(seq[i].first), seq[i].second) << i;
}

}  // namespace
}  // namespace mq

/*
 * Turns runs and blocks into simpler forms: runs are joined, trimmed or flattened to a string,
 * neighbouring code blocks are merged, list items are numbered and note marks renumbered.
 * dxBlocksRuns ties several of these together: it walks the blocks in order, asks one
 * dxListNumbers for each item's number, has dxNumLabel spell it and passes the result through
 * dxTrimRuns. Only dxListNumbers keeps state between calls, so items must reach it in document
 * order. dxMergeCode and dxSettleNotes change the document itself and keep the indexes into it,
 * anchors and marks, in step.
 */
#include "docmodel/doc.h"

#include <algorithm>
#include <cstdint>
#include <map>

#include "base/format.h"

namespace mq {

// The model's size is what a large document costs: keep these as they are measured.
static_assert(sizeof(dxRun) <= 64, "a run is 64 bytes");
static_assert(sizeof(dxBlock) <= 72, "a block is 72 bytes");

namespace {

// A name's position is the byte that dxKind stores, and position 0 stands for no kind.
constexpr std::string_view kKindNames[] = {"", "p", "h", "li", "code", "hr", "table"};

}  // namespace

// "li" is found at index 3 and stored as 3; an unknown name matches nothing and leaves v_ at 0.
dxKind::dxKind(std::string_view name) {
  for (unsigned char i = 1; i < std::size(kKindNames); ++i)
    if (kKindNames[i] == name) v_ = i;
}

std::string_view dxKind::name() const { return kKindNames[v_]; }

namespace {

// Form feed and the bytes of a UTF-8 no-break space are not in this set, so they count as content.
bool blankChar(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// An empty string is blank too, which lets dxTrimRuns drop empty text runs.
bool blankText(const std::string& s) {
  for (char c : s)
    if (!blankChar(c)) return false;
  return true;
}

}  // namespace

std::vector<dxRun> dxMergeRuns(const std::vector<dxRun>& runs) {
  std::vector<dxRun> out;
  out.reserve(runs.size());
  for (const dxRun& r : runs) {
    // Both runs must be text: two breaks have equal formats, and without the check the second
    // would vanish into the first.
    if (!out.empty() && r.isText() && out.back().isText() && out.back().sameFmt(r)) {
      out.back().Text += r.Text;
    } else {
      out.push_back(r);
    }
  }
  return out;
}

std::string dxRunsText(const std::vector<dxRun>& runs, bool marks) {
  std::string out;
  for (const dxRun& r : runs) {
    if (r.Br) out += '\n';
    else if (r.Img) out += r.Img->Alt;
    else if (r.Note) out += marks ? sfmt("[%d]", r.Note) : std::string();
    else out += r.Text;
  }
  return out;
}

// Two scans narrow the range [first, last) from both ends; only the first and last text runs that
// stay are shortened, and blanks between them remain.
std::vector<dxRun> dxTrimRuns(std::vector<dxRun> runs) {
  size_t first = 0;
  while (first < runs.size()) {
    dxRun& r = runs[first];
    if (r.Br) {
      ++first;
      continue;
    }
    // A picture or a note's mark is content, so the blanks behind it are kept.
    if (!r.isText()) break;
    if (blankText(r.Text)) {
      ++first;
      continue;
    }
    size_t k = 0;
    while (k < r.Text.size() && blankChar(r.Text[k])) ++k;
    r.Text.erase(0, k);
    break;
  }
  size_t last = runs.size();
  // Stopping at first keeps the range valid when the first scan has dropped every run; the result
  // is then empty.
  while (last > first) {
    dxRun& r = runs[last - 1];
    if (r.Br) {
      --last;
      continue;
    }
    if (!r.isText()) break;
    if (blankText(r.Text)) {
      --last;
      continue;
    }
    // This may be the run already shortened at the front: " a " became "a " there and becomes "a"
    // here.
    size_t k = r.Text.size();
    while (k > 0 && blankChar(r.Text[k - 1])) --k;
    r.Text.resize(k);
    break;
  }
  if (first == 0 && last == runs.size()) return runs;
  return std::vector<dxRun>(std::make_move_iterator(runs.begin() + first),
                            std::make_move_iterator(runs.begin() + last));
}

void dxMergeCode(dxDoc& doc) {
  // In place: the blocks kept move down over the merged ones, so a document of millions of
  // blocks is never held twice.
  auto& blocks = doc.Blocks;
  // Counts the blocks kept so far, so it is also the slot for the next one, and it never exceeds
  // i.
  size_t kept = 0;
  // Anchors are in block order, so one cursor passes them once, and a rewritten index is not
  // compared again.
  size_t anchor = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    dxBlock& b = blocks[i];
    // The comparison is with the last kept block, not block i - 1, which a merge has emptied; so
    // three code blocks in a row all end in the first.
    const bool merge =
        b.Kind == "code" && kept > 0 && blocks[kept - 1].Kind == "code" && blocks[kept - 1].Quote == b.Quote;
    // An anchor moves with its block, into the one it is merged into.
    for (; anchor < doc.Anchors.size() && doc.Anchors[anchor].Block <= i; ++anchor)
      doc.Anchors[anchor].Block = merge ? kept - 1 : kept;
    if (merge) {
      auto& runs = blocks[kept - 1].Runs;
      runs.push_back(dxBreak());
      runs.insert(runs.end(), std::make_move_iterator(b.Runs.begin()), std::make_move_iterator(b.Runs.end()));
      b = dxBlock();
    } else {
      // Until the first merge kept equals i, and moving a block onto itself could empty its lists.
      if (kept != i) blocks[kept] = std::move(b);
      ++kept;
    }
  }
  blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(kept), blocks.end());
}

int dxListNumbers::next(const dxBlock& b) {
  // The clamp bounds the vector below to 101 levels, whatever depth the block carries.
  const size_t d = static_cast<size_t>(dxNestClamp(b.Depth));
  std::vector<Level>& levels = lists_[b.ListID];
  if (levels.size() <= d) levels.resize(d + 1);
  for (size_t k = d + 1; k < levels.size(); ++k) levels[k].open = false;
  // A bullet returns before its own level is touched, so a numbered item after it at that level
  // goes on counting.
  if (!b.Ordered) return 0;
  Level& l = levels[d];
  // Restart takes Start as it is, even 0. Otherwise Start matters only when the level opens: with
  // Start 7 the items are 7, 8, 9. The count stops at INT32_MAX instead of overflowing.
  if (b.Restart) l.n = b.Start;
  else if (!l.open) l.n = b.Start > 0 ? b.Start : 1;
  else if (l.n < INT32_MAX) ++l.n;
  l.open = true;
  return l.n;
}

std::string dxNumLabel(int n, dxNumFmt fmt) {
  switch (fmt) {
    case dxNumFmt::LowerLetter:
    case dxNumFmt::UpperLetter: {
      if (n < 1) break;
      // a ... z, aa, ab ...: counted in letters with no zero.
      std::string s;
      // Taking 1 off before each division makes up for the missing zero: 28 gives 'b' (27 % 26 =
      // 1), then v = 1 gives 'a', so "ab".
      for (unsigned v = static_cast<unsigned>(n); v > 0; v = (v - 1) / 26)
        s.insert(s.begin(), static_cast<char>((fmt == dxNumFmt::LowerLetter ? 'a' : 'A') + (v - 1) % 26));
      return s;
    }
    case dxNumFmt::LowerRoman:
    case dxNumFmt::UpperRoman: {
      if (n < 1 || n > 3999) break;
      // Values fall and include the subtractive pairs, so taking the largest that fits is enough:
      // 1994 is m, cm, xc, iv.
      static constexpr std::pair<int, const char*> kRoman[] = {{1000, "m"}, {900, "cm"}, {500, "d"}, {400, "cd"},
                                                               {100, "c"},  {90, "xc"},  {50, "l"},  {40, "xl"},
                                                               {10, "x"},   {9, "ix"},   {5, "v"},   {4, "iv"},
                                                               {1, "i"}};
      std::string s;
      for (auto [value, digits] : kRoman)
        for (; n >= value; n -= value) s += digits;
      if (fmt == dxNumFmt::UpperRoman)
        for (char& c : s) c = static_cast<char>(c - 'a' + 'A');
      return s;
    }
    case dxNumFmt::Decimal:
      break;
  }
  // Decimal arrives here, and so do numbers the other formats cannot hold, such as 0 or 4000 in
  // roman.
  return std::to_string(n);
}

std::vector<dxRun> dxBlocksRuns(const std::vector<dxBlock>& blocks) {
  std::vector<dxRun> out;
  dxListNumbers numbers;
  auto append = [&out](const std::vector<dxRun>& runs) { out.insert(out.end(), runs.begin(), runs.end()); };
  for (const dxBlock& b : blocks) {
    // A rule leaves no trace, not even an empty line.
    if (b.Kind == "hr") continue;
    if (b.Kind == "table") {
      for (const auto& row : b.Rows) {
        if (!out.empty()) out.push_back(dxBreak());
        for (size_t c = 0; c < row.size(); ++c) {
          if (c > 0) out.push_back(dxText("\t"));
          append(row[c].Runs);
        }
      }
      continue;
    }
    if (!out.empty()) out.push_back(dxBreak());
    if (b.Kind == "li") {
      std::string marker(2 * static_cast<size_t>(std::max(b.Depth, 0)), ' ');
      // Called for bullets as well, since they end the deeper counts.
      const int n = numbers.next(b);
      if (b.Ordered) marker += dxNumLabel(n, b.NumFmt) + ". ";
      else marker += "\u2022 ";
      out.push_back(dxText(std::move(marker)));
    }
    append(b.Runs);
  }
  // The trim also takes the indent off a list marker that comes first.
  return dxTrimRuns(std::move(out));
}

// fn may change a run but must not add or remove runs in the lists being walked.
void dxEachRun(std::vector<dxBlock>& blocks, const std::function<void(dxRun&)>& fn) {
  for (dxBlock& b : blocks) {
    for (dxRun& r : b.Runs) fn(r);
    for (auto& row : b.Rows)
      for (dxCell& c : row)
        for (dxRun& r : c.Runs) fn(r);
  }
}

void dxSettleNotes(dxDoc& doc, const std::vector<bool>& found, const std::function<void(dxRun&, int note)>& orphan) {
  if (std::find(found.begin(), found.end(), false) == found.end() && found.size() >= doc.Notes.size()) return;
  // Indexed by old number, 0 meaning dropped: with notes 1 and 3 found of three it is {0, 1, 0,
  // 2}, so mark 3 becomes 2 and mark 2 goes to orphan.
  std::vector<int> renumber(doc.Notes.size() + 1, 0);
  std::vector<dxNote> kept;
  for (size_t i = 0; i < doc.Notes.size(); ++i) {
    if (i >= found.size() || !found[i]) continue;
    kept.push_back(std::move(doc.Notes[i]));
    renumber[i + 1] = static_cast<int>(kept.size());
  }
  dxEachRun(doc.Blocks, [&](dxRun& r) {
    if (r.Note <= 0) return;
    int to = static_cast<size_t>(r.Note) < renumber.size() ? renumber[static_cast<size_t>(r.Note)] : 0;
    if (to > 0) {
      r.Note = to;
      return;
    }
    const int was = r.Note;
    // Cleared before the call, so orphan gets a run that is no longer a mark, with its old number
    // beside it.
    r.Note = 0;
    orphan(r, was);
  });
  doc.Notes = std::move(kept);
}

}  // namespace mq

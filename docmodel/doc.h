// The document model every document conversion meets on: a flat list of blocks, each a flat list of
// runs. Lists and quotes are numbers on the blocks, not a tree.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace mq {

struct dxImg {
  std::string Data;  // the whole picture file
  std::string Mime;  // "image/png", "image/svg+xml", ...
  std::string Alt;
  int W = 0;  // from the picture's header; 0 when unknown
  int H = 0;
};

// A run's link: the size of a pointer, since most runs have none. "" for none.
class dxLink {
 public:
  dxLink() = default;
  dxLink(std::string s) { *this = std::move(s); }
  dxLink(const char* s) : dxLink(std::string(s)) {}
  dxLink(const dxLink& o) : p_(o.p_ ? std::make_unique<std::string>(*o.p_) : nullptr) {}
  dxLink(dxLink&&) noexcept = default;
  dxLink& operator=(const dxLink& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<std::string>(*o.p_) : nullptr;
    return *this;
  }
  dxLink& operator=(dxLink&&) noexcept = default;
  dxLink& operator=(std::string s) {
    if (s.empty()) p_.reset();
    else if (p_) *p_ = std::move(s);
    else p_ = std::make_unique<std::string>(std::move(s));
    return *this;
  }
  dxLink& operator=(const char* s) { return *this = std::string(s); }

  const std::string& str() const {
    static const std::string none;
    return p_ ? *p_ : none;
  }
  operator const std::string&() const { return str(); }
  operator std::string_view() const { return str(); }
  bool empty() const { return !p_; }
  size_t size() const { return p_ ? p_->size() : 0; }
  char operator[](size_t i) const { return (*p_)[i]; }
  std::string substr(size_t pos) const { return str().substr(pos); }
  void clear() { p_.reset(); }
  bool operator==(const dxLink& o) const { return str() == o.str(); }
  bool operator==(std::string_view s) const { return str() == s; }
  bool operator==(const char* s) const { return str() == s; }

 private:
  std::unique_ptr<std::string> p_;
};

// Exactly one of: a line break (Br), a picture (Img), a note's mark (Note), or a text run (none).
// 64 bytes: a document of many short runs is mostly these.
struct dxRun {
  std::string Text;
  dxLink Link;  // "#..." is an anchor inside the document
  std::shared_ptr<dxImg> Img;
  int Note = 0;  // the mark of the document's note Note (1 for Notes[0]); 0 for none
  bool B : 1 = false, I : 1 = false, U : 1 = false, S : 1 = false, Code : 1 = false;
  bool Br : 1 = false;

  bool isText() const { return !Br && !Img && Note == 0; }
  // Same format: the five flags and the link (text, picture and break are not compared).
  bool sameFmt(const dxRun& o) const {
    return B == o.B && I == o.I && U == o.U && S == o.S && Code == o.Code && Link == o.Link;
  }
};

struct dxCell {
  std::vector<dxRun> Runs;
  bool Head = false;
};

// The deepest list level and blockquote nesting the writers show: deeper blocks stand at this
// depth, so a level read from a file ("2000000000") cannot make them nest or indent without bound.
inline constexpr int kDxMaxNest = 100;
inline int dxNestClamp(int n) { return n < 0 ? 0 : n > kDxMaxNest ? kDxMaxNest : n; }

// A block's kind in one byte, named as ever: "p", "h", "li", "code", "hr", "table" ("" before it is
// set). A name outside these is "".
class dxKind {
 public:
  dxKind() = default;
  dxKind(std::string_view name);
  dxKind(const char* name) : dxKind(std::string_view(name)) {}
  dxKind(const std::string& name) : dxKind(std::string_view(name)) {}
  std::string_view name() const;
  operator std::string_view() const { return name(); }
  bool operator==(const dxKind& o) const = default;
  bool operator==(std::string_view n) const { return name() == n; }
  bool operator==(const char* n) const { return name() == n; }

 private:
  unsigned char v_ = 0;
};

// How a numbered list item's number is written, as the document's numbering says.
enum class dxNumFmt : unsigned char { Decimal, LowerLetter, UpperLetter, LowerRoman, UpperRoman };

// 72 bytes: the kind and the numbers first, packed, then the two lists.
struct dxBlock {
  dxKind Kind;
  bool Ordered = false;  // list items
  // Numbered list items: how the number is written, and the number its level starts at (0 for 1),
  // or, with Restart, the item's own number whatever came before it.
  dxNumFmt NumFmt = dxNumFmt::Decimal;
  bool Restart = false;
  int Level = 0;         // headings
  int Depth = 0;
  int ListID = 0;
  int Quote = 0;  // blockquote nesting, every kind
  int Start = 0;
  std::vector<dxRun> Runs;
  std::vector<std::vector<dxCell>> Rows;  // tables
};

// A name that links inside the document ("#name") point at, and the block that holds it. Kept
// beside the blocks, so the many documents without any pay nothing for them.
struct dxAnchor {
  size_t Block = 0;
  std::string ID;
};

// A footnote or an endnote. Its mark stands where the text refers to it; each note has one mark,
// the marks numbered 1, 2, ... in reading order, and a note's blocks hold no marks of their own.
struct dxNote {
  std::vector<dxBlock> Blocks;
  bool End = false;  // an endnote
};

struct dxDoc {
  std::string Title;
  std::vector<dxBlock> Blocks;
  std::vector<dxAnchor> Anchors = {};  // in block order
  std::vector<dxNote> Notes = {};      // Notes[n - 1] is the note of the mark n
};

struct dxMedia {
  std::string name;
  std::string data;
};

using dxSource = std::function<Result<dxDoc>(const std::string& path)>;
using dxWriter = std::function<Result<std::string>(const dxDoc& doc, const std::string& title)>;
// Hands each run of a document's blocks to a writer, in order (a run may be dropped once written);
// its failure is the writer's.
using dxBlocksTo = std::function<void(const std::vector<dxBlock>& blocks)>;
using dxBlocksFeed = std::function<Status(const dxBlocksTo& write)>;

inline dxRun dxText(std::string text) {
  dxRun r;
  r.Text = std::move(text);
  return r;
}
inline dxRun dxBreak() {
  dxRun r;
  r.Br = true;
  return r;
}
inline dxRun dxMark(int note) {
  dxRun r;
  r.Note = note;
  return r;
}

// Neighbouring text runs of the same format joined; pictures and breaks kept as they are.
std::vector<dxRun> dxMergeRuns(const std::vector<dxRun>& runs);
// Breaks as "\n", pictures as their alternative text, text as it is; a note's mark as "[n]" when
// marks is set, else as nothing.
std::string dxRunsText(const std::vector<dxRun>& runs, bool marks = false);
// Blank runs and blank characters (space, tab, CR, LF only) removed at both ends.
std::vector<dxRun> dxTrimRuns(std::vector<dxRun> runs);
// Each "code" block that follows another at the same quote depth is appended to it.
void dxMergeCode(dxDoc& doc);
// Blocks flattened into the runs of one table cell (list markers written out, rows on lines).
std::vector<dxRun> dxBlocksRuns(const std::vector<dxBlock>& blocks);

// The numbers of a document's numbered items as the document shows them: each level of a list
// counts on its own from its start, an item ends the counts of the deeper levels of its list, and
// an item of a list met again continues where that list stood.
class dxListNumbers {
 public:
  // The number of the item b (a list item); bullets count nowhere but end the deeper levels too.
  int next(const dxBlock& b);

 private:
  struct Level {
    int n = 0;
    bool open = false;
  };
  std::map<int, std::vector<Level>> lists_;
};
// n as the format writes it: 7, g, G, vii, VII (a number that a format cannot hold, in decimal).
std::string dxNumLabel(int n, dxNumFmt fmt);
// Calls fn on every run of the blocks, table cells included.
void dxEachRun(std::vector<dxBlock>& blocks, const std::function<void(dxRun&)>& fn);
// A reader's notes made whole: found[i] says whether note i + 1 was found. The marks of notes not
// found go to orphan (which makes them text runs), the others are numbered again in their order,
// and the notes not found are dropped.
void dxSettleNotes(dxDoc& doc, const std::vector<bool>& found, const std::function<void(dxRun&, int note)>& orphan);

}  // namespace mq

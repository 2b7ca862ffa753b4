// OpenDocument text (.odt): the reader into the document model and the writer out of it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/xml.h"
#include "docmodel/doc.h"
#include "docmodel/package.h"

namespace mq {

struct dxOStyle {
  std::string Parent;
  bool B = false, I = false, U = false, S = false, Code = false;
  bool hasB = false, hasI = false, hasU = false, hasS = false;
};

// One level of a list style: numbered or not, how its numbers are written and where they start.
struct dxOListLevel {
  bool numbered = false;
  dxNumFmt fmt = dxNumFmt::Decimal;
  int start = 0;  // 0: from 1
};

// The reader's state for one package.
class dxODT {
 public:
  explicit dxODT(dxPkg& pkg) : pkg_(pkg) {}
  std::map<std::string, dxOStyle> styles;
  std::map<std::string, std::map<int, dxOListLevel>> listStyles;
  int listCounter = 0;
  std::map<int, int> listIDs;
  std::vector<dxNote> notes;  // in the order of their marks

  void readStyles(const dxNode* container);
  dxRun fmtOf(const std::string& style, const dxRun& inherited) const;
  std::string styleTrail(const std::string& style) const;
  void blocks(const dxNode& container, std::vector<dxBlock>& out, int depth, const std::string& listStyle,
              int nest = 0);
  bool table(const dxNode& tbl, dxBlock& out, int nest);
  std::vector<dxRun> inlineRuns(const dxNode& el, const dxRun& fmt, const std::string& link, int nest = 0);
  std::shared_ptr<dxImg> image(const dxNode& el);

 private:
  void list(const dxNode& l, std::vector<dxBlock>& out, int depth, const std::string& inherited, int nest);
  std::vector<dxRun> paraRuns(const dxNode& p, int nest);
  // A frame's or a drawing shape's text (a text box, a picture's caption) as blocks.
  void shapeBlocks(const dxNode& shape, std::vector<dxBlock>& out, int nest);
  // The blocks of the frames and shapes in the paragraph being read, which follow it.
  std::vector<dxBlock> boxes_;
  void takeBoxes(std::vector<dxBlock>& out);
  void tableRows(const dxNode& group, bool head, dxBlock& out, int nest);
  dxRun note(const dxNode& n, int nest);
  dxPkg& pkg_;
  bool inNote_ = false;
};

Result<dxDoc> dxReadODT(const std::string& path, int64_t budget = kDxPackageBudget);

// The writer's state for one document.
struct dxODTW {
  std::map<std::string, std::string> styleCache;
  std::vector<std::string> autoStyles;
  std::vector<dxMedia> media;
  int pictures = 0;
  const std::vector<dxNote>* notes = nullptr;  // the document's, which its marks name

  std::string textStyle(bool b, bool i, bool u, bool s, bool code);
  std::string blocks(const std::vector<dxBlock>& blocks);
  std::string runs(const std::vector<dxRun>& runs);
  std::string image(const dxImg& img);

 private:
  std::string note(int n);
  int tables_ = 0, footnotes_ = 0, endnotes_ = 0;
  bool inNote_ = false;
  std::vector<bool> written_;
};

std::string dxODTText(std::string_view text);
std::string dxODTAutoStyles();
std::string dxODTStyles();
Result<std::string> dxWriteODT(const dxDoc& doc, const std::string& title);
// dxWriteODT of a document whose blocks come a run at a time from feed, the notes its marks name
// given whole, titled by title() once the blocks are written: the same bytes as the whole
// document's, where each run but the first starts with a block that is no list item.
Result<std::string> dxWriteODTFed(const std::vector<dxNote>& notes, const dxBlocksFeed& feed,
                                  const std::function<std::string()>& title);

}  // namespace mq

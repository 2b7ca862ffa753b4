// Word documents (.docx): the reader into the document model and the writer out of it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/xml.h"
#include "base/zip.h"
#include "docmodel/doc.h"
#include "docmodel/package.h"

namespace re2 {
class RE2;
}

namespace mq {

// Heading style names, matched on the trimmed name lower-cased by dxFoldCase; shared with the RTF reader.
const re2::RE2& dxHeadingRe();
// A HYPERLINK field instruction; shared with the RTF reader.
const re2::RE2& dxHyperlinkRe();

struct dxStyle {
  std::string Name;
  std::string Based;
  int Outline = -1;
  std::string NumID;
  int ILvl = 0;
};

struct dxField {
  std::string instr;
  int phase = 0;
  std::string link;
};

// The reader's state for one package.
class dxDocx {
 public:
  std::map<std::string, dxStyle> styles;
  std::map<std::string, std::string> numAbs;
  std::map<std::string, std::map<int, std::string>> absFmts;
  // The number each level starts at: the abstract list's, and a list's own where it overrides it.
  std::map<std::string, std::map<int, int>> absStarts;
  std::map<std::string, std::map<int, int>> numStarts;
  // A list's own format for a level, where it redefines the level.
  std::map<std::string, std::map<int, std::string>> numFmts;

  void readStyles(const dxNode* top);
  void readNumbering(const dxNode* top);
  std::vector<const dxStyle*> styleChain(const std::string& id) const;
  int styleHeading(const std::string& id) const;
  std::string styleNames(const std::string& id) const;
  std::pair<std::string, int> styleNum(const std::string& id) const;
  bool ordered(const std::string& numId, int level) const;
  // How the level writes its numbers, and the number it starts at (0 when the file gives none).
  dxNumFmt numFmt(const std::string& numId, int level) const;
  int numStart(const std::string& numId, int level) const;

  // The body walk.
  // Pictures: each part read once, every showing spent from the package's budget. Past it a
  // picture gives no image and the document reads on, so only pictures spend it here.
  std::optional<dxPkg> pics;
  std::map<std::string, dxRel> rels;
  std::string dir;
  std::vector<dxField> fields;
  // Notes: each mark met numbers its note (endnote or not, and its id) in reading order; the
  // notes' parts fill them in after the body.
  std::vector<std::pair<bool, std::string>> marks;
  std::map<std::pair<bool, std::string>, int> markOf;
  void blocks(const dxNode& container, std::vector<dxBlock>& out, int depth = 0);
  // The notes of the marks met, from the parts the main part's relationships name, into doc.
  Status readNotes(const dxZip& z, dxDoc& doc);
  // One child of a container.
  void block(const dxNode& kid, std::vector<dxBlock>& out, int depth);
  std::vector<dxRun> inlineRuns(const dxNode& el, const std::string& link, int depth = 0);

 private:
  bool table(const dxNode& tbl, dxBlock& out, int depth);
  std::vector<const dxNode*> wrapped(const dxNode& parent, std::string_view name, int depth) const;
  void para(const dxNode& p, std::vector<dxBlock>& out, int depth);
  void run(const dxNode& r, const std::string& link, std::vector<dxRun>& out, int depth);
  // One child of a run (or of the branch of alternate content it holds).
  void runKid(const dxNode& k, const dxRun& fmt, const std::string& link, std::vector<dxRun>& out, int depth);
  // A drawing's, a picture's or an object's text boxes, read into boxes_.
  void textBoxes(const dxNode& el, int depth);
  std::shared_ptr<dxImg> image(const dxNode& el);
  std::string fieldLink() const;
  bool inNote_ = false;
  // The blocks of the text boxes the paragraph being read holds: they follow it.
  std::vector<dxBlock> boxes_;
  // A drop cap's letter, which belongs to the paragraph after it.
  std::vector<dxRun> dropCap_;

 public:
  // A drop cap still waiting for its paragraph stands as a paragraph of its own.
  void endDropCap(std::vector<dxBlock>& out);
};

// The branch of mc:AlternateContent a reader takes: the first choice made of markup it reads,
// else the fallback (so content is read once, never from both).
const dxNode* dxAltBranch(const dxNode& alt);

bool dxOn(const dxNode* prop);
std::string dxHyperTarget(std::string_view instr);
int dxTrailingNum(std::string_view names);

Result<dxDoc> dxReadDocx(const std::string& path);
// The package bytes of a document titled title.
Result<std::string> dxWriteDocx(const dxDoc& doc, const std::string& title);
// dxWriteDocx of a document whose blocks come a run at a time from feed (which may drop each run
// once written), the notes its marks name given whole: the same bytes as the whole document's.
Result<std::string> dxWriteDocxFed(const std::vector<dxNote>& notes, const std::string& title,
                                   const dxBlocksFeed& feed);
// notes: with the styles of footnotes and endnotes.
std::string dxDocxStyles(bool notes = false);
std::string dxDocxNumbering(const std::vector<int>& orderedNums);

}  // namespace mq

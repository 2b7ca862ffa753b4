// E-books (.epub): the reader into one HTML fragment and the EPUB 3 writer of the document model.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "docmodel/doc.h"
#include "docmodel/html_tree.h"
#include "docmodel/package.h"

namespace mq {

struct dxEPUBBook {
  std::string html;   // every chapter's body content in reading order
  std::string title;  // from the package metadata; "" when none
};

// budget: part bytes the reading may spend (the default; smaller only in tests).
Result<dxEPUBBook> dxReadEPUBHTML(const std::string& path, int64_t budget = kDxPackageBudget);
// Links between chapters pointed at their anchors, the book's pictures made data URIs, event
// handler attributes and script addresses removed.
void dxFixEPUBNode(HtmlTree& tree, HtmlNode* node, dxPkg& pkg, const std::string& base,
                   const std::map<std::string, std::string>& anchors);
const HtmlNode* dxFindAtom(const HtmlNode* node, std::string_view tag);
HtmlNode* dxFindByName(HtmlNode* node, std::string_view tag);
std::string dxUnesc(std::string_view href);

// What the book's chapters and links are made from, gathered before its blocks are written: their
// count, the headings (block, level, trimmed text) and the names links point at.
struct dxPlanHead {
  size_t block = 0;
  int level = 0;
  std::string text;
};
struct dxBookPlan {
  size_t blocks = 0;
  bool open = false;  // the blocks not counted, as a plan of no headings: one chapter of them all
  std::vector<dxPlanHead> heads;
  std::vector<dxAnchor> anchors;
};
// The next run of the document's blocks, and the anchors that count from its first, added to plan.
void dxPlanBlocks(dxBookPlan& plan, const std::vector<dxBlock>& blocks, const std::vector<dxAnchor>& anchors);
std::string dxUUID();
std::string dxXMLClean(std::string_view text);
extern const std::string_view kDxEPUBStyle;
Result<std::string> dxWriteEPUB(const dxDoc& doc, const std::string& title);
// dxWriteEPUB of a document planned before (plan) whose blocks come a run at a time from feed, the
// notes its marks name given whole: the same bytes as the whole document's, where each run but the
// first starts with a block that is no list item and stands in no quote.
Result<std::string> dxWriteEPUBFed(const std::vector<dxNote>& notes, const std::string& title, const dxBookPlan& plan,
                                   const dxBlocksFeed& feed);

}  // namespace mq

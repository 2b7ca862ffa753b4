// The document model written as a standalone HTML page or as plain text.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "docmodel/doc.h"

namespace mq {

// The src of a picture; "" writes its alternative text instead.
using dxImgSrcFn = std::function<std::string(const dxImg&)>;

// & ' < > " as &amp; &#39; &lt; &gt; &#34;.
std::string dxEsc(std::string_view s);
std::string dxPageHTML(std::string_view title, std::string_view body);
// dxPageHTML in two halves, for a body written in place between them.
std::string dxPageHead(std::string_view title);
inline constexpr std::string_view kDxPageTail = "</body>\n</html>\n";
std::string dxRunsHTML(const std::vector<dxRun>& runs, const dxImgSrcFn& src);
// ids: the names each block holds (ids[i] for blocks[i]; none when shorter), written as empty
// anchors at the block's start; already escaped.
std::string dxBodyHTML(const std::vector<dxBlock>& blocks, const dxImgSrcFn& src,
                       const std::vector<std::string>* ids = nullptr);
// The same of a run of a document's blocks, without a copy of them.
std::string dxBodyHTML(std::span<const dxBlock> blocks, const dxImgSrcFn& src,
                       const std::vector<std::string>* ids = nullptr);
void dxTableHTML(std::string& out, const dxImgSrcFn& src, const dxBlock& table);
// The document's title, else its first non-blank heading, else the fallback.
std::string dxDocTitle(const dxDoc& doc, std::string_view fallback);
// The notes from to to (numbers of their marks, 1 the first) as the page's section of notes, each
// with its way back to its mark; "" when there are none. book: as an e-book's chapter holds them.
std::string dxNotesHTML(const std::vector<dxNote>& notes, int from, int to, const dxImgSrcFn& src,
                        bool book = false);
// A page with pictures as data URIs.
std::string dxDocHTML(const dxDoc& doc, std::string_view fallback);
std::string dxDocText(const dxDoc& doc);

// The fixed style sheet of the pages (light and dark).
extern const std::string_view kDxPageStyle;

}  // namespace mq

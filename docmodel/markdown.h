// Markdown in and out of the document conversions, and the readers of HTML, Markdown and text files.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "docmodel/doc.h"
#include "docmodel/walker.h"
#include "docmodel/images.h"

namespace mq {

// Local pictures of rendered HTML embedded as data URIs (remote ones are never fetched). Fails
// with kDocPicturesTooLarge when the embedded pictures pass kMaxDocPictureBytes in all.
Result<std::string> dxInlineImages(std::string_view html, std::string_view baseDir,
                                   int64_t budget = kMaxDocPictureBytes);
// renderMarkdown, then local pictures embedded.
Result<std::string> dxMarkdownHTML(std::string_view markdown, std::string_view baseDir, bool links = true);
// A standalone page titled by the first level-1 heading, else by the fallback.
Result<std::string> dxMarkdownPage(std::string_view markdown, std::string_view baseDir, std::string_view fallback);
// pieceBytes: a page of at least twice that is converted a piece at a time (parseHtmlPieces).
Result<std::string> dxHTMLToMarkdown(std::string_view html, size_t pieceBytes = kHtmlPieceBytes);
// dxHTMLToMarkdown of the page titled title whose body markup (from dxBodyHTML) this is.
Result<std::string> dxBodyMarkdown(std::string_view body, std::string_view title, size_t pieceBytes = kHtmlPieceBytes);

Result<dxDoc> dxHTMLSource(const std::string& path);
// Links to the user's other files stay as the text wrote them.
Result<dxDoc> dxMDSource(const std::string& path);
// The Markdown's model a piece at a time, for a text without markup of its own whose page can be
// rendered in pieces (renderMarkdownPieces): take gets each piece's document (pictures embedded,
// links to the user's files as written), which it may empty, and returns false to stop. False when
// the text must be walked whole, in which case what take got is to be dropped.
Result<bool> dxMarkdownDocPieces(std::string_view markdown, std::string_view baseDir,
                                 const std::function<bool(dxDoc& piece)>& take);
// Markdown to DOCX bytes, a piece at a time where dxMarkdownDocPieces can walk the text: the same
// bytes (but the time) as dxMDSource's document written by dxWriteDocx titled by dxDocTitle.
Result<std::string> dxMarkdownDocx(std::string_view markdown, std::string_view baseDir, std::string_view fallback);
// The same to ODT and EPUB bytes.
Result<std::string> dxMarkdownEPUB(std::string_view markdown, std::string_view baseDir, std::string_view fallback);
Result<std::string> dxMarkdownODT(std::string_view markdown, std::string_view baseDir, std::string_view fallback);
Result<dxDoc> dxTXTSource(const std::string& path);

}  // namespace mq

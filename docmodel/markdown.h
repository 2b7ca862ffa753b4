// Markdown in and out of the document conversions, and the readers of HTML, Markdown and text files.
#pragma once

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
Result<dxDoc> dxTXTSource(const std::string& path);

}  // namespace mq

// Markdown to an HTML fragment for the viewer and the document converters.
#pragma once

#include <string>
#include <string_view>

namespace mq {

// GitHub extensions, footnotes, heading ids and raw HTML; relative src and href values become file
// URLs against baseDir (left alone when baseDir is empty). Never fails.
std::string renderMarkdown(std::string_view markdown, std::string_view baseDir);

}  // namespace mq

// Our HTML-to-Markdown converter: CommonMark with "~~" strikethrough and padded pipe tables.
#pragma once

#include <string>

#include "base/error.h"
#include "docmodel/html_tree.h"

namespace mq {

struct MdSettings {
  bool strikethrough = true;  // <del>, <s>, <strike> as ~~text~~ (else the text alone)
  bool tables = true;         // pipe tables (else one paragraph per row)
};

// The tree as Markdown. Two lists that follow each other directly are parted by the comment
// "<!--THE END-->" (CommonMark would join them). Output is not trimmed.
Result<std::string> htmlTreeToMarkdown(const HtmlTree& tree, const MdSettings& settings = {});

}  // namespace mq

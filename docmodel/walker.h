// The HTML walker: an HTML page or fragment into the document model.
#pragma once

#include <string>
#include <string_view>

#include "docmodel/doc.h"
#include "docmodel/html_tree.h"

namespace mq {

// Relative picture paths resolve against baseDir (none are loaded when it is empty). Never fails.
dxDoc dxParseHTML(std::string_view html, std::string_view baseDir);
// The same over a tree parsed already.
dxDoc dxWalkTree(const HtmlTree& tree, std::string_view baseDir);

}  // namespace mq

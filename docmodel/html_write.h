// The HTML5 serialiser of our HTML tree: void elements without end tags, raw-text elements as they
// stand, text and attribute values escaped as HTML5 serialises them.
#pragma once

#include <string>

#include "docmodel/html_tree.h"

namespace mq {

// The node and everything below it appended to out.
void dxRenderHtml(const HtmlNode* node, std::string& out);

}  // namespace mq

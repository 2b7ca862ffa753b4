// XML trees: any XML text read leniently into a tree (attributes as "@" keys, own text as "#text",
// repeated children as lists), and any tree written as indented XML.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "dataconv/model.h"
#include "dataconv/output.h"

namespace mq {

// Children of elements this deep are left out.
inline constexpr int kXMLTreeMaxDepth = 500;

Result<dValue> parseXMLTree(std::string_view text, bool infer);
// The encoding hook: a Windows-1252-family label decodes the rest only when it is not UTF-8 already
// (the text input decoded it otherwise), so the text is decoded exactly once.
Result<std::string> xmlCharset(std::string_view label, std::string_view rest);
template <class Sink>
void writeXML(Sink& w, const dValue& v);
struct dRowTree;
// The tree of a table document, written as writeXML would write it, one row at a time.
template <class Sink>
void writeXMLRows(Sink& w, const dRowTree& t);
// The list of the values each hands out, written as writeXML would write the whole list.
template <class Sink>
Status writeXMLList(Sink& w, const dEachValue& each);
std::string d_xmlName(std::string_view key);

}  // namespace mq

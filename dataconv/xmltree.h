// XML trees: a well-formed XML text read by the exact reader into a tree (attributes as "@" keys, own
// text as "#text", repeated children as lists), and any tree written as indented XML. What is not
// well-formed is refused, naming its line and column.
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
// The tree of a list of the values each hands out, the list at path at, written as writeXML would
// write the whole tree; only for a path that d_xmlListPath accepts.
template <class Sink>
Status writeXMLList(Sink& w, const dListPath& at, const dEachValue& each);
// False when a key of the path would be an attribute or the text of an element.
bool d_xmlListPath(const dListPath& at);
std::string d_xmlName(std::string_view key);

}  // namespace mq

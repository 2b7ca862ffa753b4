// INI: root keys and sections read into a tree, any tree written back with nested values as dotted
// keys, and the section, key, value table through which INI reaches the table formats.
#pragma once

#include <string>
#include <string_view>

#include "dataconv/model.h"
#include "dataconv/output.h"

namespace mq {

dValue d_parseINI(std::string_view text, bool infer);
// The unquoted text, and whether the text was quoted.
std::pair<std::string, bool> d_iniUnquote(std::string_view v);
// Refuses a tree two of whose values would share a key (keys are joined with "." unescaped).
template <class Sink>
Status d_writeINI(Sink& w, const dValue& v);
struct dRowTree;
// The tree of a one-sheet table document, written as d_writeINI would write it, one row at a time.
template <class Sink>
Status writeINIRows(Sink& w, const dRowTree& t);
// The tree of a list of the values each hands out, the list at path at, written as d_writeINI would
// write the whole tree. A list alone takes two passes, for its plain members and then its sections.
template <class Sink>
Status writeINIList(Sink& w, const dListPath& at, const dEachValue& each);
std::string d_iniValue(std::string_view v);
dTable d_iniTable(const dValue& v);

}  // namespace mq

// YAML: the first document read into a tree (YAML 1.2 core types, merge keys, aliases expanded within
// a depth limit and a total budget), and one document written with key order and number text kept.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "dataconv/model.h"
#include "dataconv/output.h"

namespace mq {

// Nodes deeper than this read as null.
inline constexpr int kYAMLMaxDepth = 200;
// Nodes that alias expansion may add to one document: far past what anchors in real files add, and
// what a few hundred bytes of aliases of aliases would multiply to long before it takes the machine.
inline constexpr uint64_t kYAMLAliasBudget = 1000000;

Result<dValue> parseYAML(std::string_view text);
// The short tag a plain scalar resolves to under the YAML 1.2 core schema ("!!null", "!!bool",
// "!!int", "!!float" or "!!str").
std::string_view d_yamlResolve(std::string_view plain);
template <class Sink>
Status writeYAML(Sink& w, const dValue& v);
struct dRowTree;
// The tree of a table document, written as writeYAML would write it, one row at a time.
template <class Sink>
Status writeYAMLRows(Sink& w, const dRowTree& t);
// The tree of a list of the values each hands out, the list at path at, written as writeYAML would
// write the whole tree.
template <class Sink>
Status writeYAMLList(Sink& w, const dListPath& at, const dEachValue& each);

}  // namespace mq

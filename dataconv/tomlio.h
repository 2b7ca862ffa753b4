// TOML: read with key order rebuilt from the source positions over the whole document, date-times,
// dates and times of day as their own text, each in its own form; written plain keys first, then
// tables and arrays of tables.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "dataconv/model.h"
#include "dataconv/output.h"

namespace mq {

// Tables and lists a TOML document may nest below its root table, which the file never writes.
inline constexpr size_t kTOMLMaxDepth = 1000;

// A text longer than this that is mostly one array of tables is read a piece of about this size at
// a time, each piece's tree dropped once converted (the value is the whole read's).
inline constexpr size_t kTOMLPieceBytes = size_t(256) << 10;

// The document read in pieces of about pieceBytes (whole when the text is not longer); pieces:
// whether it was read in pieces.
Result<dValue> d_parseTOMLPieces(std::string_view text, size_t pieceBytes, bool* pieces = nullptr);
// The document as the conversions read it (in pieces of kTOMLPieceBytes where it can be), the text
// released once the reader is done with it.
Result<dValue> parseTOMLReleasing(std::string&& text);
// How deep the document's tables and lists nest, the root table counted, found without reading it;
// whole: whether the scan followed the text to its end.
size_t d_tomlDepth(std::string_view text, bool* whole = nullptr);
// A number TOML cannot read back as itself (an integer past 64 bits, a double out of range) is
// written as a string of its digits; asText, when given, counts them.
template <class Sink>
Status writeTOML(Sink& w, const dValue& v, size_t* asText = nullptr);
struct dRowTree;
// The tree of a one-sheet table document, written as writeTOML would write it, one row at a time.
template <class Sink>
Status writeTOMLRows(Sink& w, const dRowTree& t, size_t* asText = nullptr);
// The tree of a list of the values each hands out, the list at path at, written as writeTOML would
// write the whole tree; tables: the list is not empty and holds only objects (d_isTableArray).
template <class Sink>
Status writeTOMLList(Sink& w, const dListPath& at, bool tables, const dEachValue& each, size_t* asText = nullptr);
// Tells with the result how many numbers were written as strings.
void d_noteTomlText(const convCtx& ctx, size_t n);

bool d_isTableArray(const dValue& v);
// The inline text of a value; false for null (left out).
bool d_tomlInline(const dValue& v, std::string& out, size_t* asText = nullptr);
std::string d_tomlKey(std::string_view k);
std::string d_tomlString(std::string_view s);

}  // namespace mq

// JSON and NDJSON: a reader that keeps numbers as their literal text and object keys in order, and the
// writer that fixes the output byte for byte.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dataconv/model.h"
#include "dataconv/output.h"
#include "dataconv/textin.h"

namespace mq {

// Deeper nesting is refused instead of walked.
inline constexpr size_t kJSONMaxDepth = 1000;

class jsonReader {
 public:
  explicit jsonReader(textBuf& tb) : tb_(tb) {}
  // The next top-level value; nullopt at the end of the input.
  Result<std::optional<dValue>> value();
  // The next record of a stream: a top-level list gives its elements one at a time (without holding
  // the list), any other value is one record.
  Result<std::optional<dValue>> record();
  // When the next top-level value is a list, opens it (true) for element() to hand out; false when it
  // is another value, nothing but white space read. nullopt at the end of the input.
  Result<std::optional<bool>> openList();
  // The next element of the list openList opened, without holding the list; nullopt once its closing
  // bracket is read.
  Result<std::optional<dValue>> element();
  // When the next value is an object with a member, opens it and reads the first member's key, so
  // that the member's value comes next; nullopt for any other value (nothing read) or an empty
  // object (read whole). Each opened object counts towards the nesting depth of what is inside it.
  Result<std::optional<std::string>> openMember();
  // After a member's value: true when its object closes there, false when another member follows.
  Result<bool> closeMember();
  // When closeMember said another member follows: reads its key, so that its value comes next.
  Result<std::string> nextMember();
  // After the one value a JSON file holds: nothing but white space may follow. Another value is
  // errMoreJSONValues, other text a syntax error.
  Status end();

 private:
  struct frame {
    dValue v;
    std::string key;
  };
  // outer: the levels open around the value.
  Result<dValue> parse(size_t outer);
  Status string(std::string& out);
  Status number(std::string& out);
  Status literal(std::string_view word);
  Status readKey(std::string& key);
  bool skipWS();  // false at the end of the input
  Error syntax(std::string_view what) const;
  Error unexpected() const;

  textBuf& tb_;
  std::vector<frame> st_;
  bool inTopList_ = false;
  size_t open_ = 0;  // objects opened by openMember and not yet closed
};

// "the file holds more than one JSON value (...)": a JSON file converts one value, never the first of
// several.
const Error& errMoreJSONValues();
// The one value of the text; "the file has no data" when there is none, errMoreJSONValues when
// another follows.
Result<dValue> parseJSONTree(textBuf& tb);
// All values: one list value stands for its elements; no value at all is the empty list.
Result<dValue> parseNDJSON(textBuf& tb);

void d_jsonQuote(std::string& out, std::string_view s);
// The same quoting; escapeDel also writes U+007F as an escape (TOML's basic strings).
void d_quoteEscaped(std::string& out, std::string_view s, bool escapeDel);
// The inside of the quoted text for the bytes of s from i to stop (a UTF-8 sequence begun before
// stop is finished), written at o; returns the end and moves i. Quoting goes a chunk at a time,
// so that a huge text never needs room for its worst case at once.
char* d_quoteSome(char* o, std::string_view s, size_t& i, size_t stop, bool escapeDel);
inline constexpr size_t kQuoteChunk = 4096;
// Room d_quoteSome may need for n bytes: six a byte (\u00XX), and the end of a last sequence.
constexpr size_t d_quoteRoom(size_t n) { return 6 * n + 8; }
// d_jsonQuote straight into a sink that lends room (pieceSink).
template <class Sink>
void d_jsonQuoteInto(Sink& w, std::string_view s) {
  w.put('"');
  for (size_t i = 0; i < s.size();) {
    size_t stop = std::min(s.size(), i + kQuoteChunk);
    w.commit(d_quoteSome(w.room(d_quoteRoom(stop - i)), s, i, stop, false));
  }
  w.put('"');
}
template <class Sink>
void d_jsonIndent(Sink& w, size_t depth);
// Writes the value (pretty: one member or element per line, two spaces per level).
template <class Sink>
Status writeJSONAt(Sink& w, const dValue& v, bool pretty, size_t depth);
template <class Sink>
Status writeJSON(Sink& w, const dValue& v, bool pretty) {
  return writeJSONAt(w, v, pretty, 0);
}

struct dRowTree;
// Writes the tree of a table document as writeJSONAt would write it, one row at a time.
template <class Sink>
void writeJSONRows(Sink& w, const dRowTree& t, bool pretty);
// Writes the tree of a list of the values each hands out, the list at path at, as writeJSONAt would
// write the whole tree.
template <class Sink>
Status writeJSONList(Sink& w, const dListPath& at, const dEachValue& each, bool pretty);

}  // namespace mq

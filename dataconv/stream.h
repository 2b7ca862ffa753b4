// The conversions among csv, tsv and ndjson that go record by record, in flat memory, and the records
// of JSON and NDJSON sources read one at a time for every other target.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "dataconv/csvpar.h"
#include "dataconv/model.h"

namespace mq {

Status dataStreamDelim(const convCtx& ctx, std::string_view src, std::string_view dst, const std::string& in,
                       const std::string& out);
// Large files go on every core (csvParToNDJSON); the plan says how.
Status dataStreamToNDJSON(const convCtx& ctx, std::string_view src, const std::string& in, const std::string& out,
                          const csvParPlan& plan = {});
Status dataStreamFromNDJSON(const convCtx& ctx, std::string_view dst, const std::string& in,
                            const std::string& out);

// The records of a JSON or NDJSON source whose tree is a list, or a list held by objects of one member
// each: the elements of a JSON file's first value or of the list inside it, or an NDJSON file's
// values (the elements of its one value when that is a list). They are read from the file one at a
// time, in as many passes as the target needs, so that no whole tree is held; what is written is
// what the whole tree would give.
// The sheets a table target takes from a JSON file whose first value is an object of several members,
// read member by member so that no whole tree is held: one sheet per member when each holds a
// non-empty list of objects, else the one row that the whole object flattens to. nullopt when the
// object must be read whole: fewer than two members, or keys that could flatten alike (a key
// repeated, empty or holding "."), or a file that is not well formed (the whole read says where).
Result<std::optional<std::vector<dSheet>>> dataJSONObjectSheets(const convCtx& ctx, const std::string& path);

class dJSONRecords {
 public:
  // nullopt when the tree has no such shape (a JSON file whose first value is a scalar, or an object
  // of several members): it is read whole.
  static Result<std::optional<dJSONRecords>> open(const convCtx& ctx, const std::string& path, bool ndjson);
  // One pass over the records.
  Status each(const std::function<void(const dValue&)>& f) const;
  // The one sheet the tree gives a table target.
  Result<dTable> table() const;
  // Writes the tree to a tree target (json, ndjson, yaml, toml, xml or ini); nullopt when this target
  // needs the whole tree after all (XML makes some keys attributes).
  std::optional<Status> write(std::string_view dst, const std::string& out) const;

 private:
  const convCtx* ctx_ = nullptr;
  std::string path_;
  dListPath at_;         // the objects around the list
  bool values_ = false;  // NDJSON whose records are its values
  // Whether the records are objects, and there are some, when open() has seen them all.
  std::optional<bool> tables_;
};

}  // namespace mq

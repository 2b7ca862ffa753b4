// The conversions among csv, tsv and ndjson that go record by record, in flat memory.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "dataconv/csvpar.h"

namespace mq {

Status dataStreamDelim(const convCtx& ctx, std::string_view src, std::string_view dst, const std::string& in,
                       const std::string& out);
// Large files go on every core (csvParToNDJSON); the plan says how.
Status dataStreamToNDJSON(const convCtx& ctx, std::string_view src, const std::string& in, const std::string& out,
                          const csvParPlan& plan = {});
Status dataStreamFromNDJSON(const convCtx& ctx, std::string_view dst, const std::string& in,
                            const std::string& out);

}  // namespace mq

// The conversions among csv, tsv and ndjson that go record by record, in flat memory.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace mq {

struct convCtx;

Status dataStreamDelim(const convCtx& ctx, std::string_view src, std::string_view dst, const std::string& in,
                       const std::string& out);
Status dataStreamToNDJSON(const convCtx& ctx, std::string_view src, const std::string& in, const std::string& out);
Status dataStreamFromNDJSON(const convCtx& ctx, std::string_view dst, const std::string& in,
                            const std::string& out);

}  // namespace mq

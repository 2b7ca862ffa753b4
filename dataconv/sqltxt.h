// Two write-only table formats: SQL scripts (guessed column types, INSERTs in batches of 100) and
// plain text aligned in columns.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "dataconv/model.h"

namespace mq {

struct convCtx;

Status writeSQL(const convCtx& ctx, const std::string& path, const std::vector<dSheet>& sheets);
Status writeTXT(const convCtx& ctx, const std::string& path, const dTable& t);
// "INTEGER", "REAL" or "TEXT" for one column of the table.
std::string_view d_sqlColumnType(const dTable& t, size_t c);
std::string d_sqlTableName(std::string_view raw);

}  // namespace mq

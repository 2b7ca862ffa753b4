// OpenDocument spreadsheets: sheets written as tables with a bold header row and column widths;
// top-level tables read back with repeated rows and columns expanded within fixed caps.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dataconv/model.h"

namespace mq {

struct convCtx;

Status writeODS(const convCtx& ctx, const std::string& path, const std::vector<dSheet>& sheets);
Result<std::vector<dSheet>> readODS(const convCtx& ctx, const std::string& path);
std::string d_odsText(std::string_view s);

}  // namespace mq

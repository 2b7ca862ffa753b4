// Tables in HTML pages and Markdown pipe tables, taken from the trees the document readers parse
// (the HTML5 parser's, cmark-gfm's), read into named sheets and written from them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dataconv/model.h"

namespace mq {

struct convCtx;

// The refusal of a file without a table; what names the file ("the HTML", or the user's file name).
Error d_noTableIn(std::string_view what);
Result<std::vector<dSheet>> parseHTMLTables(std::string_view html, bool header);
Status writeHTMLTables(const convCtx& ctx, const std::string& path, const std::vector<dSheet>& sheets);
std::string d_htmlCell(std::string_view s);
Result<std::vector<dSheet>> parseMDTables(std::string_view md, bool header);
Status writeMDTables(const convCtx& ctx, const std::string& path, const std::vector<dSheet>& sheets);
std::string d_mdCell(std::string_view s);

}  // namespace mq

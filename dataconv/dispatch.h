// Which data conversions exist, what they cost and say, and how one runs: streamed, or loaded into a
// document and written again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dataconv/model.h"

namespace mq {

struct convCtx;

extern const std::vector<std::string_view> dataTableFormats;
extern const std::vector<std::string_view> dataTreeFormats;

bool dataSkipPair(std::string_view src, std::string_view dst);
int dataCost(std::string_view src, std::string_view dst);
bool dataIn(std::string_view f);  // one of the table formats
std::string dataLabel(std::string_view src, std::string_view dst);
// Formats whose reader, and whose writer, the program has.
bool dataCanRead(std::string_view f);
bool dataCanWrite(std::string_view f);

Status dataConvert(convCtx& ctx, std::string_view src, std::string_view dst, const std::string& in,
                   const std::string& out);
Result<dDoc> dataLoad(const convCtx& ctx, std::string_view src, const std::string& in);
Status dataWrite(const convCtx& ctx, std::string_view dst, dDoc& doc, const std::string& out);
Result<std::vector<dSheet>> docSheets(dDoc& doc);
Status dataSheetsToCSVs(convCtx& ctx, const std::string& in, const std::string& outDir);
std::string dataFileName(std::string_view sheet);

}  // namespace mq

#include "dataconv/register.h"

#include <string>

#include "convcore/converter.h"
#include "dataconv/dispatch.h"

namespace mq {

// Sources: the table formats, then the tree formats; targets: the same, then sql and txt. A pair joins
// once the program has both its reader and its writer.
void registerDataConverters() {
  std::vector<std::string_view> sources(dataTableFormats);
  sources.insert(sources.end(), dataTreeFormats.begin(), dataTreeFormats.end());
  std::vector<std::string_view> targets(sources);
  targets.push_back("sql");
  targets.push_back("txt");
  for (auto src : sources) {
    for (auto dst : targets) {
      if (dataSkipPair(src, dst) || !dataCanRead(src) || !dataCanWrite(dst)) continue;
      converter c;
      c.From = {std::string(src)};
      c.To = std::string(dst);
      c.Cost = dataCost(src, dst);
      c.Label = dataLabel(src, dst);
      c.LastStepOnly = c.TakesTables = src == "html" || src == "md";  // the tables of a document, not the document
      c.Run = [s = std::string(src), d = std::string(dst)](convCtx& ctx, const std::string& in,
                                                           const std::string& out) {
        return dataConvert(ctx, s, d, in, out);
      };
      registerConverter(std::move(c));
    }
  }
  // The folder of one CSV file per sheet needs the spreadsheet, HTML and Markdown readers.
  bool sheetsReadable = dataCanRead("xlsx") && dataCanRead("ods") && dataCanRead("html") && dataCanRead("md");
  if (sheetsReadable) {
    converter c;
    c.From = {"xlsx", "ods", "html", "md"};
    c.To = "csvs";
    c.Cost = 2;
    c.Label = "all sheets as CSV files";
    c.Multi = true;
    c.TakesTables = true;
    c.Run = [](convCtx& ctx, const std::string& in, const std::string& out) {
      return dataSheetsToCSVs(ctx, in, out);
    };
    registerConverter(std::move(c));
  }
}

}  // namespace mq

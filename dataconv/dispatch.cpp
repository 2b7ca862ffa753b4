/*
 * Chooses the route by which a file of one data format becomes another, and runs it. Delimited
 * text and NDJSON go straight to stream converters; other JSON and NDJSON sources are first tried
 * as records or as an object of sheets; the rest is loaded into a document that holds either
 * sheets or one tree, then written from it. Table targets take sheets, flattened from a tree if
 * need be, and tree targets take rows one at a time or a whole tree. The functions that take just
 * format names answer which pairs exist, their cost and their label, and open no file.
 */
#include "dataconv/dispatch.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/path.h"
#include "base/str.h"
#include "convcore/converter.h"
#include "dataconv/csvio.h"
#include "dataconv/htmlmd.h"
#include "dataconv/iniio.h"
#include "dataconv/jsonio.h"
#include "dataconv/mapping.h"
#include "dataconv/ods.h"
#include "dataconv/sqltxt.h"
#include "dataconv/stream.h"
#include "dataconv/textin.h"
#include "dataconv/tomlio.h"
#include "dataconv/xlsx.h"
#include "dataconv/xmltree.h"
#include "dataconv/yamlio.h"

namespace mq {

// These formats are both read and written. The targets sql and txt have no reader, so they stand
// in neither list.
const std::vector<std::string_view> dataTableFormats = {"csv", "tsv", "xlsx", "ods", "html", "md"};
const std::vector<std::string_view> dataTreeFormats = {"json", "ndjson", "yaml", "toml", "xml", "ini"};

namespace {

// The formats whose reader and writer exist so far; the others join as they are built.
struct formatIO {
  std::string_view name;
  bool read, write;
};
constexpr formatIO kFormatIO[] = {
    {"csv", true, true},  {"tsv", true, true},   {"xlsx", true, true}, {"ods", true, true},
    {"html", true, true}, {"md", true, true},    {"json", true, true},   {"ndjson", true, true},
    {"yaml", true, true}, {"toml", true, true},  {"xml", true, true},  {"ini", true, true},
    {"sql", false, true}, {"txt", false, true},
};

// Gives null for a name that is not in the table, which the two callers turn into false.
const formatIO* formatOf(std::string_view f) {
  for (auto& x : kFormatIO)
    if (x.name == f) return &x;
  return nullptr;
}

// Counts sql and txt with the tables, because they are written from sheets: csv to sql stays on
// one side, json to sql crosses over.
bool tableSide(std::string_view f) { return dataIn(f) || f == "sql" || f == "txt"; }
bool multiSheet(std::string_view f) { return f == "xlsx" || f == "ods" || f == "html" || f == "md"; }
bool delimited(std::string_view f) { return f == "csv" || f == "tsv"; }

}  // namespace

bool dataCanRead(std::string_view f) {
  auto* x = formatOf(f);
  return x && x->read;
}
bool dataCanWrite(std::string_view f) {
  auto* x = formatOf(f);
  return x && x->write;
}

bool dataIn(std::string_view f) {
  for (auto t : dataTableFormats)
    if (t == f) return true;
  return false;
}

// Between md and html both directions are skipped, but txt is matched just as a target, so the
// order of the arguments matters.
bool dataSkipPair(std::string_view src, std::string_view dst) {
  return src == dst || (src == "md" && dst == "html") || (src == "html" && dst == "md") ||
         (src == "md" && dst == "txt") || (src == "html" && dst == "txt");
}

// Crossing between tables and trees is dearest: csv to tsv costs 1, xlsx to sql 2, json to csv 3.
int dataCost(std::string_view src, std::string_view dst) {
  if ((src == "csv" && dst == "tsv") || (src == "tsv" && dst == "csv")) return 1;
  return tableSide(src) == tableSide(dst) ? 2 : 3;
}

std::string dataLabel(std::string_view src, std::string_view dst) {
  bool srcTable = dataIn(src);
  // Both txt and sql must be answered first: dataIn is false for them, so further down they would
  // be labelled as tree targets.
  if (dst == "txt") return multiSheet(src) ? "text only, first sheet only" : "text only";
  if (dst == "sql") return srcTable ? "types guessed" : "structure flattened, types guessed";
  if ((src == "csv" && dst == "tsv") || (src == "tsv" && dst == "csv")) return "lossless";
  bool dstTable = dataIn(dst);
  if (srcTable && dstTable) {
    if (multiSheet(src) && delimited(dst)) return "first sheet only";
    if (dst == "xlsx" || dst == "ods") return "lossless, numbers detected";
    return "lossless";
  }
  if (srcTable) {
    // Asked before the sheets, so xlsx to ini speaks of flattening and not of sheets kept as keys.
    if (dst == "ini") return "types inferred, structure flattened";
    if (multiSheet(src)) return "types inferred, sheets kept as keys";
    return "types inferred";
  }
  if (dstTable) return delimited(dst) ? "structure flattened, first sheet only" : "structure flattened";
  // From here both sides are trees and the first match wins. So xml to toml says "types inferred",
  // while ini to toml says "nulls dropped", because the toml target is asked before the ini
  // source.
  if (dst == "xml") return "types lost";
  if (src == "xml") return "types inferred";
  if (dst == "ini") return "structure flattened";
  if (dst == "toml") return "nulls dropped";
  if (src == "ini") return "types inferred";
  return "lossless";
}

Status dataConvert(convCtx& ctx, std::string_view src, std::string_view dst, const std::string& in,
                   const std::string& out) {
  if (delimited(src) && delimited(dst)) return dataStreamDelim(ctx, src, dst, in, out);
  if (delimited(src) && dst == "ndjson") return dataStreamToNDJSON(ctx, src, in, out);
  if (src == "ndjson" && delimited(dst)) return dataStreamFromNDJSON(ctx, dst, in, out);
  // A target that cannot be written skips this block and gets its error from dataWrite, after the
  // load.
  if ((src == "json" || src == "ndjson") && dataCanWrite(dst)) {
    // A list of records is read one record at a time: the tree it would make is many times the file.
    if (auto st = dataCheckSize(in); !st) return st;
    // A good result may still hold no reader. Then the file goes on to the object sheets or to the
    // full load below.
    auto recs = dJSONRecords::open(ctx, in, src == "ndjson");
    if (!recs) return std::unexpected(recs.error());
    bool tree = std::find(dataTreeFormats.begin(), dataTreeFormats.end(), dst) != dataTreeFormats.end();
    if (*recs && tree) {
      // A filled result is the final status, be it success or failure. An empty one means nothing
      // was settled here, and the file is loaded whole below.
      if (auto st = (*recs)->write(dst, out)) return *st;
    } else if (!tree) {
      dDoc doc;
      doc.Src = std::string(src);
      if (*recs) {
        auto t = (*recs)->table();
        if (!t) return std::unexpected(t.error());
        doc.Sheets.push_back({"Sheet1", std::move(*t)});
      } else if (src == "json") {
        auto sheets = dataJSONObjectSheets(ctx, in);
        if (!sheets) return std::unexpected(sheets.error());
        if (*sheets) doc.Sheets = std::move(**sheets);
      }
      // Still empty when a JSON file gave neither records nor sheets, and then the general load
      // takes over.
      if (!doc.Sheets.empty()) return dataWrite(ctx, dst, doc, out);
    }
  }
  auto doc = dataLoad(ctx, src, in);
  if (!doc) return std::unexpected(doc.error());
  return dataWrite(ctx, dst, *doc, out);
}

// Fills either Sheets or Tree, and sets IsTree for the latter; dataWrite and docSheets go by that
// flag. The size is checked before any reading, so a file over the limit fails before memory is
// spent on it.
Result<dDoc> dataLoad(const convCtx& ctx, std::string_view src, const std::string& in) {
  if (auto st = dataCheckSize(in); !st) return std::unexpected(st.error());
  dDoc doc;
  doc.Src = std::string(src);
  if (delimited(src)) {
    // For tsv the tab is fixed. For csv the choice is left to loadCSV, which can take the
    // delimiter option or find one such as ";" itself.
    auto t = loadCSV(ctx, in, src == "tsv" ? std::optional<char32_t>(U'\t') : std::nullopt);
    if (!t) return std::unexpected(t.error());
    doc.Sheets.push_back({"Sheet1", std::move(*t)});
    return doc;
  }
  if (!dataCanRead(src)) return fail(errorf("cannot read %s", src));
  if (src == "xlsx" || src == "ods") {
    auto sheets = src == "xlsx" ? readXLSX(ctx, in) : readODS(ctx, in);
    if (!sheets) return std::unexpected(sheets.error());
    doc.Sheets = std::move(*sheets);
    if (doc.Sheets.empty()) return fail(errNoData());
    return doc;
  }
  if (src == "json" || src == "ndjson") {
    // Read as a stream: the tree is held, the text it came from need not be.
    auto s = dataOpenText(in);
    if (!s) return std::unexpected(s.error());
    textBuf tb(std::move(*s));
    auto tree = src == "json" ? parseJSONTree(tb) : parseNDJSON(tb);
    if (!tree) return std::unexpected(tree.error());
    doc.Tree = std::move(*tree);
    doc.IsTree = true;
    return doc;
  }
  auto text = dataReadText(in);
  if (!text) return std::unexpected(text.error());
  if (src == "html" || src == "md") {
    bool header = ctx.Opts.Bool("header", true);
    auto sheets = src == "html" ? parseHTMLTables(*text, header) : parseMDTables(*text, header);
    // A page an earlier step wrote: the user knows the document it came from.
    if (!sheets && !ctx.Source.empty() && ctx.Source != in &&
        sheets.error() == d_noTableIn(src == "html" ? "the HTML" : "the Markdown"))
      return std::unexpected(d_noTableIn(baseName(ctx.Source)));
    // Other failures keep the parser's own words, as does a page that is itself the user's file.
    if (!sheets) return std::unexpected(sheets.error());
    doc.Sheets = std::move(*sheets);
    if (doc.Sheets.empty()) return fail(errNoData());
    return doc;
  }
  Result<dValue> tree = dValue();
  if (src == "yaml") {
    tree = parseYAML(*text);
  } else if (src == "toml") {
    // The text is given away here and must not be used afterwards.
    tree = parseTOMLReleasing(std::move(*text));
  } else if (src == "xml") {
    tree = parseXMLTree(*text, dataInfer(ctx));
  } else if (src == "ini") {
    tree = d_parseINI(*text, dataInfer(ctx));
  } else {
    // Reached if kFormatIO marks a format as readable that has no branch above, so a new reader
    // needs both.
    return fail(errorf("cannot read %s", src));
  }
  if (!tree) return std::unexpected(tree.error());
  doc.Tree = std::move(*tree);
  doc.IsTree = true;
  return doc;
}

Result<std::vector<dSheet>> docSheets(dDoc& doc) {
  if (doc.IsTree) return treeSheets(doc);
  return std::move(doc.Sheets);
}

Status dataWrite(const convCtx& ctx, std::string_view dst, dDoc& doc, const std::string& outPath) {
  // Must come before docSheets takes the sheets away. Delimited text and txt hold the first sheet
  // alone, so the note looks no further than that.
  if (!doc.IsTree) dataNoteUnvalued(ctx, doc.Sheets, delimited(dst) || dst == "txt" ? 1 : doc.Sheets.size());
  if (delimited(dst) || dst == "txt") {
    auto sheets = docSheets(doc);
    if (!sheets) return std::unexpected(sheets.error());
    if (sheets->empty()) return fail(errNoData());
    if (dst == "txt") return writeTXT(ctx, outPath, sheets->front().T);
    return writeCSVTable(ctx, outPath, sheets->front().T, dst == "tsv" ? U'\t' : U',');
  }
  if (dst == "sql" || dst == "html" || dst == "md" || dst == "xlsx" || dst == "ods") {
    auto sheets = docSheets(doc);
    if (!sheets) return std::unexpected(sheets.error());
    if (dst == "xlsx") return writeXLSX(ctx, outPath, *sheets);
    if (dst == "ods") return writeODS(ctx, outPath, *sheets);
    if (dst == "sql") return writeSQL(ctx, outPath, *sheets);
    if (dst == "html") return writeHTMLTables(ctx, outPath, *sheets);
    return writeMDTables(ctx, outPath, *sheets);
  }
  if (d_streamsRows(doc, dst)) {
    // A table never becomes a whole tree on its way out: each row object is written and dropped.
    dRowTree rows{&ctx, &doc.Sheets};
    // The row source merely points at ctx and doc.Sheets, so the sheets must stay in place until
    // the last row is written.
    outFile out;
    if (auto st = out.open(outPath, &ctx); !st) return st;
    if (dst == "yaml") {
      if (auto st = writeYAMLRows(out, rows); !st) return st;
    } else if (dst == "toml") {
      size_t asText = 0;
      if (auto st = writeTOMLRows(out, rows, &asText); !st) return st;
      d_noteTomlText(ctx, asText);
    } else if (dst == "xml") {
      writeXMLRows(out, rows);
    } else if (dst == "ini") {
      if (auto st = writeINIRows(out, rows); !st) return st;
    } else if (dst == "json") {
      writeJSONRows(out, rows, !ctx.Opts.Bool("compact", false));
      out.put('\n');
    } else if (!rows.keyed()) {
      rows.each(0, [&](const dValue& r) {
        (void)writeJSONAt(out, r, false, 0);
        out.put('\n');
      });
    } else {
      // Keyed rows go out as one compact JSON value on a single line, not as a line for each row.
      writeJSONRows(out, rows, false);
      out.put('\n');
    }
    // The XML and JSON row writers return nothing that is checked above, so their outcome rests on
    // what close reports.
    return out.close();
  }
  if (dst == "yaml" || dst == "toml" || dst == "ini" || dst == "xml") {
    auto tree = docTree(ctx, doc, dst);
    if (!tree) return std::unexpected(tree.error());
    // Opened once the tree exists, so a tree that cannot be built leaves the output path
    // untouched.
    outFile out;
    if (auto st = out.open(outPath, &ctx); !st) return st;
    Status st;
    if (dst == "yaml") {
      st = writeYAML(out, *tree);
    } else if (dst == "toml") {
      size_t asText = 0;
      st = writeTOML(out, *tree, &asText);
      d_noteTomlText(ctx, asText);
    } else if (dst == "xml") {
      writeXML(out, *tree);
    } else {
      st = d_writeINI(out, *tree);
    }
    if (!st) return st;
    return out.close();
  }
  if (dst == "json" || dst == "ndjson") {
    auto tree = docTree(ctx, doc, dst);
    if (!tree) return std::unexpected(tree.error());
    outFile out;
    if (auto st = out.open(outPath, &ctx); !st) return st;
    if (dst == "json") {
      (void)writeJSONAt(out, *tree, !ctx.Opts.Bool("compact", false), 0);
      out.put('\n');
    } else {
      // The records are pointers into the tree, which must outlive the loop.
      for (auto* r : d_ndjsonRecords(*tree)) {
        (void)writeJSONAt(out, *r, false, 0);
        out.put('\n');
        // Ends the loop at the first failed write, so a long list is not formatted for nothing.
        if (!out.ok()) break;
      }
    }
    return out.close();
  }
  return fail(errorf("cannot write %s", dst));
}

std::string dataFileName(std::string_view sheet) {
  std::string s;
  for (char c : sheet) {
    // Plain char may be signed. The bytes of a UTF-8 letter, 0x80 and up, would then be negative,
    // fall below 0x20 and be replaced.
    unsigned char u = c;
    if (u < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) {
      s += '_';
    } else {
      s += c;
    }
  }
  // From here v is a view into s, so s must not change. Dots and spaces go from both ends: "..x.."
  // leaves "x", and ". ." leaves nothing and becomes "Sheet".
  std::string_view v = dTrim(s);
  while (!v.empty() && (v.front() == '.' || v.front() == ' ')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '.' || v.back() == ' ')) v.remove_suffix(1);
  if (v.empty()) return "Sheet";
  // At most 100 characters.
  size_t i = 0, chars = 0;
  while (i < v.size() && chars < 100) {
    char32_t cp;
    // A length of 0 still advances one byte, so bytes that do not decode cannot hold up the loop.
    size_t l = dDecodeUTF8(reinterpret_cast<const unsigned char*>(v.data() + i), v.size() - i, cp);
    i += l ? l : 1;
    ++chars;
  }
  return std::string(v.substr(0, i));
}

// Writes one CSV file for each sheet, in sheet order, into a folder that must already exist. It
// stops at the first failure, and files written before that stay.
Status dataSheetsToCSVs(convCtx& ctx, const std::string& in, const std::string& outDir) {
  auto doc = dataLoad(ctx, fileExt(in), in);
  if (!doc) return std::unexpected(doc.error());
  auto sheets = docSheets(*doc);
  if (!sheets) return std::unexpected(sheets.error());
  dataNoteUnvalued(ctx, *sheets, sheets->size());
  // Holds the names in lower case, because Data.csv and data.csv are one file where the file
  // system ignores case.
  std::set<std::string> used;
  for (size_t i = 0; i < sheets->size(); ++i) {
    std::string name = dataFileName((*sheets)[i].Name);
    // With several sheets, one without a usable name takes its position: the third becomes Sheet3.
    if (sheets->size() > 1 && name == "Sheet") name = sfmt("Sheet%d", i + 1);
    std::string cand = name;
    // Each try starts again from the plain name, so a third "data" becomes "data (3)" and not
    // "data (2) (3)".
    for (int n = 2; used.count(toLowerAscii(cand)); ++n) cand = sfmt("%s (%d)", name, n);
    used.insert(toLowerAscii(cand));
    if (auto st = writeCSVTable(ctx, joinPath(outDir, cand + ".csv"), (*sheets)[i].T, U','); !st) return st;
  }
  return {};
}

}  // namespace mq

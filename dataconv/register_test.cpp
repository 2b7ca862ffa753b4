/*
 * Checks the data format converters twice: as records in the registry of the test process, and as
 * jobs run by the separate bridge program. The first test compares the registered records with a
 * fixed list. The second feeds command lines to the program, compares the files it writes with
 * expected text, and hands them to Python, sqlite3 and LibreOffice where those are installed. Its
 * later steps read files that earlier runs left in the output folders, so the order of the runs
 * matters. Both tests clear the shared registry before registering and again afterwards.
 */
#include "dataconv/register.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "base/str.h"
#include "convcore/converter.h"
#include "dataconv/dispatch.h"
#include "dataconv/testkit.h"

namespace mq {
namespace {

// Compares by position, so the order of registration is fixed along with the content. A new pair
// needs its row at the matching place in the list, or the count check fails before any record is
// looked at, and the total in the harness test below must grow with it.
TEST(DataRegistration, AllPairsThenSheetFolders) {
  // Expected From, To, Cost and Label of one record. Engine and Multi have the same value for all
  // pairs and are checked as constants in the loop.
  struct want {
    const char* from;
    const char* to;
    int cost;
    const char* label;
  };
  // These are 152 rows: ten sources with 13 targets each, and html and md with 11, since neither
  // is paired here with the other or with txt. A step between a table and a tree format costs 3, a
  // step within one kind costs 2, and only csv and tsv turn into each other for 1. Going to sql or
  // txt costs 2 from a table and 3 from a tree.
  const want pairs[] = {
      {"csv", "tsv", 1, "lossless"},
      {"csv", "xlsx", 2, "lossless, numbers detected"},
      {"csv", "ods", 2, "lossless, numbers detected"},
      {"csv", "html", 2, "lossless"},
      {"csv", "md", 2, "lossless"},
      {"csv", "json", 3, "types inferred"},
      {"csv", "ndjson", 3, "types inferred"},
      {"csv", "yaml", 3, "types inferred"},
      {"csv", "toml", 3, "types inferred"},
      {"csv", "xml", 3, "types inferred"},
      {"csv", "ini", 3, "types inferred, structure flattened"},
      {"csv", "sql", 2, "types guessed"},
      {"csv", "txt", 2, "text only"},
      {"tsv", "csv", 1, "lossless"},
      {"tsv", "xlsx", 2, "lossless, numbers detected"},
      {"tsv", "ods", 2, "lossless, numbers detected"},
      {"tsv", "html", 2, "lossless"},
      {"tsv", "md", 2, "lossless"},
      {"tsv", "json", 3, "types inferred"},
      {"tsv", "ndjson", 3, "types inferred"},
      {"tsv", "yaml", 3, "types inferred"},
      {"tsv", "toml", 3, "types inferred"},
      {"tsv", "xml", 3, "types inferred"},
      {"tsv", "ini", 3, "types inferred, structure flattened"},
      {"tsv", "sql", 2, "types guessed"},
      {"tsv", "txt", 2, "text only"},
      {"xlsx", "csv", 2, "first sheet only"},
      {"xlsx", "tsv", 2, "first sheet only"},
      {"xlsx", "ods", 2, "lossless, numbers detected"},
      {"xlsx", "html", 2, "lossless"},
      {"xlsx", "md", 2, "lossless"},
      {"xlsx", "json", 3, "types inferred, sheets kept as keys"},
      {"xlsx", "ndjson", 3, "types inferred, sheets kept as keys"},
      {"xlsx", "yaml", 3, "types inferred, sheets kept as keys"},
      {"xlsx", "toml", 3, "types inferred, sheets kept as keys"},
      {"xlsx", "xml", 3, "types inferred, sheets kept as keys"},
      {"xlsx", "ini", 3, "types inferred, structure flattened"},
      {"xlsx", "sql", 2, "types guessed"},
      {"xlsx", "txt", 2, "text only, first sheet only"},
      {"ods", "csv", 2, "first sheet only"},
      {"ods", "tsv", 2, "first sheet only"},
      {"ods", "xlsx", 2, "lossless, numbers detected"},
      {"ods", "html", 2, "lossless"},
      {"ods", "md", 2, "lossless"},
      {"ods", "json", 3, "types inferred, sheets kept as keys"},
      {"ods", "ndjson", 3, "types inferred, sheets kept as keys"},
      {"ods", "yaml", 3, "types inferred, sheets kept as keys"},
      {"ods", "toml", 3, "types inferred, sheets kept as keys"},
      {"ods", "xml", 3, "types inferred, sheets kept as keys"},
      {"ods", "ini", 3, "types inferred, structure flattened"},
      {"ods", "sql", 2, "types guessed"},
      {"ods", "txt", 2, "text only, first sheet only"},
      {"html", "csv", 2, "first sheet only"},
      {"html", "tsv", 2, "first sheet only"},
      {"html", "xlsx", 2, "lossless, numbers detected"},
      {"html", "ods", 2, "lossless, numbers detected"},
      {"html", "json", 3, "types inferred, sheets kept as keys"},
      {"html", "ndjson", 3, "types inferred, sheets kept as keys"},
      {"html", "yaml", 3, "types inferred, sheets kept as keys"},
      {"html", "toml", 3, "types inferred, sheets kept as keys"},
      {"html", "xml", 3, "types inferred, sheets kept as keys"},
      {"html", "ini", 3, "types inferred, structure flattened"},
      {"html", "sql", 2, "types guessed"},
      {"md", "csv", 2, "first sheet only"},
      {"md", "tsv", 2, "first sheet only"},
      {"md", "xlsx", 2, "lossless, numbers detected"},
      {"md", "ods", 2, "lossless, numbers detected"},
      {"md", "json", 3, "types inferred, sheets kept as keys"},
      {"md", "ndjson", 3, "types inferred, sheets kept as keys"},
      {"md", "yaml", 3, "types inferred, sheets kept as keys"},
      {"md", "toml", 3, "types inferred, sheets kept as keys"},
      {"md", "xml", 3, "types inferred, sheets kept as keys"},
      {"md", "ini", 3, "types inferred, structure flattened"},
      {"md", "sql", 2, "types guessed"},
      {"json", "csv", 3, "structure flattened, first sheet only"},
      {"json", "tsv", 3, "structure flattened, first sheet only"},
      {"json", "xlsx", 3, "structure flattened"},
      {"json", "ods", 3, "structure flattened"},
      {"json", "html", 3, "structure flattened"},
      {"json", "md", 3, "structure flattened"},
      {"json", "ndjson", 2, "lossless"},
      {"json", "yaml", 2, "lossless"},
      {"json", "toml", 2, "nulls dropped"},
      {"json", "xml", 2, "types lost"},
      {"json", "ini", 2, "structure flattened"},
      {"json", "sql", 3, "structure flattened, types guessed"},
      {"json", "txt", 3, "text only"},
      {"ndjson", "csv", 3, "structure flattened, first sheet only"},
      {"ndjson", "tsv", 3, "structure flattened, first sheet only"},
      {"ndjson", "xlsx", 3, "structure flattened"},
      {"ndjson", "ods", 3, "structure flattened"},
      {"ndjson", "html", 3, "structure flattened"},
      {"ndjson", "md", 3, "structure flattened"},
      {"ndjson", "json", 2, "lossless"},
      {"ndjson", "yaml", 2, "lossless"},
      {"ndjson", "toml", 2, "nulls dropped"},
      {"ndjson", "xml", 2, "types lost"},
      {"ndjson", "ini", 2, "structure flattened"},
      {"ndjson", "sql", 3, "structure flattened, types guessed"},
      {"ndjson", "txt", 3, "text only"},
      {"yaml", "csv", 3, "structure flattened, first sheet only"},
      {"yaml", "tsv", 3, "structure flattened, first sheet only"},
      {"yaml", "xlsx", 3, "structure flattened"},
      {"yaml", "ods", 3, "structure flattened"},
      {"yaml", "html", 3, "structure flattened"},
      {"yaml", "md", 3, "structure flattened"},
      {"yaml", "json", 2, "lossless"},
      {"yaml", "ndjson", 2, "lossless"},
      {"yaml", "toml", 2, "nulls dropped"},
      {"yaml", "xml", 2, "types lost"},
      {"yaml", "ini", 2, "structure flattened"},
      {"yaml", "sql", 3, "structure flattened, types guessed"},
      {"yaml", "txt", 3, "text only"},
      {"toml", "csv", 3, "structure flattened, first sheet only"},
      {"toml", "tsv", 3, "structure flattened, first sheet only"},
      {"toml", "xlsx", 3, "structure flattened"},
      {"toml", "ods", 3, "structure flattened"},
      {"toml", "html", 3, "structure flattened"},
      {"toml", "md", 3, "structure flattened"},
      {"toml", "json", 2, "lossless"},
      {"toml", "ndjson", 2, "lossless"},
      {"toml", "yaml", 2, "lossless"},
      {"toml", "xml", 2, "types lost"},
      {"toml", "ini", 2, "structure flattened"},
      {"toml", "sql", 3, "structure flattened, types guessed"},
      {"toml", "txt", 3, "text only"},
      {"xml", "csv", 3, "structure flattened, first sheet only"},
      {"xml", "tsv", 3, "structure flattened, first sheet only"},
      {"xml", "xlsx", 3, "structure flattened"},
      {"xml", "ods", 3, "structure flattened"},
      {"xml", "html", 3, "structure flattened"},
      {"xml", "md", 3, "structure flattened"},
      {"xml", "json", 2, "types inferred"},
      {"xml", "ndjson", 2, "types inferred"},
      {"xml", "yaml", 2, "types inferred"},
      {"xml", "toml", 2, "types inferred"},
      {"xml", "ini", 2, "types inferred"},
      {"xml", "sql", 3, "structure flattened, types guessed"},
      {"xml", "txt", 3, "text only"},
      {"ini", "csv", 3, "structure flattened, first sheet only"},
      {"ini", "tsv", 3, "structure flattened, first sheet only"},
      {"ini", "xlsx", 3, "structure flattened"},
      {"ini", "ods", 3, "structure flattened"},
      {"ini", "html", 3, "structure flattened"},
      {"ini", "md", 3, "structure flattened"},
      {"ini", "json", 2, "types inferred"},
      {"ini", "ndjson", 2, "types inferred"},
      {"ini", "yaml", 2, "types inferred"},
      {"ini", "toml", 2, "nulls dropped"},
      {"ini", "xml", 2, "types lost"},
      {"ini", "sql", 3, "structure flattened, types guessed"},
      {"ini", "txt", 3, "text only"},
  };
  // The registry is shared by the whole process, so records left in it by other tests would shift
  // the indexes compared below.
  registry().clearForTest();
  registerDataConverters();
  registry().withRecords([&](const std::vector<converter>& recs) {
    // The one extra record is the sheet folder converter at the end. The count has to hold before
    // recs is indexed, hence ASSERT. Inside the lambda a failed ASSERT leaves only the lambda, so
    // the registry is still cleared at the end.
    ASSERT_EQ(recs.size(), std::size(pairs) + 1);
    for (size_t i = 0; i < std::size(pairs); ++i) {
      const converter& r = recs[i];
      // A pair has exactly one source, so a record that takes several fails here. This is an
      // ASSERT because the messages below read From[0], which an empty list does not have.
      ASSERT_EQ(r.From, std::vector<std::string>{pairs[i].from}) << i;
      EXPECT_EQ(r.To, pairs[i].to) << i;
      EXPECT_EQ(r.Cost, pairs[i].cost) << r.From[0] << ">" << r.To;
      EXPECT_EQ(r.Label, pairs[i].label) << r.From[0] << ">" << r.To;
      EXPECT_EQ(r.Engine, "builtin");
      EXPECT_FALSE(r.Multi);
    }
    // One record serves four sources, unlike the pairs before it, and counts as four offers in the
    // harness test.
    const converter& csvs = recs.back();
    EXPECT_EQ(csvs.From, (std::vector<std::string>{"xlsx", "ods", "html", "md"}));
    EXPECT_EQ(csvs.To, "csvs");
    EXPECT_EQ(csvs.Cost, 2);
    EXPECT_EQ(csvs.Label, "all sheets as CSV files");
    EXPECT_TRUE(csvs.Multi);
    EXPECT_EQ(csvs.Engine, "builtin");
  });
  // Leaves no records behind for tests that run later in the same process.
  registry().clearForTest();
}

// The real program, through the bridge harness: the formats the Convert screen lists, and whole
// conversion jobs of the data formats with their peers reading the results.
class DataHarness : public testkit::DataTest {
 protected:
  // Builds one command line. The file "/t/a.csv" with to "xlsx" and outDir "/t/o" gives
  // ["kxConvStart", {"files": ["/t/a.csv"], "to": "xlsx", "outDir": "/t/o", "opts": {}}] and a
  // line break. Paths go through jsonEncode because they may hold characters that JSON escapes.
  // The other two are inserted as they stand: to must need no escaping, and opts must already be
  // JSON text.
  std::string start(const std::vector<std::string>& files, const std::string& to, const std::string& outDir,
                    const std::string& opts = "{}") {
    std::string l = "[\"kxConvStart\", {\"files\": [";
    for (size_t i = 0; i < files.size(); ++i) l += (i ? "," : "") + jsonEncode(Json(files[i]));
    return l + "], \"to\": \"" + to + "\", \"outDir\": " + jsonEncode(Json(outDir)) + ", \"opts\": " + opts + "}]\n";
  }
  // Passes all lines to one kxcall and returns its output, while the progress calls are read from
  // err. A failed job is recorded with ADD_FAILURE, which does not stop the test, so the caller
  // still gets the output and goes on to compare files.
  std::string run(const std::string& lines) {
    EXPECT_TRUE(mkdirAll(dir + "/home").has_value());
    std::string err;
    std::string out = testkit::kxcall(dir, lines, err);
    // Every job reports its results; none may carry an error.
    for (auto& line : split(err, "\n"))
      if (line.find("window.kx.convProgress(") != std::string::npos && line.find("\"error\":\"") != std::string::npos &&
          line.find("\"error\":\"\"") == std::string::npos)
        ADD_FAILURE() << line;
    return out;
  }
  // The order of a directory_iterator is unspecified, so the names are sorted to make the result
  // comparable. The sort is by byte, which puts capitals before small letters: "Data.csv
  // Sheet3.csv data (2).csv".
  static std::string files(const std::string& folder) {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return join(names, " ");
  }
};

// Each row holds something a format could lose: a comma inside quotes, a line break inside a cell,
// a negative and a fractional number, dates, empty cells and a doubled quote. Round trips are
// compared with this text byte for byte, so it must stay in the exact form the CSV writer
// produces, quoting only where needed. The HTML, Markdown, text and SQL expectations below are
// derived from it as well.
const char* kPeopleCSV =
    "name,n,when,note\nAnn,12,2024-05-01,\"x, y\"\nBo,-3.5,2023-12-31,\"two\nlines\"\nCy,0.25,1999-01-02,plain\n"
    "Di,,,\"q\"\"uote\"\n";

// The first run fills o1 from the small inputs. Its files are compared and read by the peers, then
// the second run converts some of them back into o2, and into o3 when LibreOffice is there. The
// last part lets LibreOffice export our workbooks itself.
TEST_F(DataHarness, FormatsAndConversionsThroughTheProgram) {
  if (testkit::kxcallPath().empty()) GTEST_SKIP() << "the bridge harness is not built (MQ_BIN_DIR/kxcall)";
  std::string csv = put("people.csv", kPeopleCSV);
  // "Data" and "data" differ only in case, which sheet names and many file systems do not tell
  // apart, so one of them has to be renamed. The non-ASCII cell checks that UTF-8 survives the
  // workbook.
  std::string book = put("book.json", R"({"Data":[{"a":"1","b":"x"}],"data":[{"c":"é ü","d":"2.5"}],"Sheet":[{"e":"q"}]})");
  // The keys are out of alphabetical order, and 1.50 and -0.0 would change their text if a
  // converter printed them from a double or an integer. A sorted map or a reformatted number
  // therefore shows up in the expectations.
  std::string tree = put("tree.json", R"({"b":1.50,"a":{"z":"x","y":[1,2]},"n":-0.0})");
  // The first table stands under a heading and the second follows plain text only, which covers
  // both ways of naming. The escaped pipe in the last cell must not split it into two columns.
  std::string md = put("notes.md", "# Prices\n\n| item | cost |\n| --- | ---: |\n| tea | 1.50 |\n\ntext\n\n| a | b |\n|---|---|\n| 1 | x\\|y |\n");
  // The NUL is appended as a char because a C string literal would end at it when converted. The
  // cell goes on with a new line that starts with .shell, which the sqlite3 shell would run as a
  // command if the SQL text broke off at the NUL. It would then create the file "ran", which is
  // looked for further down.
  std::string nul = put("nul.csv", std::string("id,text\n1,\"x") + '\0' + "\n.shell touch " + dir + "/ran\"\n");
  std::string o1 = path("o1");
  // This call stays first because its answer is read from out[0] below.
  std::string lines = "[\"kxConvFormats\"]\n";
  // All jobs share the folder o1 and results take the base name of their input, so people.* and
  // tree.* do not collide as long as each target is asked for once per input.
  for (const char* to : {"xlsx", "ods", "sql", "html", "md", "txt"}) lines += start({csv}, to, o1);
  for (const char* to : {"yaml", "toml", "xml", "ini"}) lines += start({tree}, to, o1);
  lines += start({book}, "xlsx", o1) + start({md}, "csvs", o1) + start({nul}, "sql", o1);
  auto out = split(run(lines), "\n");
  ASSERT_GE(out.size(), 1u);

  // Every data pair and the sheet folders are offered.
  auto formats = jsonDecode(out[0]);
  // The answer maps each source format to a list of its targets. Without an object the lookups
  // below make no sense, so the test stops here and prints what came instead.
  ASSERT_TRUE(formats && formats->is_object()) << out[0];
  // The program fills a registry in its own process. The same registration is repeated here to
  // have the records its answer is compared with.
  registry().clearForTest();
  registerDataConverters();
  size_t listed = 0;
  registry().withRecords([&](const std::vector<converter>& recs) {
    for (auto& r : recs)
      for (auto& from : r.From) {
        // Stays false when the source is missing from the answer or its list lacks the target. The
        // message then names the pair, for example "csv>xlsx".
        bool has = false;
        if (formats->contains(from))
          for (auto& x : (*formats)[from]) has = has || x == r.To;
        EXPECT_TRUE(has) << from << ">" << r.To;
        // Adds 1 for a pair that was found and 0 otherwise.
        listed += has;
      }
  });
  registry().clearForTest();
  // The 152 single pairs plus the sheet folder record, which counts once for each of its four
  // sources. Further formats in the answer do not disturb this, because only registered pairs are
  // looked up.
  EXPECT_EQ(listed, 152u + 4u);

  // The text targets, exactly.
  EXPECT_EQ(get(o1 + "/people.html"),
            "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>people</title>\n<style>"
            "body{font-family:Segoe UI,Arial,sans-serif;margin:24px}table{border-collapse:collapse}th,td{border:1px "
            "solid #ccc;padding:4px 10px;text-align:left;vertical-align:top}th{background:#f2f2f2}caption{font-weight:"
            "bold;text-align:left;padding:6px 0}</style>\n</head>\n<body>\n<table>\n"
            "<thead><tr><th>name</th><th>n</th><th>when</th><th>note</th></tr></thead>\n<tbody>\n"
            "<tr><td>Ann</td><td>12</td><td>2024-05-01</td><td>x, y</td></tr>\n"
            "<tr><td>Bo</td><td>-3.5</td><td>2023-12-31</td><td>two<br>lines</td></tr>\n"
            "<tr><td>Cy</td><td>0.25</td><td>1999-01-02</td><td>plain</td></tr>\n"
            "<tr><td>Di</td><td></td><td></td><td>q&#34;uote</td></tr>\n</tbody>\n</table>\n</body>\n</html>\n");
  // A line break cannot stand inside a Markdown table row, so it is written as <br>, which the way
  // back to CSV below has to undo.
  EXPECT_EQ(get(o1 + "/people.md"),
            "| name | n | when | note |\n| --- | --- | --- | --- |\n| Ann | 12 | 2024-05-01 | x, y |\n"
            "| Bo | -3.5 | 2023-12-31 | two<br>lines |\n| Cy | 0.25 | 1999-01-02 | plain |\n| Di |  |  | q\"uote |\n");
  // Each column is as wide as its longest cell, with two blanks between columns. The note column
  // gets 11 dashes from "two / lines", where the line break became " / ". The last column is not
  // padded, so no line ends in blanks.
  EXPECT_EQ(get(o1 + "/people.txt"),
            "name  n     when        note\n----  ----  ----------  -----------\nAnn   12    2024-05-01  x, y\n"
            "Bo    -3.5  2023-12-31  two / lines\nCy    0.25  1999-01-02  plain\nDi                      q\"uote\n");

  // Trees keep key order and number text; the python peers read them.
  EXPECT_EQ(get(o1 + "/tree.yaml"), "b: 1.50\na:\n  z: x\n  y:\n    - 1\n    - 2\nn: -0.0\n");
  // Here n moves ahead of a: in TOML a key written after the [a] header would belong to that
  // table, so plain values of the root come first.
  EXPECT_EQ(get(o1 + "/tree.toml"), "b = 1.50\nn = -0.0\n\n[a]\nz = \"x\"\ny = [1, 2]\n");
  // XML has no arrays, so the list becomes one y element per item.
  EXPECT_EQ(get(o1 + "/tree.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n  <b>1.50</b>\n  <a>\n    <z>x</z>\n    <y>1</y>\n"
            "    <y>2</y>\n  </a>\n  <n>-0.0</n>\n</root>\n");
  // INI sections hold only flat keys, so list items get their index as a suffix, y.0 and y.1. As
  // in TOML, root values must come before the first section.
  EXPECT_EQ(get(o1 + "/tree.ini"), "b = 1.50\nn = -0.0\n\n[a]\nz = x\ny.0 = 1\ny.1 = 2\n");
  if (!testkit::python().empty()) {
    // Chooses a parser by file extension and prints what it read as JSON. configparser refuses
    // keys that stand before any section, so a [top] header is put in front of the INI text. For
    // XML it lists tag and text of every element in document order.
    const char* kRead =
        "import sys,json\nf=sys.argv[1]\n"
        "if f.endswith('.toml'):\n  import tomllib; v=tomllib.load(open(f,'rb'))\n"
        "elif f.endswith('.xml'):\n  import xml.etree.ElementTree as E; v=[(e.tag,e.text) for e in E.parse(f).getroot().iter()]\n"
        "elif f.endswith('.ini'):\n  import configparser; c=configparser.ConfigParser(); c.read_string('[top]\\n'+open(f).read());"
        " v={s:dict(c[s]) for s in c.sections()}\n"
        "else:\n  import yaml; v=yaml.safe_load(open(f))\n"
        "print(json.dumps(v))\n";
    // Python reads 1.50 as a float and prints 1.5, while the sign of -0.0 survives. The dictionary
    // keeps file order, so n stands before a as in the TOML text.
    EXPECT_EQ(testkit::run({testkit::python(), "-c", kRead, o1 + "/tree.toml"}),
              "{\"b\": 1.5, \"n\": -0.0, \"a\": {\"z\": \"x\", \"y\": [1, 2]}}\n");
    // The text of root and a is the line break and indentation before their first child, so a
    // change of indentation changes this result too.
    EXPECT_EQ(testkit::run({testkit::python(), "-c", kRead, o1 + "/tree.xml"}),
              "[[\"root\", \"\\n  \"], [\"b\", \"1.50\"], [\"a\", \"\\n    \"], [\"z\", \"x\"], [\"y\", \"1\"], [\"y\", \"2\"], "
              "[\"n\", \"-0.0\"]]\n");
    // configparser returns all values as strings, hence the quoted numbers.
    EXPECT_EQ(testkit::run({testkit::python(), "-c", kRead, o1 + "/tree.ini"}),
              "{\"top\": {\"b\": \"1.50\", \"n\": \"-0.0\"}, \"a\": {\"z\": \"x\", \"y.0\": \"1\", \"y.1\": \"2\"}}\n");
    // The YAML module is not part of Python's standard library, unlike the other parsers used
    // here, so it needs a check of its own.
    if (testkit::havePyModule("yaml")) {
      EXPECT_EQ(testkit::run({testkit::python(), "-c", kRead, o1 + "/tree.yaml"}),
                "{\"b\": 1.5, \"a\": {\"z\": \"x\", \"y\": [1, 2]}, \"n\": -0.0}\n");
    }
  }

  // Markdown to one CSV file per table, named after its heading or its number.
  std::string folder = o1 + "/notes (csvs)";
  EXPECT_EQ(files(folder), "Prices.csv Table 2.csv");
  // The text 1.50 stays as written, although a number would drop the last zero.
  EXPECT_EQ(get(folder + "/Prices.csv"), "item,cost\ntea,1.50\n");
  EXPECT_EQ(get(folder + "/Table 2.csv"), "a,b\n1,x|y\n");

  // sqlite3 runs the script; the NUL cell runs nothing.
  if (testkit::have("sqlite3")) {
    std::string db = path("p.db");
    // The n column prints 12 as 12.0, so it holds floating-point numbers, as -3.5 and 0.25
    // require. quote() prints note as an SQL literal, which makes the comma, the line break and
    // the quote inside the cells visible.
    EXPECT_EQ(testkit::run({"sqlite3", db, ".read " + o1 + "/people.sql", "SELECT name, n, quote(note) FROM people;"}),
              "Ann|12.0|'x, y'\nBo|-3.5|'two\nlines'\nCy|0.25|'plain'\nDi||'q\"uote'\n");
    // A count of 1 shows that the statement with the NUL was read to its end and inserted its row.
    // A second database file keeps it apart from the people table.
    EXPECT_EQ(testkit::run({"sqlite3", path("n.db"), ".read " + o1 + "/nul.sql", "SELECT count(*) FROM nul;"}), "1\n");
    EXPECT_FALSE(isRegular(dir + "/ran"));
  }

  // Back from the text targets and our workbooks; the workbook of three sheets to a folder of CSVs.
  std::string o2 = path("o2");
  // The four inputs share the base name people, so one job has to give them different output
  // names: people.csv, then people (2).csv up to people (4).csv.
  lines = start({o1 + "/people.html", o1 + "/people.md", o1 + "/people.xlsx", o1 + "/people.ods"}, "csv", o2) +
          start({o1 + "/book.xlsx"}, "csvs", o2);
  // Remembered for later, because the checks that need no LibreOffice still run without it.
  bool office = !testkit::soffice().empty();
  std::string lo = path("lo");
  if (office) {
    // LibreOffice's own workbooks of the CSV (dates detected), read back through the program.
    ASSERT_TRUE(mkdirAll(lo).has_value());
    // The codes 44 and 34 are the comma and the double quote, the separator and the text delimiter
    // of the CSV.
    const char* in = "--infilter=Text - txt - csv (StarCalc):44,34,76,1,,1033,false,true";
    testkit::officeConvert(dir, {in, "--convert-to", "xlsx", csv}, lo);
    testkit::officeConvert(dir, {in, "--convert-to", "ods", csv}, lo);
    // Joined to the same run, with a folder of its own so that these results do not mix with the
    // numbered names in o2.
    lines += start({lo + "/people.xlsx", lo + "/people.ods"}, "csv", path("o3"));
  }
  run(lines);
  // Every way back has to restore the exact text, including the line break that HTML and Markdown
  // held as <br>.
  for (const char* f : {"people.csv", "people (2).csv", "people (3).csv", "people (4).csv"})
    EXPECT_EQ(get(o2 + "/" + f), kPeopleCSV) << f;
  folder = o2 + "/book (csvs)";
  // The names are compared without regard to case, so "data" became "data (2)" beside "Data" and
  // both files can exist on any file system.
  EXPECT_EQ(files(folder), "Data.csv Sheet3.csv data (2).csv");
  EXPECT_EQ(get(folder + "/Data.csv"), "a,b\n1,x\n");
  EXPECT_EQ(get(folder + "/data (2).csv"), "c,d\né ü,2.5\n");
  EXPECT_EQ(get(folder + "/Sheet3.csv"), "e\nq\n");
  // Skipping only here lets all the checks above run first.
  if (!office) GTEST_SKIP() << "LibreOffice (soffice) is not installed: the peer half is left out";
  // LibreOffice stored the dates as date cells, so reading them has to produce the form 2024-05-01
  // again.
  for (const char* f : {"people.csv", "people (2).csv"}) EXPECT_EQ(get(path("o3") + "/" + f), kPeopleCSV) << f;
  // Our workbooks, as LibreOffice exports every sheet of them, equal the CSV we started from.
  std::string back = path("back");
  ASSERT_TRUE(mkdirAll(back).has_value());
  // The exported file takes its name from the workbook. Under its own name the ODS would give
  // people-Sheet1.csv as well and overwrite the result of the XLSX.
  std::string ods = back + "/copy.ods";
  ASSERT_TRUE(writeFile(ods, get(o1 + "/people.ods")).has_value());
  testkit::officeConvert(dir, {"--convert-to", testkit::kOfficeCSVAll, o1 + "/people.xlsx", ods}, back);
  EXPECT_EQ(get(back + "/people-Sheet1.csv"), kPeopleCSV) << files(back);
  EXPECT_EQ(get(back + "/copy-Sheet1.csv"), kPeopleCSV) << files(back);
}

}  // namespace
}  // namespace mq

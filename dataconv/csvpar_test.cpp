/*
 * Holds the parallel conversion of CSV and TSV to NDJSON to the bytes the one-thread run gives,
 * over small texts cut at many piece sizes, and holds rows written from a header's laid-out shape
 * to the row trees written as JSON. The fixture converts a file under a plan and returns the
 * output text or an error line, so outcomes compare as plain strings. Runs with worker threads
 * report through a child process, and their progress is replayed to ctx.Progress in the parent.
 * Options and callbacks set on ctx stay in force for later runs of the same test.
 */
#include "dataconv/csvpar.h"

#include <cstdio>
#include <random>

#include "dataconv/stream.h"
#include "dataconv/testkit.h"

namespace mq {
namespace {

class CsvPar : public testkit::ConvTest {
 protected:
  // Gives the content of the written file, or "error: " and the message. The counter gives each
  // run its own output file, so no comparison can read an earlier result. With dispatch set the
  // plan is not passed on, but its thread count still decides whether a child process is used.
  std::string run(std::string_view src, const std::string& in, const csvParPlan& plan, bool dispatch = false) {
    std::string out = path("out" + std::to_string(++n_) + ".ndjson");
    auto convert = [&]() -> std::string {
      auto st = dispatch ? dataConvert(ctx, src, "ndjson", in, out) : dataStreamToNDJSON(ctx, src, in, out, plan);
      return st ? std::string() : "error: " + st.error().text();
    };
    if (plan.threads == 1) {
      std::string err = convert();
      return err.empty() ? get(out) : err;
    }
    // Worker threads leave their allocator arenas behind, which would count against the address
    // space that later tests of this process cap: they run in a child, which reports its progress
    // (replayed here) and its outcome.
    std::string got = testkit::inChild([&] {
      // The child's report is one progress value a line, then "=", then the error text, empty on
      // success: "0.5\n1\n=" is a good run. With 17 significant digits a double comes back from
      // text unchanged, so the parent can compare with 1.0 exactly.
      std::string said;
      ctx.Progress = [&](double f) {
        char num[32];
        std::snprintf(num, sizeof num, "%.17g\n", f);
        said += num;
      };
      std::string err = convert();
      return said + "=" + err;
    });
    size_t eq = got.rfind('=');
    if (eq == std::string::npos) return "the child died";
    // Each line feed before the "=" ends one number. When none is left, find gives npos, which is
    // not below eq, so line feeds inside the error text are never read as progress.
    for (size_t a = 0, b; (b = got.find('\n', a)) < eq; a = b + 1)
      if (ctx.Progress) ctx.Progress(std::stod(got.substr(a, b - a)));
    std::string err = got.substr(eq + 1);
    // The output path was chosen before the child started, so the parent can open the file the
    // child wrote.
    return err.empty() ? get(out) : err;
  }
  std::string one(std::string_view src, const std::string& in) { return run(src, in, {.threads = 1}); }

  // Every cut of the text gives the one-thread output: pieces of a few bytes put edges everywhere.
  void sameEverywhere(const std::string& name, std::string_view src, std::string_view text) {
    std::string in = put("in." + std::string(src), text);
    std::string want = one(src, in);
    for (size_t piece : {1, 2, 3, 5, 8, 13, 64, 4096})
      for (unsigned threads : {2u, 3u, 8u}) {
        // Only the parallel path tells its progress: it must have run, not handed the file back.
        int told = 0;
        ctx.Progress = [&](double) { ++told; };
        // A minBytes of 0 lets texts of a few bytes take the parallel path, and the large maxSpan
        // keeps a record that crosses many pieces from sending the file back to one thread.
        csvParPlan p{.minBytes = 0, .piece = piece, .threads = threads, .maxSpan = size_t(1) << 30};
        ASSERT_EQ(run(src, in, p), want) << name << " piece " << piece << " threads " << threads;
        // The callback refers to told, which ends with this iteration, so it must be gone before
        // the next run.
        ctx.Progress = nullptr;
        EXPECT_GT(told, 0) << name << " piece " << piece;
      }
    // A record longer than a few pieces sends the file to one thread: same output.
    csvParPlan p{.minBytes = 0, .piece = 3, .threads = 4, .maxSpan = 2};
    ASSERT_EQ(run(src, in, p), want) << name << " with short spans";
  }
};

TEST_F(CsvPar, TrickyFilesGiveTheOneThreadOutput) {
  // One quoted field whose value has 3000 + 1 + 2000 + 1 = 5002 characters, the last a doubled
  // quote: longer than the largest piece of 4096, so it crosses an edge at each piece size.
  std::string longQuoted = "\"" + std::string(3000, 'q') + "\n" + std::string(2000, 'r') + "\"\"" + "\"";
  struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"quoted line feeds", "a,b\n\"x\ny\",2\n\"\n\n\",3\n\"\n\",\"\n\"\n4,\"a\nb\nc\"\n"},
      {"doubled quotes", "a,b\n\"he said \"\"hi\"\"\",1\n\"\"\"\",\" \"\" \"\n\"\"\"\n\"\"\",x\n"},
      {"lone quotes in unquoted fields", "a,b\nx\"y,2\nab\"\",3\n\"q\"r,4\n\"q\"r\"\n,5\nz\"\n\"\n,6\n"},
      {"quotes before carriage returns", "a,b\n\"x\"\r\n\"\n\",1\n\"x\"\r\"y\",1\n\"z\"\r\r\n2,3\n\"w\"\r,x\n\"v\"\r\r\r\n"},
      {"line end mixes", "a,b\r\n1,2\r3,4\n\r\n5,\"6\r\n7\"\r\n\"8\"\r9,10\r\n\r\r\n11,12\n"},
      {"byte order mark", "\xEF\xBB\xBF" "a,b\n1,2\n\"3\n\",4\n"},
      {"blank rows first", "\n\n \n,,\n\r\n\" \",\na,b\n\n , \n1,2\n\n\n"},
      {"ragged rows", "a,b,c\n1\n1,2,3,4,5\n,\nx,,\n"},
      {"no final line feed", "a,b\n1,2\n3,\"4"},
      {"quote open to the end", "a,b\n1,\"2\n3,4\n5,6\n"},
      {"carriage return at the end", "a,b\n1,2\r"},
      {"long fields", "a,b\n" + longQuoted + "," + std::string(5000, 'u') + "\n1," + longQuoted + "\n"},
      {"UTF-8 across edges", "名前,説明\nÉmile,\"Zürich\n東京\"\n😀😀,ß\n\"ü\"ü,\"é\"\n"},
      {"semicolons", "a;b;c\n1;\"2;x\";3\n4;5,5;6\n"},
      {"nested names", "id,u.n,u.e,t.0,t.1\n1,x,y,a,b\n2,,\"q\n\",,c\n"},
      {"typed cells", "a,b,c\n1,true,\n-0.5,NULL,1e3\n007,x,\" 1\"\n"},
  };
  for (auto& c : cases) sameEverywhere(c.name, "csv", c.text);
  sameEverywhere("tsv", "tsv", "a\tb\n\"1\t\"\t2\n3\t\"4\n\"\n");
  ctx.Opts.setBool("header", false);
  sameEverywhere("no header", "csv", "x,y\n\"1\n\",2\n3\n");
  sameEverywhere("no header, blank first", "csv", "\n , \nx,\"y\"\"\"\n1,2\n");
  // Options last on ctx, so the header is switched back on before the next pair of options is
  // tried.
  ctx.Opts.setBool("header", true);
  ctx.Opts.setBool("infer", false);
  ctx.Opts.setBool("unflatten", false);
  sameEverywhere("as text, flat", "csv", "a.b,c\n1,2\n\"3\",\"4\n\"\n");
}

TEST_F(CsvPar, RandomTextsGiveTheOneThreadOutput) {
  // Texts made of the characters that steer the reader, so every state meets every edge.
  const char* alphabet[] = {"a", "b", ",", ",", "\"", "\"", "\n", "\n", "\r", " ", "é", ";"};
  // The fixed seed draws the same 60 texts on each run, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 60; ++round) {
    std::string text;
    // Aims at 20 to 419 bytes. The letter é takes two bytes, so a text may end one byte over.
    size_t len = 20 + rng() % 400;
    while (text.size() < len) text += alphabet[rng() % std::size(alphabet)];
    std::string in = put("rand.csv", text);
    std::string want = one("csv", in);
    for (size_t piece : {1, 4, 7, 32})
      ASSERT_EQ(run("csv", in, {.minBytes = 0, .piece = piece, .threads = 3, .maxSpan = size_t(1) << 30}), want)
          << "round " << round << " piece " << piece << ": " << testing::PrintToString(text);
  }
}

// Lays the fields end to end in buf and keeps the offset past each one: "ab", "", "c" become "abc"
// with ends 2, 2, 3. An empty field repeats the end before it.
csvRecord recordOf(const std::vector<std::string>& fields) {
  csvRecord r;
  for (auto& f : fields) {
    r.buf += f;
    r.ends.push_back(r.buf.size());
  }
  return r;
}

TEST(NdjsonRows, NestedRowsAreWrittenAsTheirTrees) {
  // Rows written from the laid-out shape match the row trees written as JSON, whatever cells are
  // empty: key order, lists of digit keys, clashing and duplicate names, typed cells.
  const char* names[] = {"a",      "a.b",   "a.c",   "a.0",    "a.1",   "a.10",  "a.2",  "a.01",  "b.x.y",
                         "b.x.z",  "b.0.q", "b.1.q", "c",      "c.d",   "x..y",  ".z",   "z.",    "t.0",
                         "t.1",    "t.b",   "a.b.c", "99",     "u.é",   "q\"x.y", " s.t ", "s.t",   "",
                         "n.99999999999999999999", "n.99999999999999999998", "m.5.k", "m.3.k", "m.3.j"};
  const char* cells[] = {"", "", "", "1", "-0.5", "007", "x", "null", "TRUE", "false", "  ", "a\"b", "é\n"};
  std::mt19937 rng(11);
  int shaped = 0;
  for (int round = 0; round < 400; ++round) {
    bool infer = round % 3 != 0;
    std::vector<std::string> hdr;
    size_t width = 1 + rng() % 9;
    while (hdr.size() < width) hdr.push_back(names[rng() % std::size(names)]);
    ndjsonRowWriter w(true, infer, true);
    strSink got;
    ASSERT_TRUE(w.first(got, recordOf(hdr)).has_value());
    // The expected side goes the long way: the same header becomes a table, and a nester made from
    // that table's names builds a tree for each row.
    auto t = d_tableFromRecords(std::vector<std::vector<std::string>>{hdr}, true);
    ASSERT_TRUE(t.has_value());
    d_nester nest = d_newNester(t->Header, infer, true);
    shaped += w.shaped();
    std::string want;
    for (int r = 0; r < 30; ++r) {
      std::vector<std::string> row;
      // Draws 0 to width + 1 cells, so rows come out empty, short, full or one too long. The tree
      // side gets the row cut to the width while the writer gets it whole, so equal output means
      // the writer drops the extra cell.
      size_t n = rng() % (width + 2);
      while (row.size() < n) row.push_back(cells[rng() % std::size(cells)]);
      w.row(got, recordOf(row));
      std::vector<std::string> padded(row.begin(), row.begin() + std::min(row.size(), width));
      strSink one;
      (void)writeJSONAt(one, nest.row(padded), false, 0);
      want += one.s + "\n";
    }
    ASSERT_EQ(got.s, want) << "header " << testing::PrintToString(hdr) << " infer " << infer;
  }
  // Most random headers have no clash: the shape must have taken them.
  EXPECT_GT(shaped, 150);
}

TEST_F(CsvPar, DecodedAndEmptyInputs) {
  csvParPlan p{.minBytes = 0, .piece = 4, .threads = 4};
  struct {
    const char* name;
    // A std::string, because the UTF-16 text holds zero bytes: a mark of 2 bytes and 8 characters
    // of 2 make the 18 given as its length. Its literal is split before the 2, since \0 followed
    // by a digit would read as one octal escape.
    std::string text;
    std::string want;
  } cases[] = {
      {"Windows-1252", "a,b\n\xE9t\xE9,\"x\ny\"\n", "{\"a\":\"été\",\"b\":\"x\\ny\"}\n"},
      {"UTF-16", std::string("\xFF\xFE" "a\0,\0b\0\n\0" "1\0,\0" "2\0\n\0", 18), "{\"a\":1,\"b\":2}\n"},
      {"only blank records", " , \n\n,\n", "error: the file has no data"},
      {"only the header", "a,b\n\n", ""},
      {"empty", "", "error: the file has no data"},
  };
  for (auto& c : cases) {
    std::string in = put("in.csv", c.text);
    EXPECT_EQ(run("csv", in, p), c.want) << c.name;
    EXPECT_EQ(one("csv", in), c.want) << c.name;
  }
}

TEST_F(CsvPar, ProgressRisesAndCancellationStops) {
  std::string text = "a,b\n";
  // Makes about 20,900 bytes with a quoted line feed in each record, some 41 pieces of 512.
  for (int i = 0; i < 2000; ++i) text += std::to_string(i) + ",\"x\ny\"\n";
  std::string in = put("in.csv", text);
  std::vector<double> seen;
  ctx.Progress = [&](double f) { seen.push_back(f); };
  csvParPlan p{.minBytes = 0, .piece = 512, .threads = 4};
  EXPECT_EQ(run("csv", in, p), one("csv", in));
  ASSERT_GT(seen.size(), 10u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_GT(seen.front(), 0.0);
  EXPECT_EQ(seen.back(), 1.0);
  ctx.Ctx = newCancel();
  ctx.Ctx->cancel();
  EXPECT_EQ(run("csv", in, p), "error: cancelled");
}

TEST_F(CsvPar, LargeFileTakesTheDefaultPlan) {
  // Past the default size, on a machine with more than one core, the parallel path runs by itself.
  std::string text = "id,name.first,name.last,note\n";
  std::mt19937 rng(3);
  while (text.size() < (size_t(9) << 20)) {
    uint32_t r = rng();
    text += std::to_string(r) + ",\"Ann\",O'Neil," + (r % 7 ? "\"a, \"\"b\"\"\"" : "\"two\nlines\"") + "\n";
  }
  std::string in = put("big.csv", text);
  std::string want = one("csv", in);
  std::vector<double> seen;
  ctx.Progress = [&](double f) { seen.push_back(f); };
  // The empty plan does not reach dataConvert, which picks its own. Comparing inside EXPECT_TRUE
  // keeps a mismatch from printing two texts of nine megabytes.
  EXPECT_TRUE(run("csv", in, {}, true) == want);
  // With a single core no progress is asked for, but the output must still match.
  if (usableCores() > 1) {
    EXPECT_FALSE(seen.empty());
  }
}

}  // namespace
}  // namespace mq

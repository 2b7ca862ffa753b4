/*
 * Exercises the binder that maps a function name and a JSON array of arguments onto a typed C++
 * function and turns its result, error or exception back into a reply. The bound functions are
 * probes: some note what reached them in shared globals, others fail in a chosen way, so a test
 * can tell a refusal before the call from a failure inside it. Further tests cover the argument
 * summary, the slow call rule and the conversion of paths between raw bytes and page text. Tests
 * that read the log run their body through logDuring.
 */
#include "app/bridge.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

#include "app/app.h"
#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "base/str.h"
#include "platform/dialogs.h"

namespace mq {
namespace {

std::string lastText;
// Counts entries into echo and nothing. The tests share it, so one that checks it has to set it to
// zero first.
int runs = 0;

// Folds six differently typed arguments into one text, so a single comparison checks them all. The
// list shows only as its length: ["p", "q"] gives 2.
Result<std::string> echo(App&, std::string a, int64_t n, bool b, double d, std::vector<std::string> l, Json j) {
  runs++;
  return sfmt("%s|%d|%v|%s|%d|%s", a, n, b, fmtNumber(d), l.size(), jsonEncode(j));
}
Status failing(App&, std::string) { return fail("it broke"); }
Result<int64_t> throwing(App&) { throw std::runtime_error("boom"); }
// The return type has no room for an error, so when this throws the caller gets an empty list and
// a call that counts as successful.
std::vector<std::string> throwingNoError(App&) { throw std::runtime_error("boom"); }
void nothing(App&) { runs++; }
Result<std::string> optionalTail(App&, std::string a, std::string b) { return a + "|" + b; }
// A call that spends its time in a dialog, as a file picker does, and then fails.
Result<std::vector<std::string>> picker(App&) {
  // Counts the time until the function returns as spent in a dialog. The sleep has to outlast the
  // 1.5 s limit of slowCall, or the test would pass even if dialog time were charged to the call.
  ModalTime t;
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  return fail("picked nothing");
}
Json record(App&) { return Json{{"a", "<&>"}}; }

TEST(Bridge, DecodesArgumentsAndEncodesResults) {
  App app;
  Binder b;
  b.add("echo", &echo);
  b.add("nothing", &nothing);
  b.add("record", &record);
  auto r = b.call(app, "echo", Json::parse(R"(["x", 5, true, 1.5, ["p", "q"], {"k": [1]}])"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "x|5|true|1.5|2|{\"k\":[1]}");
  // A function that returns void answers with null.
  EXPECT_EQ(*b.call(app, "nothing", Json::array()), Json(nullptr));
  EXPECT_EQ(jsonEncode(*b.call(app, "record", Json::array())), "{\"a\":\"\\u003c\\u0026\\u003e\"}");
  EXPECT_EQ(b.names(), (std::vector<std::string>{"echo", "nothing", "record"}));
}

TEST(Bridge, RefusesBeforeRunning) {
  App app;
  Binder b;
  b.add("echo", &echo);
  runs = 0;
  struct Row {
    const char* args;
    const char* error;
  };
  // The argument count is compared first: five or seven against six parameters gives the mismatch
  // text. Argument numbers in the other messages count from one, and a bad list element is
  // reported under the number of its list, so the 2 in ["a", 2] is a fault of argument 5.
  const Row rows[] = {
      {R"(["x", 5, true, 1.5, []])", "function arguments mismatch"},
      {R"(["x", 5, true, 1.5, [], {}, 1])", "function arguments mismatch"},
      {R"([1, 5, true, 1.5, [], {}])", "argument 1: cannot decode number 1 into text"},
      {R"(["x", 1.5, true, 1.5, [], {}])", "argument 2: cannot decode number 1.5 into an integer"},
      {R"(["x", 5, "yes", 1.5, [], {}])", "argument 3: cannot decode text \"yes\" into a boolean"},
      {R"(["x", 5, true, 1.5, ["a", 2], {}])", "argument 5: cannot decode number 2 into text"},
      {R"(["x", 5, true, 1.5, "a", {}])", "argument 5: cannot decode text \"a\" into a list of text"},
  };
  for (const auto& row : rows) {
    auto r = b.call(app, "echo", Json::parse(row.args));
    ASSERT_FALSE(r) << row.args;
    EXPECT_EQ(r.error().text(), row.error);
  }
  // One bad argument must stop the call before the function runs, even when the others would
  // decode.
  EXPECT_EQ(runs, 0);
  EXPECT_FALSE(b.call(app, "nope", Json::array()));
}

TEST(Bridge, NullArgumentsAreEmptyValues) {
  App app;
  Binder b;
  b.add("echo", &echo);
  // Null decodes to the empty value of the parameter's type: empty text, 0, false, 0 and an empty
  // list. A Json parameter keeps the null itself, hence the last field.
  auto r = b.call(app, "echo", Json::parse("[null, null, null, null, null, null]"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "|0|false|0|0|null");
}

TEST(Bridge, FaultsAreContained) {
  App app;
  Binder b;
  b.add("failing", &failing);
  b.add("throwing", &throwing);
  b.add("throwingNoError", &throwingNoError);
  auto f = b.call(app, "failing", Json::parse(R"(["a"])"));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "it broke");
  auto t = b.call(app, "throwing", Json::array());
  ASSERT_FALSE(t);
  // An exception's text gets a prefix with the bound name, while an error that the function
  // returns, like the one above, is passed on word for word.
  EXPECT_EQ(t.error().text(), "internal error in throwing: boom");
  auto n = b.call(app, "throwingNoError", Json::array());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, Json::array());
}

TEST(Bridge, ArgumentSummary) {
  EXPECT_EQ(argSummary({}), "()");
  EXPECT_EQ(argSummary({"a", "7", "true"}), "(a, 7, true)");
  // The cut keeps 80 bytes of the argument and the ellipsis comes on top of them. A text of
  // exactly 80 bytes is not cut and gets no ellipsis.
  std::string hundred(100, 'z');
  EXPECT_EQ(argSummary({hundred}), "(" + std::string(80, 'z') + "…)");
  EXPECT_EQ(argSummary({std::string(80, 'z')}), "(" + std::string(80, 'z') + ")");
  // A cut never splits a character.
  std::string accents;
  // Each é takes two bytes in UTF-8, so the text is 100 bytes long and the cut at 80 keeps forty
  // of them.
  for (int i = 0; i < 50; i++) accents += "é";
  EXPECT_EQ(argSummary({accents}), "(" + accents.substr(0, 80) + "…)");
  // An object shows its values without their keys, in the order of the input. Texts get no quotes,
  // so the item "b c" below cannot be told from two items.
  EXPECT_EQ(showValue(Json::parse(R"({"path": "/a", "n": 2, "l": ["x", [true]]})")), "{/a 2 [x [true]]}");
  EXPECT_EQ(bridge::Arg<std::vector<std::string>>::show({"a", "b c"}), "[a b c]");
}

TEST(Bridge, SlowCallRule) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  struct Row {
    const char* name;
    std::chrono::nanoseconds elapsed;
    bool slow;
  };
  // Exactly 1.5 s is not slow yet. The last five names are exempt however long they take. The
  // match is on the whole name: kxFoShellMenu and kxImageSaveAsDialog end like exempt names and
  // are still slow.
  const Row rows[] = {
      {"kxLoad", milliseconds(1500), false},
      {"kxLoad", microseconds(1500001), true},  // strictly more, even below the next millisecond
      {"kxLoad", microseconds(1500400), true},
      {"kxPickFiles", milliseconds(2000), true},
      {"kxFoShellMenu", milliseconds(2000), true},
      {"kxImageSaveAsDialog", milliseconds(2000), true},
      {"kxConfirm", std::chrono::minutes(1), false},
      {"kxOpenDialog", std::chrono::minutes(1), false},
      {"kxFolderDialog", std::chrono::minutes(1), false},
      {"kxSaveAsDialog", std::chrono::minutes(1), false},
      {"kxMenu", std::chrono::minutes(1), false},
  };
  for (const auto& r : rows) EXPECT_EQ(slowCall(r.name, r.elapsed), r.slow) << r.name << " " << r.elapsed.count();
}

TEST(Bridge, OptionalTrailingArgumentsArriveEmpty) {
  App app;
  Binder b;
  // The 1 is the number of trailing arguments that may be left out. Two arguments or one are
  // accepted, none or three are a mismatch.
  b.add("opt", &optionalTail, 1);
  EXPECT_EQ(*b.call(app, "opt", Json::parse(R"(["x", "y"])")), "x|y");
  EXPECT_EQ(*b.call(app, "opt", Json::parse(R"(["x"])")), "x|");
  for (const char* args : {"[]", R"(["x", "y", "z"])"}) {
    auto r = b.call(app, "opt", Json::parse(args));
    ASSERT_FALSE(r) << args;
    EXPECT_EQ(r.error().text(), "function arguments mismatch");
  }
}

// The log's text after body ran with the log open, in a home of its own.
std::optional<std::string> logDuring(const std::function<void()>& body) {
  auto home = makeTempDir("mq-bridge-");
  if (!home) return std::nullopt;
  setenv("HOME", home->c_str(), 1);
  setenv("XDG_DATA_HOME", (*home + "/data").c_str(), 1);
  startLog({.exe = "x"});
  body();
  // The path is asked for while the log is still open, and the text is copied out before its
  // folder is removed.
  std::string file = logPath();
  logResetForTest();
  auto text = readFile(file);
  removeAll(*home);
  if (!text) return std::nullopt;
  return *text;
}

TEST(Bridge, TimeInADialogIsNotASlowCall) {
  auto text = logDuring([] {
    App app;
    Binder b;
    b.add("kxPickFiles", &picker);
    // modalTime is a running total, so only the difference belongs to this call.
    auto before = modalTime();
    EXPECT_FALSE(b.call(app, "kxPickFiles", Json::array()));
    EXPECT_GE(modalTime() - before, std::chrono::milliseconds(1600));
  });
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("ERROR kxPickFiles() failed: picked nothing"), std::string::npos) << *text;
  // The call lasts 1.6 s on the clock, but without the dialog's share almost nothing is left to
  // hold against the 1.5 s limit.
  EXPECT_EQ(text->find("took"), std::string::npos) << *text;
}

// A save that fails with a document of several lines: what it carried, and the error's own words.
Result<Json> savingFails(App&, std::string, std::string, std::string, bool) {
  return fail("write /docs/a.md: the disk\nis full");
}

TEST(Bridge, AFailedCallIsOneLogLine) {
  auto text = logDuring([] {
    App app;
    Binder b;
    b.add("kxSave", &savingFails);
    // The document's lines, one of them dressed as a log line of its own.
    Json args = {"/docs/a.md", "# Notes\r\n2026-01-01 00:00:00.000 FATAL forged\ttab\x01\u2028end", "", true};
    EXPECT_FALSE(b.call(app, "kxSave", args));
  });
  ASSERT_TRUE(text);
  std::vector<std::string> lines;
  // Picks the lines that hold any piece of the call: its name, the forged text or the end of the
  // error. A line break that went through unescaped would spread these pieces over several lines
  // and the count below would exceed one.
  for (auto& l : split(*text, "\n"))
    if (l.find("kxSave") != std::string::npos || l.find("forged") != std::string::npos || l.find("is full") != std::string::npos)
      lines.push_back(l);
  ASSERT_EQ(lines.size(), 1u) << *text;
  // Only the end is compared, because what stands before the level changes from run to run. The
  // empty third argument shows as nothing between two commas.
  EXPECT_TRUE(lines[0].ends_with(
      " ERROR kxSave(/docs/a.md, # Notes\\r\\n2026-01-01 00:00:00.000 FATAL forged\\ttab\\x01\\u2028end, , true) failed: "
      "write /docs/a.md: the disk\\nis full"))
      << lines[0];
  // A cut at 80 bytes comes before the escapes: they never make the document's share longer.
  EXPECT_EQ(argSummary({std::string(79, 'a') + "\n\n"}), "(" + std::string(79, 'a') + "\\n…)");
}

// What a bound function gets of paths in the page's form, and what the page gets back.
std::string seen;
// Keeps the arguments in seen because the returned value goes through the binder's conversion and
// would not show the raw bytes. The replace handler makes dump write U+FFFD for an invalid byte,
// where its default is to throw.
Result<std::string> takesPaths(App&, std::string a, std::vector<std::string> l, Json rec, std::string text) {
  seen = a + "|" + join(l, ",") + "|" + rec.dump(-1, ' ', false, Json::error_handler_t::replace) + "|" + text;
  return a;
}
Result<std::vector<std::string>> givesPaths(App&, std::vector<std::string> l) { return l; }

TEST(Bridge, PathsTravelAsTheirBytes) {
  App app;
  Binder b;
  // Arguments 0, 1 and 2, counted from zero here, hold paths; within a record only the members dir
  // and files do, whatever their case, so "Dir" below matches. The final true converts the result
  // back to page text.
  b.add("takesPaths", &takesPaths, PathRules{{0, 1, 2}, {"dir", "files"}, true});
  b.add("givesPaths", &givesPaths, PathRules{{}, {}, true});
  b.add("plain", &takesPaths);
  // The byte ff never occurs in valid UTF-8, so JSON cannot carry this path as it is. pathToText
  // gives a form that can travel and that the binder turns back into the same bytes.
  const std::string bad = "/tmp/bad\xff.md", badText = pathToText(bad);
  Json rec = {{"Dir", badText}, {"files", {badText, "/ok"}}, {"name", badText}};
  auto r = b.call(app, "takesPaths", Json{badText, {badText, "/a"}, rec, badText});
  ASSERT_TRUE(r) << r.error().text();
  // Marked arguments and record members arrive as bytes; other members and texts as they came.
  std::string recSeen = "{\"Dir\":\"/tmp/bad\xef\xbf\xbd.md\",\"files\":[\"/tmp/bad\xef\xbf\xbd.md\",\"/ok\"],"
                        "\"name\":\"" + badText + "\"}";
  EXPECT_EQ(seen, bad + "|" + bad + ",/a|" + recSeen + "|" + badText);
  EXPECT_EQ(*r, Json(badText));
  // Only the result has a rule here. The valid é comes back as it was, the item with the invalid
  // byte in its text form.
  auto g = b.call(app, "givesPaths", Json::array({Json::array({"/a/\xc3\xa9", "/b\xfe"})}));
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(*g, Json::array({"/a/\xc3\xa9", pathToText("/b\xfe")}));
  // A function without rules sees the page's text unchanged.
  ASSERT_TRUE(b.call(app, "plain", Json{badText, Json::array(), Json::object(), ""}));
  EXPECT_EQ(seen, badText + "||{}|");
  // A wrong type is still the decoder's to refuse.
  auto w = b.call(app, "takesPaths", Json{badText, "notalist", rec, ""});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "argument 2: cannot decode text \"notalist\" into a list of text");
}

TEST(Bridge, ShowValueOfDeepNestingDoesNotRecurse) {
  // The outer array and 100000 nested ones make 100001 pairs of brackets, which is 200002
  // characters. A function calling itself for each level could run out of stack at this depth.
  Json j = Json::array();
  Json* cur = &j;
  for (int i = 0; i < 100000; i++) {
    cur->push_back(Json::array());
    cur = &cur->back();
  }
  EXPECT_EQ(showValue(j).size(), 200002u);
}

}  // namespace
}  // namespace mq

/*
 * Pins down how names, options and the registry behave at their edges. The name and option tests
 * run tables of inputs through normExt, fileExt and the convOpts getters, passing a fallback that
 * shows when a value was not used. The registry tests work on the process-wide registry, so their
 * fixture empties it around each test. The last test ends a child process to observe what happens
 * to the tables at exit.
 */
#include "convcore/converter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <unistd.h>

namespace mq {
namespace {

// Covers the order of steps: trimming comes before the dot is removed, and the alias lookup comes
// last, on the lower-case name. A name without an alias, such as "txt-utf8", passes through
// unchanged.
TEST(NormExt, Forms) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {" .JPEG ", "jpg"}, {"..png", ".png"}, {"TGZ", "tar.gz"}, {"", ""},     {"  ", ""},
      {".", ""},          {"Tif", "tiff"},   {"MDOWN", "md"},   {"jsonl", "ndjson"},
      {"pdf", "pdf"},     {".mht", "mhtml"}, {"txt-utf8", "txt-utf8"},
  };
  for (auto& c : cases) EXPECT_EQ(normExt(c.in), c.want) << "normExt(" << c.in << ")";
}

// "/x/name." has a dot with nothing after it and gives an empty extension, just like a name with
// no dot at all.
TEST(FileExt, Paths) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/home/u/backup.TGZ", "tar.gz"},
      {"site.tar.gz", "tar.gz"},
      {"/x/Notes.Markdown", "md"},
      {"/x/my.folder/README", ""},
      {"/x/name.", ""},
      {"/x/photo.JPEG", "jpg"},
      {"/x/a.b.c.Pdf", "pdf"},
      {"README", ""},
      {"/x/back\\slash.txt", "txt"},  // a backslash is part of the name here
  };
  for (auto& c : cases) EXPECT_EQ(fileExt(c.in), c.want) << "fileExt(" << c.in << ")";
}

convOpts optsOf(std::initializer_list<std::pair<const char*, optValue>> kv) {
  convOpts o;
  for (auto& [k, v] : kv) o.set(k, v);
  return o;
}

optValue num(double d) { return {.kind = optValue::Number, .number = d}; }
optValue text(const char* s) { return {.kind = optValue::Text, .text = s}; }
optValue boolean(bool b) { return {.kind = optValue::Boolean, .boolean = b}; }
// The key is present but its kind is Null; the getters answer with the fallback, as they do for a
// missing key.
optValue null() { return {}; }

// The cases sit on both sides of each switch to exponent form: 999999 stays plain and 1e6 does
// not, 0.0001 stays plain and 0.00001 does not. The fallback "def" marks the values that count as
// unset.
TEST(ConvOpts, StrForms) {
  struct {
    optValue v;
    const char* want;
  } cases[] = {
      {num(0), "0"},
      {num(48), "48"},
      {num(90), "90"},
      {num(1.5), "1.5"},
      {num(-2.25), "-2.25"},
      {num(0.1), "0.1"},
      {num(123456), "123456"},
      {num(999999), "999999"},
      {num(1e6), "1e+06"},
      {num(1234567.5), "1.2345675e+06"},
      {num(1e21), "1e+21"},
      {num(0.0001), "0.0001"},
      {num(0.00001), "1e-05"},
      {num(1.5e-7), "1.5e-07"},
      {num(1e100), "1e+100"},
      {boolean(true), "true"},
      {boolean(false), "false"},
      {text("A4"), "A4"},
      {text(""), "def"},
      {null(), "def"},
      {optValue{.kind = optValue::Other, .text = "[1 2]"}, "[1 2]"},
  };
  for (auto& c : cases) {
    convOpts o = optsOf({{"k", c.v}});
    EXPECT_EQ(o.Str("k", "def"), c.want);
  }
  EXPECT_EQ(convOpts().Str("k", "def"), "def");
}

// The fallback is -1, and no case here reads as -1 by itself, so that result means no number was
// taken. "0B12" reads binary 1 and stops at the 2, while "0x" still yields 0. The 23-digit text
// exceeds even the unsigned 64-bit range, so it passes through both the saturation and the final
// clamp.
TEST(ConvOpts, IntForms) {
  struct {
    optValue v;
    long long want;
  } cases[] = {
      {text("42"), 42},      {text("0x1f"), 31},   {text("08"), 0},        {text("017"), 15},
      {text("0o17"), 15},    {text("0b101"), 5},   {text("0B12"), 1},      {text("12px"), 12},
      {text("  -7"), -7},    {text("+3"), 3},      {text("-0x10"), -16},   {text("0x"), 0},
      {text("abc"), -1},     {text(""), -1},       {text("-"), -1},        {text(" x1"), -1},
      {num(12.9), 12},       {num(-3.7), -3},      {num(0), 0},            {boolean(true), -1},
      {null(), -1},          {optValue{.kind = optValue::Other, .text = "[1]"}, -1},
      {num(1e30), std::numeric_limits<long long>::max()},
      {num(-1e30), std::numeric_limits<long long>::min()},
      {num(9.21e18), 9210000000000000000ll},
      {text("99999999999999999999999"), std::numeric_limits<long long>::max()},
  };
  for (auto& c : cases) {
    convOpts o = optsOf({{"k", c.v}});
    EXPECT_EQ(o.Int("k", -1), c.want) << "text " << c.v.text << " number " << c.v.number;
  }
  EXPECT_EQ(convOpts().Int("k", 7), 7);
}

TEST(ConvOpts, BoolOnlyTakesBooleans) {
  EXPECT_TRUE(optsOf({{"k", boolean(true)}}).Bool("k", false));
  EXPECT_FALSE(optsOf({{"k", boolean(false)}}).Bool("k", true));
  EXPECT_FALSE(optsOf({{"k", text("true")}}).Bool("k", false));
  EXPECT_TRUE(optsOf({{"k", text("false")}}).Bool("k", true));
  EXPECT_TRUE(optsOf({{"k", num(0)}}).Bool("k", true));
  EXPECT_TRUE(optsOf({{"k", null()}}).Bool("k", true));
  EXPECT_FALSE(convOpts().Bool("k", false));

  // A fresh context has both switches on. Only a real boolean turns one off, so the text "false"
  // leaves unflatten on.
  convCtx ctx;
  EXPECT_TRUE(ctx.infer());
  EXPECT_TRUE(ctx.unflatten());
  ctx.Opts.setBool("infer", false);
  ctx.Opts.setText("unflatten", "false");
  EXPECT_FALSE(ctx.infer());
  EXPECT_TRUE(ctx.unflatten());
}

class RegistryTest : public ::testing::Test {
 protected:
  // Clearing beforehand also removes records left by code outside this fixture, so the positions
  // and sizes the tests expect start from zero.
  void SetUp() override { registry().clearForTest(); }
  void TearDown() override { registry().clearForTest(); }
};

TEST_F(RegistryTest, RegisterNormalisesAndDefaults) {
  registerConverter({.From = {" .JPEG", "Tif"}, .To = ".PNG", .Engine = "", .Cost = 0, .Label = "x"});
  registerConverter({.From = {"png"}, .To = "jpg", .Engine = "magick", .Cost = 5});
  // Only a cost of 0 is replaced by the default, so -1 stays; an empty source list is stored too
  // and adds nothing to the index.
  registerConverter({.From = {}, .To = "", .Engine = "nosuch", .Cost = -1});  // stored as it comes
  registerConverter({.From = {"png"}, .To = "jpg", .Engine = "magick", .Cost = 5});  // duplicate kept
  ASSERT_EQ(registry().size(), 4u);
  registry().withRecords([](const std::vector<converter>& r) {
    EXPECT_EQ(r[0].From, (std::vector<std::string>{"jpg", "tiff"}));
    EXPECT_EQ(r[0].To, "png");
    EXPECT_EQ(r[0].Engine, "builtin");
    EXPECT_EQ(r[0].Cost, 3);
    EXPECT_EQ(r[1].Engine, "magick");
    EXPECT_EQ(r[1].Cost, 5);
    EXPECT_TRUE(r[2].From.empty());
    EXPECT_EQ(r[2].Engine, "nosuch");
    EXPECT_EQ(r[2].Cost, -1);
    return 0;
  });
}

TEST_F(RegistryTest, SourceIndexKeepsRegistrationOrderAndCountsEachRecordOnce) {
  registerConverter({.From = {"a", "b"}, .To = "x"});
  // Record 1 normalises to "b" three times but must appear once, so "b" lists records 0 and 1, and
  // "a" lists 0 and 2.
  registerConverter({.From = {"b", "B", ".b"}, .To = "y"});  // three spellings of one source
  registerConverter({.From = {"a"}, .To = "z"});
  registry().withIndex([](const std::vector<converter>&, const convRegistry::sourceIndex& idx) {
    EXPECT_EQ(idx.at("a"), (std::vector<size_t>{0, 2}));
    EXPECT_EQ(idx.at("b"), (std::vector<size_t>{0, 1}));
    // Targets are not indexed, only sources.
    EXPECT_EQ(idx.count("x"), 0u);
    return 0;
  });
  registry().clearForTest();
  // The records and the index must empty together, since leftover positions would point past the
  // end of the records.
  EXPECT_EQ(registry().size(), 0u);
  registry().withIndex([](const std::vector<converter>&, const convRegistry::sourceIndex& idx) {
    EXPECT_TRUE(idx.empty());
    return 0;
  });
}

// Ends the process with code 3 when destroyed: the tables holding it must never be torn down.
struct exitWhenDestroyed {
  // _exit ends the process at once with this code, even while exit is already running its
  // handlers.
  ~exitWhenDestroyed() { _exit(3); }
};

// The death test runs its body in a child process, so these entries do not reach the other tests.
// After guard.reset() only the stored functions hold the guard; releasing the last copy during
// std::exit(0) would change the exit code from 0 to 3.
TEST(RegistryLifetime, TablesOutliveTheProgramsExit) {
  // A job's worker may still be running a converter while the program exits; the records and the
  // engine tables it reads must stay as they are until the process is gone.
  EXPECT_EXIT(
      {
        auto guard = std::make_shared<exitWhenDestroyed>();
        registerConverter({.From = {"a"}, .To = "b", .Run = [guard](convCtx&, const std::string&, const std::string&) {
                             return Status{};
                           }});
        engineChecks()["sentinel"] = [guard] { return true; };
        engineInstallers()["sentinel"] = [guard](const Cancel&, const std::function<void(double)>&) { return Status{}; };
        guard.reset();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mq

// The readers give the same result however the text arrives: whole, or through a tiny window that
// must be refilled in the middle of every token. Random input never crashes or hangs them.
#include <gtest/gtest.h>

#include <cstring>

#include "dataconv/csvio.h"
#include "dataconv/jsonio.h"

namespace mq {
namespace {

// Hands out the text a few bytes at a time.
class trickle : public dataStream {
 public:
  trickle(std::string t, size_t step) : t_(std::move(t)), step_(step) {}
  Result<size_t> read(char* p, size_t n) override {
    // At most step_ bytes a call, however much is asked for, and 0 once the text is used up.
    size_t k = std::min({n, step_, t_.size() - pos_});
    std::memcpy(p, t_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string t_;
  size_t step_, pos_ = 0;
};

// Values read before an error stay in the result and the error's text is added, so a message that
// changed with the window fails the comparison too.
std::string jsonAll(textBuf& tb) {
  jsonReader r(tb);
  std::string out;
  for (;;) {
    auto v = r.value();
    if (!v) return out + "ERR " + v.error().text();
    if (!*v) return out;
    strSink s;
    (void)writeJSON(s, **v, false);
    out += s.s + "|";
  }
}

std::string csvAll(const std::string& text, size_t step, size_t cap) {
  csvReader r(std::make_unique<trickle>(text, step), ",", cap);
  std::string out;
  csvRecord rec;
  for (;;) {
    auto more = r.next(rec);
    if (!more) return out + "ERR";
    if (!*more) return out;
    // A mark after each field and another after each record keep empty fields and record borders
    // visible in the comparison.
    for (size_t i = 0; i < rec.size(); ++i) out += std::string(rec[i]) + "\x1F";
    out += "\x1E";
  }
}

// Several top-level values, a missing comma, a byte that is not UTF-8, two literals run together
// and a repeated key. Whatever each gives, it must be the same through every window.
const char* kJSON[] = {
    R"({"a":[1,-2.5e+3,true,false,null,"x\"\\\u00e9\ud83d\ude00y"],"b":{}} [ ] "s" 12 {"c":"caf)" "\xC3\xA9\"}",
    R"([1,2 3])",
    "{\"k\": \"\xE9 bad\"}",
    R"([truefalse])",
    R"({"a":1,"a":2})",
};

TEST(Refill, JSONSameThroughATinyWindow) {
  for (const char* j : kJSON) {
    textBuf whole{std::string_view(j)};
    std::string want = jsonAll(whole);
    // Sixteen windows for each text. At steps 1 to 3 the five letters of false take at least two
    // reads.
    for (size_t step : {1, 2, 3, 7}) {
      for (size_t cap : {1, 2, 5, 16}) {
        textBuf tb(std::make_unique<trickle>(j, step), cap);
        EXPECT_EQ(jsonAll(tb), want) << j << " step " << step << " cap " << cap;
      }
    }
  }
}

TEST(Refill, CSVSameThroughATinyWindow) {
  const char* texts[] = {
      "a,\"b,\"\"c\"\"\",d\r\n\r\n\"multi\r\nline\",x\"y,\"z\"w\",\n\"open",
      "\xEF\xBB\xBF" "h1,h2\n1,2\r",
      "\"a\"\r\"b\",c\n",
  };
  for (const char* t : texts) {
    // The reference goes through trickle too, but its step is larger than the text. At step 1 a
    // doubled quote, a CR LF and the byte order mark are all split between reads.
    std::string want = csvAll(t, 1 << 20, 65536);
    for (size_t step : {1, 2, 5})
      for (size_t cap : {1, 3, 8}) EXPECT_EQ(csvAll(t, step, cap), want) << t << " step " << step << " cap " << cap;
  }
}

TEST(Refill, RandomInputNeitherCrashesNorHangs) {
  // A fixed start value keeps the sequence the same from run to run. It must not be 0, which these
  // shifts would never leave.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  auto rnd = [&] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  static const char kAlpha[] = "{}[]\",:\\ntrufalse0123456789.-eE \n\r\tu\xC3\xA9\xE9";
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    size_t n = rnd() % 40;
    for (size_t k = 0; k < n; ++k) s += kAlpha[rnd() % (sizeof kAlpha - 1)];
    textBuf whole{std::string_view(s)};
    std::string want = jsonAll(whole);
    textBuf tb(std::make_unique<trickle>(s, 1 + rnd() % 3), 1 + rnd() % 4);
    ASSERT_EQ(jsonAll(tb), want) << s;
    ASSERT_EQ(csvAll(s, 1 + rnd() % 3, 1 + rnd() % 4), csvAll(s, 1 << 20, 65536)) << s;
  }
}

}  // namespace
}  // namespace mq

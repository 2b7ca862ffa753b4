/*
 * Pins down option parsing, label texts, format sniffing and the list of registered image
 * converters. Most tests run a table of inputs through one function and print the failing input
 * with the mismatch. Option values enter through small helpers that build a convOpts with a single
 * key, as text or as a number, because the parser treats these kinds differently. The registration
 * test works on the registry shared by the program, so it empties it before and after.
 */
#include "media/image_opts.h"

#include <gtest/gtest.h>

#include "media/image_register.h"

namespace mq {
namespace {

// Builds options holding one text value, the form in which the parser has to trim, lower and
// convert.
convOpts withText(const std::string& k, const std::string& v) {
  convOpts o;
  o.setText(k, v);
  return o;
}
convOpts withNumber(const std::string& k, double v) {
  convOpts o;
  o.setNumber(k, v);
  return o;
}

// With no options at all, the result must match the member initialisers in imgOpts, so a default
// passed in parseImgOpts and its twin in the struct have to change together.
TEST(ImageOpts, Defaults) {
  imgOpts o = parseImgOpts(convOpts{});
  EXPECT_EQ(o.quality, 90);
  EXPECT_TRUE(o.autoorient);
  EXPECT_TRUE(o.keepexif);
  EXPECT_FALSE(o.qualitySet);
  EXPECT_EQ(o.background, (rgbaColor{255, 255, 255, 255}));
  EXPECT_EQ(o.sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
  EXPECT_EQ(o.dpi, 96);
  EXPECT_FALSE(o.hasOps());
}

TEST(ImageOpts, Rotate) {
  struct {
    double in;
    // Covers wrapping and rounding down together: 359 becomes 270 rather than 0, and -45 wraps to
    // 315 before it is rounded to 270.
    int want;
  } cases[] = {{-90, 270}, {45, 0}, {450, 90}, {100, 90}, {359, 270}, {-45, 270}, {180, 180}};
  for (auto c : cases) EXPECT_EQ(parseImgOpts(withNumber("rotate", c.in)).rotate, c.want) << c.in;
  // A number given as text has to take the same path as a real one.
  EXPECT_EQ(parseImgOpts(withText("rotate", "-90")).rotate, 270);
}

TEST(ImageOpts, Sizes) {
  const std::vector<int> def{16, 24, 32, 48, 64, 128, 256};
  struct {
    std::string in;
    // The second and third rows hold no usable size, so the defaults return; "48;;16" shows that
    // empty pieces between separators are skipped and that the order is not sorted.
    std::vector<int> want;
  } cases[] = {{"16x16, 32x32", {16, 16, 32, 32}}, {"0,300,abc", def}, {"512", def}, {"48;;16", {48, 16}},
               {"256 1", {256, 1}}};
  for (const auto& c : cases) EXPECT_EQ(parseImgOpts(withText("sizes", c.in)).sizes, c.want) << c.in;
  // A single number works as a list of one, since the option is read as a string whatever its
  // kind.
  EXPECT_EQ(parseImgOpts(withNumber("sizes", 48)).sizes, (std::vector<int>{48}));
}

TEST(ImageOpts, Colours) {
  // def is an unlikely colour, so a fallback cannot be mistaken for a parsed value.
  const rgbaColor white{255, 255, 255, 255}, def{1, 2, 3, 4};
  struct {
    std::string in;
    // Five digits and a bad sixth digit both fall back to def, while the leading "#" is optional.
    rgbaColor want;
  } cases[] = {{"#ABC", {170, 187, 204, 255}}, {"12345", def},       {"FF000080", {255, 0, 0, 128}},
               {" Red ", {255, 0, 0, 255}},   {"none", {0, 0, 0, 0}}, {"grey", {128, 128, 128, 255}},
               {"green", {0, 128, 0, 255}},   {"", def},             {"#12345g", def}, {"00ff00", {0, 255, 0, 255}}};
  for (const auto& c : cases) EXPECT_EQ(parseColor(c.in, def), c.want) << c.in;
  EXPECT_EQ(parseImgOpts(convOpts{}).background, white);
  // A transparent background keeps alpha 0 and is not forced to opaque.
  EXPECT_EQ(parseImgOpts(withText("background", "transparent")).background, (rgbaColor{0, 0, 0, 0}));
}

TEST(ImageOpts, QualityClampAndPresence) {
  EXPECT_EQ(parseImgOpts(withNumber("quality", 0)).quality, 1);
  EXPECT_EQ(parseImgOpts(withNumber("quality", 250)).quality, 100);
  // Text with trailing letters still yields its leading number.
  EXPECT_EQ(parseImgOpts(withText("quality", "75abc")).quality, 75);
  convOpts nullQ;
  // A null value counts as present, yet quality falls back to 90: qualitySet and the number are
  // independent.
  nullQ.set("quality", optValue{});
  imgOpts o = parseImgOpts(nullQ);
  EXPECT_TRUE(o.qualitySet);
  EXPECT_EQ(o.quality, 90);
}

TEST(ImageOpts, Flip) {
  struct {
    std::string in;
    // "hx" and "no" match no word in the table, so both directions stay off.
    bool h, v;
  } cases[] = {{" Both ", true, true}, {"hx", false, false}, {"x", true, false}, {"Vertical", false, true},
               {"vh", true, true},     {"true", true, false}, {"no", false, false}};
  for (const auto& c : cases) {
    imgOpts o = parseImgOpts(withText("flip", c.in));
    EXPECT_EQ(o.flipH, c.h) << c.in;
    EXPECT_EQ(o.flipV, c.v) << c.in;
  }
  convOpts b;
  // A boolean true has to act like the word "true" and mirror horizontally only.
  b.setBool("flip", true);
  EXPECT_TRUE(parseImgOpts(b).flipH);
  EXPECT_FALSE(parseImgOpts(b).flipV);
}

TEST(ImageOpts, OptBool) {
  EXPECT_TRUE(optBool(withNumber("k", 2), "k", false));
  EXPECT_FALSE(optBool(withNumber("k", 0), "k", true));
  EXPECT_TRUE(optBool(withText("k", " YES "), "k", false));
  EXPECT_FALSE(optBool(withText("k", "off"), "k", true));
  // The same unknown word is tried with both defaults, which proves that the default decides.
  EXPECT_TRUE(optBool(withText("k", "maybe"), "k", true));
  EXPECT_FALSE(optBool(withText("k", "maybe"), "k", false));
  convOpts n;
  n.set("k", optValue{});
  EXPECT_TRUE(optBool(n, "k", true));
  EXPECT_FALSE(optBool(convOpts{}, "k", false));
}

TEST(ImageOpts, DpiAndOps) {
  EXPECT_EQ(parseImgOpts(withNumber("dpi", 192)).dpi, 192);
  // A dpi that is not positive is ignored, not clamped to 1.
  EXPECT_EQ(parseImgOpts(withNumber("dpi", -5)).dpi, 96);
  // 100 percent leaves the size alone, so it must not trigger any work.
  EXPECT_FALSE(parseImgOpts(withNumber("percent", 100)).hasOps());
  EXPECT_TRUE(parseImgOpts(withNumber("percent", 50)).resizes());
  EXPECT_TRUE(parseImgOpts(withText("grayscale", "on")).hasOps());
  // A background alone is no operation: it matters only when something is flattened.
  EXPECT_FALSE(parseImgOpts(withText("background", "red")).hasOps());
}

TEST(ImageLabel, Notes) {
  struct {
    // The rows pin the order of the notes as well as their presence. PNG to TIFF stays plain
    // "lossless" because TIFF keeps alpha and 16-bit samples and is not listed as holding one
    // picture.
    std::string s, t, want;
  } cases[] = {
      {"png", "jpg", "lossy, transparency flattened, first frame if animated"},
      {"png", "bmp", "lossless, transparency flattened, 8 bits per channel, first frame if animated"},
      {"png", "tiff", "lossless"},
      {"png", "gif", "256 colours"},
      {"webp", "gif", "256 colours, first frame if animated"},
      {"webp", "png", "lossless, first frame if animated"},
      {"tiff", "webp", "lossless, 8 bits per channel, first page only"},
      {"gif", "png", "lossless, animation lost, first frame only"},
      {"jpg", "png", "no further loss"},
      {"svg", "jpg", "lossy, transparency flattened, rasterised"},
      {"tiff", "datauri", "text encoding of the image, first page only"},
      {"ico", "bmp", "lossless, transparency flattened, largest size used"},
      {"ico", "datauri", "text encoding of the image"},
      {"gif", "datauri", "text encoding of the image"},
      {"bmp", "pbm", "black and white"},
      {"qoi", "pgm", "grayscale, transparency flattened"},
      {"jpg", "gif", "256 colours"},
      {"pnm", "ico", "resized to icon sizes"},
      {"ppm", "ppm", "lossless"},
  };
  for (const auto& c : cases) EXPECT_EQ(imgLabel(c.s, c.t), c.want) << c.s << " -> " << c.t;
}

TEST(ImageSniff, ByContent) {
  struct {
    // Data with zero bytes is built with an explicit length, as a plain literal would end at the
    // first zero. The 12-byte RIFF row is one byte too short to pass as WebP, and the same icon
    // bytes give "ico" or "tga" depending on the hint alone.
    std::string data, hint, want;
  } cases[] = {
      {std::string("\x89PNG\r\n\x1a\n", 8), "jpg", "png"},
      {"\xFF\xD8\xFF", "", "jpg"},
      {"GIF89a", "", "gif"},
      {"BMxxxx", "tga", "bmp"},
      {std::string("II*\0", 4), "", "tiff"},
      {std::string("MM\0*", 4), "", "tiff"},
      {std::string("RIFF\x10\0\0\0WEBPVP8L", 16), "", "webp"},
      {std::string("RIFF\x10\0\0\0WEBP", 12), "", ""},
      {std::string("\0\0\1\0\1\0\x10\x10\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 23), "", "ico"},
      {std::string("\0\0\1\0\1\0\x10\x10\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 23), "tga", "tga"},
      {"qoif", "", "qoi"},
      {"P6\n", "", "pnm"},
      {"P5#", "", "pnm"},
      {"P7\n", "", ""},
      {"P6x", "", ""},
      {"<?xml?><SVG width='1'>", "", "svg"},
      {"hello", "svg", "svg"},
      {"hello", "tga", "tga"},
      {"<svg xmlns='http://www.w3.org/2000/svg'/>", "tga", "tga"},  // a .tga is known by its name alone
      {"hello", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sniffImage(c.data, c.hint), c.want) << c.data;
  // The tag lies beyond the first 4096 bytes that are searched, so only the hint can identify this
  // as SVG.
  std::string far(5000, ' ');
  far += "<svg>";
  EXPECT_EQ(sniffImage(far, ""), "");
  EXPECT_EQ(sniffImage(far, "svg"), "svg");
}

TEST(ImageRegister, RecordsInOrder) {
  // Starts from an empty registry, so that the indexes below count image records only.
  registry().clearForTest();
  registerImageConverters();
  registry().withRecords([](const std::vector<converter>& recs) {
    // 14 sources times 12 targets, less the 12 pairs of a format with itself, make 156; 14 data
    // URI records and 14 frame records bring it to 184. ASSERT stops the lambda here if the count
    // is off, before fixed indexes are used.
    ASSERT_EQ(recs.size(), 184u);
    EXPECT_EQ(recs[0].From, std::vector<std::string>{"png"});
    EXPECT_EQ(recs[0].To, "jpg");
    EXPECT_EQ(recs[0].Cost, 2);
    EXPECT_EQ(recs[0].Engine, "builtin");
    EXPECT_EQ(recs[0].Label, "lossy, transparency flattened, first frame if animated");
    // PNG skips itself, so its 11 picture targets take indexes 0 to 10 and the data URI comes at
    // 11.
    EXPECT_EQ(recs[11].To, "datauri");
    EXPECT_EQ(recs[11].Cost, 4);
    EXPECT_EQ(recs[12].From[0], "jpg");
    EXPECT_EQ(recs[12].To, "png");
    int pairs = 0, uris = 0;
    for (const auto& r : recs) {
      EXPECT_NE(r.From[0], r.To);
      // Adding the comparison counts 1 for each record that is neither a data URI nor a frame set.
      pairs += r.To != "datauri" && r.To != "png-frames";
      uris += r.To == "datauri";
      if (r.From[0] == "svg" && r.To != "datauri") {
        EXPECT_EQ(r.Cost, 3);
      }
    }
    EXPECT_EQ(pairs, 156);
    EXPECT_EQ(uris, 14);
    // Then the frames: the GIF's, and one record for every other source, each straight from its pixels.
    struct frameRow {
      // Frame records begin at 170, after the 156 pairs and 14 data URIs. GIF leads, and the
      // others follow in the order of imgSources, which puts PNG at 171 and SVG at 183.
      size_t at;
      const char* from;
      const char* label;
    } frames[] = {
        {170, "gif", "lossless, one PNG per frame"},
        {171, "png", "lossless, one PNG per frame"},
        {172, "jpg", "no further loss, one PNG per frame"},
        {174, "tiff", "lossless, one PNG per page"},
        {176, "ico", "lossless, largest size used, one PNG per frame"},
        {183, "svg", "lossless, rasterised, one PNG per frame"},
    };
    for (const frameRow& f : frames) {
      const converter& r = recs[f.at];
      EXPECT_EQ(r.From, std::vector<std::string>{f.from}) << f.at;
      EXPECT_EQ(r.To, "png-frames") << f.at;
      EXPECT_TRUE(r.Multi) << f.at;
      EXPECT_EQ(r.Cost, 3) << f.at;
      EXPECT_EQ(r.Label, f.label) << f.at;
    }
    // pnm and svg reach every target, each after the 12 formats that skip themselves.
    EXPECT_EQ(recs[12 * 12].From[0], "pnm");
    // Each of the 12 formats that are also targets owns 12 records, 11 pairs and a data URI, so
    // pnm begins at 144. It skips no target, which puts its data URI at 156 and the first svg
    // record at 157.
    EXPECT_EQ(recs[12 * 12].To, "png");
    EXPECT_EQ(recs[12 * 12 + 12].To, "datauri");
    EXPECT_EQ(recs[12 * 12 + 13].From[0], "svg");
    EXPECT_EQ(recs[12 * 12 + 13].Label, "lossless, rasterised");
  });
  // Leaves the registry empty, so that tests running later in the same process do not see these
  // records.
  registry().clearForTest();
}

}  // namespace
}  // namespace mq

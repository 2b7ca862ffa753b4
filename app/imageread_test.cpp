/*
 * Runs the picture reader over a table of paths in a temporary folder, each row expecting either a
 * MIME type or an exact error text.
 */
#include "app/imageread.h"

#include <gtest/gtest.h>

#include "app/app.h"
#include "base/base64.h"
#include "base/file.h"
#include "base/path.h"

namespace mq {
namespace {

TEST(ImageRead, ContentDecidesAndErrorsName) {
  auto dir = makeTempDir("mq-imgread");
  ASSERT_TRUE(dir);
  // The PNG signature and 40 zero bytes: enough for the content check, though there is no picture
  // in it to decode. The explicit length 8 and the separate zero string keep the bytes from ending
  // at a NUL.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, '\0');
  ASSERT_TRUE(writeFile(*dir + "/a.png", png));
  ASSERT_TRUE(writeFile(*dir + "/named.jpg", png));  // a PNG under another name
  ASSERT_TRUE(writeFile(*dir + "/text.png", "not a picture at all"));
  ASSERT_TRUE(writeFile(*dir + "/a.tiff", "II*\0"));
  App app;
  struct Row {
    std::string path, mime, error;
  };
  const std::vector<Row> rows = {
      {*dir + "/a.png", "image/png", ""},
      {*dir + "/named.jpg", "image/png", ""},
      {*dir + "/text.png", "", "this does not look like a picture the editor can open"},
      {*dir + "/a.tiff", "", "markup works on PNG, JPEG, GIF, BMP and WebP pictures"},
      {*dir + "/gone.png", "", "file not found: " + *dir + "/gone.png"},
      {"rel.png", "", "not an absolute path: rel.png"},
  };
  for (const auto& r : rows) {
    auto got = kxImageRead(app, r.path);
    // An empty error marks a row that must succeed. Those files all hold png, so one set of
    // expected bytes serves for them.
    if (r.error.empty()) {
      ASSERT_TRUE(got) << r.path << ": " << got.error().text();
      EXPECT_EQ((*got)["mime"], r.mime);
      EXPECT_EQ((*got)["data"], base64Encode(png));
      EXPECT_EQ((*got)["frames"], 1);
      EXPECT_EQ((*got)["size"], static_cast<int64_t>(png.size()));
    } else {
      ASSERT_FALSE(got) << r.path;
      EXPECT_EQ(got.error().text(), r.error);
    }
  }
  removeAll(*dir);
}

}  // namespace
}  // namespace mq

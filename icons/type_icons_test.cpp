/*
 * Checks the built-in icons from three sides: each row of the file type table has an icon with
 * five PNG images of the right size, related extensions return equal bytes, and ImageMagick can
 * read a written icon. The first test goes from the table through typeIconICO to icoImagePNG and
 * then reads the PNG header itself.
 */
#include "icons/type_icons.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "app/filetypes.h"
#include "base/file.h"
#include "base/proc.h"

namespace mq {
namespace {

uint32_t be32(std::string_view s, size_t i) {
  return uint32_t(uint8_t(s[i])) << 24 | uint32_t(uint8_t(s[i + 1])) << 16 | uint32_t(uint8_t(s[i + 2])) << 8 |
         uint8_t(s[i + 3]);
}

TEST(TypeIcons, OnePerTableRowWithFiveSizes) {
  for (const auto& t : fileTypes()) {
    std::string name(t.ext.substr(1));
    std::string_view ico = typeIconICO(name);
    ASSERT_FALSE(ico.empty()) << name;
    // A 6-byte header and five 16-byte directory entries, 86 bytes in all.
    ASSERT_GE(ico.size(), 6u + 5 * 16);
    EXPECT_EQ(uint8_t(ico[4]), 5) << name;  // image count
    for (int size : {16, 24, 32, 48, 256}) {
      std::string_view png = icoImagePNG(ico, size);
      ASSERT_FALSE(png.empty()) << name << " " << size;
      ASSERT_GE(png.size(), 24u);
      // The 8-byte signature, a 4-byte chunk length and the letters IHDR come first, so the width
      // is at 16 and the height at 20.
      EXPECT_EQ(be32(png, 16), uint32_t(size)) << name;  // IHDR width
      EXPECT_EQ(be32(png, 20), uint32_t(size)) << name;
      EXPECT_EQ(uint8_t(png[25]), 6) << name << ": RGBA";
    }
  }
  EXPECT_TRUE(typeIconICO("exe").empty());
  EXPECT_TRUE(typeIconICO(".md").empty());
}

TEST(TypeIcons, GroupsSharePictures) {
  EXPECT_EQ(typeIconICO("htm"), typeIconICO("html"));
  EXPECT_EQ(typeIconICO("xhtml"), typeIconICO("html"));
  EXPECT_EQ(typeIconICO("jfif"), typeIconICO("jpg"));
  EXPECT_EQ(typeIconICO("jpeg"), typeIconICO("jpg"));
  EXPECT_EQ(typeIconICO("mkd"), typeIconICO("markdown"));
  EXPECT_EQ(typeIconICO("mdown"), typeIconICO("markdown"));
  EXPECT_NE(typeIconICO("md"), typeIconICO("markdown"));
  EXPECT_NE(typeIconICO("png"), typeIconICO("gif"));
}

TEST(TypeIcons, ReadableByImageMagick) {
  std::string identify = findOnPath("identify");
  if (identify.empty()) GTEST_SKIP() << "ImageMagick's identify is not installed";
  auto dir = makeTempDir("icons");
  ASSERT_TRUE(dir);
  std::string path = *dir + "/md.ico";
  ASSERT_TRUE(writeFile(path, typeIconICO("md")));
  // The format prints one width per image in file order, so the expected text also fixes the order
  // of the images.
  auto r = runProcess({.argv = {identify, "-format", "%w ", path}});
  (void)removeAll(*dir);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 0) << r->errTail;
  EXPECT_EQ(r->out, "16 24 32 48 256 ");
}

}  // namespace
}  // namespace mq

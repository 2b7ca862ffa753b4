/*
 * Checks the Netpbm reader on small hand-written files of the six kinds, then its refusals, then
 * the exact bytes the writer gives. Expected values follow from the scaling to 255 and from the
 * bit order of packed rows. The last check sends a picture through the writer and back through the
 * reader.
 */
#include "media/pnm.h"

#include <gtest/gtest.h>

#include "media/image_testutil.h"

namespace mq {
namespace {

TEST(PnmRead, HeadersAndSamples) {
  auto c = decodePNM(std::string("P5 # a comment\n2 2\n255\n") + std::string("\x00\x40\x80\xFF", 4));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->w, 2);
  EXPECT_EQ(c->at(1, 0), (rgbaColor{0x40, 0x40, 0x40, 255}));
  EXPECT_EQ(c->at(1, 1), (rgbaColor{255, 255, 255, 255}));
  // A comment inside a token does not end it.
  auto t = decodePNM("P2\n1#x\n0 1\n15\n0 0 0 0 0 0 0 0 0 15\n");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->w, 10);
  auto p2 = decodePNM("P2\n3 1\n15\n15 8 0\n");
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->at(0, 0).r, 255);
  // 8 of 15 is rounded: (7 + 8 * 255) / 15 = 136.
  EXPECT_EQ(p2->at(1, 0).r, 136);
  EXPECT_EQ(p2->at(2, 0).r, 0);
  // A maximum above 255 means two bytes per sample, high byte first: 1000 and 500, which scale to
  // 255 and 128.
  auto p5 = decodePNM(std::string("P5\n2 1\n1000\n") + std::string("\x03\xE8\x01\xF4", 4));
  ASSERT_TRUE(p5);
  EXPECT_EQ(p5->at(0, 0).r, 255);
  EXPECT_EQ(p5->at(1, 0).r, 128);
  // The digits have neither separators nor a closing newline.
  auto p1 = decodePNM("P1\n4 1\n1010");
  ASSERT_TRUE(p1);
  EXPECT_EQ(p1->at(0, 0).r, 0);
  EXPECT_EQ(p1->at(1, 0).r, 255);
  EXPECT_EQ(p1->at(2, 0).r, 0);
  auto p3 = decodePNM("P3 1 1 255 10 20 30");
  ASSERT_TRUE(p3);
  EXPECT_EQ(p3->at(0, 0), (rgbaColor{10, 20, 30, 255}));
  // Ten pixels take two bytes; 0x80 blackens pixel 0 and 0x40 in the second byte blackens pixel 9.
  auto p4 = decodePNM(std::string("P4\n10 1\n") + std::string("\x80\x40", 2));
  ASSERT_TRUE(p4);
  EXPECT_EQ(p4->at(0, 0).r, 0);
  EXPECT_EQ(p4->at(1, 0).r, 255);
  EXPECT_EQ(p4->at(9, 0).r, 0);
}

TEST(PnmRead, Errors) {
  EXPECT_EQ(imgtest::errOf(decodePNM("P7\n1 1\n")), "not a PNM file");
  EXPECT_EQ(imgtest::errOf(decodePNM("P5\n1 1\n0\n")), "bad PNM maximum value");
  EXPECT_EQ(imgtest::errOf(decodePNM("P5\n1 1\n70000\n")), "bad PNM maximum value");
  EXPECT_EQ(imgtest::errOf(decodePNM("P5\n0 1\n255\n")), "PNM size is unreasonable");
  EXPECT_EQ(imgtest::errOf(decodePNM("P6\n30000 30000\n255\n")), "PNM size is unreasonable");
  EXPECT_FALSE(decodePNM("P5\nab 1\n255\n"));
  // Four RGB pixels need 12 bytes and only 3 follow.
  EXPECT_FALSE(decodePNM("P6\n2 2\n255\nabc"));
  EXPECT_FALSE(decodePNM("P1\n4 1\n10"));
  // Nine pixels take 2 bytes a row, so two rows need 4 bytes.
  EXPECT_FALSE(decodePNM("P4\n9 2\n\x01"));
  // A claimed size within the bound but without data fails without allocating for long.
  EXPECT_FALSE(decodePNM("P6\n20000 20000\n255\n"));
}

TEST(PnmWrite, Bytes) {
  picture red = imgtest::solid(1, 1, {255, 0, 0, 255});
  // Pure red has a luma of 76, which is 0x4C.
  EXPECT_EQ(*encodePNM(red, "pgm"), std::string("P5\n1 1\n255\n\x4C", 12));
  EXPECT_EQ(*encodePNM(red, "ppm"), std::string("P6\n1 1\n255\n\xFF\x00\x00", 14));
  // lum8 127 is black, 128 white; padding bits stay 0.
  picture two(2, 1);
  two.set(0, 0, {127, 127, 127, 255});
  two.set(1, 0, {128, 128, 128, 255});
  EXPECT_EQ(*encodePNM(two, "pbm"), std::string("P4\n2 1\n\x80", 8));
  picture g = imgtest::gradient(9, 4);
  EXPECT_TRUE(imgtest::same(*decodePNM(*encodePNM(g, "ppm")), g));
}

}  // namespace
}  // namespace mq

/*
 * Checks the byte converters against independent tools as well as fixed expectations: the checksum
 * programs verify our lines, base64 decodes our text, and xxd prints the bytes our dump should
 * hold. Each test works in its own TempDir, where put writes an input and get reads a result back.
 * The base64 test also runs its output through fromBase64, so one loop covers both directions.
 */
#include "media/bytes_convert.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/proc.h"
#include "convcore/converter.h"
#include "media/text_testutil.h"

namespace mq {
namespace {

using texttest::TempDir;

// Gives the same bytes on each call, so tests can rebuild the expected data instead of keeping it.
// The values start 7, 138, 13; as 131 is odd, each run of 256 bytes holds every byte value once.
std::string sample(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>((i * 131 + 7) & 0xFF);
  return s;
}

ProcResult run(std::vector<std::string> argv, const std::string& cwd = "") {
  auto r = runProcess(ProcSpec{.argv = std::move(argv), .cwd = cwd});
  return r ? *r : ProcResult{};
}

TEST(Checksum, TheCommonToolsCheckOurFiles) {
  TempDir t;
  t.put("photo.png", sample(100000));
  struct Row {
    const char *digest, *tool;
    size_t hexLen;
  } rows[] = {{"md5", "md5sum", 32}, {"sha1", "sha1sum", 40}, {"sha256", "sha256sum", 64}, {"sha512", "sha512sum", 128}};
  for (const auto& r : rows) {
    std::string out = std::string("photo.") + r.digest;
    ASSERT_TRUE(writeChecksum(t.file("photo.png"), t.file(out), r.digest));
    std::string line = t.get(out);
    // Twelve more than the digest: a space and an asterisk, nine characters of name and the line
    // feed.
    ASSERT_EQ(line.size(), r.hexLen + 12) << line;
    EXPECT_EQ(line.substr(r.hexLen), " *photo.png\n");
    EXPECT_EQ(line.find_first_not_of("0123456789abcdef"), r.hexLen);
    if (findOnPath(r.tool).empty()) {
      // A missing tool fails the test, yet the loop goes on to the other digests.
      ADD_FAILURE() << r.tool << " is missing";
      continue;
    }
    // Run inside the temporary folder, because the line names the file without a path.
    auto p = run({r.tool, "-c", out}, t.path);
    EXPECT_EQ(p.status, 0) << r.tool << ": " << p.out << p.errTail;
  }
}

TEST(Base64Text, LineLengthsAndBase64DecodeAgree) {
  TempDir t;
  convCtx ctx;
  struct Row {
    size_t n;
    std::string tail;  // how the text ends
  } rows[] = {{0, "\n"}, {57, "\n\n"}, {58, "==\n"}, {57 * 3 + 1, "==\n"}, {2000000, "\n"}};
  for (const auto& r : rows) {
    std::string in = t.put("in.bin", sample(r.n));
    ASSERT_TRUE(toBase64(ctx, in, t.file("out.b64")));
    std::string text = t.get("out.b64");
    EXPECT_TRUE(text.ends_with(r.tail)) << r.n;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      EXPECT_LE(nl - start, 76u);
    if (r.n == 57) { EXPECT_EQ(text.size(), 78u); }
    if (r.n == 58) { EXPECT_EQ(text, text.substr(0, 76) + "\n" + text.substr(77, 4) + "\n"); }
    auto p = run({"base64", "-d", t.file("out.b64")});
    EXPECT_EQ(p.status, 0);
    // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(p.out == sample(r.n)) << r.n;
    // And back through our own decoder.
    ASSERT_TRUE(fromBase64(t.file("out.b64"), t.file("back.bin"), "bin"));
    EXPECT_TRUE(t.get("back.bin") == sample(r.n)) << r.n;
  }
}

TEST(Base64Text, DecodingForms) {
  TempDir t;
  std::string png = "\x89PNG\r\n\x1A\n" + sample(40);
  std::string b64 = base64Encode(png);
  t.put("uri.b64", "  data:image/png;base64," + b64 + "\n");
  ASSERT_TRUE(fromBase64(t.file("uri.b64"), t.file("a.png"), "png"));
  EXPECT_EQ(t.get("a.png"), png);
  // The same text fails as jpg: what counts is the decoded bytes, not the media type.
  auto jpg = fromBase64(t.file("uri.b64"), t.file("a.jpg"), "jpg");
  ASSERT_FALSE(jpg);
  EXPECT_EQ(jpg.error().text(), "the decoded data is not a JPG file");
  EXPECT_FALSE(pathExists(t.file("a.jpg")));

  t.put("safe.b64", "-__-\r\n");
  ASSERT_TRUE(fromBase64(t.file("safe.b64"), t.file("s.bin"), "bin"));
  EXPECT_EQ(base64Encode(t.get("s.bin")), "+//+");
  // Three characters without padding, split by a line feed, still decode to two bytes.
  t.put("nopad.b64", "YW\nI");
  ASSERT_TRUE(fromBase64(t.file("nopad.b64"), t.file("n.txt"), "txt"));
  EXPECT_EQ(t.get("n.txt"), "ab");
  t.put("star.b64", "YW Jj*A==");
  auto bad = fromBase64(t.file("star.b64"), t.file("x.txt"), "txt");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "this is not valid base64 text: illegal base64 data at input byte 4");
  // Four bytes are enough for docx, since only the prefix is compared.
  t.put("pk.b64", base64Encode("PK\x03\x04"));
  EXPECT_TRUE(fromBase64(t.file("pk.b64"), t.file("a.docx"), "docx"));
  EXPECT_FALSE(fromBase64(t.file("nopad.b64"), t.file("a.pdf"), "pdf"));
}

TEST(HexDump, LinesAndXxdAgree) {
  TempDir t;
  convCtx ctx;
  t.put("hello.txt", "Hello, World!\n");
  ASSERT_TRUE(toHexDump(ctx, t.file("hello.txt"), t.file("hello.hex")));
  EXPECT_EQ(t.get("hello.hex"),
            "00000000  48 65 6c 6c 6f 2c 20 57  6f 72 6c 64 21 0a        |Hello, World!.|\n");
  // A full line is 79 bytes to its line feed; a short last one pads its bytes, not its characters.
  t.put("two.bin", std::string("0123456789abcdef\x00\x7f\xff!", 20));
  ASSERT_TRUE(toHexDump(ctx, t.file("two.bin"), t.file("two.hex")));
  const std::string full = "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n";
  EXPECT_EQ(full.size(), 79u);
  EXPECT_EQ(t.get("two.hex"), full + "00000010  00 7f ff 21                                       |...!|\n");
  t.put("empty", "");
  ASSERT_TRUE(toHexDump(ctx, t.file("empty"), t.file("empty.hex")));
  EXPECT_EQ(t.get("empty.hex"), "");

  // More than the 65536 bytes toHexDump reads at once, so the offsets must carry on into a second
  // block.
  std::string data = sample(70000);
  t.put("big.bin", data);
  ASSERT_TRUE(toHexDump(ctx, t.file("big.bin"), t.file("big.hex")));
  std::string dump = t.get("big.hex");
  // Our byte columns, read back as plain hex, are the bytes xxd prints.
  std::string ours;
  size_t lines = 0;
  for (size_t s = 0, nl; (nl = dump.find('\n', s)) != std::string::npos; s = nl + 1, ++lines) {
    std::string_view line(dump.data() + s, nl - s);
    EXPECT_EQ(line.find('|'), 60u);
    // Columns 10 to 59 hold the byte pairs and their gaps, after the offset and before the bar.
    for (char c : line.substr(10, 50))
      if (c != ' ') ours += c;
  }
  EXPECT_EQ(lines, (data.size() + 15) / 16);
  // The search starts before the final line feed and so finds the start of the last line. 70000
  // bytes make 4375 lines, and the last begins at 4374 times 16, which is 69984 or 0x11160.
  EXPECT_EQ(dump.substr(dump.rfind('\n', dump.size() - 2) + 1, 10), "00011160  ");
  if (findOnPath("xxd").empty()) GTEST_SKIP() << "xxd is missing";
  auto p = run({"xxd", "-p", "-c", "0", t.file("big.bin")});
  // Line feeds are dropped, so the comparison does not depend on how xxd wraps its output.
  std::string theirs;
  for (char c : p.out)
    if (c != '\n') theirs += c;
  EXPECT_TRUE(ours == theirs);
}

}  // namespace
}  // namespace mq

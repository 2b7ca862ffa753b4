/*
 * Pins down page selection, error wording, installing and checking the script files, and the
 * loopback server's answers, often to the exact text. Tests that need files share the PdfjsFolder
 * fixture, which points the data folder at a temporary one, so an installed copy is not touched.
 * The install test needs a browser and is skipped without one; the server test speaks plain HTTP
 * through get.
 */
#include "convert/pdfjs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/digest.h"
#include "base/file.h"
#include "base/path.h"

namespace mq {
namespace {

TEST(PageSpec, Selections) {
  struct Case {
    const char* spec;
    int count;
    std::vector<int> want;
    // Null means the selection must succeed and give want; otherwise this is the exact message and
    // want is not looked at.
    const char* err;
  };
  // The rows cover open ends, duplicates, blank items and ends past the last page: "2, ,4-9" of 5
  // pages skips the blank and stops at 5. A range that is malformed and one that merely lies
  // beyond the document have different messages, and both quote the trimmed text.
  const Case cases[] = {
      {"3-", 5, {3, 4, 5}, nullptr},
      {"-2", 5, {1, 2}, nullptr},
      {"2,2,1-2", 5, {1, 2}, nullptr},
      {"  ALL ", 3, {1, 2, 3}, nullptr},
      {"", 2, {1, 2}, nullptr},
      {"all", 0, {}, nullptr},
      {"2, ,4-9", 5, {2, 4, 5}, nullptr},
      {"+3", 5, {3}, nullptr},
      {"4-2", 5, {}, "bad page range \"4-2\""},
      {"x", 5, {}, "bad page range \"x\""},
      {"0", 5, {}, "bad page range \"0\""},
      {"a-3", 5, {}, "bad page range \"a-3\""},
      {"\"q\"", 5, {}, "bad page range \"\\\"q\\\"\""},
      {"9", 5, {}, "the document has 5 pages; nothing matches \"9\""},
      {" 7-8 ", 5, {}, "the document has 5 pages; nothing matches \"7-8\""},
  };
  for (const auto& c : cases) {
    auto got = parsePageSpec(c.spec, c.count);
    if (c.err) {
      ASSERT_FALSE(got) << c.spec;
      EXPECT_EQ(got.error().text(), c.err) << c.spec;
    } else {
      ASSERT_TRUE(got) << c.spec << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.spec;
    }
  }
}

// Gives each test its own data folder. The environment variable belongs to the whole process, so
// TearDown has to put it back for the tests that follow.
struct PdfjsFolder : ::testing::Test {
  std::string home, dir;
  std::string oldData;
  void SetUp() override {
    home = *makeTempDir("pdfjs");
    if (const char* d = getenv("XDG_DATA_HOME")) oldData = d;
    // Must come before pdfjsDir, whose result is expected to lie under this folder.
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    dir = pdfjsDir();
  }
  void TearDown() override {
    // A variable that was unset and one that was empty look the same here; both end up unset.
    if (oldData.empty()) unsetenv("XDG_DATA_HOME");
    else setenv("XDG_DATA_HOME", oldData.c_str(), 1);
    (void)removeAll(home);
  }
};

// What pdf.js names by its exception reaches the user in words; other texts stay as they are.
TEST(PdfjsErrors, InWords) {
  // The prefix is dropped even where no known name follows, as the TypeError row shows. "timed
  // out" is cut to "timed" for the lookup, matches nothing and comes back whole.
  const std::pair<const char*, const char*> rows[] = {
      {"script error: InvalidPDFException", "the file is not a valid PDF"},
      {"script error: InvalidPDFException: Invalid PDF structure.", "the file is not a valid PDF"},
      {"script error: PasswordException: No password given", "the PDF is protected by a password"},
      {"script error: MissingPDFException", "the file could not be found"},
      {"script error: UnexpectedResponseException: Unexpected server response (404)", "the file could not be read"},
      {"script error: FormatError: Bad xref", "the PDF is damaged"},
      {"script error: UnknownErrorException", "the PDF could not be read"},
      {"script error: TypeError: x is undefined", "TypeError: x is undefined"},
      {"timed out", "timed out"},
  };
  for (auto& [in, want] : rows) EXPECT_EQ(pdfjsReadError(in), want) << in;
}

TEST_F(PdfjsFolder, CarriedFilesMatchTheirDigests) {
  ASSERT_EQ(pdfjsCarried().size(), 2u);
  for (const auto& f : pdfjsCarried()) {
    EXPECT_EQ(sha256Hex(f.bytes), pdfjsCarriedSHA(f.name)) << f.name;
    // The digest check alone would pass a stub whose digest was taken from the stub itself; the
    // size rules that out.
    EXPECT_GT(f.bytes.size(), 100000u);
  }
  EXPECT_EQ(dir, joinPath(home, "Marrowquill/engines/pdfjs"));
}

TEST_F(PdfjsFolder, ManifestChecks) {
  ASSERT_TRUE(mkdirAll(dir));
  std::string main = joinPath(dir, "pdf.min.mjs"), worker = joinPath(dir, "pdf.worker.min.mjs");
  ASSERT_TRUE(writeFile(main, "one"));
  ASSERT_TRUE(writeFile(worker, "two"));
  const std::string m = joinPath(dir, "pdfjs.sha256");
  // CR LF line ends read as blanks.
  ASSERT_TRUE(writeFile(m, sha256Hex("one") + "  pdf.min.mjs\r\n" + sha256Hex("two") + "  pdf.worker.min.mjs\r\n"));
  // Passes although neither file is a carried one: a manifest that can be read takes the place of
  // the carried digests.
  EXPECT_TRUE(pdfjsVerify());
  // A manifest naming one file checks only that one.
  ASSERT_TRUE(writeFile(m, sha256Hex("one") + "  pdf.min.mjs\n"));
  ASSERT_TRUE(writeFile(worker, "changed"));
  EXPECT_TRUE(pdfjsVerify());
  ASSERT_TRUE(writeFile(main, "changed"));
  auto st = pdfjsVerify();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "pdf.js file pdf.min.mjs was changed (checksum differs); delete " + dir + " to restore it");
  // Without a manifest the carried digests decide: these files are not the carried ones.
  ASSERT_TRUE(removeAll(m));
  EXPECT_FALSE(pdfjsVerify());
}

TEST_F(PdfjsFolder, InstallWritesTheCarriedFilesAndAChangeIsRefused) {
  // pdfjsEnsure looks for the browser before it touches the folder, so a machine without one ends
  // here.
  if (!pdfjsEnsure(nullptr, nullptr)) GTEST_SKIP() << "no browser to render with";
  auto m = readFile(joinPath(dir, "pdfjs.sha256"));
  ASSERT_TRUE(m);
  // Pins the manifest format: digest, two blanks, name and line feed, in the order of pdfjsFiles.
  EXPECT_EQ(*m, std::string(pdfjsCarriedSHA("pdf.min.mjs")) + "  pdf.min.mjs\n" +
                    std::string(pdfjsCarriedSHA("pdf.worker.min.mjs")) + "  pdf.worker.min.mjs\n");
  // The partial file was renamed into place, so none is left.
  EXPECT_FALSE(pathExists(joinPath(dir, "pdf.min.mjs.part")));
  EXPECT_TRUE(pdfjsReady());
  EXPECT_TRUE(pdfjsVerify());
  // The replaced worker is still a regular file, so pdfjsReady holds and the next pdfjsEnsure goes
  // straight to the check, which refuses it.
  ASSERT_TRUE(writeFile(joinPath(dir, "pdf.worker.min.mjs"), "export {};\n"));
  auto st = pdfjsEnsure(nullptr, nullptr);  // ready already: only verified
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("pdf.worker.min.mjs was changed"), std::string::npos);
  // A deleted folder makes the engine not ready; installing again restores it.
  ASSERT_TRUE(removeAll(dir));
  EXPECT_FALSE(pdfjsReady());
  ASSERT_TRUE(pdfjsEnsure(nullptr, nullptr));
  EXPECT_TRUE(pdfjsVerify());
}

namespace http = boost::beast::http;

// A status of 0 means that no answer came: the connection or the read failed.
struct Reply {
  int status = 0;
  std::string body, range, type;
};

// Sends one GET over a new connection. The Range header is sent only if range is not empty, and
// response headers that are absent come back as empty strings.
Reply get(int port, const std::string& target, const std::string& range = "") {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket s(ioc);
  boost::beast::error_code ec;
  s.connect({boost::asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  if (ec) return {};
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  if (!range.empty()) req.set(http::field::range, range);
  http::write(s, req, ec);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res, ec);
  if (ec) return {};
  return {static_cast<int>(res.result_int()), res.body(), std::string(res[http::field::content_range]),
          std::string(res[http::field::content_type])};
}

TEST_F(PdfjsFolder, ServerRoutesAndRanges) {
  ASSERT_TRUE(mkdirAll(dir));
  ASSERT_TRUE(writeFile(joinPath(dir, "pdf.min.mjs"), "export const x = 1;\n"));
  // Lies in the served folder, so the 404 for it below shows that being there is not enough to be
  // served.
  ASSERT_TRUE(writeFile(joinPath(dir, "other.js"), "secret"));
  std::string pdf = joinPath(home, "doc.pdf");
  ASSERT_TRUE(writeFile(pdf, "%PDF-0123456789"));
  auto srv = pdfServer::start(dir, pdf);
  ASSERT_TRUE(srv) << srv.error().text();
  int port = (*srv)->port();
  // The port and token are copied out because they are used again after the server is destroyed.
  const std::string t = "/" + (*srv)->token();
  EXPECT_EQ((*srv)->token().size(), 32u);
  Reply page = get(port, t + "/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.type, "text/html; charset=utf-8");
  // The script address is relative, so the browser resolves it below the token.
  EXPECT_NE(page.body.find("./pdfjs/pdf.min.mjs"), std::string::npos);
  Reply js = get(port, t + "/pdfjs/pdf.min.mjs");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.type, "text/javascript");
  EXPECT_EQ(js.body, "export const x = 1;\n");
  EXPECT_EQ(get(port, t + "/pdfjs/other.js").status, 404);
  EXPECT_EQ(get(port, t + "/pdfjs/../doc.pdf").status, 404);
  EXPECT_EQ(get(port, "/wrongtoken/doc.pdf").status, 404);
  // A wrong token of the right length is refused just like a shorter one.
  EXPECT_EQ(get(port, "/" + std::string(32, '0') + "/index.html").status, 404);
  EXPECT_EQ(get(port, "/index.html").status, 404);
  Reply whole = get(port, t + "/doc.pdf");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.type, "application/pdf");
  EXPECT_EQ(whole.body, "%PDF-0123456789");
  // Both ends of a range are included: the file has 15 bytes, the first five are "%PDF-", and
  // bytes 5 to 8 are "0123".
  Reply part = get(port, t + "/doc.pdf", "bytes=5-8");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "0123");
  EXPECT_EQ(part.range, "bytes 5-8/15");
  // The last three bytes are 12 to 14, so this and the open range from 12 give the same text.
  EXPECT_EQ(get(port, t + "/doc.pdf", "bytes=-3").body, "789");
  EXPECT_EQ(get(port, t + "/doc.pdf", "bytes=12-").body, "789");
  // A start past the end is answered with 416, while a request for several ranges gets the whole
  // file with 200.
  EXPECT_EQ(get(port, t + "/doc.pdf", "bytes=99-").status, 416);
  EXPECT_EQ(get(port, t + "/doc.pdf", "bytes=0-1,4-5").status, 200);
  // Destroys the server, after which the port must no longer answer.
  srv->reset();
  EXPECT_EQ(get(port, t + "/index.html").status, 0);  // closed with the rendering
}

}  // namespace
}  // namespace mq

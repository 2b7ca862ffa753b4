/*
 * Checks the playlist readers and writers by comparing exact output text, with lists flattened to
 * one line per entry. The first tests cover each format and the path and URL helpers on their own.
 * The last two pass lists through several formats and let Python read the XSPF, so that the writer
 * is judged by an independent XML and URL reader and not just by its own parser. Those two need
 * /usr/bin/python3.
 */
#include "media/playlists.h"

#include <gtest/gtest.h>

#include "base/proc.h"
#include "convcore/converter.h"
#include "media/text_testutil.h"

namespace mq {
namespace {

using texttest::TempDir;

std::vector<plItem> parse(std::string_view text, std::string_view format) {
  auto r = parsePlaylist(text, format);
  // EXPECT is used because ASSERT cannot return from a function with a result. On failure an empty
  // list comes back and the test goes on to show the mismatch.
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return r ? *r : std::vector<plItem>{};
}

std::string show(const std::vector<plItem>& items) {
  std::string s;
  for (auto& it : items) s += it.Path + "|" + it.Title + "|" + std::to_string(it.Secs) + "\n";
  return s;
}

TEST(Playlists, M3UReading) {
  // Mixes CRLF, LF and a lone CR, which all end a line. 123.6 rounds to 124, an attribute after -1
  // is skipped, and an empty length stays unknown. c.mp3 must not inherit "Title" from b.mp3, and
  // the dangling #EXTINF adds nothing.
  auto it = parse("\xEF\xBB\xBF#EXTM3U\r\n#EXTINF:123.6,Artist - Song\r\na.mp3\r\n#EXTINF:-1 tvg-id=x,News\rhttp://x/y\n"
                  "#EXTINF:,Title\nb.mp3\n# comment\nc.mp3\n#EXTINF:5,dangling\n",
                  "m3u");
  EXPECT_EQ(show(it), "a.mp3|Artist - Song|124\nhttp://x/y|News|-1\nb.mp3|Title|-1\nc.mp3||-1\n");
  EXPECT_EQ(formatPlaylist(it, "m3u8"),
            "#EXTM3U\n#EXTINF:124,Artist - Song\na.mp3\n#EXTINF:-1,News\nhttp://x/y\n#EXTINF:-1,Title\nb.mp3\nc.mp3\n");
  // A list made only of directives is an error, not an empty result.
  EXPECT_EQ(parsePlaylist("#EXTM3U\n#EXTINF:1,x\n", "m3u").error().text(), "the playlist has no entries");
}

TEST(Playlists, PLSReadingAndWriting) {
  // The entries come out by number (2, 3, 5), not by position. "File+3" counts as 3, File0 is
  // refused, and Title9 has no file, so it is dropped. The spaces around "file2 = " and its lower
  // case do not matter.
  auto it = parse("[playlist]\nFile5=/m/e.mp3\nTitle5=Five\nLength5=-1\nfile2 = /m/b.mp3\nLength2=30\nTitle9=orphan\n"
                  "File+3=/m/c.mp3\nFile0=/zero\nNumberOfEntries=3\nVersion=2\n",
                  "pls");
  EXPECT_EQ(show(it), "/m/b.mp3||30\n/m/c.mp3||-1\n/m/e.mp3|Five|-1\n");
  // Numbers 2, 3 and 5 are written as 1, 2 and 3. A missing title is left out, but a length is
  // written even when unknown.
  EXPECT_EQ(formatPlaylist(it, "pls"),
            "[playlist]\nFile1=/m/b.mp3\nLength1=30\nFile2=/m/c.mp3\nLength2=-1\nFile3=/m/e.mp3\nTitle3=Five\nLength3=-1\n"
            "NumberOfEntries=3\nVersion=2\n");
  // A title or a decoded path cannot add lines.
  EXPECT_EQ(formatPlaylist({{"a\nFile9=x", "t\r\n#EXTINF", 1}}, "m3u"), "#EXTM3U\n#EXTINF:1,t  #EXTINF\na File9=x\n");
}

TEST(Playlists, UrlsAndPaths) {
  EXPECT_EQ(urlToPath("file:///C:/My%20Music/a.mp3"), "C:\\My Music\\a.mp3");
  // The scheme is matched without regard to case, and the host becomes the server part of a
  // network path.
  EXPECT_EQ(urlToPath("FILE://nas/share/x.mp3"), "\\\\nas\\share\\x.mp3");
  EXPECT_EQ(urlToPath("file:///home/me/%C3%A9.mp3"), "/home/me/\xC3\xA9.mp3");
  // An address that is not a file URL keeps its escapes, since decoding them could change what it
  // points to.
  EXPECT_EQ(urlToPath("https://x.org/a%20b.mp3"), "https://x.org/a%20b.mp3");
  EXPECT_EQ(urlToPath("not a url"), "not a url");
  EXPECT_EQ(pathToURL("C:\\My Music\\a.mp3"), "file:///C:/My%20Music/a.mp3");
  EXPECT_EQ(pathToURL("\\\\nas\\share\\x.mp3"), "file://nas/share/x.mp3");
  EXPECT_EQ(pathToURL("/home/me/\xC3\xA9 #1.mp3"), "file:///home/me/%C3%A9%20%231.mp3");
  // Backslashes of a relative path become slashes, while '&', '=' and '@' are legal in a URL path
  // and stay readable.
  EXPECT_EQ(pathToURL("music\\a&b=c@d.mp3"), "music/a&b=c@d.mp3");
  EXPECT_EQ(pathToURL("http://x/y z"), "http://x/y z");
  // The last two bytes fail for different reasons: \x01 is valid UTF-8 but not allowed in XML, and
  // \xff is not valid UTF-8. Both become U+FFFD.
  EXPECT_EQ(xmlEsc("a&<>\"'\t\n\r\x01\xff"), "a&amp;&lt;&gt;&#34;&#39;&#x9;&#xA;&#xD;\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Playlists, XSPFReadingAndErrors) {
  auto it = parse("<?xml version=\"1.0\"?><playlist xmlns=\"http://xspf.org/ns/0/\"><trackList>"
                  "<track><location> file:///C:/My%20Music/a.mp3 </location><title>Song</title><creator>Band</creator>"
                  "<duration>1499</duration></track>"
                  "<track><location>file://nas/share/x.mp3</location><creator>Only</creator><duration>1500</duration></track>"
                  "<track><title>no location</title></track>"
                  "</trackList></playlist>",
                  "xspf");
  // 1499 and 1500 ms lie on either side of the rounding point and give 1 and 2 seconds. The blanks
  // around the first location are trimmed, a creator without a title is ignored, and the track
  // without a location is gone.
  EXPECT_EQ(show(it), "C:\\My Music\\a.mp3|Band - Song|1\n\\\\nas\\share\\x.mp3||2\n");
  // Lengths are held in whole seconds, so 1499 ms comes back as 1000 and 1500 ms as 2000.
  std::string out = formatPlaylist(it, "xspf");
  EXPECT_EQ(out,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<playlist version=\"1\" xmlns=\"http://xspf.org/ns/0/\">\n"
            "  <trackList>\n    <track>\n      <location>file:///C:/My%20Music/a.mp3</location>\n"
            "      <title>Band - Song</title>\n      <duration>1000</duration>\n    </track>\n"
            "    <track>\n      <location>file://nas/share/x.mp3</location>\n      <duration>2000</duration>\n"
            "    </track>\n  </trackList>\n</playlist>\n");

  // These elements have no namespace and are still recognised, as only local names are compared;
  // the error comes from the duration.
  auto frac = parsePlaylist("<playlist><trackList><track><location>a</location><duration>1.5</duration></track>"
                            "</trackList></playlist>",
                            "xspf");
  ASSERT_FALSE(frac);
  EXPECT_EQ(frac.error().text(), "the XSPF duration \"1.5\" is not a whole number");
  // expat points at the name in the closing tag: 11 characters of "<trackList>" and 2 of "</" come
  // before it, so it stands at column 14.
  auto broken = parsePlaylist("<playlist>\n<trackList></playlist>", "xspf");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "the XSPF is not well-formed XML: mismatched tag at line 2, column 14");
  auto blank = parsePlaylist(" \n\n", "xspf");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "the XSPF holds no playlist: it has no XML in it");
  // The entity is declared properly and would resolve, so this proves that the declaration itself
  // is refused.
  auto dtd = parsePlaylist("<!DOCTYPE p [<!ENTITY a \"aaaa\">]><playlist><trackList><track><location>&a;</location>"
                           "</track></trackList></playlist>",
                           "xspf");
  ASSERT_FALSE(dtd);
  EXPECT_EQ(dtd.error().text(), "the XSPF has a document type declaration, which is not read");
}

TEST(Playlists, ChainKeepsPathTitleAndLengthAndPythonReadsXSPF) {
  TempDir t;
  t.put("in.m3u", "#EXTM3U\n#EXTINF:61,Tom & <Jerry>\n/music/a b.mp3\n#EXTINF:-1,\nrel/c.ogg\n");
  auto item = [&](std::string_view from, std::string_view to, const std::string& in, const std::string& out) {
    auto items = parsePlaylist(t.get(in), from);
    // ASSERT leaves only the lambda here, not the whole test; a failed step then shows up again in
    // the comparisons that follow.
    ASSERT_TRUE(items);
    t.put(out, formatPlaylist(*items, to));
  };
  item("m3u", "xspf", "in.m3u", "a.xspf");
  item("xspf", "pls", "a.xspf", "b.pls");
  item("pls", "m3u8", "b.pls", "c.m3u8");
  // The bare "#EXTINF:-1," of the input is not written again, because it carries neither a title
  // nor a length.
  EXPECT_EQ(t.get("c.m3u8"), "#EXTM3U\n#EXTINF:61,Tom & <Jerry>\n/music/a b.mp3\nrel/c.ogg\n");
  EXPECT_NE(t.get("a.xspf").find("<title>Tom &amp; &lt;Jerry&gt;</title>"), std::string::npos);

  auto r = runProcess(ProcSpec{
      .argv = {"/usr/bin/python3", "-c",
               "import sys, xml.etree.ElementTree as E\n"
               "ns={'x':'http://xspf.org/ns/0/'}\n"
               "for t in E.parse(sys.argv[1]).getroot().findall('x:trackList/x:track', ns):\n"
               "  print(t.findtext('x:location', None, ns), t.findtext('x:title', None, ns), t.findtext('x:duration', None, ns))\n",
               t.file("a.xspf")}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0) << r->errTail;
  // Python prints None for elements that are absent, which shows that an unknown title and length
  // are left out and not written empty.
  EXPECT_EQ(r->out, "file:///music/a%20b.mp3 Tom & <Jerry> 61000\nrel/c.ogg None None\n");
}

// Relative paths come back from XSPF as they went in, and a URL reader resolves each location
// to the file the path names.
TEST(Playlists, RelativePathsSurviveXSPF) {
  // Each name is a trap of its own: a parent folder, non-ASCII letters, a colon that looks like a
  // scheme, text that already looks escaped, a bare percent sign, and '#' and '?', which would end
  // a URL path. The last is a plain control case.
  const std::vector<std::string> paths = {
      "../rel/Mot\xC3\xB6rhead \xE2\x80\x93 Ace.mp3", "Track: 1.mp3", "a%20b.mp3", "100% pure.mp3",
      "dir/#1 ?.mp3", "x:y/z.mp3", "plain.ogg"};
  std::string m3u = "#EXTM3U\n";
  for (const auto& p : paths) m3u += p + "\n";
  auto items = parsePlaylist(m3u, "m3u");
  ASSERT_TRUE(items);
  const std::string xspf = formatPlaylist(*items, "xspf");
  auto back = parsePlaylist(xspf, "xspf");
  ASSERT_TRUE(back) << back.error().text();
  // The paths have no titles or lengths, so no #EXTINF lines appear and the output can be compared
  // with the input directly.
  EXPECT_EQ(formatPlaylist(*back, "m3u"), m3u) << xspf;

  TempDir t;
  t.put("a.xspf", xspf);
  auto r = runProcess(ProcSpec{
      .argv = {"/usr/bin/python3", "-c",
               "import sys, urllib.parse as P, urllib.request as R, xml.etree.ElementTree as E\n"
               "ns={'x':'http://xspf.org/ns/0/'}\n"
               "for t in E.parse(sys.argv[1]).getroot().findall('x:trackList/x:track', ns):\n"
               "  u = P.urljoin('file:///m/list.xspf', t.findtext('x:location', None, ns))\n"
               "  print(R.url2pathname(P.urlparse(u).path))\n",
               t.file("a.xspf")}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 0) << r->errTail;
  std::string want;
  // The playlist is taken to lie at /m/list.xspf, so "../rel/..." resolves to "/rel/..." and the
  // others land under "/m/".
  for (const auto& p : paths) want += (p.starts_with("../") ? "/" + p.substr(3) : "/m/" + p) + "\n";
  EXPECT_EQ(r->out, want);
}

}  // namespace
}  // namespace mq

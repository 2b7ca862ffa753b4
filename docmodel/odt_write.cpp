#include <algorithm>
#include <ctime>

#include "base/format.h"
#include "base/zipwrite.h"
#include "docmodel/images.h"
#include "docmodel/odt.h"

namespace mq {
namespace {

constexpr const char* kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

const char* kNamespaces =
    " xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\""
    " xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\""
    " xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\""
    " xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\""
    " xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\""
    " xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\""
    " xmlns:xlink=\"http://www.w3.org/1999/xlink\""
    " xmlns:dc=\"http://purl.org/dc/elements/1.1/\""
    " xmlns:meta=\"urn:oasis:names:tc:opendocument:xmlns:meta:1.0\""
    " xmlns:number=\"urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0\""
    " xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\""
    " xmlns:loext=\"urn:org:documentfoundation:names:experimental:office:xmlns:loext:1.0\""
    " office:version=\"1.3\"";

const char* kMonoFace =
    "<style:font-face style:name=\"Liberation Mono\" svg:font-family=\"'Liberation Mono'\" "
    "style:font-family-generic=\"modern\" style:font-pitch=\"fixed\"/>";

struct OList {
  int id;
  bool itemOpen;
};


}  // namespace

std::string dxODTText(std::string_view text) {
  std::string esc = dxXE(text);
  std::string out;
  out.reserve(esc.size());
  int pending = 0;
  bool gap = true;
  auto flush = [&] {
    if (pending) out += sfmt("<text:s text:c=\"%d\"/>", pending);
    pending = 0;
  };
  for (char c : esc) {
    if (c == '\t') {
      flush();
      out += "<text:tab/>";
      gap = true;
    } else if (c == '\n') {
      flush();
      out += "<text:line-break/>";
      gap = true;
    } else if (c == ' ') {
      if (gap) {
        ++pending;
      } else {
        out += ' ';
        gap = true;
      }
    } else {
      flush();
      out += c;
      gap = false;
    }
  }
  flush();
  return out;
}

std::string dxODTW::textStyle(bool b, bool i, bool u, bool s, bool code) {
  if (!b && !i && !u && !s && !code) return "";
  std::string key = sfmt("%t%t%t%t%t", b, i, u, s, code);
  auto it = styleCache.find(key);
  if (it != styleCache.end()) return it->second;
  std::string name = sfmt("T%d", static_cast<int>(styleCache.size()) + 1);
  std::string props;
  if (b) props += " fo:font-weight=\"bold\" style:font-weight-asian=\"bold\" style:font-weight-complex=\"bold\"";
  if (i) props += " fo:font-style=\"italic\" style:font-style-asian=\"italic\" style:font-style-complex=\"italic\"";
  if (u)
    props += " style:text-underline-style=\"solid\" style:text-underline-width=\"auto\""
             " style:text-underline-color=\"font-color\"";
  if (s) props += " style:text-line-through-style=\"solid\" style:text-line-through-type=\"single\"";
  if (code)
    props += " style:font-name=\"Liberation Mono\" fo:font-family=\"'Liberation Mono'\""
             " style:font-family-generic=\"modern\"";
  autoStyles.push_back(sfmt("<style:style style:name=\"%s\" style:family=\"text\"><style:text-properties%s/></style:style>",
                            name, props));
  styleCache[key] = name;
  return name;
}

std::string dxODTW::image(const dxImg& img) {
  if ((img.Mime != "image/png" && img.Mime != "image/jpeg" && img.Mime != "image/gif") || img.W <= 0 || img.H <= 0)
    return dxXE(img.Alt);
  int c = ++pictures;
  std::string file = sfmt("image%d.%s", c, dxMimeExt(img.Mime));
  media.push_back({"Pictures/" + file, img.Data});
  double w = img.W / 96.0, h = img.H / 96.0;
  if (w > 6) {
    h = h * 6 / w;
    w = 6;
  }
  return sfmt("<draw:frame draw:name=\"Image%d\" text:anchor-type=\"as-char\" svg:width=\"%.3fin\" svg:height=\"%.3fin\">"
              "<draw:image xlink:href=\"Pictures/%s\" xlink:type=\"simple\" xlink:show=\"embed\" xlink:actuate=\"onLoad\"/>"
              "<svg:desc>%s</svg:desc></draw:frame>",
              c, w, h, file, dxXE(img.Alt));
}

std::string dxODTW::runs(const std::vector<dxRun>& rs) {
  std::string out;
  size_t i = 0;
  while (i < rs.size()) {
    size_t j = i;
    while (j < rs.size() && rs[j].Link == rs[i].Link) ++j;
    std::string part;
    for (size_t k = i; k < j; ++k) {
      const dxRun& r = rs[k];
      if (r.Br) {
        part += "<text:line-break/>";
      } else if (r.Note) {
        part += note(r.Note);
      } else if (r.Img) {
        part += image(*r.Img);
      } else {
        std::string name = textStyle(r.B, r.I, r.U, r.S, r.Code);
        if (name.empty()) part += dxODTText(r.Text);
        else part += "<text:span text:style-name=\"" + name + "\">" + dxODTText(r.Text) + "</text:span>";
      }
    }
    if (!rs[i].Link.empty())
      out += "<text:a xlink:type=\"simple\" xlink:href=\"" + dxXE(rs[i].Link) + "\">" + part + "</text:a>";
    else
      out += part;
    i = j;
  }
  return out;
}

// The note stands where its mark is, its text inside it; a note is written once, and one inside a
// note (which the model never holds) is left out.
std::string dxODTW::note(int n) {
  if (!notes || n < 1 || static_cast<size_t>(n) > notes->size() || inNote_) return "";
  if (written_.size() < notes->size()) written_.resize(notes->size());
  if (written_[static_cast<size_t>(n - 1)]) return dxODTText(std::to_string(n));
  written_[static_cast<size_t>(n - 1)] = true;
  const dxNote& nt = (*notes)[static_cast<size_t>(n - 1)];
  int shown = nt.End ? ++endnotes_ : ++footnotes_;
  inNote_ = true;
  std::string body = blocks(nt.Blocks);
  inNote_ = false;
  if (body.empty()) body = "<text:p/>";
  return sfmt("<text:note text:id=\"%s%d\" text:note-class=\"%s\"><text:note-citation>%d</text:note-citation>"
              "<text:note-body>",
              nt.End ? "edn" : "ftn", shown, nt.End ? "endnote" : "footnote", shown) +
         body + "</text:note-body></text:note>";
}

std::string dxODTAutoStyles() {
  std::string out =
      "<style:style style:name=\"Tbl\" style:family=\"table\"><style:table-properties style:width=\"6.2in\" "
      "table:align=\"margins\"/></style:style>"
      "<style:style style:name=\"TblCol\" style:family=\"table-column\"/>"
      "<style:style style:name=\"TblCell\" style:family=\"table-cell\"><style:table-cell-properties "
      "fo:padding=\"0.04in\" fo:border=\"0.5pt solid #808080\"/></style:style>"
      "<style:style style:name=\"TblHead\" style:family=\"table-cell\"><style:table-cell-properties "
      "fo:background-color=\"#e7e6e6\" fo:padding=\"0.04in\" fo:border=\"0.5pt solid #808080\"/></style:style>";
  static const char* bullets[3] = {"\u2022", "\u25E6", "\u25AA"};
  static const char* formats[3] = {"1", "a", "i"};
  for (int numbered = 0; numbered < 2; ++numbered) {
    out += sfmt("<text:list-style style:name=\"%s\">", numbered ? "LNumber" : "LBullet");
    for (int j = 1; j <= 10; ++j) {
      std::string props = sfmt(
          "<style:list-level-properties text:list-level-position-and-space-mode=\"label-alignment\">"
          "<style:list-level-label-alignment text:label-followed-by=\"listtab\" text:list-tab-stop-position=\"%.3fin\" "
          "fo:text-indent=\"-0.25in\" fo:margin-left=\"%.3fin\"/></style:list-level-properties>",
          0.5 * j, 0.5 * j);
      if (numbered)
        out += sfmt("<text:list-level-style-number text:level=\"%d\" style:num-suffix=\".\" style:num-format=\"%s\">%s"
                    "</text:list-level-style-number>",
                    j, formats[(j - 1) % 3], props);
      else
        out += sfmt("<text:list-level-style-bullet text:level=\"%d\" text:bullet-char=\"%s\">%s"
                    "</text:list-level-style-bullet>",
                    j, bullets[(j - 1) % 3], props);
    }
    out += "</text:list-style>";
  }
  return out;
}

std::string dxODTStyles() {
  std::string out = kDecl;
  out += std::string("<office:document-styles") + kNamespaces + ">";
  out += "<office:font-face-decls>";
  out += kMonoFace;
  out += "<style:font-face style:name=\"Liberation Sans\" svg:font-family=\"'Liberation Sans'\" "
         "style:font-family-generic=\"swiss\" style:font-pitch=\"variable\"/>";
  out += "</office:font-face-decls><office:styles>";
  out += "<style:default-style style:family=\"paragraph\"><style:paragraph-properties "
         "fo:hyphenation-ladder-count=\"no-limit\" style:writing-mode=\"page\"/><style:text-properties "
         "style:font-name=\"Liberation Sans\" fo:font-size=\"11pt\" fo:language=\"en\" fo:country=\"US\"/>"
         "</style:default-style>";
  out += "<style:style style:name=\"Standard\" style:family=\"paragraph\" style:class=\"text\"/>";
  out += "<style:style style:name=\"Text_20_body\" style:display-name=\"Text body\" style:family=\"paragraph\" "
         "style:parent-style-name=\"Standard\" style:class=\"text\"><style:paragraph-properties fo:margin-top=\"0in\" "
         "fo:margin-bottom=\"0.1in\" fo:line-height=\"115%\"/></style:style>";
  out += "<style:style style:name=\"Heading\" style:family=\"paragraph\" style:parent-style-name=\"Standard\" "
         "style:next-style-name=\"Text_20_body\" style:class=\"text\"><style:paragraph-properties "
         "fo:margin-top=\"0.17in\" fo:margin-bottom=\"0.08in\" fo:keep-with-next=\"always\"/><style:text-properties "
         "fo:font-weight=\"bold\"/></style:style>";
  static const int sizes[6] = {20, 16, 14, 12, 11, 11};
  for (int n = 1; n <= 6; ++n)
    out += sfmt("<style:style style:name=\"Heading_20_%d\" style:display-name=\"Heading %d\" style:family=\"paragraph\" "
                "style:parent-style-name=\"Heading\" style:next-style-name=\"Text_20_body\" "
                "style:default-outline-level=\"%d\" style:class=\"text\"><style:text-properties fo:font-size=\"%dpt\" "
                "fo:font-weight=\"bold\"/></style:style>",
                n, n, n, sizes[n - 1]);
  out += "<style:style style:name=\"List_20_Paragraph\" style:display-name=\"List Paragraph\" "
         "style:family=\"paragraph\" style:parent-style-name=\"Standard\" style:class=\"list\">"
         "<style:paragraph-properties fo:margin-top=\"0in\" fo:margin-bottom=\"0.03in\"/></style:style>";
  out += "<style:style style:name=\"Quotations\" style:family=\"paragraph\" style:parent-style-name=\"Standard\" "
         "style:class=\"html\"><style:paragraph-properties fo:margin-left=\"0.4in\" fo:margin-right=\"0in\" "
         "fo:margin-top=\"0in\" fo:margin-bottom=\"0.1in\" fo:text-indent=\"0in\" fo:border-left=\"1.5pt solid "
         "#c8d0d8\" fo:padding-left=\"0.1in\"/><style:text-properties fo:color=\"#555555\"/></style:style>";
  out += "<style:style style:name=\"Preformatted_20_Text\" style:display-name=\"Preformatted Text\" "
         "style:family=\"paragraph\" style:parent-style-name=\"Standard\" style:class=\"html\">"
         "<style:paragraph-properties fo:margin-top=\"0in\" fo:margin-bottom=\"0.1in\" "
         "fo:background-color=\"#f2f2f2\" fo:padding=\"0.04in\"/><style:text-properties style:font-name=\"Liberation "
         "Mono\" fo:font-family=\"'Liberation Mono'\" fo:font-size=\"10pt\"/></style:style>";
  out += "<style:style style:name=\"Horizontal_20_Line\" style:display-name=\"Horizontal Line\" "
         "style:family=\"paragraph\" style:parent-style-name=\"Standard\" style:class=\"html\">"
         "<style:paragraph-properties fo:margin-top=\"0in\" fo:margin-bottom=\"0.1in\" fo:border-bottom=\"0.5pt "
         "solid #999999\" fo:padding=\"0in\"/><style:text-properties fo:font-size=\"6pt\"/></style:style>";
  out += "<style:style style:name=\"Table_20_Contents\" style:display-name=\"Table Contents\" "
         "style:family=\"paragraph\" style:parent-style-name=\"Standard\" style:class=\"extra\"/>";
  out += "<style:style style:name=\"Table_20_Heading\" style:display-name=\"Table Heading\" "
         "style:family=\"paragraph\" style:parent-style-name=\"Table_20_Contents\" style:class=\"extra\">"
         "<style:text-properties fo:font-weight=\"bold\"/></style:style>";
  out += "</office:styles><office:automatic-styles><style:page-layout style:name=\"pm1\">"
         "<style:page-layout-properties fo:page-width=\"8.2677in\" fo:page-height=\"11.6929in\" "
         "style:print-orientation=\"portrait\" fo:margin-top=\"0.9in\" fo:margin-bottom=\"0.9in\" "
         "fo:margin-left=\"1in\" fo:margin-right=\"1in\"/></style:page-layout></office:automatic-styles>";
  out += "<office:master-styles><style:master-page style:name=\"Standard\" style:page-layout-name=\"pm1\"/>"
         "</office:master-styles></office:document-styles>";
  return out;
}

std::string dxODTW::blocks(const std::vector<dxBlock>& list) {
  std::string body;
  std::vector<OList> open;
  auto closeLevel = [&] {
    if (open.back().itemOpen) body += "</text:list-item>";
    body += "</text:list>";
    open.pop_back();
  };
  for (const dxBlock& b : list) {
    if (b.Kind != "li")
      while (!open.empty()) closeLevel();
    if (b.Kind == "h") {
      int l = std::clamp(b.Level, 1, 6);
      body += sfmt("<text:h text:style-name=\"Heading_20_%d\" text:outline-level=\"%d\">", l, l) + runs(b.Runs) +
              "</text:h>";
    } else if (b.Kind == "p") {
      body += std::string("<text:p text:style-name=\"") + (b.Quote >= 1 ? "Quotations" : "Text_20_body") + "\">" +
              runs(b.Runs) + "</text:p>";
    } else if (b.Kind == "code") {
      body += "<text:p text:style-name=\"Preformatted_20_Text\">" + runs(b.Runs) + "</text:p>";
    } else if (b.Kind == "hr") {
      body += "<text:p text:style-name=\"Horizontal_20_Line\"/>";
    } else if (b.Kind == "li") {
      const size_t d = static_cast<size_t>(std::clamp(b.Depth, 0, 9));
      while (open.size() > d + 1) closeLevel();
      if (open.size() == d + 1 && open.back().id != b.ListID) closeLevel();
      while (open.size() <= d) {
        if (!open.empty() && !open.back().itemOpen) {
          body += "<text:list-item>";
          open.back().itemOpen = true;
        }
        body += std::string("<text:list text:style-name=\"") + (b.Ordered ? "LNumber" : "LBullet") + "\">";
        open.push_back({b.ListID, false});
      }
      if (open.back().itemOpen) body += "</text:list-item>";
      body += "<text:list-item><text:p text:style-name=\"List_20_Paragraph\">" + runs(b.Runs) + "</text:p>";
      open.back().itemOpen = true;
    } else if (b.Kind == "table") {
      size_t cols = 0;
      for (const auto& r : b.Rows) cols = std::max(cols, r.size());
      body += sfmt("<table:table table:name=\"Table%d\" table:style-name=\"Tbl\"><table:table-column "
                   "table:style-name=\"TblCol\" table:number-columns-repeated=\"%d\"/>",
                   ++tables_, static_cast<int>(cols));
      bool inHead = false;
      for (const auto& r : b.Rows) {
        bool head = !r.empty() && r[0].Head;
        if (head && !inHead) body += "<table:table-header-rows>";
        if (!head && inHead) body += "</table:table-header-rows>";
        inHead = head;
        body += "<table:table-row>";
        for (size_t c = 0; c < cols; ++c) {
          bool h = c < r.size() && r[c].Head;
          body += sfmt("<table:table-cell table:style-name=\"%s\" office:value-type=\"string\"><text:p "
                       "text:style-name=\"%s\">",
                       h ? "TblHead" : "TblCell", h ? "Table_20_Heading" : "Table_20_Contents");
          if (c < r.size()) body += runs(r[c].Runs);
          body += "</text:p></table:table-cell>";
        }
        body += "</table:table-row>";
      }
      if (inHead) body += "</table:table-header-rows>";
      body += "</table:table>";
    }
  }
  while (!open.empty()) closeLevel();
  return body;
}

Result<std::string> dxWriteODT(const dxDoc& doc, const std::string& title) {
  return dxWriteODTFed(
      doc.Notes,
      [&](const dxBlocksTo& write) -> Status {
        write(doc.Blocks);
        return {};
      },
      [&] { return title; });
}

Result<std::string> dxWriteODTFed(const std::vector<dxNote>& notes, const dxBlocksFeed& feed,
                                  const std::function<std::string()>& title) {
  dxZipW zw = dxNewZipW();
  dxODTW w;
  w.notes = &notes;
  // Each run's markup is kept apart (no string grows over the whole body by doubling). Lists close
  // at the end of each run; the next run's first block would close them there anyway.
  std::vector<std::string> body;
  size_t bodySize = 0;
  Status fed = feed([&](const std::vector<dxBlock>& blocks) {
    body.push_back(w.blocks(blocks));
    bodySize += body.back().size();
  });
  if (!fed) return std::unexpected(fed.error());

  std::string head = kDecl;
  head += std::string("<office:document-content") + kNamespaces + "><office:font-face-decls>" + kMonoFace +
          "</office:font-face-decls><office:automatic-styles>";
  for (const auto& s : w.autoStyles) head += s;
  head += dxODTAutoStyles();
  head += "</office:automatic-styles><office:body><office:text>";
  const std::string_view tail = "</office:text></office:body></office:document-content>";

  std::string meta = kDecl;
  meta += std::string("<office:document-meta") + kNamespaces + "><office:meta><dc:title>" + dxXE(title()) +
          "</dc:title><meta:generator>Marrowquill</meta:generator><meta:creation-date>" + dxUTCStamp(zw.now(), false) +
          "</meta:creation-date></office:meta></office:document-meta>";

  std::string manifest = kDecl;
  manifest +=
      "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" "
      "manifest:version=\"1.3\"><manifest:file-entry manifest:full-path=\"/\" manifest:version=\"1.3\" "
      "manifest:media-type=\"application/vnd.oasis.opendocument.text\"/>"
      "<manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/>"
      "<manifest:file-entry manifest:full-path=\"styles.xml\" manifest:media-type=\"text/xml\"/>"
      "<manifest:file-entry manifest:full-path=\"meta.xml\" manifest:media-type=\"text/xml\"/>";
  for (const auto& m : w.media) {
    const char* type = m.name.ends_with(".jpg") ? "image/jpeg" : m.name.ends_with(".gif") ? "image/gif" : "image/png";
    manifest += "<manifest:file-entry manifest:full-path=\"" + dxXE(m.name) + "\" manifest:media-type=\"" + type + "\"/>";
  }
  manifest += "</manifest:manifest>";

  zw.store("mimetype", "application/vnd.oasis.opendocument.text");
  // The content goes to the archive in its three parts: the body is never copied into a page of its own.
  (void)zw.begin({.name = "content.xml", .method = 8, .mtime = zw.now(),
                  .sizeHint = head.size() + bodySize + tail.size()});
  (void)zw.write(head);
  for (std::string& part : body) {
    (void)zw.write(part);
    part = std::string();
  }
  (void)zw.write(tail);
  (void)zw.end();  // a failure surfaces when the archive is finished, as an entry added whole
  body = {};
  zw.deflate("styles.xml", dxODTStyles());
  zw.deflate("meta.xml", meta);
  for (const auto& m : w.media) zw.store(m.name, m.data);
  zw.deflate("META-INF/manifest.xml", manifest);
  return zw.bytes();
}

}  // namespace mq

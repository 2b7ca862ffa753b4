/*
 * Turns blocks, runs and notes into WordprocessingML and packs the result as the bytes of a .docx
 * archive. dxWriteDocx hands a whole document to dxWriteDocxFed, which takes the blocks in batches
 * and has one dxDocxW append their markup to a buffer that is flushed into the open archive entry
 * as it grows. While the body is written, that object collects relationships, pictures, list
 * numbers and note ids, which later parts draw on. The order therefore matters: the body comes
 * first, then the notes, then the relationship files and the media.
 */
#include <ctime>
#include <functional>
#include <map>

#include "base/format.h"
#include "base/str.h"
#include "base/zipwrite.h"
#include "docmodel/docx.h"
#include "docmodel/package.h"
#include "docmodel/images.h"

namespace mq {
namespace {

constexpr const char* kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr const char* kNsW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
// Serves twice: as it stands it is the namespace of the r: prefix, and with a suffix such as
// "/image" it is a relationship's type.
constexpr const char* kRelBase = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* kPkgRels = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr const char* kDrawingNs =
    "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"";

// Holds the state that must last across all batches of the body and both notes parts, so one
// object serves one archive. A fresh object halfway through would hand out the same relationship,
// picture and note ids again.
class dxDocxW {
 public:
  // Finished Relationship elements for links and pictures, in the order their ids were given.
  // Writing a note can add to them, so they are complete only after the last notesPart call.
  std::vector<std::string> relLines;
  std::vector<dxMedia> mediaFiles;
  // The numIds given to ordered lists, in order of first use: 2, 3, 4 and so on, as 1 is the
  // bullet list.
  std::vector<int> orderedNums;
  const std::vector<dxNote>* notes = nullptr;  // the document's, which its marks name

  // The notes part of one kind ("footnote" or "endnote"): the separators Word expects, then each
  // note of that kind whose mark was written, under the id its mark gave it.
  std::string notesPart(bool end) {
    const std::string kind = end ? "endnote" : "footnote";
    std::string out = kDecl;
    out += "<w:" + kind + "s xmlns:w=\"" + kNsW + "\" xmlns:r=\"" + kRelBase + "\" " + kDrawingNs + ">";
    out += "<w:" + kind + " w:type=\"separator\" w:id=\"-1\"><w:p><w:pPr><w:spacing w:after=\"0\"/></w:pPr><w:r>"
           "<w:separator/></w:r></w:p></w:" + kind + ">";
    out += "<w:" + kind + " w:type=\"continuationSeparator\" w:id=\"0\"><w:p><w:pPr><w:spacing w:after=\"0\"/>"
           "</w:pPr><w:r><w:continuationSeparator/></w:r></w:p></w:" + kind + ">";
    const std::string style = end ? "Endnote" : "Footnote";
    // A spill that takes nothing: a notes part is built whole in out, however large it gets.
    auto keep = [](std::string&) {};
    // While this is set, mark() returns nothing, which also keeps footIDs_ and endIDs_ from
    // growing under the loop that walks them.
    inNote_ = true;
    for (const auto& [n, id] : end ? endIDs_ : footIDs_) {
      // mark() checked n against the notes before recording it, so n - 1 is a valid index here.
      const dxNote& note = (*notes)[static_cast<size_t>(n - 1)];
      out += sfmt("<w:%s w:id=\"%d\">", kind, id);
      noteStyle_ = "<w:pStyle w:val=\"" + style + "Text\"/>";
      // Left for the next member paraTo to write and clear, so the number appears once, in the
      // note's first paragraph, followed by a space.
      lead_ = "<w:r><w:rPr><w:rStyle w:val=\"" + style + "Reference\"/></w:rPr><w:" + kind + "Ref/></w:r>"
              "<w:r><w:t xml:space=\"preserve\"> </w:t></w:r>";
      // A note that opens with a table or a rule has its number on a line of its own.
      if (note.Blocks.empty() || (note.Blocks[0].Kind != "p" && note.Blocks[0].Kind != "h" &&
                                  note.Blocks[0].Kind != "li" && note.Blocks[0].Kind != "code"))
        paraTo(out, noteStyle_, std::vector<dxRun>{});
      body(note.Blocks, out, keep);
      out += "</w:" + kind + ">";
    }
    inNote_ = false;
    noteStyle_.clear();
    lead_.clear();
    out += "</w:" + kind + "s>";
    return out;
  }

  // The body's markup appended to out; spill takes what has grown (and empties it) now and then,
  // so the part is never held whole.
  void body(const std::vector<dxBlock>& blocks, std::string& out, const std::function<void(std::string&)>& spill) {
    // runsTo compares its target with this address to tell the streamed buffer from a local
    // string. Both pointers are set anew on each call because the body and the notes use different
    // buffers.
    stream_ = &out;
    spill_ = &spill;
    for (const dxBlock& b : blocks) {
      // Checked before each block, so what the last block left is still in out on return and the
      // caller must write it. Since earlier markup may be gone, code here can only append to out,
      // not go back and change it.
      if (out.size() >= kSpillAt) spill(out);
      // The indent is in twips, 720 (half an inch) for each quote level: a depth of 2 that
      // dxNestClamp leaves alone gives 1440. Only plain and code paragraphs use it.
      std::string quote = b.Quote > 0 ? sfmt("<w:ind w:left=\"%d\"/>", int64_t(dxNestClamp(b.Quote)) * 720) : "";
      if (b.Kind == "p") {
        // Outside a note noteStyle_ is empty, so an unquoted paragraph gets no properties and
        // falls back to the default style.
        paraTo(out, b.Quote > 0 ? "<w:pStyle w:val=\"Quote\"/>" + quote : noteStyle_, b.Runs);
      } else if (b.Kind == "h") {
        // The styles part defines Heading1 to Heading6, so a level of 0 becomes 1 and a level of 9
        // becomes 6.
        paraTo(out, sfmt("<w:pStyle w:val=\"Heading%d\"/>", std::clamp(b.Level, 1, 6)), b.Runs);
      } else if (b.Kind == "li") {
        // All bullet lists share numId 1, as they have no count to restart.
        int numId = b.Ordered ? numFor(b.ListID) : 1;
        paraTo(out,
               sfmt("<w:pStyle w:val=\"ListParagraph\"/><w:numPr><w:ilvl w:val=\"%d\"/><w:numId w:val=\"%d\"/>"
                    "</w:numPr>",
                    std::clamp(b.Depth, 0, 8), numId),
               b.Runs);
      } else if (b.Kind == "code") {
        paraTo(out, "<w:pStyle w:val=\"Code\"/>" + quote, b.Runs);
      } else if (b.Kind == "hr") {
        out += "<w:p><w:pPr><w:pBdr><w:bottom w:val=\"single\" w:sz=\"6\" w:space=\"1\" w:color=\"999999\"/>"
               "</w:pBdr></w:pPr></w:p>";
      } else if (b.Kind == "table") {
        out += table(b);
      }
    }
  }

 private:
  static constexpr size_t kSpillAt = size_t(1) << 20;
  std::vector<std::pair<int, int>> footIDs_, endIDs_;  // each written mark's note and the id it got
  // Indexed by note number less one; true once the note's real reference has been written. It
  // stays empty until the first mark.
  std::vector<bool> written_;
  bool inNote_ = false;
  std::string noteStyle_;  // the paragraph style of a note's plain paragraphs
  std::string lead_;       // the note's own number, which opens its first paragraph
  std::string* stream_ = nullptr;  // the body being written, which may be spilled between runs
  const std::function<void(std::string&)>* spill_ = nullptr;
  int relN = 0;
  int imgN = 0;
  // Link target to relationship id, so a target used many times gets one relationship.
  std::map<std::string, std::string> links;
  std::map<int, int> listNums;

  // For table cells: it goes through the static paraTo, which takes finished runs and leaves lead_
  // alone.
  static std::string para(const std::string& props, const std::string& runs) {
    std::string out;
    paraTo(out, props, runs);
    return out;
  }
  static void paraTo(std::string& out, const std::string& props, std::string_view runs) {
    out += "<w:p>";
    if (!props.empty()) out += "<w:pPr>" + props + "</w:pPr>";
    out += runs;
    out += "</w:p>";
  }
  // A paragraph of the block's runs written straight into out: a paragraph of a million lines is
  // not built apart and copied in.
  void paraTo(std::string& out, const std::string& props, const std::vector<dxRun>& rs) {
    out += "<w:p>";
    if (!props.empty()) out += "<w:pPr>" + props + "</w:pPr>";
    out += lead_;
    lead_.clear();
    runsTo(out, rs, false);
    out += "</w:p>";
  }

  // A note's mark; the note is written with its part. A mark inside a note (which the model never
  // holds) is left out, and a second mark of one note is its number.
  std::string mark(int n) {
    // Note numbers count from 1, and one that is out of range leaves no mark rather than indexing
    // past the notes.
    if (!notes || n < 1 || static_cast<size_t>(n) > notes->size() || inNote_) return "";
    if (written_.size() < notes->size()) written_.resize(notes->size());
    if (written_[static_cast<size_t>(n - 1)])
      return sfmt("<w:r><w:rPr><w:vertAlign w:val=\"superscript\"/></w:rPr><w:t>%d</w:t></w:r>", n);
    written_[static_cast<size_t>(n - 1)] = true;
    const bool end = (*notes)[static_cast<size_t>(n - 1)].End;
    auto& ids = end ? endIDs_ : footIDs_;
    // Ids run from 1 within each kind, in the order of the marks, since -1 and 0 belong to the
    // separators. If notes 1 and 3 are footnotes and 2 is an endnote, marked in that order, the
    // footnotes get ids 1 and 2 and the endnote gets id 1.
    ids.push_back({n, static_cast<int>(ids.size()) + 1});
    const char* kind = end ? "endnote" : "footnote";
    return sfmt("<w:r><w:rPr><w:rStyle w:val=\"%sReference\"/></w:rPr><w:%sReference w:id=\"%d\"/></w:r>",
                end ? "Endnote" : "Footnote", kind, ids.back().second);
  }

  // The first id is rId11. The document's own relationships use rId1 to rId5, so the two sets can
  // share one file without a clash.
  std::string relID() { return sfmt("rId%d", ++relN + 10); }

  // Blocks with the same ListID share a numId and so count on, even with other blocks between
  // them; a new ListID starts a new count. ListIDs 7, 3, 7 give 2, 3, 2.
  int numFor(int listId) {
    auto it = listNums.find(listId);
    if (it != listNums.end()) return it->second;
    int n = 2 + static_cast<int>(orderedNums.size());
    listNums[listId] = n;
    orderedNums.push_back(n);
    return n;
  }

  std::string runs(const std::vector<dxRun>& rs, bool bold) {
    std::string out;
    runsTo(out, rs, bold);
    return out;
  }

  // Writes runs in groups that share a Link, so a link whose text changes format midway is still
  // one hyperlink element. Only a link that is not empty and does not begin with '#' becomes a
  // hyperlink; the others come out as ordinary runs.
  void runsTo(std::string& out, const std::vector<dxRun>& rs, bool bold) {
    size_t i = 0;
    while (i < rs.size()) {
      size_t j = i;
      while (j < rs.size() && rs[j].Link == rs[i].Link) ++j;
      const std::string& link = rs[i].Link;
      bool external = !link.empty() && link[0] != '#';
      // Outside an external link the runs go straight to out; inside one they are gathered first,
      // since the link's relationship is numbered after the pictures it holds.
      std::string gathered;
      std::string& inner = external ? gathered : out;
      for (size_t k = i; k < j; ++k) {
        const dxRun& r = rs[k];
        // The first match wins: a run with Br set writes only the break, and its note, picture and
        // text are passed over; a note goes before a picture, and a picture before text.
        if (r.Br) inner += "<w:r><w:br/></w:r>";
        else if (r.Note) inner += mark(r.Note);
        else if (r.Img) inner += image(*r.Img);
        else inner += dxTextRuns(r.Text, dxRunProps(r, bold, external));
        // Lets one huge paragraph spill between runs. Gathered link text and table cells are built
        // in other strings, so they are not flushed until they have been joined to out.
        if (&inner == stream_ && inner.size() >= kSpillAt) (*spill_)(inner);
      }
      if (external) {
        auto it = links.find(link);
        if (it == links.end()) {
          std::string id = relID();
          relLines.push_back("<Relationship Id=\"" + id + "\" Type=\"" + kRelBase + "/hyperlink\" Target=\"" +
                             dxXE(link) + "\" TargetMode=\"External\"/>");
          it = links.emplace(link, id).first;
        }
        // Written only now because the opening tag needs the id, and the id is settled after the
        // inner runs have taken theirs.
        out += "<w:hyperlink r:id=\"" + it->second + "\" w:history=\"1\">" + inner + "</w:hyperlink>";
      }
      i = j;
    }
  }

  // The schema fixes the order of these elements, which is why Code is tested twice: the font
  // comes near the start, the size after the strike and before the underline.
  static std::string dxRunProps(const dxRun& r, bool bold, bool external) {
    std::string p;
    if (external) p += "<w:rStyle w:val=\"Hyperlink\"/>";
    if (r.Code) p += "<w:rFonts w:ascii=\"Consolas\" w:hAnsi=\"Consolas\" w:cs=\"Consolas\"/>";
    if (r.B || bold) p += "<w:b/>";
    if (r.I) p += "<w:i/>";
    if (r.S) p += "<w:strike/>";
    // Sizes are in half-points, so 20 is 10 pt.
    if (r.Code) p += "<w:sz w:val=\"20\"/>";
    // The Hyperlink style already underlines, so link text needs no underline of its own.
    if (r.U && !external) p += "<w:u w:val=\"single\"/>";
    return p.empty() ? p : "<w:rPr>" + p + "</w:rPr>";
  }

  // Splits text into runs, as a tab or line break is an element in WordprocessingML and not a
  // character. The text "a\tb\nc" gives five runs: a, a tab, b, a break, c. Each run repeats the
  // same properties, and empty text gives nothing.
  static std::string dxTextRuns(std::string_view text, const std::string& props) {
    std::string out;
    std::string t;
    // Dropping carriage returns makes "\r\n" count as a single break.
    for (char c : text)
      if (c != '\r') t += c;
    if (t.empty()) return out;
    size_t lineStart = 0;
    bool firstLine = true;
    while (true) {
      size_t nl = t.find('\n', lineStart);
      std::string_view line = std::string_view(t).substr(lineStart, nl == std::string::npos ? std::string::npos : nl - lineStart);
      if (!firstLine) out += "<w:r>" + props + "<w:br/></w:r>";
      firstLine = false;
      size_t ps = 0;
      bool firstPiece = true;
      while (true) {
        size_t tab = line.find('\t', ps);
        std::string_view piece = line.substr(ps, tab == std::string_view::npos ? std::string_view::npos : tab - ps);
        if (!firstPiece) out += "<w:r>" + props + "<w:tab/></w:r>";
        firstPiece = false;
        // Empty pieces, as between two tabs, write no text run. The preserve attribute keeps
        // spaces at a piece's ends, which Word would otherwise trim.
        if (!piece.empty()) out += "<w:r>" + props + "<w:t xml:space=\"preserve\">" + dxXE(piece) + "</w:t></w:r>";
        if (tab == std::string_view::npos) break;
        ps = tab + 1;
      }
      if (nl == std::string::npos) break;
      lineStart = nl + 1;
    }
    return out;
  }

  std::string image(const dxImg& img) {
    // A picture that fails the check is replaced by its alt text, or by nothing, before it takes a
    // number, a media file or a relationship.
    if (!dxImgOK(&img)) return img.Alt.empty() ? "" : "<w:r><w:t>" + dxXE(img.Alt) + "</w:t></w:r>";
    // One counter serves the body and the notes, so file names and drawing ids do not repeat
    // between parts.
    ++imgN;
    std::string name = sfmt("image%d.%s", imgN, dxMimeExt(img.Mime));
    mediaFiles.push_back({name, img.Data});
    std::string id = relID();
    relLines.push_back("<Relationship Id=\"" + id + "\" Type=\"" + kRelBase + "/image\" Target=\"media/" + name + "\"/>");
    double w = img.W, h = img.H;
    // Wide pictures are scaled down to 600 pixels with their proportions kept: 1200 by 800 becomes
    // 600 by 400. Height alone is not limited.
    if (w > 600) {
      h = h * 600 / w;
      w = 600;
    }
    // Drawing sizes are in EMU, 9525 to a pixel at 96 dpi, so 600 by 400 pixels becomes 5715000 by
    // 3810000.
    int64_t cx = static_cast<int64_t>(w * 9525), cy = static_cast<int64_t>(h * 9525);
    std::string n = std::to_string(imgN);
    return sfmt(
        "<w:r><w:drawing><wp:inline distT=\"0\" distB=\"0\" distL=\"0\" distR=\"0\">"
        "<wp:extent cx=\"%d\" cy=\"%d\"/><wp:docPr id=\"%s\" name=\"Picture %s\" descr=\"%s\"/>"
        "<wp:cNvGraphicFramePr><a:graphicFrameLocks noChangeAspect=\"1\"/></wp:cNvGraphicFramePr>"
        "<a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:pic>"
        "<pic:nvPicPr><pic:cNvPr id=\"%s\" name=\"%s\"/><pic:cNvPicPr/></pic:nvPicPr>"
        "<pic:blipFill><a:blip r:embed=\"%s\"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill>"
        "<pic:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"%d\" cy=\"%d\"/></a:xfrm>"
        "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></pic:spPr>"
        "</pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r>",
        cx, cy, n, n, dxXE(img.Alt), n, name, id, cx, cy);
  }

  std::string table(const dxBlock& t) {
    // The widest row sets the grid, and shorter rows are filled up with empty cells below. A table
    // with no cells at all writes nothing.
    size_t cols = 0;
    for (const auto& row : t.Rows) cols = std::max(cols, row.size());
    if (cols == 0) return "";
    // Equal shares of 9000 twips, a little under the 9026 that the page leaves between its
    // margins; four columns get 2250 each.
    int colW = static_cast<int>(9000 / cols);
    bool head = !t.Rows.empty() && !t.Rows[0].empty() && t.Rows[0][0].Head;
    // A pct width is counted in fiftieths of a percent, so 5000 is the full text width.
    std::string out = "<w:tbl><w:tblPr><w:tblStyle w:val=\"TableGrid\"/><w:tblW w:w=\"5000\" w:type=\"pct\"/>";
    out += sfmt("<w:tblLook w:val=\"%s\" w:firstRow=\"%s\" w:lastRow=\"0\" w:firstColumn=\"0\" w:lastColumn=\"0\" "
                "w:noHBand=\"0\" w:noVBand=\"1\"/></w:tblPr><w:tblGrid>",
                head ? "0020" : "0000", head ? "1" : "0");
    for (size_t c = 0; c < cols; ++c) out += sfmt("<w:gridCol w:w=\"%d\"/>", colW);
    out += "</w:tblGrid>";
    static const dxCell empty;
    for (const auto& row : t.Rows) {
      out += "<w:tr>";
      // Marks a row to be repeated at the top of each page the table runs on to. The row's first
      // cell decides this, while shading and bold follow each cell.
      if (!row.empty() && row[0].Head) out += "<w:trPr><w:tblHeader/></w:trPr>";
      for (size_t c = 0; c < cols; ++c) {
        const dxCell& cell = c < row.size() ? row[c] : empty;
        out += sfmt("<w:tc><w:tcPr><w:tcW w:w=\"%d\" w:type=\"dxa\"/>", colW);
        if (cell.Head) out += "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"E7E6E6\"/>";
        // A cell must hold at least one paragraph, so even an empty one gets it.
        out += "</w:tcPr>" + para("", runs(cell.Runs, cell.Head)) + "</w:tc>";
      }
      out += "</w:tr>";
    }
    // Without a paragraph between them, Word joins two tables that follow each other into one.
    out += "</w:tbl><w:p><w:pPr><w:spacing w:after=\"0\"/></w:pPr></w:p>";
    return out;
  }
};


}  // namespace

// Builds the styles part. The style ids must match those written by dxDocxW, and a new paragraph
// or run style there needs its definition here. With notes set it adds the text and reference
// styles of both kinds, even if the document has only one.
std::string dxDocxStyles(bool notes) {
  std::string s = kDecl;
  s += std::string("<w:styles xmlns:w=\"") + kNsW + "\">";
  s += "<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\" w:eastAsia=\"Calibri\" "
       "w:cs=\"Calibri\"/><w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/><w:lang w:val=\"en-US\"/></w:rPr></w:rPrDefault>"
       "<w:pPrDefault><w:pPr><w:spacing w:after=\"120\" w:line=\"276\" w:lineRule=\"auto\"/></w:pPr></w:pPrDefault>"
       "</w:docDefaults>";
  s += "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/><w:qFormat/>"
       "</w:style>";
  s += "<w:style w:type=\"character\" w:default=\"1\" w:styleId=\"DefaultParagraphFont\"><w:name w:val=\"Default "
       "Paragraph Font\"/><w:uiPriority w:val=\"1\"/><w:semiHidden/></w:style>";
  // Heading sizes in half-points, so Heading 1 is 18 pt and the last two are 11 pt, the size of
  // body text.
  static const int sizes[] = {36, 30, 26, 24, 22, 22};
  for (int n = 1; n <= 6; ++n)
    s += sfmt("<w:style w:type=\"paragraph\" w:styleId=\"Heading%d\"><w:name w:val=\"heading %d\"/>"
              "<w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:uiPriority w:val=\"9\"/><w:qFormat/>"
              "<w:pPr><w:keepNext/><w:spacing w:before=\"%d\" w:after=\"80\"/><w:outlineLvl w:val=\"%d\"/></w:pPr>"
              "<w:rPr><w:b/><w:color w:val=\"1F3864\"/><w:sz w:val=\"%d\"/><w:szCs w:val=\"%d\"/></w:rPr></w:style>",
              n, n, 360 - 30 * n, n - 1, sizes[n - 1], sizes[n - 1]);
  s += "<w:style w:type=\"paragraph\" w:styleId=\"ListParagraph\"><w:name w:val=\"List Paragraph\"/>"
       "<w:basedOn w:val=\"Normal\"/><w:uiPriority w:val=\"34\"/><w:qFormat/><w:pPr><w:spacing w:after=\"40\"/>"
       "<w:ind w:left=\"720\"/></w:pPr></w:style>";
  s += "<w:style w:type=\"paragraph\" w:styleId=\"Quote\"><w:name w:val=\"Quote\"/><w:basedOn w:val=\"Normal\"/>"
       "<w:uiPriority w:val=\"29\"/><w:qFormat/><w:pPr><w:pBdr><w:left w:val=\"single\" w:sz=\"18\" w:space=\"8\" "
       "w:color=\"C8D0D8\"/></w:pBdr><w:ind w:left=\"720\"/></w:pPr><w:rPr><w:i/><w:color w:val=\"555555\"/></w:rPr>"
       "</w:style>";
  s += "<w:style w:type=\"paragraph\" w:styleId=\"Code\"><w:name w:val=\"Code\"/><w:basedOn w:val=\"Normal\"/>"
       "<w:qFormat/><w:pPr><w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"F2F2F2\"/><w:spacing w:after=\"120\" "
       "w:line=\"240\" w:lineRule=\"auto\"/></w:pPr><w:rPr><w:rFonts w:ascii=\"Consolas\" w:hAnsi=\"Consolas\" "
       "w:cs=\"Consolas\"/><w:sz w:val=\"20\"/></w:rPr></w:style>";
  s += "<w:style w:type=\"character\" w:styleId=\"Hyperlink\"><w:name w:val=\"Hyperlink\"/><w:basedOn "
       "w:val=\"DefaultParagraphFont\"/><w:uiPriority w:val=\"99\"/><w:unhideWhenUsed/><w:rPr><w:color "
       "w:val=\"0563C1\"/><w:u w:val=\"single\"/></w:rPr></w:style>";
  s += "<w:style w:type=\"table\" w:default=\"1\" w:styleId=\"TableNormal\"><w:name w:val=\"Normal Table\"/>"
       "<w:uiPriority w:val=\"99\"/><w:semiHidden/><w:tblPr><w:tblInd w:w=\"0\" w:type=\"dxa\"/><w:tblCellMar>"
       "<w:top w:w=\"0\" w:type=\"dxa\"/><w:left w:w=\"108\" w:type=\"dxa\"/><w:bottom w:w=\"0\" w:type=\"dxa\"/>"
       "<w:right w:w=\"108\" w:type=\"dxa\"/></w:tblCellMar></w:tblPr></w:style>";
  s += "<w:style w:type=\"table\" w:styleId=\"TableGrid\"><w:name w:val=\"Table Grid\"/><w:basedOn "
       "w:val=\"TableNormal\"/><w:uiPriority w:val=\"39\"/><w:pPr><w:spacing w:after=\"0\" w:line=\"240\" "
       "w:lineRule=\"auto\"/></w:pPr><w:tblPr><w:tblBorders>";
  for (const char* side : {"top", "left", "bottom", "right", "insideH", "insideV"})
    s += sfmt("<w:%s w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>", side);
  s += "</w:tblBorders></w:tblPr></w:style>";
  if (notes)
    for (const char* kind : {"Footnote", "Endnote"}) {
      // The id keeps its capital, as in FootnoteText, while Word's built-in name for the style is
      // in lower case, "footnote text".
      std::string lower = toLowerAscii(kind);
      s += sfmt("<w:style w:type=\"paragraph\" w:styleId=\"%sText\"><w:name w:val=\"%s text\"/><w:basedOn "
                "w:val=\"Normal\"/><w:uiPriority w:val=\"99\"/><w:pPr><w:spacing w:after=\"0\" w:line=\"240\" "
                "w:lineRule=\"auto\"/></w:pPr><w:rPr><w:sz w:val=\"20\"/><w:szCs w:val=\"20\"/></w:rPr></w:style>",
                kind, lower);
      s += sfmt("<w:style w:type=\"character\" w:styleId=\"%sReference\"><w:name w:val=\"%s reference\"/>"
                "<w:basedOn w:val=\"DefaultParagraphFont\"/><w:uiPriority w:val=\"99\"/><w:rPr><w:vertAlign "
                "w:val=\"superscript\"/></w:rPr></w:style>",
                kind, lower);
    }
  s += "</w:styles>";
  return s;
}

// Defines two list patterns, 0 for bullets and 1 for numbers, then the lists that use them. The
// schema wants every abstractNum before the first num.
std::string dxDocxNumbering(const std::vector<int>& orderedNums) {
  std::string s = kDecl;
  s += std::string("<w:numbering xmlns:w=\"") + kNsW + "\">";
  static const char* bullets[] = {"\xE2\x80\xA2", "o", "\xE2\x96\xAA"};
  static const char* formats[] = {"decimal", "lowerLetter", "lowerRoman"};
  for (int a = 0; a < 2; ++a) {
    s += sfmt("<w:abstractNum w:abstractNumId=\"%d\"><w:multiLevelType w:val=\"hybridMultilevel\"/>", a);
    for (int l = 0; l < 9; ++l) {
      std::string fmt = a == 0 ? "bullet" : formats[l % 3];
      // The format gives a literal percent sign and the level's number, so level 0 gets "%1.",
      // which Word replaces with that level's current count.
      std::string text = a == 0 ? bullets[l % 3] : sfmt("%%%d.", l + 1);
      s += sfmt("<w:lvl w:ilvl=\"%d\"><w:start w:val=\"1\"/><w:numFmt w:val=\"%s\"/><w:lvlText w:val=\"%s\"/>"
                "<w:lvlJc w:val=\"left\"/><w:pPr><w:ind w:left=\"%d\" w:hanging=\"360\"/></w:pPr></w:lvl>",
                l, fmt, text, 720 * (l + 1));
    }
    s += "</w:abstractNum>";
  }
  s += "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>";
  for (int n : orderedNums) {
    s += sfmt("<w:num w:numId=\"%d\"><w:abstractNumId w:val=\"1\"/>", n);
    // Ordered lists share one pattern, and without these overrides Word could carry the count on
    // from one list to the next. They make every level start again at 1.
    for (int l = 0; l < 9; ++l) s += sfmt("<w:lvlOverride w:ilvl=\"%d\"><w:startOverride w:val=\"1\"/></w:lvlOverride>", l);
    s += "</w:num>";
  }
  s += "</w:numbering>";
  return s;
}

// The whole document as a feed with one batch, so both entry points share the same writing path.
Result<std::string> dxWriteDocx(const dxDoc& doc, const std::string& title) {
  return dxWriteDocxFed(doc.Notes, title, [&](const dxBlocksTo& write) -> Status {
    write(doc.Blocks);
    return {};
  });
}

// Calls feed once with a function that may be called for any number of batches; lists, links and
// note marks carry on across them. That function refers to locals here, so it must not be used
// after feed returns. An error from feed ends the writing and is returned as it is.
Result<std::string> dxWriteDocxFed(const std::vector<dxNote>& notes, const std::string& title,
                                   const dxBlocksFeed& feed) {
  dxDocxW w;
  w.notes = &notes;
  bool foot = false, end = false;
  // Decided from the notes and not from their marks, because the content types are written before
  // the body is known. A footnote that is never marked still brings a footnotes part, holding just
  // the separators.
  for (const dxNote& n : notes) (n.End ? end : foot) = true;
  dxZipW z = dxNewZipW();
  std::string ct = kDecl;
  ct += "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
        "<Default Extension=\"png\" ContentType=\"image/png\"/>"
        "<Default Extension=\"jpg\" ContentType=\"image/jpeg\"/>"
        "<Default Extension=\"gif\" ContentType=\"image/gif\"/>"
        "<Override PartName=\"/word/document.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
        "<Override PartName=\"/word/styles.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
        "<Override PartName=\"/word/numbering.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml\"/>";
  // The first letter picks the condition: footnotes and endnotes need a note of their kind,
  // settings either one.
  for (const char* kind : {"footnotes", "endnotes", "settings"})
    if ((kind[0] == 'f' && foot) || (kind[0] == 'e' && end) || (kind[0] == 's' && (foot || end)))
      ct += sfmt("<Override PartName=\"/word/%s.xml\" "
                 "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.%s+xml\"/>",
                 kind, kind);
  ct +=
        "<Override PartName=\"/docProps/core.xml\" "
        "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>"
        "<Override PartName=\"/docProps/app.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.extended-properties+xml\"/>"
        "</Types>";
  z.deflate("[Content_Types].xml", ct);
  std::string rels = kDecl;
  rels += std::string("<Relationships xmlns=\"") + kPkgRels + "\">" + "<Relationship Id=\"rId1\" Type=\"" + kRelBase +
          "/officeDocument\" Target=\"word/document.xml\"/>" +
          "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/"
          "core-properties\" Target=\"docProps/core.xml\"/>" +
          "<Relationship Id=\"rId3\" Type=\"" + kRelBase + "/extended-properties\" Target=\"docProps/app.xml\"/>" +
          "</Relationships>";
  z.deflate("_rels/.rels", rels);
  std::string stamp = dxUTCStamp(z.now(), true);
  std::string core = kDecl;
  core += "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
          "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
          "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><dc:title>" +
          dxXE(title) + "</dc:title><dc:creator>Marrowquill</dc:creator>" +
          "<dcterms:created xsi:type=\"dcterms:W3CDTF\">" + stamp + "</dcterms:created>" +
          "<dcterms:modified xsi:type=\"dcterms:W3CDTF\">" + stamp + "</dcterms:modified></cp:coreProperties>";
  z.deflate("docProps/core.xml", core);
  std::string app = kDecl;
  app += "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\">"
         "<Application>Marrowquill</Application></Properties>";
  z.deflate("docProps/app.xml", app);
  // The document part goes to the archive as it is written. Announced small: a part past 4 GiB
  // then fails the writer, where the part cap would refuse it on reading anyway.
  std::string main = kDecl;
  main += std::string("<w:document xmlns:w=\"") + kNsW + "\" xmlns:r=\"" + kRelBase + "\" " + kDrawingNs + "><w:body>";
  Status part = z.begin({.name = "word/document.xml", .method = 8, .mtime = z.now(), .sizeHint = 0});
  const std::function<void(std::string&)> spill = [&](std::string& piece) {
    // The first write error stays in part and stops further writes, but pieces are still cleared,
    // so the buffer stays small until the error is returned below.
    if (part) part = z.write(piece);
    piece.clear();
  };
  if (Status fed = feed([&](const std::vector<dxBlock>& blocks) { w.body(blocks, main, spill); }); !fed)
    return std::unexpected(fed.error());
  // The section properties must be the last child of the body, so they follow the final batch. The
  // page is A4 in twips with margins of 1440, one inch.
  main += "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\" "
          "w:left=\"1440\" w:header=\"708\" w:footer=\"708\" w:gutter=\"0\"/></w:sectPr></w:body></w:document>";
  // Writes what is left since the last spill, together with the closing tags. The entry must be
  // ended before the next part is added.
  if (part) part = z.write(main);
  if (part) part = z.end();
  if (!part) return std::unexpected(part.error());
  // Assigning a new string gives the buffer's memory back, where clear() could keep it.
  main = std::string();
  z.deflate("word/styles.xml", dxDocxStyles(foot || end));
  z.deflate("word/numbering.xml", dxDocxNumbering(w.orderedNums));
  // The notes' parts after the body that numbered them; their pictures and links are the body's
  // relationships, which every part that may show them carries.
  std::string footPart = foot ? w.notesPart(false) : "", endPart = end ? w.notesPart(true) : "";
  // Gathered after both notesPart calls, since pictures and links in notes add lines too.
  std::string shared;
  for (const auto& l : w.relLines) shared += l;
  // A part's relationship ids are looked up in its own .rels file, so the shared lines are
  // repeated in each. All these parts lie in word/, so a target such as media/image1.png means the
  // same file from any of them.
  auto relsOf = [&](const std::string& own) {
    return std::string(kDecl) + "<Relationships xmlns=\"" + kPkgRels + "\">" + own + shared + "</Relationships>";
  };
  if (foot) {
    z.deflate("word/footnotes.xml", footPart);
    z.deflate("word/_rels/footnotes.xml.rels", relsOf(""));
  }
  if (end) {
    z.deflate("word/endnotes.xml", endPart);
    z.deflate("word/_rels/endnotes.xml.rels", relsOf(""));
  }
  std::string own = std::string("<Relationship Id=\"rId1\" Type=\"") + kRelBase +
                    "/styles\" Target=\"styles.xml\"/><Relationship Id=\"rId2\" Type=\"" + kRelBase +
                    "/numbering\" Target=\"numbering.xml\"/>";
  if (foot || end) {
    std::string settings = kDecl;
    settings += std::string("<w:settings xmlns:w=\"") + kNsW + "\">";
    // Names the two separator notes by the ids that notesPart gives them; the two places must
    // change together.
    if (foot) settings += "<w:footnotePr><w:footnote w:id=\"-1\"/><w:footnote w:id=\"0\"/></w:footnotePr>";
    if (end) settings += "<w:endnotePr><w:endnote w:id=\"-1\"/><w:endnote w:id=\"0\"/></w:endnotePr>";
    settings += "</w:settings>";
    z.deflate("word/settings.xml", settings);
    own += std::string("<Relationship Id=\"rId3\" Type=\"") + kRelBase + "/settings\" Target=\"settings.xml\"/>";
    if (foot) own += std::string("<Relationship Id=\"rId4\" Type=\"") + kRelBase + "/footnotes\" Target=\"footnotes.xml\"/>";
    if (end) own += std::string("<Relationship Id=\"rId5\" Type=\"") + kRelBase + "/endnotes\" Target=\"endnotes.xml\"/>";
  }
  z.deflate("word/_rels/document.xml.rels", relsOf(own));
  // Pictures are stored without deflating, as PNG, JPEG and GIF data is already compressed. This
  // comes last because notes can add pictures as well.
  for (const auto& m : w.mediaFiles) z.store("word/media/" + m.name, m.data);
  return z.bytes();
}

}  // namespace mq

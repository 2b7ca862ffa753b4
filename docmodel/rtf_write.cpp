/*
 * Turns a parsed document into one RTF string made of ASCII bytes. The entry point writes the
 * font, colour and style tables, then walks the blocks; each block sets up its paragraph and hands
 * its runs to the run writer, which escapes text, embeds images and wraps links. The block and run
 * writers call each other, because a footnote's body is itself a list of blocks. Style, font and
 * colour numbers used in the body refer to the tables in the header, so the two must change
 * together.
 */
#include <algorithm>
#include <array>
#include <map>

#include "base/format.h"
#include "base/str.h"
#include "docmodel/images.h"
#include "docmodel/rtf.h"

namespace mq {
namespace {

// Sizes are in half-points, indexed by heading level minus one: 36 is 18 pt.
constexpr int kHeadSize[6] = {36, 30, 26, 24, 22, 22};

void escU(std::string& out, int v) {
  if (v > 32767) v -= 65536;
  out += "\\u" + std::to_string(v) + "?";
}

}  // namespace

std::string dxRTFEsc(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = utf8Next(text, i);
    if (c == '\\' || c == '{' || c == '}') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\line ";
    } else if (c == '\t') {
      out += "\\tab ";
    } else if (c < 0x20) {
      // CR and other controls have no place in the text.
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c <= 0xFFFF) {
      escU(out, static_cast<int>(c));
    } else {
      char32_t v = c - 0x10000;
      escU(out, static_cast<int>(0xD800 + (v >> 10)));
      escU(out, static_cast<int>(0xDC00 + (v & 0x3FF)));
    }
  }
  return out;
}

std::string dxRTFImage(const dxImg& img) {
  // An image that can't be embedded as PNG or JPEG leaves its alt text instead.
  if (!dxImgOK(&img) || (img.Mime != "image/png" && img.Mime != "image/jpeg")) return dxRTFEsc(img.Alt);
  double w = img.W, h = img.H;
  // Goal sizes are in twips, 15 to a pixel at 96 dpi. Width is capped at 576 pixels (6 inches) and
  // height shrinks in proportion: 1152x600 becomes 8640 by 4500.
  int gw = static_cast<int>(std::min(w, 576.0) * 15);
  int gh = static_cast<int>((img.W > 576 ? h * 576 / w : h) * 15);
  std::string out = sfmt("{\\pict%s\\picw%d\\pich%d\\picwgoal%d\\pichgoal%d ",
                         img.Mime == "image/png" ? "\\pngblip" : "\\jpegblip", img.W, img.H, gw, gh);
  static const char* hex = "0123456789abcdef";
  out.reserve(out.size() + img.Data.size() * 2 + 1);
  for (unsigned char b : img.Data) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  out += "}";
  return out;
}

namespace {
// Declared early because dxRTFRuns needs it for note bodies, while its definition calls dxRTFRuns.
void rtfBlocks(std::string& out, const std::vector<dxBlock>& blocks, const std::vector<dxNote>* notes);
}  // namespace

std::string dxRTFRuns(const std::vector<dxRun>& runs, bool bold, const std::vector<dxNote>* notes) {
  std::string out;
  size_t i = 0;
  while (i < runs.size()) {
    // Neighbouring runs with the same link are gathered so that they form one field, even where
    // their formatting differs.
    size_t j = i;
    while (j < runs.size() && runs[j].Link == runs[i].Link) ++j;
    std::string part;
    for (size_t k = i; k < j; ++k) {
      const dxRun& r = runs[k];
      if (r.Br) {
        part += "\\line ";
      } else if (r.Note) {
        // The note where its mark is, its paragraphs inside it (a note holds no notes of its own).
        if (notes && r.Note <= static_cast<int>(notes->size())) {
          // Note numbers count from 1; one past the end of the list writes nothing.
          const dxNote& n = (*notes)[static_cast<size_t>(r.Note - 1)];
          part += "{\\super\\chftn}{\\footnote";
          part += n.End ? "\\ftnalt" : "";
          part += "\\pard\\plain\\f0\\fs20 {\\super\\chftn} ";
          std::string body;
          // Passing no notes makes a mark inside a note write nothing, which also ends the
          // recursion.
          rtfBlocks(body, n.Blocks, nullptr);
          // The first paragraph goes on from the number.
          constexpr std::string_view kPara = "\\pard\\plain\\sa120\\f0\\fs22 ";
          // kPara must match, byte for byte, what rtfBlocks writes for an unquoted paragraph, or
          // the note's text would start with a paragraph reset.
          if (body.starts_with(kPara)) body.erase(0, kPara.size());
          // The note's last paragraph ends with the note, not with a paragraph mark of its own.
          if (body.ends_with("\r\n")) body.resize(body.size() - 2);
          if (body.ends_with("\\par")) body.resize(body.size() - 4);
          part += body;
          part += "}";
        }
      } else if (r.Img) {
        part += dxRTFImage(*r.Img);
      } else {
        std::string words;
        // The control words stay inside a group, so the formatting ends with the run; the space
        // after them ends the last word and isn't shown.
        if (r.B || bold) words += "\\b";
        if (r.I) words += "\\i";
        if (r.U) words += "\\ul";
        if (r.S) words += "\\strike";
        if (r.Code) words += "\\f1\\fs20";
        if (words.empty()) part += dxRTFEsc(r.Text);
        else part += "{" + words + " " + dxRTFEsc(r.Text) + "}";
      }
    }
    const std::string& link = runs[i].Link;
    // Links starting with "#" keep their text but get no field.
    if (!link.empty() && link[0] != '#') {
      std::string t;
      // The address sits in quotes inside a field instruction, where a quote would end it early
      // and a backslash has its own meaning.
      for (char c : link) {
        if (c == '"') t += "%22";
        else if (c == '\\') t += "/";
        else if (c == '{') t += "%7B";
        else if (c == '}') t += "%7D";
        else t += c;
      }
      out += "{\\field{\\*\\fldinst{HYPERLINK \"" + dxRTFEsc(t) + "\"}}{\\fldrslt{\\cf1\\ul " + part + "}}}";
    } else {
      out += part;
    }
    i = j;
  }
  return out;
}

namespace {

void rtfBlocks(std::string& out, const std::vector<dxBlock>& blocks, const std::vector<dxNote>* notes) {
  // Keyed by list ID and kept for the whole call, so a numbered list goes on counting after a
  // paragraph interrupts it.
  std::map<int, std::array<int, 10>> counters;
  for (const dxBlock& b : blocks) {
    if (b.Kind == "h") {
      int l = std::clamp(b.Level, 1, 6);
      out += sfmt("\\pard\\plain\\s%d\\outlinelevel%d\\keepn\\sb240\\sa80\\f0\\b\\fs%d ", l, l - 1, kHeadSize[l - 1]);
      out += dxRTFRuns(b.Runs, true, notes) + "\\par\r\n";
    } else if (b.Kind == "p") {
      if (b.Quote <= 0) out += "\\pard\\plain\\sa120\\f0\\fs22 ";
      else out += sfmt("\\pard\\plain\\li%d\\sa120\\i\\f0\\fs22 ", dxNestClamp(b.Quote) * 720);
      out += dxRTFRuns(b.Runs, false, notes) + "\\par\r\n";
    } else if (b.Kind == "code") {
      out += sfmt("\\pard\\plain\\li%d\\sa120\\f1\\fs20 ", dxNestClamp(b.Quote) * 720);
      // Plain text, but a note keeps its place in it.
      for (const dxRun& r : b.Runs) {
        if (r.Note) out += dxRTFRuns({r}, false, notes);
        else if (r.Br) out += "\\line ";
        else out += dxRTFEsc(r.Img ? r.Img->Alt : r.Text);
      }
      out += "\\par\r\n";
    } else if (b.Kind == "hr") {
      out += "\\pard\\plain\\brdrb\\brdrs\\brdrw10\\brsp20\\sa120\\par\r\n";
    } else if (b.Kind == "li") {
      // The clamp also keeps the index inside the ten counters.
      int depth = std::clamp(b.Depth, 0, 8);
      std::string label = "\\u8226?";
      if (b.Ordered) {
        auto& c = counters.try_emplace(b.ListID, std::array<int, 10>{}).first->second;
        ++c[static_cast<size_t>(depth)];
        // Deeper levels restart under each new item: depths 0, 1, 1, 0, 1 are labelled 1. 1. 2. 2.
        // 1.
        for (size_t k = static_cast<size_t>(depth) + 1; k < c.size(); ++k) c[k] = 0;
        label = std::to_string(c[static_cast<size_t>(depth)]) + ".";
      }
      out += sfmt("\\pard\\plain\\li%d\\fi-360\\sa40\\f0\\fs22 %s\\tab ", (depth + 1) * 720, label);
      out += dxRTFRuns(b.Runs, false, notes) + "\\par\r\n";
    } else if (b.Kind == "table") {
      size_t width = 0;
      // The widest row sets the grid; shorter rows are filled with empty cells.
      for (const auto& r : b.Rows) width = std::max(width, r.size());
      if (width == 0) continue;
      int cw = 9000 / static_cast<int>(width);
      for (const auto& r : b.Rows) {
        bool head = !r.empty() && r[0].Head;
        out += "\\trowd\\trgaph108\\trleft0";
        if (head) out += "\\trhdr";
        for (size_t i = 1; i <= width; ++i) {
          out += "\\clbrdrt\\brdrs\\brdrw10\\clbrdrl\\brdrs\\brdrw10\\clbrdrb\\brdrs\\brdrw10\\clbrdrr\\brdrs\\brdrw10";
          if (head) out += "\\clcbpat2";
          // \cellx gives a cell's right edge, so counting starts at 1: three columns end at 3000,
          // 6000 and 9000.
          out += sfmt("\\cellx%d", static_cast<int>(i) * cw);
        }
        out += "\r\n";
        for (size_t i = 0; i < width; ++i) {
          out += "\\pard\\plain\\intbl\\f0\\fs22 ";
          if (i < r.size()) out += dxRTFRuns(r[i].Runs, r[i].Head, notes);
          out += "\\cell";
        }
        out += "\\row\r\n";
      }
      // A plain paragraph closes the table; without it, a table right after would run on from this
      // one.
      out += "\\pard\\plain\\sa0\\par\r\n";
    }
  }
}

}  // namespace

Result<std::string> dxWriteRTF(const dxDoc& doc, const std::string& title) {
  // The colour table's empty first entry is the automatic colour, so the link blue is 1 and the
  // header-cell grey is 2.
  std::string out =
      "{\\rtf1\\ansi\\ansicpg1252\\deff0\\nouicompat\\deflang1033{\\fonttbl{\\f0\\fswiss\\fcharset0 Calibri;}"
      "{\\f1\\fmodern\\fcharset0 Consolas;}}{\\colortbl;\\red5\\green99\\blue193;\\red231\\green230\\blue230;}";
  out += "{\\stylesheet{\\s0 Normal;}";
  for (int n = 1; n <= 6; ++n) out += sfmt("{\\s%d\\sbasedon0\\snext0\\outlinelevel%d heading %d;}", n, n - 1, n);
  out += "}\r\n";
  out += "{\\info{\\title " + dxRTFEsc(title) + "}{\\creatim\\yr2026}}\\viewkind4\\uc1\\f0\\fs22\r\n";
  rtfBlocks(out, doc.Blocks, &doc.Notes);
  out += "}\r\n";
  return out;
}

}  // namespace mq

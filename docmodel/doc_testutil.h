// Helpers the document reader tests share: packages made in the test, and a document's blocks
// written as short lines that a table of cases can compare.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <utf8proc.h>

#include "base/file.h"
#include "base/proc.h"
#include "base/str.h"
#include "base/zipwrite.h"
#include "docmodel/doc.h"
#include "docmodel/doc_runs.h"
#include "docmodel/html_tree.h"
#include "docmodel/writers.h"

namespace mq::dxtest {

// Every element of that name below from (from itself included), in document order.
inline std::vector<const HtmlNode*> findElements(const HtmlNode* from, std::string_view tag) {
  std::vector<const HtmlNode*> out;
  std::vector<const HtmlNode*> stack{from};
  while (!stack.empty()) {
    const HtmlNode* n = stack.back();
    stack.pop_back();
    if (n->isElement(tag)) out.push_back(n);
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(*it);
  }
  return out;
}

// A package of these parts, written as name in a temporary folder of its own; returns its path.
inline std::string package(const std::vector<std::pair<std::string, std::string>>& parts, const std::string& name) {
  dxZipW w;
  for (auto& [n, b] : parts) w.deflate(n, b);
  auto dir = makeTempDir("dxpkg");
  EXPECT_TRUE(dir);
  std::string path = (dir ? *dir : std::string("/tmp")) + "/" + name;
  EXPECT_TRUE(writeFile(path, *w.bytes()));
  return path;
}

// One line a block: kind, level or list depth and id, ">" for a quote, a table's cells ("*" for a
// header cell), then the runs, a formatted one as <flags>text| (b i u s c, @link).
inline std::string shape(const dxDoc& d) {
  std::string out;
  for (const dxBlock& b : d.Blocks) {
    out += b.Kind;
    if (b.Kind == "h") out += std::to_string(b.Level);
    if (b.Kind == "li") out += (b.Ordered ? "o" : "u") + std::to_string(b.Depth) + "#" + std::to_string(b.ListID);
    if (b.Quote) out += ">";
    if (b.Kind == "table")
      for (auto& r : b.Rows) {
        out += "[";
        for (auto& c : r) out += (c.Head ? "*" : "") + dxRunsText(c.Runs, true) + "|";
        out += "]";
      }
    out += ":";
    for (const dxRun& r : b.Runs) {
      std::string f = std::string(r.B ? "b" : "") + (r.I ? "i" : "") + (r.U ? "u" : "") + (r.S ? "s" : "") +
                      (r.Code ? "c" : "") + (r.Link.empty() ? "" : "@" + r.Link.str());
      std::string t = r.Br ? "\\n" : r.Img ? "[img " + r.Img->Alt + "]" : r.Note ? "^" + std::to_string(r.Note) : r.Text;
      out += f.empty() ? t : "<" + f + ">" + t + "|";
    }
    out += "\n";
  }
  return out;
}

// The notes, each as "note n" (or "endnote n") and the shape of its blocks, indented.
inline std::string notesShape(const dxDoc& d) {
  std::string out;
  for (size_t i = 0; i < d.Notes.size(); ++i) {
    out += (d.Notes[i].End ? "endnote " : "note ") + std::to_string(i + 1) + "\n";
    dxDoc one;
    one.Blocks = d.Notes[i].Blocks;
    for (const std::string& line : split(shape(one), "\n"))
      if (!line.empty()) out += "  " + line + "\n";
  }
  return out;
}

// Blocks of one plain run, for documents made in a test.
inline dxBlock para(const char* text) {
  dxBlock b;
  b.Kind = "p";
  b.Runs = {dxText(text)};
  return b;
}
inline dxBlock heading(int level, const char* text) {
  dxBlock b = para(text);
  b.Kind = "h";
  b.Level = level;
  return b;
}
inline dxBlock item(bool ordered, int depth, int listID, const char* text) {
  dxBlock b = para(text);
  b.Kind = "li";
  b.Ordered = ordered;
  b.Depth = depth;
  b.ListID = listID;
  return b;
}

// A document with a note's mark in a heading, a paragraph, code and a table cell; its notes hold
// two paragraphs (an endnote), a list and a table.
inline dxDoc withNotes() {
  dxDoc d;
  d.Blocks.push_back(heading(1, "Head"));
  d.Blocks.back().Runs.push_back(dxMark(1));
  d.Blocks.push_back(para("Text"));
  d.Blocks.back().Runs.push_back(dxMark(2));
  d.Blocks.back().Runs.push_back(dxText(" and more"));
  dxBlock code = para("x = 1");
  code.Kind = "code";
  code.Runs.push_back(dxMark(3));
  d.Blocks.push_back(code);
  dxBlock t;
  t.Kind = "table";
  t.Rows = {{dxCell{{dxText("cell"), dxMark(4)}, false}}};
  d.Blocks.push_back(t);
  d.Notes.resize(4);
  d.Notes[0].Blocks = {para("First")};
  d.Notes[1].Blocks = {para("Second a"), para("Second b")};
  d.Notes[1].End = true;
  d.Notes[2].Blocks = {item(false, 0, 1, "item in note")};
  dxBlock nt = t;
  nt.Rows = {{dxCell{{dxText("in note")}, false}}};
  d.Notes[3].Blocks = {nt};
  return d;
}

// ---- Files that LibreOffice makes and reads back ----

// The words of a text: its runs of letters (list labels' letters are words, digits, marks and
// bullets are not), ASCII letters in lower case.
inline std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string w;
  for (size_t i = 0; i <= text.size();) {
    utf8proc_int32_t cp = ' ';
    utf8proc_ssize_t n = 1;
    if (i < text.size()) {
      n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                           static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
      if (n < 1) n = 1, cp = ' ';
    }
    const auto cat = utf8proc_category(cp);
    const bool letter = cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO;
    if (letter) {
      if (cp >= 'A' && cp <= 'Z') w += static_cast<char>(cp + 32);
      else w.append(text.substr(i, static_cast<size_t>(n)));
    } else if (!w.empty()) {
      out.push_back(std::move(w));
      w.clear();
    }
    if (i >= text.size()) break;
    i += static_cast<size_t>(n);
  }
  return out;
}

// The first word of want that ours does not hold in want's order ("" when ours holds them all).
inline std::string firstMissing(std::string_view want, std::string_view ours) {
  const auto a = words(want), b = words(ours);
  size_t j = 0;
  for (const std::string& w : a) {
    while (j < b.size() && b[j] != w) ++j;
    if (j == b.size()) return w;
    ++j;
  }
  return "";
}

// LibreOffice converts in to target (its filter, "odt", "docx", "pdf", "txt:Text (encoded):UTF8")
// in dir; the output's path, or "" with the reason in *why.
inline std::string office(const std::string& in, const std::string& target, const std::string& dir, std::string* why) {
  std::string soffice = findOnPath("soffice");
  ProcSpec ps;
  ps.argv = {soffice, "-env:UserInstallation=file://" + dir + "/profile", "--headless", "--norestore", "--convert-to",
             target, "--outdir", dir + "/lo", in};
  ps.timeout = std::chrono::seconds(240);
  auto r = runProcess(ps);
  std::string base = in.substr(in.rfind('/') + 1);
  base = base.substr(0, base.rfind('.'));
  std::string out = dir + "/lo/" + base + "." + target.substr(0, target.find(':'));
  if (!r || r->status != 0 || !pathExists(out)) {
    *why = r ? r->errTail : r.error().text();
    return "";
  }
  return out;
}

// A text file as read, without its byte-order mark.
inline std::string textOf(const std::string& path) {
  auto t = readFile(path);
  std::string s = t ? *t : std::string();
  return s.starts_with("\xEF\xBB\xBF") ? s.substr(3) : s;
}

// A flat OpenDocument text that LibreOffice saves as .odt and .docx: a text box, a picture with
// its caption in a frame, ruby, and a list numbered 1, 2 with a level in letters from 7 and one in
// roman numerals below it.
inline std::string boxesAndListsFODT() {
  // An 8 x 8 red PNG.
  const char* png =
      "iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAEUlEQVR42mP4z8CAFTEMLQkAKP8/wc53yE8AAAAASUVORK5CYII=";
  return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" xmlns:xlink="http://www.w3.org/1999/xlink" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
<office:styles><text:list-style style:name="Numbered">
<text:list-level-style-number text:level="1" style:num-suffix="." style:num-format="1"/>
<text:list-level-style-number text:level="2" style:num-suffix="." style:num-format="a" text:start-value="7"/>
<text:list-level-style-number text:level="3" style:num-suffix="." style:num-format="i"/>
</text:list-style></office:styles>
<office:body><office:text>
<text:p>Opening paragraph before the box.<draw:frame draw:name="Box1" text:anchor-type="paragraph" svg:width="6cm" svg:height="2cm"><draw:text-box><text:p>Boxed words stand here.</text:p></draw:text-box></draw:frame></text:p>
<text:p>Picture follows.<draw:frame draw:name="Cap1" text:anchor-type="paragraph" svg:width="5cm"><draw:text-box><text:p><draw:frame draw:name="Pic1" text:anchor-type="as-char" svg:width="1cm" svg:height="1cm"><draw:image><office:binary-data>)") +
         png + R"(</office:binary-data></draw:image></draw:frame>Figure <text:sequence text:name="Illustration" text:formula="ooow:Illustration+1" style:num-format="1">1</text:sequence>: Captioned picture</text:p></draw:text-box></draw:frame></text:p>
<text:p>Ruby: <text:ruby><text:ruby-base>東京</text:ruby-base><text:ruby-text>とうきょう</text:ruby-text></text:ruby> ends.</text:p>
<text:list text:style-name="Numbered">
<text:list-item><text:p>One</text:p></text:list-item>
<text:list-item><text:p>Two</text:p>
<text:list><text:list-item><text:p>Seventh</text:p></text:list-item><text:list-item><text:p>Eighth</text:p>
<text:list><text:list-item><text:p>Roman first</text:p></text:list-item><text:list-item><text:p>Roman second</text:p></text:list-item></text:list>
</text:list-item></text:list></text:list-item>
<text:list-item><text:p>Three</text:p></text:list-item>
</text:list>
<text:p>Closing paragraph.</text:p>
</office:text></office:body></office:document>
)";
}

// What LibreOffice reads of a file is kept, word for word and in order, list labels included; the
// Markdown keeps the same words but the labels (Markdown numbers every list from 1).
inline std::string withoutLabels(const std::string& text) {
  std::string out;
  for (const std::string& line : split(text, "\n")) {
    size_t a = line.find_first_not_of(" \t");
    size_t b = a == std::string::npos ? a : line.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz", a);
    if (b != std::string::npos && b > a && line.compare(b, 2, ". ") == 0) out += line.substr(b + 2);
    else out += line;
    out += "\n";
  }
  return out;
}

// A document LibreOffice saves, read back by LibreOffice and by us: our text holds every word of
// LibreOffice's in order, list labels included (1, 2, g, h, i, ii, 3), and the text boxes,
// the caption and the ruby's base that LibreOffice's text leaves out; the Markdown holds the same
// words (numbered from 1, as Markdown numbers).
inline void boxesAndLists(const std::string& ext, const dxSource& read) {
  if (findOnPath("soffice").empty()) GTEST_SKIP() << "LibreOffice (soffice) is not installed";
  auto dir = makeTempDir("dxlo");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(writeFile(*dir + "/fx.fodt", boxesAndListsFODT()));
  std::string why;
  const std::string file = office(*dir + "/fx.fodt", ext, *dir, &why);
  ASSERT_FALSE(file.empty()) << why;
  const std::string loText = textOf(office(file, "txt:Text (encoded):UTF8", *dir, &why));
  ASSERT_FALSE(loText.empty()) << why;
  auto doc = read(file);
  ASSERT_TRUE(doc) << doc.error().text();
  const std::string text = dxDocText(*doc);
  EXPECT_EQ(firstMissing(loText, text), "") << "LibreOffice:\n" << loText << "\nours:\n" << text;
  EXPECT_NE(text.find("1. One\n2. Two\n  g. Seventh\n  h. Eighth\n    i. Roman first\n    ii. Roman second\n3. Three\n"),
            std::string::npos)
      << text;
  for (const char* want : {"Boxed words stand here.", "Figure 1: Captioned picture", "Ruby: \u6771\u4eac ends."})
    EXPECT_NE(text.find(want), std::string::npos) << want << " in\n" << text;
  EXPECT_EQ(text.find("\u3068\u3046"), std::string::npos) << text;
  convCtx ctx;
  ASSERT_TRUE(dxMarkdownRun(read)(ctx, file, *dir + "/fx.md"));
  const std::string md = textOf(*dir + "/fx.md");
  EXPECT_EQ(firstMissing(withoutLabels(loText), md), "") << md;
  for (const char* want : {"Boxed words stand here.", "Captioned picture", "\u6771\u4eac"})
    EXPECT_NE(md.find(want), std::string::npos) << want << " in\n" << md;
  removeAll(*dir);
}

}  // namespace mq::dxtest

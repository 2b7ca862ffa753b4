// Helpers the document reader tests share: packages made in the test, and a document's blocks
// written as short lines that a table of cases can compare.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/str.h"
#include "base/zipwrite.h"
#include "docmodel/doc.h"

namespace mq::dxtest {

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

}  // namespace mq::dxtest

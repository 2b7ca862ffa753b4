#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <optional>

#include "base/format.h"
#include "base/ole.h"
#include "base/str.h"
#include "docmodel/package.h"
#include "docmodel/pptx.h"

namespace mq {
namespace {

std::string folderOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? "" : std::string(path.substr(0, slash));
}

std::string paraText(const dxNode& p) { return std::string(trimSpace(dxRunsText(dxPPTXRuns(p)))); }

struct SlideWalk {
  int& listCounter;
  std::string title;
  std::vector<dxBlock> blocks;

  void walk(const dxNode& tree, int nest) {
    if (nest > kMaxXmlDepth) return;
    for (const dxNode& k : tree.Kids) {
      if (k.Name == "grpSp") walk(k, nest + 1);
      else if (k.Name == "graphicFrame") frame(k);
      else if (k.Name == "sp") shape(k);
    }
  }

  void frame(const dxNode& f) {
    const dxNode* tbl = f.find("tbl");
    if (!tbl) return;
    dxBlock t;
    t.Kind = "table";
    bool first = true;
    for (const dxNode* tr : tbl->kids("tr")) {
      std::vector<dxCell> row;
      for (const dxNode* tc : tr->kids("tc")) {
        std::vector<dxRun> runs;
        for (const dxNode* p : dxKids(tc->kid("txBody"), "p")) {
          auto r = dxTrimRuns(dxPPTXRuns(*p));
          if (r.empty()) continue;
          if (!runs.empty()) runs.push_back(dxBreak());
          for (auto& x : r) runs.push_back(std::move(x));
        }
        dxCell c;
        c.Runs = dxMergeRuns(runs);
        c.Head = first;
        row.push_back(std::move(c));
      }
      first = false;
      if (!row.empty()) t.Rows.push_back(std::move(row));
    }
    if (!t.Rows.empty()) blocks.push_back(std::move(t));
  }

  void shape(const dxNode& sp) {
    const dxNode* ph = sp.find("ph");
    std::string type = dxAttr(ph, "type");
    const dxNode* body = sp.kid("txBody");
    if (!body) return;
    if (type == "title" || type == "ctrTitle") {
      std::vector<std::string> texts;
      for (const dxNode* p : body->kids("p")) {
        std::string t = paraText(*p);
        if (!t.empty()) texts.push_back(std::move(t));
      }
      title = join(texts, " ");
      return;
    }
    if (type == "sldNum" || type == "dt" || type == "ftr") return;
    int id = ++listCounter;
    bool placeholderList = ph && (type.empty() || type == "body" || type == "obj");
    for (const dxNode* p : body->kids("p")) {
      auto runs = dxTrimRuns(dxMergeRuns(dxPPTXRuns(*p)));
      if (runs.empty()) continue;
      const dxNode* ppr = p->kid("pPr");
      auto lvl = parseInt(trimSpace(dxAttr(ppr, "lvl")));
      int level = lvl && *lvl > 0 ? static_cast<int>(std::min<int64_t>(*lvl, 8)) : 0;
      bool autoNum = dxKid(ppr, "buAutoNum") != nullptr;
      bool bullet = dxKid(ppr, "buChar") || autoNum;
      bool none = dxKid(ppr, "buNone") != nullptr;
      dxBlock b;
      b.Runs = std::move(runs);
      if (bullet || (!none && placeholderList)) {
        b.Kind = "li";
        b.Ordered = autoNum;
        b.Depth = level;
        b.ListID = id;
      } else {
        b.Kind = "p";
      }
      blocks.push_back(std::move(b));
    }
  }
};

dxBlock slideHeading(size_t n, const std::string& title) {
  dxBlock h;
  h.Kind = "h";
  h.Level = 2;
  std::string head = sfmt("Slide %d", static_cast<int>(n) + 1);
  if (!title.empty()) head += ": " + title;
  h.Runs = {dxText(std::move(head))};
  return h;
}

// What a copy of the block adds to the document: its text, and a little for each run.
int64_t blockWeight(const dxBlock& b) {
  int64_t w = 16;
  auto runs = [&w](const std::vector<dxRun>& rs) {
    for (const dxRun& r : rs) w += 8 + static_cast<int64_t>(r.Text.size() + r.Link.size());
  };
  runs(b.Runs);
  for (const auto& row : b.Rows)
    for (const dxCell& c : row) runs(c.Runs);
  return w;
}

// The slide's speaker notes as one italic paragraph, or none.
std::optional<dxBlock> readNotes(dxPkg& pkg, const std::string& slide) {
  std::string dir = folderOf(slide);
  std::vector<std::string> notes;
  for (const auto& [id, rel] : dxReadRels(pkg.zip(), dxRelsPathFor(slide))) {
    if (!rel.Type.ends_with("/notesSlide")) continue;
    auto ns = pkg.xml(dxResolve(dir, rel.Target));
    if (!ns) continue;
    const dxNode* tree = ns->find("spTree");
    for (const dxNode* sp : dxKids(tree, "sp")) {
      if (dxAttr(sp->find("ph"), "type") != "body") continue;
      for (const dxNode* p : dxKids(sp->kid("txBody"), "p")) {
        std::string t = paraText(*p);
        if (!t.empty()) notes.push_back(std::move(t));
      }
    }
  }
  if (notes.empty()) return std::nullopt;
  dxBlock p;
  p.Kind = "p";
  dxRun r = dxText("Notes: " + join(notes, " "));
  r.I = true;
  p.Runs = {std::move(r)};
  return p;
}

}  // namespace

std::vector<dxRun> dxPPTXRuns(const dxNode& p) {
  std::vector<dxRun> out;
  for (const dxNode& k : p.Kids) {
    if (k.Name == "br") {
      out.push_back(dxBreak());
    } else if (k.Name == "r" || k.Name == "fld") {
      std::string text = dxAllText(k.kid("t"));
      if (text.empty()) continue;
      dxRun r = dxText(std::move(text));
      if (const dxNode* rpr = k.kid("rPr")) {
        r.B = rpr->attr("b") == "1";
        r.I = rpr->attr("i") == "1";
        const std::string& u = rpr->attr("u");
        r.U = !u.empty() && u != "none";
      }
      out.push_back(std::move(r));
    }
  }
  return out;
}

Result<dxDoc> dxReadPPTX(const std::string& path, int64_t budget) {
  auto z = dxZip::open(path);
  if (!z) {
    if (auto locked = oleLockedMessage(path, "pptx")) return fail(*locked);
    return std::unexpected(errorf("not a valid .pptx: %w", z.error()));
  }
  dxPkg pkg(*z, "pptx", budget);
  std::vector<std::string> slides;
  if (auto pres = pkg.xml("ppt/presentation.xml")) {
    auto rels = dxReadRels(*z, "ppt/_rels/presentation.xml.rels");
    if (const dxNode* lst = pres->find("sldIdLst"))
      for (const dxNode* id : lst->kids("sldId")) {
        auto it = rels.find(id->attr("r:id"));
        if (it != rels.end()) slides.push_back(dxResolve("ppt", it->second.Target));
      }
  }
  if (slides.empty()) {
    static const re2::RE2 re("^ppt/slides/slide(\\d+)\\.xml$");
    std::vector<std::pair<int64_t, std::string>> found;
    for (const std::string& name : z->order()) {
      std::string num;
      if (re2::RE2::FullMatch(name, re, &num)) found.push_back({parseInt(num).value_or(INT64_MAX), name});
    }
    std::stable_sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (auto& f : found) slides.push_back(f.second);
  }
  if (pkg.over()) return fail(pkg.overError());
  if (slides.empty()) return fail("no slides found in this .pptx");
  dxDoc doc;
  if (auto core = pkg.xml("docProps/core.xml"))
    if (const dxNode* t = core->find("title")) doc.Title = std::string(trimSpace(t->allText()));
  // A slide listed again is walked once: its blocks are copied (with list ids of their own), and
  // what the copies add is counted against the repeat budget (and its part bytes against the
  // package's).
  struct Walked {
    bool read = false;
    std::string title;
    size_t at = 0, count = 0;  // its blocks in the document (after the heading): shapes, then notes
    int firstList = 0, lists = 0;
    int64_t partBytes = 0, weight = 0;
  };
  std::map<std::string, Walked> walked;
  int64_t repeated = 0;
  int listCounter = 0;
  for (size_t n = 0; n < slides.size(); ++n) {
    auto seen = walked.find(slides[n]);
    const bool again = seen != walked.end();
    if (again) {
      if (!pkg.spendAgain(seen->second.partBytes)) return fail(pkg.overError());
      repeated += seen->second.weight;
      if (repeated > kDxRepeatBudget)
        return fail(sfmt("the slides listed more than once in this .pptx add more than %d MiB of text",
                         static_cast<int>(kDxRepeatBudget >> 20)));
    } else {
      seen = walked.emplace(slides[n], Walked{}).first;
      Walked& s = seen->second;
      const int64_t before = pkg.spent();
      auto slide = pkg.xml(slides[n]);
      if (pkg.over()) return fail(pkg.overError());
      s.read = slide.has_value();
      if (!s.read) {
        s.partBytes = pkg.spent() - before;
        continue;
      }
      s.firstList = listCounter;
      SlideWalk w{listCounter, "", {}};
      if (const dxNode* tree = slide->find("spTree")) w.walk(*tree, 0);
      slide.reset();
      s.lists = listCounter - s.firstList;
      s.title = std::move(w.title);
      doc.Blocks.push_back(slideHeading(n, s.title));
      if (doc.Title.empty() && n == 0 && !s.title.empty()) doc.Title = s.title;
      s.at = doc.Blocks.size();
      for (auto& b : w.blocks) doc.Blocks.push_back(std::move(b));
      if (auto notes = readNotes(pkg, slides[n])) doc.Blocks.push_back(std::move(*notes));
      if (pkg.over()) return fail(pkg.overError());
      s.count = doc.Blocks.size() - s.at;
      s.partBytes = pkg.spent() - before;
      s.weight = static_cast<int64_t>(s.title.size()) + 16;
      for (size_t i = s.at; i < doc.Blocks.size(); ++i) s.weight += blockWeight(doc.Blocks[i]);
      continue;
    }
    const Walked& s = seen->second;
    if (!s.read) continue;
    doc.Blocks.push_back(slideHeading(n, s.title));
    // The copy's shapes count as shapes of their own: their lists take the next ids.
    const int shift = listCounter - s.firstList;
    doc.Blocks.reserve(doc.Blocks.size() + s.count);
    for (size_t i = s.at; i < s.at + s.count; ++i) {
      doc.Blocks.push_back(doc.Blocks[i]);
      if (doc.Blocks.back().Kind == "li") doc.Blocks.back().ListID += shift;
    }
    listCounter += s.lists;
  }
  return doc;
}

}  // namespace mq

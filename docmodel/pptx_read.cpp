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

bool footerType(std::string_view type) { return type == "sldNum" || type == "dt" || type == "ftr"; }

// Shapes of a slide's layout or master shown behind it: the ones that are no placeholder (a
// placeholder shows only through the slide's own one of its kind).
struct Backdrop {
  std::optional<dxNode> tree;  // the part, for the placeholders whose text a slide's lacks
  std::vector<dxBlock> own;    // its own shapes' text, list ids counted from 1
  bool showMaster = true;      // a layout: its master's shapes show too
  std::string master;          // a layout's master part
};

// A placeholder of a layout or master of the type and index a slide's placeholder names.
const dxNode* placeholderIn(const dxNode* tree, const std::string& type, const std::string& idx) {
  const dxNode* byType = nullptr;
  for (const dxNode* sp : dxKids(dxFind(tree, "spTree"), "sp")) {
    const dxNode* ph = sp->find("ph");
    if (!ph) continue;
    if (!idx.empty() && ph->attr("idx") == idx) return sp;
    if (!byType && ph->attr("type") == type) byType = sp;
  }
  return byType;
}

bool shown(const dxNode& part) {
  const std::string& v = part.attr("showMasterSp");
  return v != "0" && v != "false";
}

struct SlideWalk {
  int& listCounter;
  std::string title;
  std::vector<dxBlock> blocks;
  int number = 0;  // the slide's number, as its number field shows it
  // The layout's and the master's trees, where a footer placeholder without text of its own finds it.
  std::vector<const dxNode*> inherit = {};
  bool placeholders = true;  // a layout's or master's own shapes leave its placeholders out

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
    if (ph && !placeholders) return;
    std::string type = dxAttr(ph, "type");
    const dxNode* body = sp.kid("txBody");
    if (ph && footerType(type)) return footer(type, ph->attr("idx"), body);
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
    int id = ++listCounter;
    bool placeholderList = ph && (type.empty() || type == "body" || type == "obj");
    for (const dxNode* p : body->kids("p")) {
      auto runs = dxTrimRuns(dxMergeRuns(dxPPTXRuns(*p)));
      if (runs.empty()) continue;
      const dxNode* ppr = p->kid("pPr");
      auto lvl = parseInt(trimSpace(dxAttr(ppr, "lvl")));
      int level = lvl && *lvl > 0 ? static_cast<int>(std::min<int64_t>(*lvl, 8)) : 0;
      const dxNode* num = dxKid(ppr, "buAutoNum");
      bool autoNum = num != nullptr;
      bool bullet = dxKid(ppr, "buChar") || autoNum;
      bool none = dxKid(ppr, "buNone") != nullptr;
      dxBlock b;
      b.Runs = std::move(runs);
      if (bullet || (!none && placeholderList)) {
        b.Kind = "li";
        b.Ordered = autoNum;
        b.Depth = level;
        b.ListID = id;
        if (num) {
          const std::string& t = num->attr("type");
          b.NumFmt = t.starts_with("alphaLc") ? dxNumFmt::LowerLetter : t.starts_with("alphaUc") ? dxNumFmt::UpperLetter
                     : t.starts_with("romanLc") ? dxNumFmt::LowerRoman : t.starts_with("romanUc") ? dxNumFmt::UpperRoman
                     : dxNumFmt::Decimal;
          if (auto v = parseInt(trimSpace(num->attr("startAt"))); v && *v > 0 && *v <= INT32_MAX) b.Start = int(*v);
        }
      } else {
        b.Kind = "p";
      }
      blocks.push_back(std::move(b));
    }
  }

  // A footer, date or slide number as the slide draws it: its own text, its number field as the
  // slide's number; without a body of its own, the layout's (else the master's) placeholder's.
  void footer(const std::string& type, const std::string& idx, const dxNode* body) {
    for (size_t i = 0; !body && i < inherit.size(); ++i) body = dxKid(placeholderIn(inherit[i], type, idx), "txBody");
    for (const dxNode* p : dxKids(body, "p")) {
      auto runs = dxTrimRuns(dxMergeRuns(dxPPTXRuns(*p, number)));
      if (runs.empty()) continue;
      dxBlock b;
      b.Kind = "p";
      b.Runs = std::move(runs);
      blocks.push_back(std::move(b));
    }
  }
};

// Its own list ids for each showing of a backdrop's blocks on a slide.
void appendShown(const std::vector<dxBlock>& own, int& listCounter, std::vector<dxBlock>& out) {
  const int base = listCounter;
  for (const dxBlock& b : own) {
    out.push_back(b);
    if (b.Kind == "li") {
      out.back().ListID += base;
      listCounter = std::max(listCounter, out.back().ListID);
    }
  }
}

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

std::vector<dxRun> dxPPTXRuns(const dxNode& p, int slide) {
  std::vector<dxRun> out;
  for (const dxNode& k : p.Kids) {
    if (k.Name == "br") {
      out.push_back(dxBreak());
    } else if (k.Name == "r" || k.Name == "fld") {
      std::string text = dxAllText(k.kid("t"));
      if (slide > 0 && k.Name == "fld" && k.attr("type") == "slidenum") text = std::to_string(slide);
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
  int firstNumber = 1;  // the number the first slide shows
  if (auto pres = pkg.xml("ppt/presentation.xml")) {
    if (auto v = parseInt(trimSpace(pres->attr("firstSlideNum"))); v && *v > -1000000 && *v < 1000000)
      firstNumber = static_cast<int>(*v);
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
  // Layouts and masters, each read once: the part by the relationship of its type, its own shapes.
  std::map<std::string, Backdrop> backdrops;
  auto related = [&](const std::string& part, std::string_view type) {
    for (const auto& [id, rel] : dxReadRels(*z, dxRelsPathFor(part)))
      if (rel.Type.ends_with(type) && rel.Mode != "External") return dxResolve(folderOf(part), rel.Target);
    return std::string();
  };
  auto backdrop = [&](const std::string& part, bool layout) -> const Backdrop* {
    if (part.empty()) return nullptr;
    auto [it, fresh] = backdrops.try_emplace(part);
    Backdrop& b = it->second;
    if (!fresh) return b.tree ? &b : nullptr;
    b.tree = pkg.xml(part);
    if (!b.tree) return nullptr;
    b.showMaster = shown(*b.tree);
    if (layout) b.master = related(part, "/slideMaster");
    int lists = 0;
    SlideWalk w{lists, "", {}};
    w.placeholders = false;
    if (const dxNode* tree = b.tree->find("spTree")) w.walk(*tree, 0);
    b.own = std::move(w.blocks);
    return &b;
  };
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
      w.number = firstNumber + static_cast<int>(n);
      const Backdrop* layout = backdrop(related(slides[n], "/slideLayout"), true);
      const Backdrop* master = layout ? backdrop(layout->master, false) : nullptr;
      if (layout) w.inherit.push_back(&*layout->tree);
      if (master) w.inherit.push_back(&*master->tree);
      if (const dxNode* tree = slide->find("spTree")) w.walk(*tree, 0);
      // What the layout and the master show behind the slide's own shapes.
      if (shown(*slide) && layout) {
        appendShown(layout->own, listCounter, w.blocks);
        if (master && layout->showMaster) appendShown(master->own, listCounter, w.blocks);
      }
      if (pkg.over()) return fail(pkg.overError());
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

#include <algorithm>

#include "base/format.h"
#include "base/path.h"
#include "base/str.h"
#include "base/xml.h"
#include "docmodel/epub.h"
#include "docmodel/html_write.h"
#include "docmodel/images.h"
#include "docmodel/links.h"

namespace mq {
namespace {

std::string folderOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? "" : std::string(path.substr(0, slash));
}

bool htmlName(std::string_view name) {
  std::string l = toLowerAscii(name);
  return l.ends_with(".xhtml") || l.ends_with(".html") || l.ends_with(".htm");
}

// A chapter is XHTML, so XML: its document type declaration ends where the XML tokenizer ends it,
// internal subset and all, not at the first ">" where the HTML parser would end it and read the
// rest as text. Such a declaration becomes the plain HTML one; its entities are never expanded.
void plainDoctype(std::string& chapter) {
  XmlReader r(chapter);
  XmlToken t;
  for (;;) {
    auto more = r.next(t);
    if (!more || !*more || t.kind == XmlToken::Kind::Start) return;
    if (t.kind != XmlToken::Kind::Directive) continue;
    // Offsets of a chapter the reader decoded (UTF-16) are not the chapter's own.
    if (t.text.find_first_of("[<>") != std::string::npos && std::string_view(chapter).substr(t.at, 2) == "<!")
      chapter.replace(t.at, t.len, "<!DOCTYPE html>");
    return;
  }
}

// A picture of the package as a data URI, or "" when the part is missing or no picture.
std::string pictureURI(dxPkg& pkg, std::map<std::string, std::string>& uris, const std::string& part) {
  auto img = pkg.image(part, "");
  if (!img) return "";
  auto it = uris.find(part);
  if (it == uris.end()) it = uris.emplace(part, dxDataURI(*img)).first;
  return it->second;
}

// A data: address: embedded, it is a document of its own that may hold script.
bool dataAddress(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && static_cast<unsigned char>(v[i]) <= 0x20) ++i;
  return istartsWith(v.substr(i), "data:");
}

// Script can never reach the page: event handlers go, and so do script addresses, and the
// data: documents that objects and embeds would show.
void disarm(HtmlNode* el) {
  const bool embeds = el->name == "object" || el->name == "embed";
  std::erase_if(el->attrs, [&](const HtmlAttr& a) {
    if (a.name.size() > 2 && a.name[0] == 'o' && a.name[1] == 'n') return true;
    bool ref = a.name == "href" || a.name == "src" || a.name.ends_with(":href") || a.name == "action" ||
               a.name == "formaction" || a.name == "data" || a.name == "srcdoc";
    return ref && (dxScriptLink(a.value) || a.name == "srcdoc" || (embeds && dataAddress(a.value)));
  });
}

struct Fixer {
  HtmlTree& tree;
  dxPkg& pkg;
  const std::string& base;
  const std::map<std::string, std::string>& anchors;
  std::map<std::string, std::string> uris;

  void walk(HtmlNode* node) {
    for (HtmlNode* k : node->children) {
      if (k->type != HtmlNode::Element) continue;
      disarm(k);
      if (k->name == "a") {
        link(k);
      } else if (k->name == "img") {
        img(k);
      } else if (k->name == "svg" && svg(k)) {
        continue;
      }
      walk(k);
    }
  }

  void link(HtmlNode* a) {
    for (HtmlAttr& at : a->attrs) {
      if (at.name != "href") continue;
      const std::string& v = at.value;
      if (v.empty() || v.find("://") != std::string::npos || v[0] == '#' || istartsWith(v, "mailto:")) return;
      size_t hash = v.find('#');
      std::string target = v.substr(0, hash), frag = hash == std::string::npos ? "" : v.substr(hash + 1);
      auto it = anchors.find(dxResolve(base, dxUnesc(target)));
      if (it != anchors.end()) at.value = "#" + (frag.empty() ? it->second : frag);
      return;
    }
  }

  void img(HtmlNode* el) {
    for (HtmlAttr& at : el->attrs) {
      if (at.name != "src") continue;
      const std::string& v = at.value;
      if (v.empty() || v.starts_with("data:") || v.find("://") != std::string::npos) return;
      std::string part = dxResolve(base, dxUnesc(v.substr(0, v.find_first_of("?#"))));
      std::string uri = pictureURI(pkg, uris, part);
      if (!uri.empty()) at.value = std::move(uri);
      return;
    }
  }

  // True when the svg became an img.
  bool svg(HtmlNode* el) {
    HtmlNode* image = dxFindByName(el, "image");
    if (!image) return false;
    const std::string* href = nullptr;
    for (const HtmlAttr& at : image->attrs)
      if (at.name == "href" || at.name.ends_with(":href")) href = &at.value;
    if (!href) return false;
    std::string uri = pictureURI(pkg, uris, dxResolve(base, dxUnesc(*href)));
    if (uri.empty()) return false;
    el->name = "img";
    el->attrs = {{"src", uri}};
    while (!el->children.empty()) tree.detach(el->children.back());
    return true;
  }
};

}  // namespace

std::string dxUnesc(std::string_view s) {
  // A name with a bad escape is taken as written.
  return percentDecode(s).value_or(std::string(s));
}

const HtmlNode* dxFindAtom(const HtmlNode* node, std::string_view tag) { return findElement(node, tag); }

HtmlNode* dxFindByName(HtmlNode* node, std::string_view tag) {
  std::vector<HtmlNode*> stack(node->children.rbegin(), node->children.rend());
  while (!stack.empty()) {
    HtmlNode* n = stack.back();
    stack.pop_back();
    if (n->isElement(tag)) return n;
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(*it);
  }
  return nullptr;
}

void dxFixEPUBNode(HtmlTree& tree, HtmlNode* node, dxPkg& pkg, const std::string& base,
                   const std::map<std::string, std::string>& anchors) {
  Fixer f{tree, pkg, base, anchors, {}};
  f.walk(node);
}

Result<dxEPUBBook> dxReadEPUBHTML(const std::string& path, int64_t budget) {
  auto z = dxZip::open(path);
  if (!z) return std::unexpected(errorf("not a valid .epub: %w", z.error()));
  dxPkg pkg(*z, "epub", budget);
  std::string opfPath;
  if (auto c = pkg.xml("META-INF/container.xml"))
    if (const dxNode* rf = c->find("rootfile")) opfPath = rf->attr("full-path");
  if (opfPath.empty()) {
    for (const std::string& name : z->order())
      if (toLowerAscii(name).ends_with(".opf")) {
        opfPath = name;
        break;
      }
  }
  auto opf = opfPath.empty() ? std::nullopt : pkg.xml(opfPath);
  if (!opf) {
    if (pkg.over()) return fail(pkg.overError());
    return fail("no package (.opf) in this .epub");
  }
  dxEPUBBook book;
  if (const dxNode* md = opf->kid("metadata"))
    if (const dxNode* t = md->find("title")) book.title = std::string(trimSpace(t->allText()));
  const std::string opfDir = folderOf(opfPath);
  std::map<std::string, std::string> manifest;
  for (const dxNode* item : dxKids(opf->kid("manifest"), "item"))
    manifest[item->attr("id")] = dxResolve(opfDir, dxUnesc(item->attr("href")));
  std::vector<std::string> chapters;
  for (const dxNode* ref : dxKids(opf->kid("spine"), "itemref")) {
    auto it = manifest.find(ref->attr("idref"));
    if (it != manifest.end()) chapters.push_back(it->second);
  }
  if (chapters.empty())
    for (const std::string& name : z->order())
      if (htmlName(name)) chapters.push_back(name);
  std::map<std::string, std::string> anchors;
  for (size_t i = 0; i < chapters.size(); ++i) anchors[chapters[i]] = sfmt("epub-ch-%d", static_cast<int>(i) + 1);

  // A chapter listed again is rendered from its first reading: its markup is copied, and what the
  // copies add is counted against the repeat budget (and its part bytes against the package's).
  struct Rendered {
    size_t at = 0, size = 0;  // its markup in the fragment; size 0 when the chapter was skipped
    int64_t partBytes = 0;
  };
  std::map<std::string, Rendered> rendered;
  int64_t repeated = 0;
  std::string& out = book.html;
  for (const std::string& ch : chapters) {
    if (auto seen = rendered.find(ch); seen != rendered.end()) {
      if (!pkg.spendAgain(seen->second.partBytes)) return fail(pkg.overError());
      repeated += static_cast<int64_t>(seen->second.size);
      if (repeated > kDxRepeatBudget)
        return fail(sfmt("the chapters listed more than once in this .epub add more than %d MiB",
                         static_cast<int>(kDxRepeatBudget >> 20)));
      out.append(out, seen->second.at, seen->second.size);
      continue;
    }
    Rendered& r = rendered[ch];
    const int64_t before = pkg.spent();
    auto bytes = pkg.read(ch);
    if (pkg.over()) return fail(pkg.overError());
    if (!bytes) continue;
    r.partBytes = pkg.spent() - before;
    plainDoctype(*bytes);
    HtmlTree tree = parseHtml(*bytes);
    bytes.reset();
    HtmlNode* body = const_cast<HtmlNode*>(dxFindAtom(tree.root(), "body"));
    if (!body) continue;
    dxFixEPUBNode(tree, body, pkg, folderOf(ch), anchors);
    if (pkg.over()) return fail(pkg.overError());
    r.partBytes = pkg.spent() - before;
    dxStripNodes(tree);
    r.at = out.size();
    out += sfmt("<a id=\"%s\"></a>\n", anchors[ch]);
    for (const HtmlNode* k : body->children) dxRenderHtml(k, out);
    out += "\n";
    r.size = out.size() - r.at;
  }
  if (trimSpace(out).empty()) return fail("nothing to convert");
  return book;
}

}  // namespace mq

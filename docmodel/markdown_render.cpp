#include "docmodel/markdown_render.h"

#include <cmark-gfm-core-extensions.h>
#include <sys/mman.h>
#include <cmark-gfm.h>
#include <cmark-gfm/parser.h>
#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "base/path.h"
#include "base/str.h"
#include "docmodel/html_entities.h"

namespace mq {
namespace {

constexpr const char* kExtensions[] = {"table", "strikethrough", "autolink", "tasklist"};
constexpr int kOptions = CMARK_OPT_UNSAFE | CMARK_OPT_FOOTNOTES;

void ensureExtensions() {
  static std::once_flag once;
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

// One render's memory: the parser, the tree and the renderer's buffers allocate here, and all of it
// goes at once when the render ends, instead of a free per node. Freed blocks are kept per size for
// reuse. Big buffers (the page being written) are the system's; the biggest are mappings of their
// own that grow by remapping, never by a copy. Mappings of 2 MB and more ask for huge pages: a big
// document's tree and page otherwise cost a page fault every 4 KB, more than parsing them.
class renderArena {
 public:
  renderArena() = default;
  renderArena(const renderArena&) = delete;
  renderArena& operator=(const renderArena&) = delete;
  ~renderArena() {
    for (auto [s, size] : slabs_) munmap(s, size);
    for (bigHead* b = big_; b;) {
      bigHead* next = b->next;
      freeBig(b);
      b = next;
    }
  }

  // Fresh memory comes zeroed from the system; only a reused block is cleared for calloc.
  void* alloc(size_t n, bool zero) {
    if (n > kBiggestSmall) {
      void* p = allocBig(n);
      if (p && zero) std::memset(p, 0, n);
      return p;
    }
    int c = classOf(n);
    size_t cap = classSize(c);
    head* h;
    if (freeList_[c]) {
      h = freeList_[c];
      freeList_[c] = *reinterpret_cast<head**>(h + 1);
      if (zero) std::memset(h + 1, 0, cap);
    } else {
      size_t need = sizeof(head) + cap;
      if (need > runLeft_[c]) {
        // Blocks of one size sit together in runs: the tree's nodes follow each other in memory,
        // and each walk over the tree (the renderer makes several) reads them in order.
        if (kRun > left_) {
          // Each slab twice the last, up to a cap: few mappings for a big document, little for a small one.
          size_t size = slabs_.empty() ? kFirstSlab : std::min(slabs_.back().second * 2, kLastSlab);
          void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
          if (m == MAP_FAILED) return nullptr;
          hugePages(m, size);
          char* slab = static_cast<char*>(m);
          slabs_.emplace_back(slab, size);
          cur_ = slab;
          left_ = size;
        }
        runCur_[c] = cur_;
        runLeft_[c] = kRun;
        cur_ += kRun;
        left_ -= kRun;
      }
      h = reinterpret_cast<head*>(runCur_[c]);
      runCur_[c] += need;
      runLeft_[c] -= need;
    }
    h->cls = c;
    return h + 1;
  }

  void release(void* p) {
    if (!p) return;
    head* h = static_cast<head*>(p) - 1;
    if (h->cls < 0) {
      auto* b = reinterpret_cast<bigHead*>(reinterpret_cast<char*>(h) - offsetof(bigHead, h));
      unlink(b);
      freeBig(b);
      return;
    }
    *reinterpret_cast<head**>(h + 1) = freeList_[h->cls];
    freeList_[h->cls] = h;
  }

  void* grow(void* p, size_t n) {
    if (!p) return alloc(n, false);
    head* h = static_cast<head*>(p) - 1;
    if (h->cls < 0) {
      bigHead* b = reinterpret_cast<bigHead*>(reinterpret_cast<char*>(h) - offsetof(bigHead, h));
      if (b->mapped || n >= kMapFrom) return growBig(b, n);
      unlink(b);
      auto* nb = static_cast<bigHead*>(std::realloc(b, sizeof(bigHead) + n));
      if (!nb) {
        link(b);
        return nullptr;
      }
      nb->size = n;
      link(nb);
      return &nb->h + 1;
    }
    size_t cap = classSize(h->cls);
    if (n <= cap) return p;
    void* q = alloc(n, false);
    if (!q) return nullptr;
    std::memcpy(q, p, cap);
    release(p);
    return q;
  }

 private:
  // Eight bytes before each block (the renderer's structures want no more alignment than that): a
  // big document is millions of small blocks, and every byte of them is memory the system clears.
  struct head {
    int64_t cls;  // the size class, or -1 for a block of its own
  };
  struct bigHead {
    bigHead* prev;
    bigHead* next;
    size_t size;
    size_t mapped;  // the length of its own mapping, or 0 when it came from malloc
    head h;
  };
  static constexpr size_t kFirstSlab = 256 << 10, kLastSlab = 32 << 20, kRun = 64 << 10;
  static constexpr size_t kBiggestSmall = (16 << 10) - sizeof(head);
  static constexpr size_t kMapFrom = 256 << 10, kHugePage = 2 << 20, kPage = 4096;
  // Blocks with their head in 16-byte steps to 512, then powers of two to the biggest small size.
  static int classOf(size_t n) {
    size_t block = n + sizeof(head);
    if (block <= 512) return static_cast<int>((block - 1) / 16);
    int c = 32;
    for (size_t s = 1024; s < block; s <<= 1) ++c;
    return c;
  }
  static size_t classSize(int c) {
    return (c < 32 ? static_cast<size_t>(c + 1) * 16 : size_t(1024) << (c - 32)) - sizeof(head);
  }
  static constexpr int kClasses = 32 + 5;

  static void hugePages(void* m, size_t size) {
    if (size >= kHugePage) madvise(m, size, MADV_HUGEPAGE);
  }
  static size_t mapping(size_t n) { return (sizeof(bigHead) + n + kPage - 1) / kPage * kPage; }
  // A mapping of its own; from 2 MB on, starting on a huge-page boundary and asking for huge pages.
  static void* mapRegion(size_t len) {
    if (len < kHugePage) return mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    const size_t span = len + kHugePage;
    void* m = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return m;
    char* base = static_cast<char*>(m);
    char* start = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(base) + kHugePage - 1) & ~(kHugePage - 1));
    if (start > base) munmap(base, size_t(start - base));
    if (char* end = start + len; end < base + span) munmap(end, size_t(base + span - end));
    hugePages(start, len);
    return start;
  }

  void* allocBig(size_t n) {
    bigHead* b;
    if (n >= kMapFrom) {
      size_t len = mapping(n);
      void* m = mapRegion(len);
      if (m == MAP_FAILED) return nullptr;
      b = static_cast<bigHead*>(m);
      b->mapped = len;
    } else {
      b = static_cast<bigHead*>(std::malloc(sizeof(bigHead) + n));
      if (!b) return nullptr;
      b->mapped = 0;
    }
    b->size = n;
    b->h.cls = -1;
    link(b);
    return &b->h + 1;
  }
  // A big block past the mapping size: a mapping grows by moving its pages, a malloc block moves
  // into a mapping once.
  void* growBig(bigHead* b, size_t n) {
    if (!b->mapped) {
      void* q = allocBig(n);
      if (!q) return nullptr;
      std::memcpy(q, &b->h + 1, b->size);
      unlink(b);
      freeBig(b);
      return q;
    }
    if (const size_t need = mapping(n); need > b->mapped) {
      // Twice the room each time, so a page written piece by piece moves a few times only; a move
      // goes to a place of its own on a huge-page boundary, where its pages and those after stay huge.
      // Where the system refuses that much, the room asked for alone.
      size_t len = std::max(need, b->mapped * 2);
      if (len >= kHugePage) len = (len + kHugePage - 1) / kHugePage * kHugePage;
      unlink(b);
      void* m = remap(b, len);
      if (m == MAP_FAILED && len > need) {
        len = need;
        m = mremap(b, b->mapped, len, MREMAP_MAYMOVE);
      }
      if (m == MAP_FAILED) {
        link(b);
        return nullptr;
      }
      b = static_cast<bigHead*>(m);
      b->mapped = len;
      link(b);
    }
    b->size = n;
    return &b->h + 1;
  }
  static void* remap(bigHead* b, size_t len) {
    if (len < kHugePage) return mremap(b, b->mapped, len, MREMAP_MAYMOVE);
    void* to = mapRegion(len);
    if (to == MAP_FAILED) return to;
    void* m = mremap(b, b->mapped, len, MREMAP_MAYMOVE | MREMAP_FIXED, to);
    if (m == MAP_FAILED) munmap(to, len);
    else hugePages(m, len);
    return m;
  }
  static void freeBig(bigHead* b) {
    if (b->mapped) munmap(b, b->mapped);
    else std::free(b);
  }
  void link(bigHead* b) {
    b->prev = nullptr;
    b->next = big_;
    if (big_) big_->prev = b;
    big_ = b;
  }
  void unlink(bigHead* b) {
    if (b->prev) b->prev->next = b->next;
    else big_ = b->next;
    if (b->next) b->next->prev = b->prev;
  }

  std::vector<std::pair<char*, size_t>> slabs_;
  char* cur_ = nullptr;
  size_t left_ = 0;
  char* runCur_[kClasses] = {};
  size_t runLeft_[kClasses] = {};
  head* freeList_[kClasses] = {};
  bigHead* big_ = nullptr;
};

// The allocator's functions take no context: each thread renders with its own arena.
thread_local renderArena* tArena = nullptr;

void* arenaCalloc(size_t n, size_t size) {
  if (size && n > SIZE_MAX / size) return nullptr;
  return tArena->alloc(n * size, true);
}
void* arenaRealloc(void* p, size_t n) { return tArena->grow(p, n); }
void arenaFree(void* p) { tArena->release(p); }
cmark_mem kArenaMem = {arenaCalloc, arenaRealloc, arenaFree};

// The arena of the render running on this thread, for its length.
struct arenaScope {
  renderArena arena;
  renderArena* outer;
  arenaScope() : outer(tArena) { tArena = &arena; }
  ~arenaScope() { tArena = outer; }
};

// The GitHub habit: lower case, word characters, "-" and "_" kept, spaces become "-", the rest dropped.
std::string slugify(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = utf8Next(text, i);
    if (cp == ' ') {
      out += '-';
      continue;
    }
    if (cp == '-') {
      out += '-';
      continue;
    }
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
      case UTF8PROC_CATEGORY_LU:
      case UTF8PROC_CATEGORY_LL:
      case UTF8PROC_CATEGORY_LT:
      case UTF8PROC_CATEGORY_LM:
      case UTF8PROC_CATEGORY_LO:
      case UTF8PROC_CATEGORY_MN:
      case UTF8PROC_CATEGORY_MC:
      case UTF8PROC_CATEGORY_ME:
      case UTF8PROC_CATEGORY_ND:
      case UTF8PROC_CATEGORY_NL:
      case UTF8PROC_CATEGORY_NO:
      case UTF8PROC_CATEGORY_PC:
        utf8Append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
        break;
      default:
        break;
    }
  }
  return out;
}

bool isBlock(cmark_node* n) { return (cmark_node_get_type(n) & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_BLOCK; }

// The headings in document order. Only blocks that hold blocks are entered (quotes, lists, items,
// footnotes, tables): the inlines, most of a big document's nodes, cannot hold a heading. The walk
// goes by parent links, so a deeply nested document takes no stack.
std::vector<cmark_node*> headingsOf(cmark_node* doc) {
  std::vector<cmark_node*> headings;
  cmark_node* n = cmark_node_first_child(doc);
  while (n) {
    cmark_node* child = cmark_node_first_child(n);
    if (cmark_node_get_type(n) == CMARK_NODE_HEADING) headings.push_back(n);
    else if (child && isBlock(child)) {
      n = child;
      continue;
    }
    while (n != doc && !cmark_node_next(n)) n = cmark_node_parent(n);
    n = n == doc ? nullptr : cmark_node_next(n);
  }
  return headings;
}

// Headings are written by us so that they carry ids: each becomes a raw block holding its markup.
// used holds the ids taken so far, by this document's pieces before this one too.
void addHeadingIds(cmark_node* doc, cmark_mem* mem, std::map<std::string, int>& used) {
  std::vector<cmark_node*> headings = headingsOf(doc);

  for (cmark_node* h : headings) {
    std::string slug = slugify(markdownNodeText(h, false));
    if (!slug.empty()) {
      int& count = used[slug];
      if (count > 0) {
        // "a", "a-1", "a-2": skip a suffix that another heading already took as its own text.
        std::string next;
        do next = slug + "-" + std::to_string(count++);
        while (used.count(next));
        used[next] = 1;
        slug = next;
      } else {
        count = 1;
      }
    }
    // The heading's inlines move into an inline that writes the tags, in a block that writes
    // nothing but the line break after them: the markup the renderer gives a heading, with its id.
    int level = cmark_node_get_heading_level(h);
    std::string open = "<h" + std::to_string(level);
    if (!slug.empty()) open += " id=\"" + htmlEscape(slug) + "\"";
    open += ">";
    std::string close = "</h" + std::to_string(level) + ">";
    cmark_node* block = cmark_node_new_with_mem(CMARK_NODE_CUSTOM_BLOCK, mem);
    cmark_node* tags = cmark_node_new_with_mem(CMARK_NODE_CUSTOM_INLINE, mem);
    cmark_node_set_on_enter(tags, open.c_str());
    cmark_node_set_on_exit(tags, close.c_str());
    while (cmark_node* child = cmark_node_first_child(h)) {
      cmark_node_unlink(child);
      cmark_node_append_child(tags, child);
    }
    cmark_node_append_child(block, tags);
    cmark_node_replace(h, block);
  }
}

// The renderer closes the document with its footnote section; it becomes a division with the
// endnotes role that the page's style sheet knows.
void wrapFootnotes(std::string& html) {
  static constexpr std::string_view kOpen = "<section class=\"footnotes\" data-footnotes>";
  static constexpr std::string_view kClose = "</section>\n";
  if (html.size() < kClose.size() || html.compare(html.size() - kClose.size(), kClose.size(), kClose) != 0)
    return;
  size_t at = html.rfind(kOpen);
  if (at == std::string::npos) return;
  html.replace(html.size() - kClose.size(), kClose.size(), "</div>\n");
  html.replace(at, kOpen.size(), "<div class=\"footnotes\" role=\"doc-endnotes\">");
}

std::string rewriteLocalLinks(std::string_view html, std::string_view baseDir, bool links);

// A line without its container marks (block quotes, indentation), as a table row inside them is seen.
std::string_view rowText(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '>')) ++i;
  line.remove_prefix(i);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// The cells of a row: pipes not escaped by a backslash split it; outer pipes open and close it. As
// GFM reads a row, a pipe right after a backslash is escaped whatever stands before that backslash
// ("\\|" too), so the count is the table extension's own.
size_t rowCells(std::string_view row) {
  if (row.empty()) return 0;
  size_t pipes = 0;
  for (size_t i = 0; i < row.size(); ++i)
    if (row[i] == '|' && (i == 0 || row[i - 1] != '\\')) ++pipes;
  size_t cells = pipes + 1;
  if (row.front() == '|') --cells;
  if (row.size() > 1 && row.back() == '|' && row[row.size() - 2] != '\\') --cells;
  return cells;
}

// The row of a line whose marks end at from: blanks around it trimmed, a ">" kept.
std::string_view rowFrom(std::string_view line, size_t from) {
  line.remove_prefix(std::min(from, line.size()));
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// Whether a header row of cells cells may stand in line. The row is what follows the line's
// container marks (a block quote's ">", a list item's "-" or "1.", a footnote's "[^x]:"), and only
// the parser knows which of those a line carries: a ">", a bullet or a "1." less than four columns
// in always is one (each interrupts a paragraph), and so is any list's or footnote's on a line that
// follows a blank one (fresh: there is no paragraph to go on), but elsewhere "2." may be a paragraph's text,
// and so may anything indented further (its container may be a list item's). Each place a row may
// start is tried.
bool headerOf(std::string_view line, size_t cells, bool fresh) {
  // A row's cells from each place by the pipes from there on, counted once (a line of many marks
  // is not counted again for each).
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  auto splits = [&](size_t k) { return line[k] == '|' && (k == 0 || line[k - 1] != '\\'); };
  size_t after = 0;
  for (size_t k = 0; k < line.size(); ++k) after += splits(k);
  const bool closed = line.size() > 1 && line.back() == '|' && line[line.size() - 2] != '\\';
  // The cells of the row that starts at j (not blank), with after the pipes from j on.
  auto cellsAt = [&](size_t j) {
    size_t n = after + 1;
    if (line[j] == '|') --n;
    if (closed && line.size() - j > 1) --n;
    return n;
  };
  size_t i = 0;
  for (;;) {
    size_t j = i, cols = 0;
    for (; j < line.size() && (line[j] == ' ' || line[j] == '\t'); ++j) cols += line[j] == '\t' ? 4 : 1;
    if (j >= line.size()) return false;
    // The mark at j, if one may stand there: where it ends, and whether it always is one.
    size_t mark = j;
    bool always = false;
    const char c = line[j];
    auto blankAfter = [&](size_t k) { return k < line.size() && (line[k] == ' ' || line[k] == '\t'); };
    auto textAfter = [&](size_t k) { return k < line.size() && !rowFrom(line, k).empty(); };
    if (c == '>') {
      mark = j + 1 + (blankAfter(j + 1) ? 1 : 0);
      always = cols < 4;
    } else if ((c == '-' || c == '+' || c == '*') && blankAfter(j + 1)) {
      mark = j + 1;
      always = cols < 4 && textAfter(mark);
    } else if (c >= '0' && c <= '9') {
      size_t d = j;
      while (d < line.size() && d - j < 9 && line[d] >= '0' && line[d] <= '9') ++d;
      if (d < line.size() && (line[d] == '.' || line[d] == ')') && blankAfter(d + 1)) {
        mark = d + 1;
        always = cols < 4 && (fresh || (d == j + 1 && c == '1')) && textAfter(mark);
      }
    } else if (line.substr(j, 2) == "[^") {
      if (size_t close = line.find("]:", j); close != std::string_view::npos) {
        mark = close + 2;
        always = cols < 4 && fresh;
      }
    }
    if (!always && cellsAt(j) == cells) return true;
    if (mark == j) return false;
    // The pipes the mark passes over (a footnote's label may hold one) split nothing of the row.
    for (size_t k = j; k < mark; ++k) after -= splits(k);
    i = mark;
  }
}

// A delimiter row: cells of dashes with optional colons, parted by at least one pipe.
bool delimiterRow(std::string_view row) {
  bool dash = false, pipe = false;
  for (char c : row) {
    if (c == '-') dash = true;
    else if (c == '|') pipe = true;
    else if (c != ':' && c != ' ' && c != '\t') return false;
  }
  return dash && pipe;
}

// A line that may start a piece of its own: it follows a blank line and begins, unindented, with a
// letter, so it cannot continue a list, an indented block or a list item's marker.
bool pieceStart(std::string_view md, size_t at) {
  if (at == 0 || at >= md.size() || md[at - 1] != '\n') return false;
  const unsigned char c = static_cast<unsigned char>(md[at]);
  if (!((c | 0x20) >= 'a' && (c | 0x20) <= 'z') && c < 0x80) return false;
  size_t i = at - 1;  // the line before: blank up to the line break before it
  while (i > 0 && (md[i - 1] == ' ' || md[i - 1] == '\t' || md[i - 1] == '\r')) --i;
  return i > 0 && md[i - 1] == '\n';
}

// The first line at or after from that may start a piece; the end of the text when none does.
size_t nextPieceStart(std::string_view md, size_t from) {
  for (size_t at = md.find('\n', from == 0 ? 0 : from - 1); at != std::string_view::npos; at = md.find('\n', at + 1))
    if (pieceStart(md, at + 1)) return at + 1;
  return md.size();
}

// After the lines fed so far, every block but lists and their items is closed: the next line, when it
// starts a piece, closes those too, so the text read up to here renders alike alone or followed by
// the rest. (The parser's state is read through the library's own structures: it offers no call.)
bool closedHere(cmark_parser* parser) {
  for (cmark_node* n = parser->current; n; n = n->parent) {
    const cmark_node_type t = static_cast<cmark_node_type>(n->type);
    if (t != CMARK_NODE_DOCUMENT && t != CMARK_NODE_LIST && t != CMARK_NODE_ITEM) return false;
  }
  return true;
}

// The renderer's page of one piece of the text (from at on, to the first line past at + pieceBytes
// where it may end), appended to html; at moves to the end of the piece.
void renderPiece(std::string_view md, size_t& at, size_t pieceBytes, bool tables, std::map<std::string, int>& used,
                 std::string& html) {
  // Nothing made here is freed one by one: the arena goes whole when this returns.
  arenaScope scope;
  cmark_parser* parser = cmark_parser_new_with_mem(kOptions, &kArenaMem);
  if (!parser) {
    html += "<pre>" + htmlEscape("could not start the Markdown renderer") + "</pre>";
    at = md.size();
    return;
  }
  for (const char* name : kExtensions) {
    if (!tables && std::string_view(name) == "table") continue;
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
      cmark_parser_attach_syntax_extension(parser, ext);
  }
  size_t end = at;
  do {
    size_t next = nextPieceStart(md, pieceBytes >= md.size() - end ? md.size() : end + std::max<size_t>(pieceBytes, 1));
    cmark_parser_feed(parser, md.data() + end, next - end);
    end = next;
  } while (end < md.size() && !closedHere(parser));
  at = end;
  cmark_node* doc = cmark_parser_finish(parser);
  if (!doc) {
    html += "<pre>" + htmlEscape("the Markdown renderer gave no document") + "</pre>";
    return;
  }
  cmark_llist* exts = cmark_parser_get_syntax_extensions(parser);
  addHeadingIds(doc, &kArenaMem, used);
  if (char* out = cmark_render_html_with_mem(doc, kOptions, exts, &kArenaMem)) html += out;
}

// The renderer's page, its local links rewritten on the way out of the renderer's buffer. A text
// that defines no link reference or footnote ("]:" nowhere) is rendered a piece at a time, each
// piece parsed and freed before the next: the parser's tree of a whole big document is many times
// its text. Pieces end only where what was read is closed, so they render as the whole would.
std::string render(std::string_view md, std::string_view baseDir, bool links, size_t pieceBytes) {
  ensureExtensions();
  const std::string refused = markdownTablesRefused(md);
  const bool tables = refused.empty();
  if (md.find("]:") != std::string_view::npos) pieceBytes = SIZE_MAX;
  std::string raw;
  std::map<std::string, int> used;
  size_t at = 0;
  do renderPiece(md, at, pieceBytes, tables, used, raw);
  while (at < md.size());
  std::string html;
  if (!tables) html = "<p><em>" + htmlEscape(refused + ": its tables are shown as text.") + "</em></p>\n";
  std::string page = rewriteLocalLinks(raw, baseDir, links);
  raw = std::string();
  if (html.empty()) html = std::move(page);
  else html += page;
  // The footnote section holds no address the rewriting could change.
  wrapFootnotes(html);
  return html;
}

bool keepAsWritten(std::string_view v) {
  return v.empty() || v[0] == '#' || v.find("://") != std::string_view::npos || istartsWith(v, "mailto:") ||
         istartsWith(v, "data:") || istartsWith(v, "tel:");
}

// Relative src and href values become file URLs; web, mail and in-page addresses stay as written.
// Each src="…" or href="…" found from its =" (the renderer writes attributes no other way).
std::string rewriteLocalLinks(std::string_view html, std::string_view baseDir, bool links) {
  std::string out;
  out.reserve(html.size() + html.size() / 16);
  size_t pos = 0;
  for (size_t eq = 0; (eq = html.find("=\"", eq)) != std::string_view::npos;) {
    size_t start;
    if (eq >= 3 && html.substr(eq - 3, 3) == "src") start = eq - 3;
    else if (eq >= 4 && html.substr(eq - 4, 4) == "href") start = eq - 4;
    else {
      eq += 2;
      continue;
    }
    if (start < pos) {  // inside the value of the one before
      eq += 2;
      continue;
    }
    size_t close = html.find('"', eq + 2);
    if (close == std::string_view::npos) break;
    std::string_view name = html.substr(start, eq - start);
    std::string_view value = html.substr(eq + 2, close - eq - 2);
    size_t end = close + 1;
    out.append(html.substr(pos, start - pos));
    pos = eq = end;
    if (keepAsWritten(value) || (!links && name == "href")) {
      out.append(html.substr(start, end - start));
      continue;
    }
    std::string_view fragment;
    if (size_t hash = value.find('#'); hash != std::string_view::npos) {
      fragment = value.substr(hash);
      value = value.substr(0, hash);
    }
    std::string path = htmlUnescape(value);
    if (auto dec = percentDecode(path)) path = *dec;
    if (path.empty() || path[0] != '/') {
      if (baseDir.empty()) {  // nothing to resolve against
        out.append(html.substr(start, end - start));
        continue;
      }
      path = joinPath(baseDir, path);
    }
    out.append(name);
    out.append("=\"");
    out.append(fileURL(path));
    out.append(fragment);
    out.push_back('"');
  }
  if (pos < html.size()) out.append(html.substr(pos));
  return out;
}

}  // namespace

std::string renderMarkdown(std::string_view markdown, std::string_view baseDir, bool links, size_t pieceBytes) {
  return render(markdown, baseDir, links, pieceBytes);
}

bool renderMarkdownPieces(std::string_view markdown, std::string_view baseDir, bool links, size_t pieceBytes,
                          const std::function<bool(std::string& page)>& take) {
  if (pieceBytes > markdown.size() / 2 || markdown.find("]:") != std::string_view::npos ||
      !markdownTablesRefused(markdown).empty())
    return false;
  ensureExtensions();
  std::map<std::string, int> used;
  std::string raw;
  for (size_t at = 0; at < markdown.size();) {
    raw.clear();
    renderPiece(markdown, at, pieceBytes, true, used, raw);
    std::string page = rewriteLocalLinks(raw, baseDir, links);
    if (!take(page)) break;
  }
  return true;
}

markdownTables markdownTableCost(std::string_view md) {
  // Lines end as the parser ends them: at LF, CR LF or a lone CR.
  auto lineEnd = [&](size_t at) {
    size_t e = md.find_first_of("\r\n", at);
    return e == std::string_view::npos ? md.size() : e;
  };
  auto nextLine = [&](size_t end) { return end + (md.compare(end, 2, "\r\n") == 0 ? 2 : 1); };
  markdownTables t;
  // The first blank line after the current one (its number), found by a look ahead that only moves on.
  size_t aheadLine = 0, aheadAt = 0;
  // The widest table that may still be open: every line up to the next blank is one of its rows.
  size_t open = 0;
  std::string_view prev;
  bool prevFresh = false, fresh = true;  // whether the previous line, and this one, follow a blank one
  size_t n = 0;
  for (size_t at = 0; at < md.size(); ++n) {
    const size_t end = lineEnd(at);
    const std::string_view line = md.substr(at, end - at);
    at = nextLine(end);
    const std::string_view row = rowText(line);
    if (row.empty()) {
      open = 0;
      prev = {};
      fresh = true;
      continue;
    }
    const size_t cells = delimiterRow(row) ? rowCells(row) : 0;
    if (cells > 0 && !prev.empty() && headerOf(prev, cells, prevFresh)) {
      t.widest = std::max(t.widest, cells);
      if (cells > open) {
        if (aheadLine <= n) {
          aheadLine = n + 1;
          aheadAt = at;
          while (aheadAt < md.size()) {
            const size_t e = lineEnd(aheadAt);
            if (rowText(md.substr(aheadAt, e - aheadAt)).empty()) break;
            aheadAt = nextLine(e);
            ++aheadLine;
          }
        }
        // The header, this line and each line to the blank, padded to the new width.
        t.cells += uint64_t(cells - open) * (aheadLine - n + 1);
        open = cells;
      }
    }
    prev = line;
    prevFresh = fresh;
    fresh = false;
  }
  return t;
}

uint64_t markdownCellLimit(size_t bytes) { return std::max<uint64_t>(kMarkdownCellsFloor, bytes); }

std::string markdownTablesRefused(std::string_view md) {
  const markdownTables t = markdownTableCost(md);
  if (t.widest > kMaxMarkdownColumns) return markdownTooWide(t.widest);
  if (const uint64_t limit = markdownCellLimit(md.size()); t.cells > limit)
    return "its tables would hold " + std::to_string(t.cells) + " cells as their rows are padded to their headers, more "
           "than the " + std::to_string(limit) + " a Markdown text of " + std::to_string(md.size()) + " bytes may have";
  return "";
}

size_t markdownTableColumns(std::string_view md) { return markdownTableCost(md).widest; }

bool withMarkdownTree(std::string_view markdown, const std::function<void(cmark_node* doc)>& take) {
  if (!markdownTablesRefused(markdown).empty()) return false;
  ensureExtensions();
  arenaScope scope;
  cmark_parser* parser = cmark_parser_new_with_mem(kOptions, &kArenaMem);
  if (!parser) return false;
  for (const char* name : kExtensions)
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) cmark_parser_attach_syntax_extension(parser, ext);
  cmark_parser_feed(parser, markdown.data(), markdown.size());
  cmark_node* doc = cmark_parser_finish(parser);
  if (!doc) return false;
  take(doc);
  return true;
}

std::string markdownTooWide(size_t columns) {
  return "a table of " + std::to_string(columns) + " columns is wider than the " + std::to_string(kMaxMarkdownColumns) +
         " a Markdown table may have";
}

std::string markdownNodeText(cmark_node* node, bool lineBreaks) {
  static const RE2 br("(?i)<br\\s*/?>");
  std::string out;
  cmark_iter* it = cmark_iter_new(node);
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* n = cmark_iter_get_node(it);
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
        if (const char* l = cmark_node_get_literal(n)) out += l;
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK: out += lineBreaks ? '\n' : ' '; break;
      case CMARK_NODE_HTML_INLINE:
        if (const char* l = cmark_node_get_literal(n); lineBreaks && l && RE2::FullMatch(l, br)) out += '\n';
        break;
      default: break;
    }
  }
  cmark_iter_free(it);
  return out;
}

}  // namespace mq

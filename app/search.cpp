#include "app/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "app/filetypes.h"
#include "app/listing.h"
#include "base/path.h"
#include "base/proc.h"
#include "base/str.h"

namespace mq {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

bool isCont(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

struct DirClose {
  void operator()(DIR* d) const { closedir(d); }
};

struct Known {
  std::string path, name;
  bool text = false;  // md, text or html: its lines are searched
};

struct LineHit {
  int64_t line;
  std::string text;
};

struct FileResult {
  std::vector<LineHit> hits;
};

// Lower-cases into out: ASCII byte by byte when the text is ASCII only, else by code point.
void lowerInto(std::string_view s, std::string& out) {
  bool ascii = true;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  if (!ascii) {
    out = lowerText(s);
    return;
  }
  out.resize(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    out[i] = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
  }
}

// Reads a regular file of at most maxBytes into out (a buffer each thread keeps).
bool readSmall(const std::string& path, int64_t maxBytes, std::string& out) {
  bool ok = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= maxBytes) {
    out.resize(size_t(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
      ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += size_t(n);
    }
    out.resize(got);
    ok = true;
  }
  ::close(fd);
  return ok;
}

// Line hits of one file, as a line-by-line reader with a bounded line buffer would give them.
void scanFile(const Known& k, std::string_view q, const SearchLimits& lim, FileResult& res) {
  thread_local std::string buf, low;
  if (!readSmall(k.path, lim.maxTextBytes, buf) || buf.size() < q.size()) return;
  // A line longer than the buffer ends the reading: only the lines before it count.
  if (buf.size() > lim.maxLine) {
    size_t start = 0;
    while (start < buf.size()) {
      const void* nl = std::memchr(buf.data() + start, '\n', buf.size() - start);
      size_t end = nl ? size_t(static_cast<const char*>(nl) - buf.data()) : buf.size();
      if (end - start > lim.maxLine) {
        buf.resize(start);
        break;
      }
      start = end + 1;
    }
  }
  lowerInto(buf, low);
  const std::boyer_moore_horspool_searcher searcher(q.begin(), q.end());
  size_t lowLine = 0, origLine = 0;  // starts of the current line in both buffers
  int64_t lineNo = 1;
  size_t pos = 0;
  while (pos < low.size()) {
    auto it = std::search(low.begin() + pos, low.end(), searcher);
    if (it == low.end()) break;
    size_t m = size_t(it - low.begin());
    // Move both line starts forward to the line holding the match.
    while (true) {
      const void* nl = std::memchr(low.data() + lowLine, '\n', m - lowLine);
      if (!nl) break;
      lowLine = size_t(static_cast<const char*>(nl) - low.data()) + 1;
      const void* onl = std::memchr(buf.data() + origLine, '\n', buf.size() - origLine);
      origLine = onl ? size_t(static_cast<const char*>(onl) - buf.data()) + 1 : buf.size();
      lineNo++;
    }
    const void* onl = std::memchr(buf.data() + origLine, '\n', buf.size() - origLine);
    size_t origEnd = onl ? size_t(static_cast<const char*>(onl) - buf.data()) : buf.size();
    std::string_view line(buf.data() + origLine, origEnd - origLine);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    res.hits.push_back({lineNo, snippet(line, q)});
    if (res.hits.size() >= lim.maxHits) return;
    const void* lnl = std::memchr(low.data() + m, '\n', low.size() - m);
    if (!lnl) break;
    pos = size_t(static_cast<const char*>(lnl) - low.data()) + 1;
    lowLine = pos;
    origLine = origEnd + 1;
    lineNo++;
  }
}

struct Frame {
  std::string dir;
  std::vector<std::pair<std::string, unsigned char>> entries;  // name, d_type
  size_t next = 0;
};

Frame readFrame(const std::string& dir) {
  Frame f{dir, {}, 0};
  std::unique_ptr<DIR, DirClose> d(opendir(dir.c_str()));
  if (!d) return f;
  while (struct dirent* e = readdir(d.get())) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    f.entries.emplace_back(std::string(n), e->d_type);
  }
  std::sort(f.entries.begin(), f.entries.end());
  return f;
}

}  // namespace

std::string snippet(std::string_view line, std::string_view q) {
  std::string_view t = trimSpace(line);
  std::vector<size_t> map;
  std::string low = lowerText(t, &map);
  size_t p = q.empty() ? std::string::npos : low.find(q);
  size_t start = 0, end = 0;
  if (p != std::string::npos) {
    start = map[p];
    end = map[p + q.size()];
  }
  size_t from = start > 60 ? start - 60 : 0;
  size_t to = std::min(t.size(), end + 80);
  // Edges inside a multi-byte character move inwards to its boundary.
  while (from < start && isCont(t[from])) from++;
  while (to > end && to < t.size() && isCont(t[to])) to--;
  std::string out;
  if (from > 0) out += kEllipsis;
  out.append(t.substr(from, to - from));
  if (to < t.size()) out += kEllipsis;
  return out;
}

Json searchDir(const std::string& root, std::string_view query, const SearchLimits& lim) {
  Json files = Json::array(), hits = Json::array();
  bool truncated = false;
  std::string q = lowerText(trimSpace(query));
  auto reply = [&] {
    Json r = Json::object();
    r["files"] = std::move(files);
    r["hits"] = std::move(hits);
    r["truncated"] = truncated;
    return r;
  };
  if (q.size() < 2) return reply();
  bool lineSearch = q.find('\n') == std::string::npos;

  // The walk gathers the files of known types in walk order, one more than the limit so that
  // reaching it is noticed; their contents are then scanned in batches on several threads and
  // the results are taken in walk order, exactly as one reader going file by file would.
  std::vector<Known> known;
  std::vector<Frame> stack;
  stack.push_back(readFrame(root));
  while (!stack.empty() && int64_t(known.size()) <= lim.maxFiles) {
    Frame& f = stack.back();
    if (f.next >= f.entries.size()) {
      stack.pop_back();
      continue;
    }
    auto [name, type] = f.entries[f.next++];
    std::string path = f.dir == "/" ? "/" + name : f.dir + "/" + name;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) continue;
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_LNK) continue;
    if (type == DT_DIR) {
      if (name[0] == '.' || isSkipDir(name)) continue;
      Frame sub = readFrame(path);
      stack.push_back(std::move(sub));
      continue;
    }
    const FileType* t = typeByExt(extOf(name));
    if (!t) continue;
    known.push_back({std::move(path), std::move(name), isTextKind(t->kind)});
  }

  // A small first batch answers early stops quickly; later ones are large so threads start rarely.
  size_t batch = 256;
  unsigned nthreads = std::min(usableCores(), 8u);
  std::vector<FileResult> results;
  int64_t examined = 0;
  size_t nhits = 0;
  for (size_t b = 0, e = 0; b < known.size() && !truncated; b = e, batch = 4096) {
    e = std::min(known.size(), b + batch);
    results.assign(e - b, {});
    if (lineSearch) {
      std::atomic<size_t> nextIdx{b};
      auto work = [&] {
        for (size_t i; (i = nextIdx.fetch_add(1)) < e;)
          if (known[i].text) scanFile(known[i], q, lim, results[i - b]);
      };
      std::vector<std::thread> pool;
      for (unsigned t = 1; t < nthreads; t++) pool.emplace_back(work);
      work();
      for (auto& th : pool) th.join();
    }
    for (size_t i = b; i < e; i++) {
      examined++;
      if (examined > lim.maxFiles || nhits >= lim.maxHits) {
        truncated = true;
        break;
      }
      const Known& k = known[i];
      if (lowerText(k.name).find(q) != std::string::npos) files.push_back(Json{{"path", k.path}, {"name", k.name}});
      for (auto& h : results[i - b].hits) {
        hits.push_back(Json{{"path", k.path}, {"name", k.name}, {"line", h.line}, {"text", std::move(h.text)}});
        if (++nhits >= lim.maxHits) {
          truncated = true;
          break;
        }
      }
    }
  }
  return reply();
}

Result<Json> kxSearch(App&, std::string root, std::string query) {
  auto p = cleanAbs(root);
  if (!p) return fail(p.error());
  return searchDir(*p, query);
}

}  // namespace mq

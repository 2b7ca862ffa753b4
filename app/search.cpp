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
#include <condition_variable>
#include <mutex>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  std::string path;
  uint32_t nameAt = 0;  // where the last element starts in path
  bool text = false;    // md, text or html: its lines are searched
  std::string_view name() const { return std::string_view(path).substr(nameAt); }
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

bool asciiOnly(std::string_view s) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= s.size(); i += 16)
    if (_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i)))) return false;
#endif
  for (; i < s.size(); i++)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  return true;
}

char foldAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

// The first place at or after from where text, with ASCII letters lower-cased, holds q (lower
// case, two bytes or more); npos if none. Candidates are the places where the first two bytes
// match in either case, sixteen places at a time.
size_t findFolded(std::string_view text, std::string_view q, size_t from) {
  const size_t n = text.size(), m = q.size();
  if (m > n) return std::string_view::npos;
  const size_t last = n - m;  // the last place a match can start
  auto matchesAt = [&](size_t i) {
    for (size_t k = 0; k < m; k++)
      if (foldAscii(text[i + k]) != q[k]) return false;
    return true;
  };
  size_t i = from;
#if defined(__SSE2__)
  // A letter is compared with its case bit set; anything else as it is.
  auto isLetter = [](char c) { return c >= 'a' && c <= 'z'; };
  const __m128i or0 = _mm_set1_epi8(isLetter(q[0]) ? 0x20 : 0), or1 = _mm_set1_epi8(isLetter(q[1]) ? 0x20 : 0);
  const __m128i c0 = _mm_set1_epi8(q[0]), c1 = _mm_set1_epi8(q[1]);
  // Loads reach i + 16 (the second byte's window ends one further): stay inside the text.
  for (; i + 17 <= n && i <= last; i += 16) {
    __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i)), or0);
    __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i + 1)), or1);
    unsigned mask = unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, c0), _mm_cmpeq_epi8(b, c1))));
    while (mask) {
      size_t at = i + size_t(__builtin_ctz(mask));
      if (at > last) return std::string_view::npos;
      if (matchesAt(at)) return at;
      mask &= mask - 1;
    }
  }
#endif
  for (; i <= last; i++)
    if (foldAscii(text[i]) == q[0] && matchesAt(i)) return i;
  return std::string_view::npos;
}

// A worker's open folder: the files of one folder come one after another, and opening each by
// its name in the folder spares the kernel the walk down the whole path.
struct folderFd {
  std::string dir;
  int fd = -1;
  folderFd() = default;
  folderFd(const folderFd&) = delete;
  folderFd& operator=(const folderFd&) = delete;
  ~folderFd() {
    if (fd >= 0) ::close(fd);
  }
  int openIn(const Known& k) {
    std::string_view d = std::string_view(k.path).substr(0, k.nameAt > 1 ? k.nameAt - 1 : k.nameAt);
    if (fd < 0 || d != dir) {
      if (fd >= 0) ::close(fd);
      dir.assign(d);
      fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) return ::open(k.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    return ::openat(fd, k.path.c_str() + k.nameAt, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  }
};

// Reads a regular file of at most maxBytes into out (a buffer each thread keeps).
bool readSmall(const Known& k, int64_t maxBytes, std::string& out) {
  thread_local folderFd folder;
  bool ok = false;
  int fd = folder.openIn(k);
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
  if (!readSmall(k, lim.maxTextBytes, buf) || buf.size() < q.size()) return;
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
  // ASCII text against an ASCII query is searched where it lies: its lower-cased copy would have
  // the same bytes at the same places. Other text is lower-cased by code point first.
  const bool folded = asciiOnly(q) && asciiOnly(buf);
  if (!folded) lowerInto(buf, low);
  std::string_view lowText = folded ? std::string_view(buf) : std::string_view(low);
  const std::boyer_moore_horspool_searcher searcher(q.begin(), q.end());
  auto next = [&](size_t from) {
    if (folded) return findFolded(lowText, q, from);
    auto it = std::search(lowText.begin() + from, lowText.end(), searcher);
    return it == lowText.end() ? std::string_view::npos : size_t(it - lowText.begin());
  };
  size_t lowLine = 0, origLine = 0;  // starts of the current line in both buffers
  int64_t lineNo = 1;
  size_t pos = 0;
  while (pos < lowText.size()) {
    size_t m = next(pos);
    if (m == std::string_view::npos) break;
    // Move both line starts forward to the line holding the match.
    while (true) {
      const void* nl = std::memchr(lowText.data() + lowLine, '\n', m - lowLine);
      if (!nl) break;
      lowLine = size_t(static_cast<const char*>(nl) - lowText.data()) + 1;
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
    const void* lnl = std::memchr(lowText.data() + m, '\n', lowText.size() - m);
    if (!lnl) break;
    pos = size_t(static_cast<const char*>(lnl) - lowText.data()) + 1;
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
  // reaching it is noticed. Workers scan the text files as the walk hands them over, and the
  // results are taken in walk order, exactly as one reader going file by file would.
  const int64_t cap = std::max<int64_t>(lim.maxFiles, 0) + 1;
  // Slots live in chunks that never move; the list of chunks is read by workers under the lock.
  struct Slot {
    Known k;
    FileResult r;
    std::atomic<bool> ready{false};  // set under the lock
  };
  constexpr size_t kChunk = 256;
  std::vector<std::unique_ptr<Slot[]>> chunks;
  size_t count = 0;  // slots the walk has filled
  auto slot = [&](size_t i) -> Slot& { return chunks[i / kChunk][i % kChunk]; };
  // Shared with the workers: how many slots the walk has handed over, whether it is over, the next
  // slot to scan, whether the reader is waiting for one, and whether it wants no more.
  std::mutex mu;
  std::condition_variable more, done;
  size_t walked = 0, nextScan = 0;
  bool walkOver = false, readerWaits = false, stop = false;

  auto work = [&] {
    Slot* mine[4];
    for (;;) {
      size_t n = 0;
      {
        std::unique_lock lk(mu);
        more.wait(lk, [&] { return nextScan < walked || walkOver || stop; });
        if (stop || nextScan >= walked) return;
        // A few at a time: fewer turns of the lock, and still in walk order.
        while (n < 4 && nextScan < walked) mine[n++] = &slot(nextScan++);
      }
      for (size_t j = 0; j < n; j++)
        if (mine[j]->k.text) scanFile(mine[j]->k, q, lim, mine[j]->r);
      bool wake;
      {
        std::lock_guard lk(mu);
        for (size_t j = 0; j < n; j++) mine[j]->ready.store(true, std::memory_order_release);
        wake = readerWaits;
      }
      if (wake) done.notify_one();
    }
  };
  std::vector<std::thread> pool;
  if (lineSearch) {
    unsigned nthreads = std::min(usableCores(), 8u);
    for (unsigned t = 0; t < nthreads; t++) pool.emplace_back(work);
  }
  auto handOver = [&](bool over) {
    {
      std::lock_guard lk(mu);
      walked = count;
      walkOver = over;
    }
    more.notify_all();
  };
  auto add = [&](Known k) {
    if (count % kChunk == 0) {
      auto c = std::make_unique<Slot[]>(kChunk);
      std::lock_guard lk(mu);
      chunks.push_back(std::move(c));
    }
    slot(count++).k = std::move(k);
    // Handed over in small groups: each costs a lock and a wake-up.
    if (count % 32 == 0) handOver(false);
  };

  std::vector<Frame> stack;
  stack.push_back(readFrame(root));
  while (!stack.empty() && int64_t(count) < cap) {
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
    uint32_t nameAt = uint32_t(path.size() - name.size());
    add({std::move(path), nameAt, isTextKind(t->kind)});
  }
  handOver(true);

  int64_t examined = 0;
  size_t nhits = 0;
  std::string nameLow;
  for (size_t i = 0; i < count; i++) {
    examined++;
    if (examined > lim.maxFiles || nhits >= lim.maxHits) {
      truncated = true;
      break;
    }
    Slot& sl = slot(i);
    const Known& k = sl.k;
    std::string_view name = k.name();
    if (asciiOnly(name) ? findFolded(name, q, 0) != std::string_view::npos
                        : lowerText(name).find(q) != std::string::npos)
      files.push_back(Json{{"path", k.path}, {"name", name}});
    if (!lineSearch) continue;
    if (!sl.ready.load(std::memory_order_acquire)) {
      std::unique_lock lk(mu);
      readerWaits = true;
      done.wait(lk, [&] { return sl.ready.load(std::memory_order_acquire); });
      readerWaits = false;
    }
    for (auto& h : sl.r.hits) {
      hits.push_back(Json{{"path", k.path}, {"name", name}, {"line", h.line}, {"text", std::move(h.text)}});
      if (++nhits >= lim.maxHits) {
        truncated = true;
        break;
      }
    }
  }
  {
    std::lock_guard lk(mu);
    stop = true;
  }
  more.notify_all();
  for (auto& th : pool) th.join();
  return reply();
}

Result<Json> kxSearch(App&, std::string root, std::string query) {
  auto p = cleanAbs(root);
  if (!p) return fail(p.error());
  return searchDir(*p, query);
}

}  // namespace mq

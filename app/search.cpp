#include "app/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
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

// A reader's open folder: the files of one folder come one after another, and opening each by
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

// What one thread needs to scan files: its open folder and its buffers, kept from file to file
// and let go when the search ends.
struct Reader {
  folderFd folder;
  std::unique_ptr<char[]> data;  // the file's bytes; grown, never shrunk, not cleared
  size_t room = 0;
  std::string low;  // the lower-cased copy of text that is not ASCII only

  void reserve(size_t n, size_t keep) {
    if (n <= room) return;
    auto bigger = std::make_unique_for_overwrite<char[]>(n);
    if (keep) std::memcpy(bigger.get(), data.get(), keep);
    data = std::move(bigger);
    room = n;
  }
};

// The first read asks for this much: most text files fit, and reading until the end says so (a
// short read alone does not: network and FUSE mounts may return less), so only a file that fills it
// is asked for its size.
constexpr size_t kFirstRead = 64 << 10;

// Reads a regular file of at most maxBytes; its bytes, or nothing when it cannot be read or is
// larger.
std::optional<std::string_view> readSmall(const Known& k, int64_t maxBytes, Reader& rd) {
  int fd = rd.folder.openIn(k);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto readInto = [&](size_t at, size_t want) -> ssize_t {
    size_t got = 0;
    while (got < want) {
      ssize_t n = ::read(fd, rd.data.get() + at + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return got ? ssize_t(got) : -1;
      if (n == 0) break;
      got += size_t(n);
    }
    return ssize_t(got);
  };
  const size_t first = size_t(std::min<int64_t>(int64_t(kFirstRead), std::max<int64_t>(maxBytes, 0) + 1));
  rd.reserve(first, 0);
  ssize_t n = readInto(0, first);
  if (n < 0) return std::nullopt;
  if (size_t(n) < first) return std::string_view(rd.data.get(), size_t(n));
  // It filled the first read: the size decides whether the rest is read.
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > maxBytes) return std::nullopt;
  size_t size = std::max(size_t(st.st_size), size_t(n));
  rd.reserve(size, size_t(n));
  ssize_t more = size > size_t(n) ? readInto(size_t(n), size - size_t(n)) : 0;
  if (more < 0) more = 0;
  return std::string_view(rd.data.get(), size_t(n) + size_t(more));
}

// Line hits of one file, as a line-by-line reader with a bounded line buffer would give them.
void scanFile(const Known& k, std::string_view q, const SearchLimits& lim, Reader& rd, FileResult& res) {
  auto bytes = readSmall(k, lim.maxTextBytes, rd);
  if (!bytes || bytes->size() < q.size()) return;
  std::string_view buf = *bytes;
  std::string& low = rd.low;
  // A line longer than the buffer ends the reading: only the lines before it count.
  if (buf.size() > lim.maxLine) {
    size_t start = 0;
    while (start < buf.size()) {
      const void* nl = std::memchr(buf.data() + start, '\n', buf.size() - start);
      size_t end = nl ? size_t(static_cast<const char*>(nl) - buf.data()) : buf.size();
      if (end - start > lim.maxLine) {
        buf = buf.substr(0, start);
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

namespace {

// The files of known types in walk order, one more than the limit so that reaching it is noticed.
// Workers scan the text files as the walk hands them over, and the results are taken in walk order,
// exactly as one reader going file by file would. Nothing here takes a lock: slots are handed over
// by a count, claimed by another, and each says when its scan is done; a thread sleeps only when
// there is nothing for it to do.
class orderedSearch {
 public:
  orderedSearch(std::string_view q, const SearchLimits& lim)
      : q_(q), lim_(lim), lineSearch_(q.find('\n') == std::string_view::npos),
        cap_(size_t(std::clamp<int64_t>(lim.maxFiles, 0, int64_t(1) << 24)) + 1), table_((cap_ + kChunk - 1) / kChunk) {
    // Started first, so they are up by the time the walk hands over its first files.
    if (lineSearch_) {
      unsigned nthreads = std::min(usableCores(), 8u);
      for (unsigned t = 0; t < nthreads; t++) pool_.emplace_back([this] { work(); });
    }
  }
  ~orderedSearch() {
    stop_.store(true, std::memory_order_relaxed);
    for (auto& th : pool_) th.join();
  }
  orderedSearch(const orderedSearch&) = delete;
  orderedSearch& operator=(const orderedSearch&) = delete;

  // Whether the walk should go on: below the cap, and no limit reached yet.
  bool wantsMore() const { return count_ < cap_ && !done_; }

  void add(Known k) {
    if (count_ % kChunk == 0) {
      owned_.push_back(std::make_unique<Slot[]>(kChunk));
      table_[count_ / kChunk].store(owned_.back().get(), std::memory_order_relaxed);
    }
    slot(count_++).k = std::move(k);
    // Handed over in small groups: each may wake a worker. What is done by then is taken, so a
    // search that reaches its hit limit early ends its walk there.
    if (count_ % 32 == 0) {
      handOver(false);
      take(false);
    }
  }

  // The walk is over: every result, in walk order.
  Json finish() {
    handOver(true);
    take(true);
    Json r = Json::object();
    r["files"] = std::move(files_);
    r["hits"] = std::move(hits_);
    r["truncated"] = truncated_;
    return r;
  }

 private:
  struct Slot {
    Known k;
    FileResult r;
    std::atomic<int> ready{0};
  };
  // Slots live in chunks that never move; the table of chunks has its full length from the start,
  // so a worker reads it while the walk adds chunks.
  static constexpr size_t kChunk = 256;
  // The bit of walked_ that says no more slots will come.
  static constexpr unsigned kOver = 1u << 31;

  Slot& slot(size_t i) { return table_[i / kChunk].load(std::memory_order_relaxed)[i % kChunk]; }

  void handOver(bool over) {
    walked_.store(unsigned(count_) | (over ? kOver : 0), std::memory_order_release);
    walked_.notify_all();
  }

  // Claims up to max handed-over slots; how many, from first.
  size_t claim(size_t& first, size_t max) {
    size_t i = nextScan_.load(std::memory_order_relaxed);
    for (;;) {
      size_t w = walked_.load(std::memory_order_acquire) & ~kOver;
      if (i >= w) return 0;
      size_t take = std::min(w - i, max);
      if (nextScan_.compare_exchange_weak(i, i + take, std::memory_order_relaxed)) {
        first = i;
        return take;
      }
    }
  }

  void scan(size_t first, size_t n, Reader& rd) {
    for (size_t j = first; j < first + n; j++) {
      Slot& sl = slot(j);
      if (sl.k.text && !stop_.load(std::memory_order_relaxed)) scanFile(sl.k, q_, lim_, rd, sl.r);
      sl.ready.store(1, std::memory_order_release);
      sl.ready.notify_all();  // a system call only when the reader sleeps
    }
  }

  void work() {
    Reader rd;
    for (;;) {
      if (stop_.load(std::memory_order_relaxed)) return;
      size_t first, n = claim(first, 4);  // a few at a time, still in walk order
      if (n) {
        scan(first, n, rd);
        continue;
      }
      unsigned w = walked_.load(std::memory_order_acquire);
      if (w & kOver) {
        if (nextScan_.load(std::memory_order_relaxed) >= (w & ~kOver)) return;
        continue;
      }
      walked_.wait(w, std::memory_order_acquire);
    }
  }

  // The results in walk order, as far as the scans allow; wait says whether to wait for (and help
  // with) the scans, or to stop at the first that is not done.
  void take(bool wait) {
    while (!done_ && taken_ < count_) {
      // Examining one more file past a limit ends the walk, whatever its scan found.
      if (int64_t(taken_) >= lim_.maxFiles || nhits_ >= lim_.maxHits) {
        truncated_ = true;
        done_ = true;
        return;
      }
      Slot& sl = slot(taken_);
      if (lineSearch_ && !sl.ready.load(std::memory_order_acquire)) {
        if (!wait) return;
        while (!sl.ready.load(std::memory_order_acquire)) {
          size_t first, n = claim(first, 1);
          if (n) scan(first, n, own_);
          else sl.ready.wait(0, std::memory_order_acquire);
        }
      }
      taken_++;
      collect(sl);
    }
  }

  void collect(Slot& sl) {
    const Known& k = sl.k;
    std::string_view name = k.name();
    if (asciiOnly(name) ? findFolded(name, q_, 0) != std::string_view::npos
                        : lowerText(name).find(q_) != std::string::npos)
      files_.push_back(Json{{"path", pathToText(k.path)}, {"name", pathToText(name)}});
    if (!lineSearch_) return;
    for (auto& h : sl.r.hits) {
      hits_.push_back(
          Json{{"path", pathToText(k.path)}, {"name", pathToText(name)}, {"line", h.line}, {"text", std::move(h.text)}});
      if (++nhits_ >= lim_.maxHits) {
        truncated_ = true;
        break;
      }
    }
  }

  std::string_view q_;
  const SearchLimits& lim_;
  const bool lineSearch_;
  const size_t cap_;
  std::vector<std::unique_ptr<Slot[]>> owned_;
  std::vector<std::atomic<Slot*>> table_;
  size_t count_ = 0;  // slots the walk has filled
  std::atomic<unsigned> walked_{0};  // the slots handed over, and kOver
  std::atomic<size_t> nextScan_{0};  // the first slot nobody has claimed
  std::atomic<bool> stop_{false};    // the results are complete: scan no more
  std::vector<std::thread> pool_;
  // The reader's side.
  size_t taken_ = 0, nhits_ = 0;
  bool done_ = false, truncated_ = false;
  Reader own_;  // the reader's help with the scanning, at the end
  Json files_ = Json::array(), hits_ = Json::array();
};

// The files of known types below root, depth first in name order, without hidden or skipped
// folders and without following links.
void walkKnown(const std::string& root, orderedSearch& search) {
  std::vector<Frame> stack;
  stack.push_back(readFrame(root));
  while (!stack.empty() && search.wantsMore()) {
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
      stack.push_back(readFrame(path));
      continue;
    }
    const FileType* t = typeByExt(extOf(name));
    if (!t) continue;
    uint32_t nameAt = uint32_t(path.size() - name.size());
    search.add({std::move(path), nameAt, isTextKind(t->kind)});
  }
}

}  // namespace

Json searchDir(const std::string& root, std::string_view query, const SearchLimits& lim) {
  std::string q = lowerText(trimSpace(query));
  if (q.size() < 2) return Json{{"files", Json::array()}, {"hits", Json::array()}, {"truncated", false}};
  orderedSearch search(q, lim);
  walkKnown(root, search);
  return search.finish();
}

Result<Json> kxSearch(App&, std::string root, std::string query) {
  auto p = cleanAbs(root);
  if (!p) return fail(p.error());
  return searchDir(*p, query);
}

}  // namespace mq

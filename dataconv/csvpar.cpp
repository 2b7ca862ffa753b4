#include "dataconv/csvpar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/proc.h"
#include "convcore/converter.h"
#include "dataconv/output.h"

namespace mq {

namespace {

// The record reader as a machine over bytes. R: at a record start (after a line end); F: at a field
// start (after a delimiter); U: in an unquoted field; Q: in a quoted field; QQ: just after a quote in
// a quoted field; QC: after a quote and a carriage return there.
enum : uint8_t { sR, sF, sU, sQ, sQQ, sQC, kStates };
enum : uint8_t { cLF, cCR, cQuote, cDelim, cOther, kClasses };

constexpr uint8_t kStep[kStates][kClasses] = {
    /* R  */ {sR, sU, sQ, sF, sU},
    /* F  */ {sR, sU, sQ, sF, sU},
    /* U  */ {sR, sU, sU, sF, sU},
    /* Q  */ {sQ, sQ, sQQ, sQ, sQ},
    /* QQ */ {sR, sQC, sQ, sF, sQ},
    /* QC */ {sR, sQ, sQQ, sQ, sQ},
};

// What a piece does to each state it may start in: the state it ends in, and whether a record starts
// somewhere after its first byte. Four bits a start state, packed.
using effect = uint32_t;
constexpr uint32_t kSeen = 8;

uint8_t endOf(effect e, uint8_t s) { return (e >> (4 * s)) & 7; }
bool seenIn(effect e, uint8_t s) { return (e >> (4 * s)) & kSeen; }

// Every effect a text can have, built once per delimiter, so a piece is scanned once whatever state
// it starts in.
class effectMachine {
 public:
  explicit effectMachine(char delim) {
    cls_.fill(cOther);
    cls_[uint8_t('\n')] = cLF;
    cls_[uint8_t('\r')] = cCR;
    cls_[uint8_t('"')] = cQuote;
    cls_[uint8_t(delim)] = cDelim;
    effect id = 0;
    for (uint8_t s = 0; s < kStates; ++s) id |= effect(s) << (4 * s);
    idOf(id);
    for (size_t k = 0; k < effects_.size() && ok_; ++k) {
      for (uint8_t c = 0; c < kClasses; ++c) {
        effect e = effects_[k], n = 0;
        for (uint8_t s = 0; s < kStates; ++s) {
          uint8_t to = kStep[endOf(e, s)][c];
          n |= effect(to | (seenIn(e, s) || to == sR ? kSeen : 0)) << (4 * s);
        }
        uint32_t t = idOf(n);
        next_.resize(effects_.size() * kClasses);
        next_[k * kClasses + c] = t;
      }
    }
  }
  bool ok() const { return ok_; }
  uint8_t cls(char c) const { return cls_[uint8_t(c)]; }

  effect scan(std::string_view text) const {
    if (text.empty()) return effects_[0];
    uint32_t k = 0;
    const uint32_t* next = next_.data();
    const size_t last = text.size() - 1;
    for (size_t i = 0; i < last;) {
      uint8_t c = cls_[uint8_t(text[i++])];
      k = next[k * kClasses + c];
      // A second ordinary byte changes nothing, so runs of them are stepped over.
      if (c == cOther)
        while (i < last && cls_[uint8_t(text[i])] == cOther) ++i;
    }
    // The last byte moves the states but a record starting after it belongs to the next piece.
    effect e = effects_[k], out = 0;
    uint8_t c = cls_[uint8_t(text.back())];
    for (uint8_t s = 0; s < kStates; ++s) out |= effect(kStep[endOf(e, s)][c] | (seenIn(e, s) ? kSeen : 0)) << (4 * s);
    return out;
  }

 private:
  uint32_t idOf(effect e) {
    auto [it, fresh] = ids_.emplace(e, uint32_t(effects_.size()));
    if (fresh) {
      effects_.push_back(e);
      if (effects_.size() > 4096) ok_ = false;
    }
    return it->second;
  }

  std::array<uint8_t, 256> cls_{};
  std::vector<effect> effects_;
  std::vector<uint32_t> next_;
  std::unordered_map<effect, uint32_t> ids_;
  bool ok_ = true;
};

struct fdHolder {
  int fd = -1;
  ~fdHolder() {
    if (fd >= 0) ::close(fd);
  }
};

Error changedError(const std::string& path) { return Error(path + " changed while it was converted"); }

Status readAt(int fd, int64_t off, char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, off);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read " + path, errno));
    }
    if (r == 0) return fail(changedError(path));
    p += r, n -= size_t(r), off += r;
  }
  return {};
}

// A run of pieces whose records are converted together: from the first record start in piece
// `first` to the first record start in piece `last` (or the end of the text).
struct span {
  size_t first = 0, last = 0;
  uint8_t firstState = sR, lastState = sR;
};

struct job {
  pieceSink out;
  Status st;
  bool done = false;
};

class parallelRun {
 public:
  parallelRun(const convCtx& ctx, const std::string& path, int fd, int64_t start, int64_t end, std::string delim,
              const csvParPlan& plan, const effectMachine& m)
      : ctx_(ctx), path_(path), fd_(fd), start_(start), end_(end), delim_(std::move(delim)), plan_(plan), m_(m) {
    pieces_ = size_t((end_ - start_ + int64_t(plan_.piece) - 1) / int64_t(plan_.piece));
  }

  int64_t pieceStart(size_t i) const { return std::min(end_, start_ + int64_t(i) * int64_t(plan_.piece)); }

  // Scans every piece on the threads; then the spans, or none when a record is too long to cut
  // around (the one-thread reader takes the file then).
  Result<std::optional<std::vector<span>>> cut(unsigned threads) {
    std::vector<effect> eff(pieces_);
    std::atomic<size_t> nextPiece{0};
    std::vector<Status> errs(threads);
    {
      std::vector<std::jthread> pool;
      for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
          std::string buf;
          for (size_t i; (i = nextPiece++) < pieces_;) {
            if (ctx_.cancelled()) {
              errs[t] = fail(errDataCancelled());
              return;
            }
            buf.resize(size_t(pieceStart(i + 1) - pieceStart(i)));
            if (auto st = readAt(fd_, pieceStart(i), buf.data(), buf.size(), path_); !st) {
              errs[t] = st;
              return;
            }
            eff[i] = m_.scan(buf);
          }
        });
    }
    for (auto& st : errs)
      if (!st) return std::unexpected(st.error());
    std::vector<span> spans;
    uint8_t s = sR;  // the text starts at a record start
    for (size_t i = 0; i < pieces_; ++i) {
      if (s == sR || seenIn(eff[i], s)) {
        if (!spans.empty()) {
          spans.back().last = i, spans.back().lastState = s;
          if (i - spans.back().first > plan_.maxSpan) return std::optional<std::vector<span>>();
        }
        spans.push_back({.first = i, .last = pieces_, .firstState = s});
      }
      s = endOf(eff[i], s);
    }
    if (!spans.empty() && pieces_ - spans.back().first > plan_.maxSpan) return std::optional<std::vector<span>>();
    return std::optional<std::vector<span>>(std::move(spans));
  }

  // The text of a span's records.
  Status text(const span& sp, std::string& buf, size_t& from) {
    int64_t a = pieceStart(sp.first), z = pieceStart(sp.last);
    buf.resize(size_t(z - a));
    if (auto st = readAt(fd_, a, buf.data(), buf.size(), path_); !st) return st;
    from = 0;
    if (!skipTo(sp.firstState, buf, from)) return fail(changedError(path_));
    if (sp.last < pieces_ && sp.lastState != sR) {
      // Take in the rest of the last record from the next span's first piece.
      int64_t limit = pieceStart(sp.last + 1);
      uint8_t s = sp.lastState;
      for (int64_t at = z; s != sR;) {
        if (at >= limit) return fail(changedError(path_));
        size_t n = size_t(std::min<int64_t>(limit - at, 4096));
        size_t old = buf.size();
        buf.resize(old + n);
        if (auto st = readAt(fd_, at, buf.data() + old, n, path_); !st) return st;
        size_t k = old;
        while (k < buf.size() && s != sR) s = kStep[s][m_.cls(buf[k++])];
        buf.resize(k);
        at += int64_t(n);
      }
    }
    return {};
  }

  // Moves `from` to the first record start, the text beginning in state s.
  bool skipTo(uint8_t s, const std::string& buf, size_t& from) const {
    while (s != sR) {
      if (from >= buf.size()) return false;
      s = kStep[s][m_.cls(buf[from++])];
    }
    return true;
  }

  template <class Sink>
  Status convert(std::string_view text, ndjsonRowWriter& w, Sink& out) {
    csvReader rd(text, delim_);
    csvRecord rec;
    for (;;) {
      auto more = rd.next(rec);
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      if (d_blankRecord(rec)) continue;
      if (!w.ready()) {
        if (auto st = w.first(out, rec); !st) return st;
      } else {
        w.row(out, rec);
      }
    }
  }

  Status run(const std::string& outPath, unsigned threads, const std::vector<span>& spans, ndjsonRowWriter w) {
    outFile out;
    if (auto st = out.open(outPath, &ctx_); !st) return st;
    std::string buf;
    size_t from = 0, k = 0;
    // The spans up to the one with the names are converted here, in order.
    for (; k < spans.size() && !w.ready(); ++k) {
      if (ctx_.cancelled()) return fail(errDataCancelled());
      if (auto st = text(spans[k], buf, from); !st) return st;
      if (auto st = convert(std::string_view(buf).substr(from), w, out); !st) return st;
      if (!out.ok()) return out.close();
      progress(spans[k]);
    }
    if (!w.ready()) return fail(errNoData());
    std::vector<job> jobs(spans.size());
    std::vector<pieceSink> spare;  // written pieces' buffers, for the next ones
    const size_t window = 2 * size_t(threads);
    std::mutex mu;
    std::condition_variable wake, doneCv;
    size_t nextJob = k, emitted = k;
    bool stop = false;
    {
      std::vector<std::jthread> pool;
      auto halt = [&] {
        {
          std::lock_guard lk(mu);
          stop = true;
        }
        wake.notify_all();
      };
      for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, w]() mutable {
          std::string in;
          for (;;) {
            size_t j;
            {
              std::unique_lock lk(mu);
              wake.wait(lk, [&] { return stop || nextJob >= spans.size() || nextJob < emitted + window; });
              if (stop || nextJob >= spans.size()) return;
              j = nextJob++;
            }
            Status st;
            pieceSink sink;
            {
              std::lock_guard lk(mu);
              if (!spare.empty()) {
                sink = std::move(spare.back());
                spare.pop_back();
              }
            }
            sink.clear();
            sink.reserve(3 * plan_.piece);  // about what a piece's rows take as JSON
            size_t at = 0;
            if (ctx_.cancelled()) st = fail(errDataCancelled());
            if (st) st = text(spans[j], in, at);
            if (st) st = convert(std::string_view(in).substr(at), w, sink);
            if (in.capacity() > 4 * plan_.piece) std::string().swap(in);
            {
              std::lock_guard lk(mu);
              jobs[j].out = std::move(sink);
              jobs[j].st = st;
              jobs[j].done = true;
            }
            doneCv.notify_all();
          }
        });
      for (; k < spans.size(); ++k) {
        pieceSink piece;
        Status st;
        {
          std::unique_lock lk(mu);
          doneCv.wait(lk, [&] { return jobs[k].done; });
          piece = std::move(jobs[k].out);
          st = jobs[k].st;
        }
        if (!st || ctx_.cancelled()) {
          halt();
          if (!st) return st;
          return fail(errDataCancelled());
        }
        out.put(piece.view());
        {
          std::lock_guard lk(mu);
          emitted = k + 1;
          // A buffer grown far past the usual piece is let go, so one huge record does not stay.
          if (piece.capacity() <= 8 * plan_.piece) spare.push_back(std::move(piece));
        }
        wake.notify_all();
        if (!out.ok()) {
          halt();
          return out.close();
        }
        progress(spans[k]);
      }
    }
    return out.close();
  }

  void progress(const span& sp) const {
    if (end_ > start_) ctx_.progress(double(pieceStart(sp.last) - start_) / double(end_ - start_));
  }

 private:
  const convCtx& ctx_;
  const std::string& path_;
  int fd_;
  int64_t start_, end_;
  std::string delim_;
  const csvParPlan& plan_;
  const effectMachine& m_;
  size_t pieces_ = 0;
};

}  // namespace

std::optional<rowShape> rowShape::of(const d_nester& n) {
  rowShape sh;
  sh.nodes.emplace_back();
  std::unordered_map<std::string, uint32_t> kidOf;  // parent and key, NUL between: the kid
  auto lookup = [&](uint32_t parent, const std::string& part) -> uint32_t& {
    std::string k = std::to_string(parent);
    k += '\0';
    k += part;
    return kidOf.try_emplace(std::move(k), 0).first->second;
  };
  auto add = [&](uint32_t parent, const std::string& part) {
    node nd;
    d_jsonQuote(nd.key, part);
    nd.key += ':';
    if (d_allDigits(part)) nd.index = d_digitValue(part);
    nd.parent = parent;
    sh.nodes.push_back(std::move(nd));
    uint32_t id = uint32_t(sh.nodes.size() - 1);
    sh.nodes[parent].kids.push_back(id);
    return id;
  };
  for (size_t i = 0; i < n.hdr.size(); ++i) {
    const std::vector<std::string> flat{n.hdr[i]};
    const auto& path = n.paths[i].empty() ? flat : n.paths[i];
    sh.depth = std::max(sh.depth, path.size());
    uint32_t cur = 0;
    for (size_t k = 0; k + 1 < path.size(); ++k) {
      uint32_t& kid = lookup(cur, path[k]);
      if (kid == 0) {
        uint32_t id = add(cur, path[k]);
        lookup(cur, path[k]) = id;
        cur = id;
      } else if (sh.nodes[kid].col >= 0) {
        return std::nullopt;  // a value there already
      } else {
        cur = kid;
      }
    }
    if (lookup(cur, path.back()) != 0) return std::nullopt;  // the same key twice
    uint32_t id = add(cur, path.back());
    lookup(cur, path.back()) = id;
    sh.nodes[id].col = int32_t(i);
    sh.nodes[id].always = n.paths[i].empty();
  }
  return sh;
}

std::optional<Status> csvParToNDJSON(const convCtx& ctx, std::optional<char32_t> delim, const std::string& in,
                                     const std::string& outPath, const csvParPlan& plan) {
  unsigned threads = plan.threads ? plan.threads : usableCores();
  if (threads <= 1 || plan.piece == 0) return std::nullopt;
  struct stat sb {};
  if (::stat(in.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size < plan.minBytes) return std::nullopt;
  auto textStart = dataPlainTextStart(in);
  if (!textStart || !*textStart) return std::nullopt;  // decoded text, or an error the one-thread path reports
  std::string d;
  {
    auto rd = d_newCSVReader(in, delim);
    if (!rd) return std::nullopt;
    d = (*rd)->delimiter();
  }
  if (d.size() != 1) return std::nullopt;
  effectMachine m(d[0]);
  if (!m.ok()) return std::nullopt;
  fdHolder f;
  f.fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0 || ::fstat(f.fd, &sb) != 0 || !S_ISREG(sb.st_mode)) return std::nullopt;
  parallelRun run(ctx, in, f.fd, **textStart, sb.st_size, d, plan, m);
  auto spans = run.cut(threads);
  if (!spans) return Status(std::unexpected(spans.error()));
  if (!*spans) return std::nullopt;
  ndjsonRowWriter w(ctx.Opts.Bool("header", true), dataInfer(ctx), dataUnflatten(ctx));
  return run.run(outPath, threads, **spans, std::move(w));
}

}  // namespace mq

/*
 * Turns a file in UTF-8, UTF-16 or Windows-1252 into a stream of UTF-8 text and gives parsers a
 * moving window over it. dataOpenText peeks at the first bytes to guess the encoding, skips a byte
 * order mark and hands the reader to the matching stream. The decoding streams convert one chunk
 * at a time into pending text, which read gives out piece by piece. textBuf draws on such a
 * stream: its user advances p and calls fill when more bytes are needed before e. A read of 0
 * bytes means the end throughout, so no layer may return 0 while text is still to come.
 */
#include "dataconv/textin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/str.h"
#include "dataconv/model.h"
#include "docmodel/text.h"

namespace mq {

namespace {

// Also the largest n that peek can serve, and the amount of text the encoding guess looks at.
constexpr size_t kBufSize = 65536;
// Smaller than kBufSize, so the decoders' reads go through the buffer and not down the direct path
// in fileReader::read.
constexpr size_t kChunk = 16384;

// The file behind a 65,536-byte buffer that can be looked into before it is consumed.
class fileReader {
 public:
  // Takes over the descriptor, which the destructor closes.
  fileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)), buf_(kBufSize) {}
  ~fileReader() { ::close(fd_); }

  // Buffers up to n bytes (n <= the buffer size) without consuming them.
  Result<std::string_view> peek(size_t n) {
    // One system read may bring less than was asked for, so this repeats until n bytes are there
    // or the file ends. A view shorter than n therefore means the end of the file. The view holds
    // until the next peek or read.
    while (end_ - pos_ < n && !eof_) {
      // Moving the unread bytes to the front leaves room behind them. Without room the read would
      // be for 0 bytes, and its result of 0 would be taken as the end of the file.
      if (pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        end_ -= pos_, pos_ = 0;
      }
      auto r = sysRead(buf_.data() + end_, buf_.size() - end_);
      if (!r) return std::unexpected(r.error());
      if (*r == 0) eof_ = true;
      end_ += *r;
    }
    return std::string_view(buf_.data() + pos_, std::min(n, end_ - pos_));
  }
  // Passes over buffered bytes only, so whatever is to be skipped must have been peeked first.
  void skip(size_t n) { pos_ += std::min(n, end_ - pos_); }

  Result<size_t> read(char* p, size_t n) {
    // Bytes left over from a peek go out first, and only an empty buffer is refilled or bypassed;
    // this keeps the file's order. The result may be shorter than n before the end.
    if (pos_ == end_) {
      if (eof_) return 0;
      if (n >= buf_.size()) return sysRead(p, n);  // large reads skip the copy
      auto r = sysRead(buf_.data(), buf_.size());
      if (!r) return r;
      pos_ = 0, end_ = *r;
      if (*r == 0) {
        eof_ = true;
        return 0;
      }
    }
    size_t k = std::min(n, end_ - pos_);
    std::memcpy(p, buf_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  Result<size_t> sysRead(char* p, size_t n) {
    for (;;) {
      ssize_t r = ::read(fd_, p, n);
      if (r >= 0) return size_t(r);
      // A signal may interrupt the read before any byte arrives; that is no failure, so it is
      // tried again.
      if (errno == EINTR) continue;
      return std::unexpected(sysError("read " + path_, errno));
    }
  }
  int fd_;
  std::string path_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
};

class utf8Stream : public dataStream {
 public:
  explicit utf8Stream(std::unique_ptr<fileReader> f) : f_(std::move(f)) {}
  Result<size_t> read(char* p, size_t n) override { return f_->read(p, n); }

 private:
  std::unique_ptr<fileReader> f_;
};

// Shared read loop of the decoders: hand out pending output, else decode the next chunk.
class decodingStream : public dataStream {
 public:
  explicit decodingStream(std::unique_ptr<fileReader> f) : f_(std::move(f)), chunk_(kChunk) {}
  Result<size_t> read(char* p, size_t n) override {
    // Decoding a chunk can yield nothing, for instance when a single byte of a UTF-16 unit
    // arrives. The loop then reads on, since returning 0 would tell the caller that the text is
    // over.
    for (;;) {
      if (pendPos_ < pending_.size()) {
        size_t k = std::min(n, pending_.size() - pendPos_);
        std::memcpy(p, pending_.data() + pendPos_, k);
        pendPos_ += k;
        return k;
      }
      if (done_) {
        if (!err_.empty()) return std::unexpected(err_);
        return 0;
      }
      pending_.clear();
      pendPos_ = 0;
      // Fill the chunk; a short read only ends the input when it brings nothing.
      auto r = f_->read(chunk_.data(), chunk_.size());
      bool end = false;
      size_t got = 0;
      if (!r) {
        // The error is kept back until the text decoded before it has been handed out; the calls
        // after that return it.
        err_ = r.error();
        end = true;
      } else if (*r == 0) {
        end = true;
      } else {
        got = *r;
      }
      if (end) done_ = true;
      // The last call has end set and an empty chunk, also after a read error, so that a decoder
      // can flush what it carried over.
      decode(std::string_view(chunk_.data(), got), end);
    }
  }

 protected:
  // Appends the UTF-8 of the chunk to pending_, which is empty at the call. A character cut off by
  // the end of the chunk must be kept by the decoder itself.
  virtual void decode(std::string_view chunk, bool end) = 0;
  std::string pending_;

 private:
  std::unique_ptr<fileReader> f_;
  std::vector<char> chunk_;
  size_t pendPos_ = 0;
  bool done_ = false;
  Error err_;
};

class utf16Stream : public decodingStream {
 public:
  utf16Stream(std::unique_ptr<fileReader> f, bool be) : decodingStream(std::move(f)), be_(be) {}

 protected:
  void decode(std::string_view chunk, bool end) override {
    // Up to three bytes wait here between chunks. If a little-endian chunk is 41 00 3D D8 00, the
    // A is decoded, and the high surrogate 3D D8 and the odd 00 are carried in that order. A next
    // chunk starting with DE completes the pair 3D D8 00 DE, which is U+1F600.
    std::string data = carry_;
    data.append(chunk);
    carry_.clear();
    std::string odd;
    if (data.size() % 2) {
      odd = data.back();
      data.pop_back();
    }
    auto* b = reinterpret_cast<const unsigned char*>(data.data());
    size_t units = data.size() / 2;
    // At the end no partner can follow, so a last high surrogate goes to the converter as it is.
    if (units > 0 && !end) {
      // A high surrogate last waits for its pair in the next chunk.
      const size_t at = 2 * (units - 1);
      const char16_t last = be_ ? char16_t(b[at] << 8 | b[at + 1]) : char16_t(b[at + 1] << 8 | b[at]);
      if (last >= 0xD800 && last <= 0xDBFF) {
        carry_.assign(data.data() + at, 2);
        --units;
      }
    }
    if (!end) carry_ += odd;  // at the end a trailing odd byte is dropped
    pending_ += utf16ToUtf8(std::string_view(data).substr(0, 2 * units), be_);
  }

 private:
  bool be_;
  std::string carry_;
};

class cp1252Stream : public decodingStream {
 public:
  using decodingStream::decodingStream;

 protected:
  // Each byte is a character: a chunk decodes on its own.
  void decode(std::string_view chunk, bool) override { pending_ += dxFromCP1252(chunk); }
};

}  // namespace

// The sample may stop inside a character. UTF-8 characters have at most four bytes, so dropping up
// to three from the end removes an unfinished one: "caf\xC3" fails whole but passes as "caf". The
// loop never cuts down to nothing, so a single bad byte is still refused.
bool d_validUTF8Prefix(std::string_view sample) {
  if (sample.empty()) return true;
  for (size_t cut = 0; cut <= 3 && cut < sample.size(); ++cut)
    if (dValidUTF8(sample.substr(0, sample.size() - cut))) return true;
  return false;
}

Status dataCheckSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(sysError("stat " + path, errno));
  if (st.st_size <= kDataMaxBytes) return {};
  // The limit in the message is a number of its own, so it must be changed together with
  // kDataMaxBytes. The size is rounded down to whole units of 1,048,576 bytes.
  return fail(errorf("file is too large for this conversion (%d MB, limit %d MB)",
                     int64_t(st.st_size / 1048576), 200));
}

namespace {

// Kinds with and without a mark are kept apart because the mark has to be skipped, or counted in
// the offset of the text.
enum class textKind { utf8, utf8Mark, utf16le, utf16leMark, utf16be, utf16beMark, cp1252 };

// The encoding of the text, guessed from its first bytes as every data reader guesses it.
Result<textKind> guessKind(fileReader& f) {
  auto head = f.peek(4);
  if (!head) return std::unexpected(head.error());
  auto* b = reinterpret_cast<const unsigned char*>(head->data());
  size_t n = head->size();
  if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return textKind::utf8Mark;
  if (n >= 2 && b[0] == 0xFF && b[1] == 0xFE) return textKind::utf16leMark;
  if (n >= 2 && b[0] == 0xFE && b[1] == 0xFF) return textKind::utf16beMark;
  // Without a mark, zeros in every second byte give UTF-16 away: "a;" is 61 00 3B 00 in
  // little-endian order. This must come before the UTF-8 test, as zero bytes are valid UTF-8 and
  // such text would pass it.
  if (n >= 4 && b[0] && !b[1] && b[2] && !b[3]) return textKind::utf16le;
  if (n >= 4 && !b[0] && b[1] && !b[2] && b[3]) return textKind::utf16be;
  auto sample = f.peek(kBufSize);
  if (!sample) return std::unexpected(sample.error());
  return d_validUTF8Prefix(*sample) ? textKind::utf8 : textKind::cp1252;
}

Result<std::unique_ptr<fileReader>> openReader(const std::string& path) {
  // Opened without waiting, so a pipe with no writer reads as empty instead of blocking the job.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // Past this check the flag is cleared again, so that with a writer present a read waits for
  // bytes and does not fail with EAGAIN.
  if (fd < 0) return fail(sysError("open " + path, errno));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return std::make_unique<fileReader>(fd, path);
}

}  // namespace

Result<std::unique_ptr<dataStream>> dataOpenText(const std::string& path) {
  auto f = openReader(path);
  if (!f) return std::unexpected(f.error());
  auto kind = guessKind(**f);
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    // The mark is already in the buffer from the guess, so skip can pass over it; the rest is
    // handled like text without one.
    case textKind::utf8Mark: (*f)->skip(3); [[fallthrough]];
    case textKind::utf8: return std::make_unique<utf8Stream>(std::move(*f));
    case textKind::utf16leMark: (*f)->skip(2); [[fallthrough]];
    case textKind::utf16le: return std::make_unique<utf16Stream>(std::move(*f), false);
    case textKind::utf16beMark: (*f)->skip(2); [[fallthrough]];
    case textKind::utf16be: return std::make_unique<utf16Stream>(std::move(*f), true);
    case textKind::cp1252: break;
  }
  return std::make_unique<cp1252Stream>(std::move(*f));
}

// Gives the offset at which the file's own bytes can be used as UTF-8 text: 0, or 3 after a mark.
// No value means that the file has to be decoded through dataOpenText.
Result<std::optional<int64_t>> dataPlainTextStart(const std::string& path) {
  auto f = openReader(path);
  if (!f) return std::unexpected(f.error());
  auto kind = guessKind(**f);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == textKind::utf8) return int64_t{0};
  if (*kind == textKind::utf8Mark) return int64_t{3};
  return std::nullopt;
}

Result<std::string> dataReadText(const std::string& path) {
  // The limit applies to the file's bytes, and the text returned can be longer: the euro sign is
  // one byte in Windows-1252 and three in UTF-8. dataOpenText by itself checks no size.
  if (auto st = dataCheckSize(path); !st) return std::unexpected(st.error());
  auto s = dataOpenText(path);
  if (!s) return std::unexpected(s.error());
  std::string out;
  std::vector<char> buf(kBufSize);
  for (;;) {
    auto r = (*s)->read(buf.data(), buf.size());
    if (!r) return std::unexpected(r.error());
    if (*r == 0) break;
    out.append(buf.data(), *r);
  }
  return out;
}

// The text is not copied, so it must outlive this object. With eof_ set, fill never reaches src_,
// which is null here.
textBuf::textBuf(std::string_view whole) {
  p = start_ = whole.data();
  e = whole.data() + whole.size();
  eof_ = true;
}

// cap is only the first size of the window, which starts out empty; the first fill reads into it.
textBuf::textBuf(std::unique_ptr<dataStream> s, size_t cap) : src_(std::move(s)), buf_(cap) {
  p = e = start_ = buf_.data();
}

// True means that at least n bytes lie between p and e. On false the remaining bytes are still
// there, and failed_ tells a read error from the end of the text. Once the window has moved, older
// pointers into it are stale, and p and e must be read again.
bool textBuf::fill(size_t n) {
  while (size_t(e - p) < n) {
    if (eof_ || failed_) return false;
    size_t keep = e - p;
    // Count the line feeds of the text about to leave the window, for error positions.
    lines_ += std::count(start_, p, '\n');
    const char* nl = p;
    while (nl > start_ && nl[-1] != '\n') --nl;
    // Remembers how many bytes of the current line have been dropped. Dropping "ab\nc" sets it to
    // 1, so the byte after it is reported as column 2. With no line feed in the dropped text the
    // count grows, for a line longer than the window.
    colBase_ = nl > start_ ? int64_t(p - nl) : colBase_ + int64_t(p - start_);
    // Kept as an offset because the resize below may move the storage and leave p pointing into
    // the old one.
    size_t off = p - buf_.data();
    if (n > buf_.size()) buf_.resize(std::max(n, buf_.size() * 2));
    if (keep && off) std::memmove(buf_.data(), buf_.data() + off, keep);
    start_ = p = buf_.data();
    e = start_ + keep;
    // The buffer now holds at least n bytes and keep is less than n, so the read is never for 0
    // bytes, which would look like the end.
    while (size_t(e - p) < n) {
      auto r = src_->read(buf_.data() + keep, buf_.size() - keep);
      if (!r) {
        failed_ = true;
        err_ = r.error();
        return false;
      }
      if (*r == 0) {
        eof_ = true;
        break;
      }
      keep += *r;
      e = start_ + keep;
    }
  }
  return true;
}

// Line and column count from 1, and the column counts bytes, not characters. q must lie within the
// present window, between start_ and e.
std::pair<int64_t, int64_t> textBuf::where(const char* q) const {
  int64_t line = lines_ + std::count(start_, q, '\n') + 1;
  const char* ls = q;
  while (ls > start_ && ls[-1] != '\n') --ls;
  int64_t col = int64_t(q - ls) + 1;
  if (ls == start_) col += colBase_;  // the line began in text already dropped
  return {line, col};
}

}  // namespace mq

/*
 * Turns a file into a checksum line, base64 text or a hex dump, and base64 text back into a file.
 * The base64 and hex writers stream: they open both files, take fixed blocks until one comes back
 * short, write as they go and finish through closeOut. The checksum also reads in blocks but
 * writes its one line at the end, while the decoder holds the whole text in memory and writes only
 * after its checks pass. registerByteConverters hands all of them to registerConverter.
 */
#include "media/bytes_convert.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "base/base64.h"
#include "base/digest.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/str.h"
#include "convcore/converter.h"
#include "convcore/file_kinds.h"

namespace mq {

namespace {

// Owns one descriptor, with -1 for none, and closes it on leaving scope. The copy constructor is
// deleted because two owners would close the same number twice.
struct fd {
  int v = -1;
  fd() = default;
  explicit fd(int x) : v(x) {}
  fd(const fd&) = delete;
  ~fd() {
    if (v >= 0) ::close(v);
  }
  int release() {
    int x = v;
    v = -1;
    return x;
  }
};

Result<int> openIn(const std::string& p) {
  int f = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) return fail(sysError("open " + p, errno));
  return f;
}

// Fills buf as far as the file allows; 0 at its end.
Result<size_t> readFull(int f, char* buf, size_t n, const std::string& p) {
  size_t got = 0;
  // read may return fewer bytes than asked for, so this goes on until the buffer is full or the
  // file ends. toBase64 and toHexDump depend on it: they take a count below the buffer size as the
  // end of the input.
  while (got < n) {
    ssize_t r = ::read(f, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read " + p, errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

Status writeAll(int f, const char* p, size_t n, const std::string& path) {
  // write may accept only a part: if it takes 60 of 100 bytes, p moves on by 60 and the next turn
  // offers the other 40.
  while (n > 0) {
    ssize_t w = ::write(f, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write " + path, errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// The output of the streaming writers: created first (0666 before the umask), truncating any old file.
Result<int> createOut(const std::string& p) {
  int f = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (f < 0) return fail(sysError("open " + p, errno));
  return f;
}

// The two files of the streaming writers: the input opened first, then the output created.
Status openBoth(const std::string& in, const std::string& out, fd& src, fd& dst) {
  // An input that cannot be opened returns here, before createOut could truncate an existing
  // output.
  auto f = openIn(in);
  if (!f) return std::unexpected(f.error());
  src.v = *f;
  auto o = createOut(out);
  if (!o) return std::unexpected(o.error());
  dst.v = *o;
  return {};
}

// Closes by hand because close may be the first call to report a failed write, and the destructor
// would drop that error. An error already in st wins over one from close. The release keeps the
// destructor from closing the number again.
Status closeOut(fd& out, const std::string& p, Status st) {
  int f = out.release();
  if (::close(f) != 0 && st) return fail(sysError("close " + p, errno));
  return st;
}

// The opening bytes a decoded file must have, by target; a target without a row, such as txt or
// bin, is not checked. std::less<> lets find take a string_view without building a string.
const std::map<std::string, std::string, std::less<>>& sigByExt() {
  static const auto* m = new std::map<std::string, std::string, std::less<>>{
      {"png", "\x89PNG"}, {"jpg", "\xFF\xD8\xFF"}, {"gif", "GIF8"}, {"pdf", "%PDF"},
      {"zip", "PK"},      {"docx", "PK"},          {"xlsx", "PK"},  {"pptx", "PK"},
  };
  return *m;
}

}  // namespace

Status writeChecksum(const std::string& in, const std::string& out, std::string_view digestName) {
  auto f = openIn(in);
  if (!f) return std::unexpected(f.error());
  fd src(*f);
  auto sum = digest::start(digestName);
  if (!sum) return fail(sum.error());
  ::posix_fadvise(src.v, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto n = readFull(src.v, buf.data(), buf.size(), in);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    sum->add(buf.data(), *n);
  }
  // The layout that md5sum and its relatives read with -c, where the asterisk marks binary mode.
  // Only the base name is stored, so the check has to run in the folder of the file.
  std::string line = sum->hex();
  line += " *";
  line += baseName(in);
  line += '\n';
  return writeFile(out, line);
}

Status toBase64(convCtx&, const std::string& in, const std::string& out) {
  fd src, dst;
  if (auto st = openBoth(in, out, src, dst); !st) return st;
  ::posix_fadvise(src.v, 0, 0, POSIX_FADV_SEQUENTIAL);
  // Whole 57-byte groups make whole 76-character lines; only the last read may end in a short line.
  constexpr size_t kLines = 16384, kIn = 57 * kLines;
  // 57 bytes become 76 characters and a line feed, hence 77 for each line.
  std::vector<char> ib(kIn), ob(77 * kLines + 8);
  Status st;
  for (;;) {
    auto n = readFull(src.v, ib.data(), kIn, in);
    if (!n) {
      st = std::unexpected(n.error());
      break;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(ib.data());
    char* q = ob.data();
    size_t left = *n;
    while (left >= 57) {
      q += base64EncodeTo(p, 57, q);
      *q++ = '\n';
      p += 57;
      left -= 57;
    }
    // An input of exactly kIn bytes does not end on this turn: the next read gives 0, and that
    // turn writes just the closing line feed.
    bool last = *n < kIn;
    if (last) {
      // The short last line (possibly empty), then the final line feed.
      q += base64EncodeTo(p, left, q);
      *q++ = '\n';
    }
    if (st = writeAll(dst.v, ob.data(), static_cast<size_t>(q - ob.data()), out); !st) break;
    if (last) break;
  }
  return closeOut(dst, out, st);
}

Status toHexDump(convCtx&, const std::string& in, const std::string& out) {
  fd src, dst;
  if (auto st = openBoth(in, out, src, dst); !st) return st;
  static constexpr char hex[] = "0123456789abcdef";
  constexpr size_t kLine = 79;  // 60 columns of offset and bytes, "|", 16 characters, "|", LF
  // The size is a multiple of 16, so only the last block of the input can produce a short line.
  std::vector<char> ib(16 * 4096);
  std::string ob;
  // A flush follows as soon as 4096 bytes are reached, so ob holds at most 4095 bytes and one more
  // line.
  ob.reserve(4096 + kLine);
  uint32_t offset = 0;
  Status st;
  auto flush = [&]() -> Status {
    Status s = writeAll(dst.v, ob.data(), ob.size(), out);
    ob.clear();
    return s;
  };
  for (bool done = false; !done && st;) {
    auto n = readFull(src.v, ib.data(), ib.size(), in);
    if (!n) {
      st = std::unexpected(n.error());
      break;
    }
    done = *n < ib.size();
    for (size_t at = 0; at < *n && st; at += 16) {
      size_t cnt = std::min<size_t>(16, *n - at);
      const auto* b = reinterpret_cast<const unsigned char*>(ib.data() + at);
      char line[kLine];
      char* q = line;
      for (int s = 28; s >= 0; s -= 4) *q++ = hex[(offset >> s) & 15];
      *q++ = ' ', *q++ = ' ';
      // A missing byte becomes three spaces, which keeps the first bar in column 60: 8 digits, 2
      // spaces, 16 times 3, and one extra space after each group of eight.
      for (size_t i = 0; i < 16; ++i) {
        if (i < cnt)
          *q++ = hex[b[i] >> 4], *q++ = hex[b[i] & 15], *q++ = ' ';
        else
          *q++ = ' ', *q++ = ' ', *q++ = ' ';
        if (i == 7 || i == 15) *q++ = ' ';
      }
      *q++ = '|';
      for (size_t i = 0; i < cnt; ++i) *q++ = b[i] >= 0x20 && b[i] <= 0x7E ? static_cast<char>(b[i]) : '.';
      *q++ = '|', *q++ = '\n';
      ob.append(line, static_cast<size_t>(q - line));
      offset += 16;
      if (ob.size() >= 4096) st = flush();
    }
  }
  if (st && !ob.empty()) st = flush();
  return closeOut(dst, out, st);
}

Status fromBase64(const std::string& in, const std::string& out, std::string_view target) {
  auto data = readFile(in);
  if (!data) return std::unexpected(data.error());
  std::string_view text = *data;
  // White space is trimmed for this test only; cutting the text after its first comma then removes
  // the leading space together with the data: header.
  if (trimSpace(text).starts_with("data:")) {
    if (size_t comma = text.find(','); comma != std::string_view::npos) text.remove_prefix(comma + 1);
  }
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    // The URL-safe alphabet is mapped to the standard one, so "-__-" is decoded as "+//+".
    clean += c == '-' ? '+' : c == '_' ? '/' : c;
  }
  while (!clean.empty() && clean.back() == '=') clean.pop_back();
  // The reported position counts characters of clean, not of the file: "YW Jj*A==" gives 4 for the
  // asterisk, since the space before it is gone.
  std::string bytes;
  if (size_t bad = base64DecodeRaw(clean, bytes); bad != std::string::npos)
    return fail(sfmt("this is not valid base64 text: illegal base64 data at input byte %d", bad));
  // Done before writeFile, so a mismatch leaves an existing output as it was. The zip and Office
  // targets share one prefix, so a docx target also accepts a plain zip.
  auto sig = sigByExt().find(target);
  if (sig != sigByExt().end() && !bytes.starts_with(sig->second))
    return fail(sfmt("the decoded data is not a %s file", toUpperAscii(target)));
  return writeFile(out, bytes);
}

void registerByteConverters() {
  (void)sigByExt();  // built at start, not by the first decoding
  // Copied into the records rather than moved, since the four checksum records, b64 and hex all
  // need the full list.
  std::vector<std::string> sources;
  for (auto list : {commonFileExts(), archiveExts(), moreFileExts()})
    for (std::string_view e : list) sources.emplace_back(e);
  // Run receives only the context and two paths, so each closure carries its own digest name.
  for (std::string_view d : {"md5", "sha1", "sha256", "sha512"})
    registerConverter(converter{.From = sources,
                                .To = std::string(d),
                                .Cost = 5,
                                .Label = "checksum text file",
                                .Run = [d = std::string(d)](convCtx&, const std::string& in, const std::string& out) {
                                  return writeChecksum(in, out, d);
                                }});
  registerConverter(converter{
      .From = sources, .To = "b64", .Cost = 4, .Label = "base64 text (original extension not stored)",
      .FirstStepOnly = true, .Run = toBase64});
  registerConverter(converter{.From = sources, .To = "hex", .Cost = 5, .Label = "hex dump, one way",
                              .FirstStepOnly = true, .Run = toHexDump});
  for (std::string_view t : {"txt", "pdf", "png", "jpg", "gif", "zip", "docx", "xlsx", "pptx", "mp3", "mp4", "wav", "json",
                             "xml", "html", "csv", "bin"})
    registerConverter(converter{.From = {"b64"},
                                .To = std::string(t),
                                .Cost = 2,
                                .Label = "decoded from base64",
                                .FirstStepOnly = true,  // the user's own base64 text only
                                .Run = [t = std::string(t)](convCtx&, const std::string& in, const std::string& out) {
                                  return fromBase64(in, out, t);
                                }});
}

}  // namespace mq

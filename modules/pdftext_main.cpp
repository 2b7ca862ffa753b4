// The PDF text reader as a process of its own: poppler takes a file's claims at their word (a page
// whose content decodes to a picture of gigabytes, filters within filters), so it reads in a process
// the program can hold to a memory limit, stop when time is up or the job is cancelled, and lose
// without losing anything else.
//
//   pdftext --memory BYTES --from PAGE FILE
//
// Writes to standard output, one record a line, each text given by its length in bytes and then the
// bytes themselves on a line of their own:
//   pages N                 the page count, first
//   error LEN / text        the file cannot be read (nothing else follows)
//   page I                  page I (from 0) begins
//   w SIZE X Y W LEN / text a piece of text as the page draws it
//   t LEN / text            the page's plain text, when it has no piece
//   bad LEN / text          the page cannot be taken apart
//   end                     page I is done
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/addrcap.h"
#include "modules/pdf.h"

namespace {

FILE* out = stdout;

void text(std::string_view tag, std::string_view s) {
  std::fprintf(out, "%.*s %zu\n", int(tag.size()), tag.data(), s.size());
  std::fwrite(s.data(), 1, s.size(), out);
  std::fputc('\n', out);
}

// The shortest text that reads back to the same double, whatever the locale.
std::string num(double v) {
  char b[64];
  auto r = std::to_chars(b, b + sizeof b, v);
  return std::string(b, size_t(r.ptr - b));
}

void onPiece(void*, double size, double x, double y, double w, const char* s, size_t len) {
  std::string head = "w " + num(size) + " " + num(x) + " " + num(y) + " " + num(w);
  text(head, std::string_view(s, len));
}

void onText(void*, const char* s, size_t len) { text("t", std::string_view(s, len)); }

// poppler's remarks on a damaged file can run to millions; a few go to the error stream for the log.
int remarks = 0;
void onRemark(const char* msg) {
  if (++remarks <= 20) std::fprintf(stderr, "poppler: %s\n", msg);
}

long long argNum(const char* s) {
  long long v = 0;
  auto r = std::from_chars(s, s + std::strlen(s), v);
  return r.ec == std::errc() ? v : -1;
}

}  // namespace

int main(int argc, char** argv) {
  long long memory = 0, from = 0;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--memory" && i + 1 < argc) memory = argNum(argv[++i]);
    else if (a == "--from" && i + 1 < argc) from = argNum(argv[++i]);
    else path = argv[i];
  }
  if (!path || memory < 0 || from < 0) {
    std::fputs("usage: pdftext --memory BYTES --from PAGE FILE\n", stderr);
    return 2;
  }
  if (memory > 0) {
    if (!mq::capAddressSpace(uint64_t(memory))) {
      std::perror("setrlimit");
      return 2;
    }
  }
  static char buf[1 << 16];
  std::setvbuf(out, buf, _IOFBF, sizeof buf);
  const mqPdfModule& m = *mqPdfReader();
  m.setLog(onRemark);
  mqPdfDoc* doc = m.open(path);
  if (!doc) {
    text("error", "not a readable PDF");
    return 0;
  }
  if (m.locked(doc)) {
    text("error", "this PDF is protected by a password");
    m.close(doc);
    return 0;
  }
  const int n = m.pages(doc);
  std::fprintf(out, "pages %d\n", n);
  for (int i = int(from); i < n; ++i) {
    std::fprintf(out, "page %d\n", i);
    // The parent learns which page was being read should this process end on it.
    std::fflush(out);
    char why[256] = "";
    if (m.page(doc, i, onPiece, onText, nullptr, why, sizeof why) != 0) text("bad", why);
    std::fputs("end\n", out);
  }
  m.close(doc);
  return std::fflush(out) == 0 ? 0 : 1;
}

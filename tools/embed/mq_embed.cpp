// Build step: turns the page files into byte arrays in one C++ source.
// Usage: mq_embed [--api HEADER FUNCTION] [--inline PAGE] OUT.cpp NAME COUNT PATH... [NAME COUNT PATH...]...
// (by default the page files' header and function: app/ui_files.h, uiFiles)
// A name with several paths gets their contents one after another (a line break between parts
// that do not end in one). The files are emitted in the order of a tree walk by name.
// With --inline, the page named PAGE carries the scripts and style sheets it names that are among
// the files (see inlinePage), so the browser reads one file where it would read dozens one by one.
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Entry {
  std::string name;
  std::string bytes;
};

std::vector<std::string> parts(const std::string& name) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t s = name.find('/', start);
    out.push_back(name.substr(start, s == std::string::npos ? std::string::npos : s - start));
    if (s == std::string::npos) return out;
    start = s + 1;
  }
}

bool readAll(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

std::string base64(const unsigned char* p, size_t n) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    unsigned v = unsigned(p[i]) << 16 | (i + 1 < n ? unsigned(p[i + 1]) << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
    out += k[v >> 18 & 63];
    out += k[v >> 12 & 63];
    out += i + 1 < n ? k[v >> 6 & 63] : '=';
    out += i + 2 < n ? k[v & 63] : '=';
  }
  return out;
}

std::string hashSource(const std::string& text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return "'sha256-" + base64(d, sizeof d) + "'";
}

bool containsFolded(const std::string& hay, const std::string& needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return it != hay.end();
}

// The page with each of its scripts (<script src="NAME"></script>) and style sheets
// (<link rel="stylesheet" href="NAME">) that are among the files written in its place, in the same
// order, as elements of their own: each script stays a classic script of its own (its strict mode,
// its errors, the tasks between scripts as before), named by a sourceURL comment so its errors and
// stacks still name its file. Its hash joins the policy's script-src, which then allows that text
// and no other. Left as they are: what the policy gives no script-src to extend, a text that
// would end its element early, change how the page is parsed or read otherwise (CR, NUL) than
// the file, style sheets of other folders
// (their url()s are theirs), and any other form of element (a module keeps its own loading).
std::string inlinePage(const std::string& page, const std::vector<Entry>& files) {
  auto find = [&](const std::string& name) -> const Entry* {
    for (const Entry& e : files)
      if (e.name == name) return &e;
    return nullptr;
  };
  const std::string cspKey = "http-equiv=\"Content-Security-Policy\" content=\"";
  size_t csp = page.find(cspKey);
  size_t scriptSrc = std::string::npos;
  if (csp != std::string::npos) {
    size_t end = page.find('"', csp + cspKey.size());
    size_t at = page.find("script-src ", csp);
    if (at != std::string::npos && at < end && !containsFolded(page.substr(at, page.find(';', at) - at), "'unsafe-inline'"))
      scriptSrc = page.find_first_of(";\"", at);  // where the hashes go
  }
  const bool scripts = csp == std::string::npos || scriptSrc != std::string::npos;
  std::string out, hashes;
  size_t pos = 0;
  for (;;) {
    size_t s = page.find("<script src=\"", pos), l = page.find("<link rel=\"stylesheet\" href=\"", pos);
    size_t at = std::min(s, l);
    if (at == std::string::npos) break;
    const bool isScript = at == s;
    const std::string open = isScript ? "<script src=\"" : "<link rel=\"stylesheet\" href=\"";
    size_t q = page.find('"', at + open.size());
    const std::string close = isScript ? "\"></script>" : "\">";
    if (q == std::string::npos || page.compare(q, close.size(), close) != 0) {
      out += page.substr(pos, at + 1 - pos);
      pos = at + 1;
      continue;
    }
    const std::string name = page.substr(at + open.size(), q - at - open.size());
    const size_t next = q + close.size();
    const Entry* f = find(name);
    std::string text = f ? f->bytes : std::string();
    // The parser turns line ends into LF and drops NUL before the policy hashes the element's text.
    bool ok = f && !containsFolded(text, isScript ? "</script" : "</style") && !containsFolded(text, "<!--") &&
              text.find_first_of(std::string("\r\0", 2)) == std::string::npos;
    if (isScript) {
      ok = ok && scripts;
      if (!text.empty() && text.back() != '\n') text += '\n';
      text += "//# sourceURL=" + name + "\n";
    } else {
      ok = ok && name.find('/') == std::string::npos;
    }
    out += page.substr(pos, at - pos);
    if (!ok) {
      out += page.substr(at, next - at);
    } else if (isScript) {
      out += "<script data-src=\"" + name + "\">" + text + "</script>";
      hashes += " " + hashSource(text);
    } else {
      out += "<style data-href=\"" + name + "\">" + text + "</style>";
    }
    pos = next;
  }
  out += page.substr(pos);
  if (!hashes.empty() && scriptSrc != std::string::npos) out.insert(scriptSrc, hashes);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string header = "app/ui_files.h", func = "uiFiles";
  if (argc >= 4 && std::string(argv[1]) == "--api") {
    header = argv[2];
    func = argv[3];
    argv += 3;
    argc -= 3;
  }
  std::string page;
  if (argc >= 3 && std::string(argv[1]) == "--inline") {
    page = argv[2];
    argv += 2;
    argc -= 2;
  }
  if (argc < 2) {
    fprintf(stderr, "usage: mq_embed OUT.cpp NAME COUNT PATH...\n");
    return 2;
  }
  std::vector<Entry> entries;
  for (int i = 2; i < argc;) {
    if (i + 1 >= argc) {
      fprintf(stderr, "mq_embed: missing count after %s\n", argv[i]);
      return 2;
    }
    Entry e{argv[i], ""};
    int n = atoi(argv[i + 1]);
    i += 2;
    for (int k = 0; k < n; k++, i++) {
      if (i >= argc) {
        fprintf(stderr, "mq_embed: missing paths for %s\n", e.name.c_str());
        return 2;
      }
      std::string body;
      if (!readAll(argv[i], body)) {
        fprintf(stderr, "mq_embed: cannot read %s\n", argv[i]);
        return 1;
      }
      if (!e.bytes.empty() && e.bytes.back() != '\n') e.bytes.push_back('\n');
      e.bytes += body;
    }
    entries.push_back(std::move(e));
  }
  if (!page.empty())
    for (Entry& e : entries)
      if (e.name == page) e.bytes = inlinePage(e.bytes, entries);
  // A folder's entries follow the folder, each level in name order.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return parts(a.name) < parts(b.name); });

  std::ostringstream o;
  o << "// Generated by mq_embed from the page files; not edited by hand.\n";
  o << "#include \"" << header << "\"\n\nnamespace mq {\nnamespace {\n";
  for (size_t i = 0; i < entries.size(); i++) {
    const std::string& b = entries[i].bytes;
    o << "constexpr unsigned char f" << i << "[] = {";
    for (size_t k = 0; k < b.size(); k++) {
      if (k % 24 == 0) o << "\n";
      o << static_cast<unsigned>(static_cast<unsigned char>(b[k])) << ",";
    }
    if (b.empty()) o << "0";
    o << "};\n";
  }
  o << "const EmbeddedFile kFiles[] = {\n";
  for (size_t i = 0; i < entries.size(); i++)
    o << "    {\"" << entries[i].name << "\", std::string_view(reinterpret_cast<const char*>(f" << i << "), "
      << entries[i].bytes.size() << ")},\n";
  if (entries.empty()) o << "    {\"\", {}},\n";
  o << "};\n}  // namespace\n\n";
  o << "std::span<const EmbeddedFile> " << func << "() { return std::span<const EmbeddedFile>(kFiles, " << entries.size()
    << "); }\n\n}  // namespace mq\n";

  std::string text = o.str(), old;
  // Unchanged output keeps its time stamp, so nothing recompiles.
  if (readAll(argv[1], old) && old == text) return 0;
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  return out ? 0 : 1;
}

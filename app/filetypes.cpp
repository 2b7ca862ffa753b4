/*
 * Decides from a file name alone how a file is shown, using one constant table of extensions. A
 * path is cut down to its last extension and lower-cased, then looked up in a hash index over the
 * table; the row found gives the kind, and a miss means "other". The open dialog's filters come
 * from the same table, by collecting the extensions of the kinds each filter names. A new row with
 * an existing kind therefore reaches the lookup and the filters without further changes. The
 * lower-casing also serves callers that need to trace its output back to the source text.
 */
#include "app/filetypes.h"

#include <utf8proc.h>

#include <unordered_map>

#include "base/str.h"

namespace mq {
namespace {

// clang-format off
constexpr FileType kFileTypes[] = {
    {".md", "md", "Markdown", "Documents", ""},
    {".markdown", "md", "Markdown", "Documents", ""},
    {".mdown", "md", "Markdown", "Documents", ""},
    {".mkd", "md", "Markdown", "Documents", ""},
    {".pdf", "pdf", "PDF", "Documents", ""},
    {".docx", "docx", "Word document", "Documents", ""},
    {".html", "html", "Web page", "Documents", ""},
    {".htm", "html", "Web page", "Documents", ""},
    {".xhtml", "html", "Web page", "Documents", ""},
    {".txt", "text", "Plain text", "Text and data", ""},
    {".log", "text", "Log file", "Text and data", ""},
    {".csv", "text", "Comma-separated values", "Text and data", ""},
    {".tsv", "text", "Tab-separated values", "Text and data", ""},
    {".json", "text", "JSON", "Text and data", "json"},
    {".xml", "text", "XML", "Text and data", "xml"},
    {".yaml", "text", "YAML", "Text and data", "yaml"},
    {".yml", "text", "YAML", "Text and data", "yaml"},
    {".toml", "text", "TOML", "Text and data", "ini"},
    {".ini", "text", "INI settings", "Text and data", "ini"},
    {".cfg", "text", "Configuration", "Text and data", "ini"},
    {".conf", "text", "Configuration", "Text and data", "ini"},
    {".properties", "text", "Properties", "Text and data", "properties"},
    {".reg", "text", "Registry script", "Text and data", "ini"},
    {".nfo", "text", "Info file", "Text and data", ""},
    {".srt", "text", "Subtitles", "Text and data", ""},
    {".vtt", "text", "Subtitles", "Text and data", ""},
    {".diff", "text", "Diff", "Text and data", "diff"},
    {".patch", "text", "Patch", "Text and data", "diff"},
    {".go", "text", "Go", "Code", "go"},
    {".js", "text", "JavaScript", "Code", "javascript"},
    {".mjs", "text", "JavaScript module", "Code", "javascript"},
    {".cjs", "text", "JavaScript module", "Code", "javascript"},
    {".jsx", "text", "React JSX", "Code", "javascript"},
    {".ts", "text", "TypeScript", "Code", "typescript"},
    {".tsx", "text", "React TSX", "Code", "typescript"},
    {".py", "text", "Python", "Code", "python"},
    {".css", "text", "Stylesheet", "Code", "css"},
    {".scss", "text", "Sass stylesheet", "Code", "scss"},
    {".less", "text", "Less stylesheet", "Code", "less"},
    {".sh", "text", "Shell script", "Code", "bash"},
    {".bash", "text", "Bash script", "Code", "bash"},
    {".ps1", "text", "PowerShell script", "Code", "powershell"},
    {".psm1", "text", "PowerShell module", "Code", "powershell"},
    {".psd1", "text", "PowerShell data", "Code", "powershell"},
    {".cmd", "text", "Command script", "Code", "dos"},
    {".bat", "text", "Batch file", "Code", "dos"},
    {".kt", "text", "Kotlin", "Code", "kotlin"},
    {".kts", "text", "Kotlin script", "Code", "kotlin"},
    {".java", "text", "Java", "Code", "java"},
    {".cs", "text", "C#", "Code", "csharp"},
    {".vb", "text", "Visual Basic", "Code", "vbnet"},
    {".gradle", "text", "Gradle", "Code", "groovy"},
    {".c", "text", "C", "Code", "c"},
    {".h", "text", "C header", "Code", "c"},
    {".cpp", "text", "C++", "Code", "cpp"},
    {".hpp", "text", "C++ header", "Code", "cpp"},
    {".rs", "text", "Rust", "Code", "rust"},
    {".rb", "text", "Ruby", "Code", "ruby"},
    {".php", "text", "PHP", "Code", "php"},
    {".swift", "text", "Swift", "Code", "swift"},
    {".dart", "text", "Dart", "Code", "dart"},
    {".lua", "text", "Lua", "Code", "lua"},
    {".pl", "text", "Perl", "Code", "perl"},
    {".sql", "text", "SQL", "Code", "sql"},
    {".png", "image", "PNG image", "Images", ""},
    {".jpg", "image", "JPEG image", "Images", ""},
    {".jpeg", "image", "JPEG image", "Images", ""},
    {".jfif", "image", "JPEG image", "Images", ""},
    {".gif", "image", "GIF image", "Images", ""},
    {".webp", "image", "WebP image", "Images", ""},
    {".avif", "image", "AVIF image", "Images", ""},
    {".apng", "image", "Animated PNG", "Images", ""},
    {".bmp", "image", "Bitmap image", "Images", ""},
    {".ico", "image", "Icon", "Images", ""},
    {".svg", "image", "SVG drawing", "Images", ""},
    {".ttf", "font", "TrueType font", "Fonts", ""},
    {".otf", "font", "OpenType font", "Fonts", ""},
    {".woff", "font", "Web font", "Fonts", ""},
    {".woff2", "font", "Web font", "Fonts", ""},
    {".mp3", "audio", "MP3 audio", "Audio", ""},
    {".wav", "audio", "WAV audio", "Audio", ""},
    {".ogg", "audio", "Ogg audio", "Audio", ""},
    {".oga", "audio", "Ogg audio", "Audio", ""},
    {".opus", "audio", "Opus audio", "Audio", ""},
    {".m4a", "audio", "AAC audio", "Audio", ""},
    {".aac", "audio", "AAC audio", "Audio", ""},
    {".flac", "audio", "FLAC audio", "Audio", ""},
    {".weba", "audio", "WebM audio", "Audio", ""},
    {".mp4", "video", "MP4 video", "Video", ""},
    {".m4v", "video", "MP4 video", "Video", ""},
    {".mov", "video", "QuickTime video", "Video", ""},
    {".webm", "video", "WebM video", "Video", ""},
    {".ogv", "video", "Ogg video", "Video", ""},
};
// clang-format on

struct FilterDef {
  std::string_view name;
  std::vector<std::string> kinds;  // empty: every file
};

// Built on the first call and shared afterwards; the order here is the order of the filters. "All
// supported files" spells out its kinds, so a new kind in the table has to be added here by hand
// or its files will be missing from that filter.
const std::vector<FilterDef>& openFilterDefs() {
  static const std::vector<FilterDef> defs = {
      {"All supported files", {"md", "pdf", "docx", "html", "text", "image", "font", "audio", "video"}},
      {"Documents", {"md", "pdf", "docx", "html"}},
      {"Text and code", {"text"}},
      {"Images", {"image"}},
      {"Fonts", {"font"}},
      {"Audio and video", {"audio", "video"}},
      {"All files", {}},
  };
  return defs;
}

constexpr std::string_view kTextKinds[] = {"md", "text", "html"};

}  // namespace

// The span points at the constant table itself, so it and pointers to its rows stay valid for the
// whole run.
std::span<const FileType> fileTypes() { return kFileTypes; }

const FileType* typeByExt(std::string_view ext) {
  // Built once, on the first call. The keys are views into the table, so no text is copied.
  // Matching is exact: ".md" is found, ".MD" is not, which is why extOf() lower-cases first.
  static const auto byExt = [] {
    std::unordered_map<std::string_view, const FileType*> m;
    // emplace leaves an existing key alone, so if an extension stood in the table twice, the
    // earlier row would win.
    for (const auto& t : kFileTypes) m.emplace(t.ext, &t);
    return m;
  }();
  auto it = byExt.find(ext);
  return it == byExt.end() ? nullptr : it->second;
}

// The order of these assignments is visible in the encoded text, and a test compares that text in
// full.
Json fileTypeJson(const FileType& t) {
  Json j = Json::object();
  j["ext"] = t.ext;
  j["kind"] = t.kind;
  j["label"] = t.label;
  j["category"] = t.category;
  if (!t.lang.empty()) j["lang"] = t.lang;
  return j;
}

// Handles one code point per turn, with a short path for ASCII. A lower-case form can take fewer
// or more bytes than its source, so offsets in the result do not fit s; map bridges that. For "xÄ"
// it holds 0, 1, 1, 3: both bytes of "ä" point to offset 1, and the last entry is the source
// length.
std::string lowerText(std::string_view s, std::vector<size_t>* map) {
  std::string out;
  out.reserve(s.size());
  if (map) {
    map->clear();
    map->reserve(s.size() + 1);
  }
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? char(c + 32) : char(c);
      i++;
    } else {
      // Moves i past the bytes it has read, so i - start is the length of this piece of the
      // source.
      char32_t cp = utf8Next(s, i);
      // U+FFFD comes back for broken input, but the text may also hold a real one. Only the real
      // one is spelled EF BF BD in the source.
      bool realFFFD = i - start == 3 && s.compare(start, 3, "\xEF\xBF\xBD") == 0;
      if (cp == 0xFFFD && !realFFFD) {
        // A stray byte FF thus stays one byte instead of growing into the three bytes of U+FFFD.
        out.append(s.substr(start, i - start));  // not UTF-8: keep the bytes
      } else {
        utf8Append(out, char32_t(utf8proc_tolower(utf8proc_int32_t(cp))));
      }
    }
    // Catches up after each code point: every output byte just added gets the offset where that
    // code point began.
    if (map)
      while (map->size() < out.size()) map->push_back(start);
  }
  // The extra entry lets a range that ends at the end of the output be mapped back too.
  if (map) map->push_back(s.size());
  return out;
}

// Scans from the end and stops at the first dot or separator, so a dot in a folder name does not
// count. Both slashes separate, whatever the platform. Bytes can be compared singly because these
// three characters never occur inside a multi-byte UTF-8 sequence. An empty path never enters the
// loop.
std::string extOf(std::string_view path) {
  for (size_t i = path.size(); i-- > 0;) {
    char c = path[i];
    if (c == '/' || c == '\\') return "";
    if (c == '.') return lowerText(path.substr(i));
  }
  return "";
}

// "other" is no kind of the table, so isTextKind() rejects it and no filter lists it.
std::string kindOf(std::string_view path) {
  const FileType* t = typeByExt(extOf(path));
  return t ? std::string(t->kind) : "other";
}

bool canShow(std::string_view name) { return typeByExt(extOf(name)) != nullptr; }

bool isTextKind(std::string_view kind) {
  for (auto k : kTextKinds)
    if (k == kind) return true;
  return false;
}

std::vector<std::string> patterns(const std::vector<std::string>& kinds) {
  std::vector<std::string> out;
  // The table is the outer loop, so its order decides and not that of kinds. The break keeps a
  // kind that is named twice from adding the same pattern twice.
  for (const auto& t : kFileTypes) {
    for (const auto& k : kinds) {
      if (k == t.kind) {
        out.push_back("*" + std::string(t.ext));
        break;
      }
    }
  }
  return out;
}

// patterns() would return an empty list for a filter without kinds, so "All files" gets "*" here
// instead.
std::vector<FileFilter> openFilters() {
  std::vector<FileFilter> out;
  for (const auto& d : openFilterDefs())
    out.push_back({std::string(d.name), d.kinds.empty() ? std::vector<std::string>{"*"} : patterns(d.kinds)});
  return out;
}

std::vector<FileFilter> saveFilters() {
  return {{"Markdown", {"*.md"}}, {"Text", {"*.txt"}}, {"All files", {"*"}}};
}

}  // namespace mq

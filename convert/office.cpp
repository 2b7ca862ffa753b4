#include "convert/office.h"

#include <dirent.h>
#include <glob.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <span>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/proc.h"
#include "base/sandbox.h"
#include "base/str.h"
#include "convert/office_links.h"
#include "convert/source_kind.h"
#include "dataconv/csvio.h"

namespace mq {

namespace {

constexpr ofcFormat kFormats[] = {
    {"docx", "writer", ofcLinkRead::Package}, {"doc", "writer", ofcLinkRead::Binary},
    {"rtf", "writer", ofcLinkRead::Rtf},      {"odt", "writer", ofcLinkRead::Package},
    {"wps", "writer", ofcLinkRead::Binary},   {"xlsx", "calc", ofcLinkRead::Package},
    {"xls", "calc", ofcLinkRead::Binary},     {"ods", "calc", ofcLinkRead::Package},
    {"csv", "calc", ofcLinkRead::Text},       {"pptx", "impress", ofcLinkRead::Package},
    {"ppt", "impress", ofcLinkRead::Binary},  {"odp", "impress", ofcLinkRead::Package},
};

struct ofcState {
  std::mutex mu;  // guards cache
  std::string cache;
  std::mutex rootMu;
  std::string root;
  std::atomic<long long> limitMs{90000};
  std::atomic<bool> strip{true};
  std::mutex runMu;  // guards running
  std::condition_variable runCv;
  unsigned running = 0;
};
ofcState& state() {
  static ofcState* s = new ofcState;
  return *s;
}

// The export filters: target, kind ("" for any), filter; any other target is its own filter.
struct filterRow {
  std::string_view target, kind, filter;
};
constexpr filterRow kFilters[] = {
    {"csv", "", "csv:Text - txt - csv (StarCalc):44,34,76,1"},
    {"pdf", "calc", "pdf:calc_pdf_Export"},
    {"pdf", "impress", "pdf:impress_pdf_Export"},
    {"pdf", "writer", "pdf:writer_pdf_Export"},
    {"txt", "", "txt:Text (encoded):UTF8"},
    {"html", "calc", "html:HTML (StarCalc)"},
    {"html", "writer", "html:HTML (StarWriter)"},
    {"html", "impress", "html:HTML (StarWriter)"},
};

// The file LibreOffice wrote for the target: "<stem>.<to>", else the first "*.<to>" by name.
std::string findResult(const std::string& dir, const std::string& stem, const std::string& to) {
  std::string want = dir + "/" + stem + "." + to;
  if (isRegular(want)) return want;
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > to.size() + 1 && n.ends_with("." + to) && isRegular(dir + "/" + n)) names.push_back(n);
    }
    ::closedir(d);
  }
  if (names.empty()) return "";
  std::sort(names.begin(), names.end());
  return dir + "/" + names.front();
}

// A time limit in words: "90 seconds", "1 second", "0.5 seconds".
std::string secondsText(std::chrono::milliseconds limit) {
  const long long ms = limit.count();
  if (ms == 1000) return "1 second";
  if (ms % 1000 == 0) return sfmt("%d seconds", ms / 1000);
  return sfmt("%g seconds", static_cast<double>(ms) / 1000);
}

// Characters a copy's name may hold: LibreOffice turns the path into an address, where "%", "#",
// "?" and their kin would change what it opens.
bool plainNameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80 ||
         std::string_view(" _-.,()+").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string ofcTidyTail(std::string_view tail, const std::string& doc, const std::string& work, const std::string& name) {
  std::string out;
  for (auto& raw : split(std::string(tail), "\n")) {
    std::string line(trimSpace(raw));
    // Chatter of every run: the Java helper it did not need, and its own report of what it set out
    // to convert (our copy's path in it).
    if (line.empty() || line.starts_with("Warning: failed to launch javaldx") || line.starts_with("convert " + doc))
      continue;
    for (const auto& [ours, theirs] : {std::pair{doc, name}, std::pair{work + "/", std::string()}})
      for (size_t at = 0; (at = line.find(ours, at)) != std::string::npos; at += theirs.size())
        line.replace(at, ours.size(), theirs);
    if (!out.empty()) out += "\n";
    out += line;
  }
  return out;
}

std::string ofcCopyStem(const std::string& source) {
  std::string name = baseName(source);
  const std::string ext = fileExt(source);
  // The extension as the conversion reads it ("tar.gz" is two), with its dot.
  if (!ext.empty() && name.size() > ext.size() + 1 && toLowerAscii(name).ends_with("." + ext))
    name.resize(name.size() - ext.size() - 1);
  else if (size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0)
    name.resize(dot);
  const bool plain = !name.empty() && name.size() <= 100 && utf8Valid(name) && name[0] != '-' && name[0] != '.' &&
                     std::all_of(name.begin(), name.end(), [](char c) { return plainNameChar(static_cast<unsigned char>(c)); });
  return plain ? name : "document";
}

const ofcFormat* ofcFormatOf(std::string_view ext) {
  for (const ofcFormat& f : kFormats)
    if (f.ext == ext) return &f;
  return nullptr;
}

std::string ofcKind(std::string_view format) {
  const ofcFormat* f = ofcFormatOf(format);
  return f ? std::string(f->kind) : "writer";
}

std::string ofcFilter(std::string_view target, std::string_view kind) {
  for (const auto& r : kFilters)
    if (r.target == target && (r.kind.empty() || r.kind == kind)) return std::string(r.filter);
  return std::string(target);
}

std::vector<std::string> ofcCandidates(const std::string& root) {
  std::string r = root;
  while (r.ends_with('/')) r.pop_back();
  std::vector<std::string> out{r + "/usr/lib/libreoffice/program/soffice"};
  glob_t g{};
  std::string pat = r + "/opt/libreoffice*/program/soffice";
  if (::glob(pat.c_str(), 0, nullptr, &g) == 0) {
    std::vector<std::string> found(g.gl_pathv, g.gl_pathv + g.gl_pathc);
    // Folders named by version: the highest first ("libreoffice24.2" above "libreoffice7.6").
    std::sort(found.begin(), found.end(),
              [](const std::string& a, const std::string& b) { return ::strverscmp(a.c_str(), b.c_str()) > 0; });
    out.insert(out.end(), found.begin(), found.end());
  }
  ::globfree(&g);
  return out;
}

std::string ofcPath() {
  auto& s = state();
  std::string root;
  {
    std::lock_guard g(s.rootMu);
    root = s.root;
  }
  std::lock_guard g(s.mu);
  if (!s.cache.empty() && isRunnable(s.cache)) return s.cache;
  s.cache.clear();
  for (const std::string& c : ofcCandidates(root))
    if (isRunnable(c)) return s.cache = c;
  for (const char* name : {"soffice", "libreoffice"}) {
    std::string p = findOnPath(name);
    if (!p.empty()) return s.cache = p;
  }
  return "";
}

bool ofcAvailable() { return !ofcPath().empty(); }

std::vector<std::string> ofcArgs(const std::string& profile, const std::string& outDir, const std::string& input,
                                 std::string_view source, std::string_view target) {
  std::vector<std::string> a = {"-env:UserInstallation=" + fileURL(profile),
                                "--headless",
                                "--norestore",
                                "--nolockcheck",
                                "--nodefault",
                                "--nologo",
                                "--convert-to",
                                ofcFilter(target, ofcKind(source)),
                                "--outdir",
                                outDir,
                                input};
  // A CSV copy is read as ofcRun wrote it: UTF-8, comma, double quote, from the first line, numbers in
  // the English form, a quoted field as text (the copy quotes every cell that is not a number, so
  // "007" and long digit strings stay as written), no dates guessed, its cells as values (a formula
  // in a CSV file is text, never a reference to another file).
  if (source == "csv")
    a.insert(a.begin() + 6, "--infilter=Text - txt - csv (StarCalc):44,34,76,1,,1033,true,false,,,,,false");
  return a;
}

const std::string& ofcHint() {
  static const std::string* h = new std::string(
      "Install LibreOffice (free, https://www.libreoffice.org) to get exact conversions of Word, Excel and PowerPoint "
      "files");
  return *h;
}

// Every run starts a whole office on a new profile, seconds of processor time: more runs than cores
// only slow each other down until all of them reach the time limit, so the others wait their turn.
class OfficeSlot {
 public:
  bool take(convCtx& ctx) {
    auto& s = state();
    const unsigned most = std::max(2u, usableCores());
    std::unique_lock g(s.runMu);
    while (s.running >= most) {
      if (ctx.cancelled()) return false;
      s.runCv.wait_for(g, std::chrono::milliseconds(100));
    }
    ++s.running;
    held_ = true;
    return true;
  }
  ~OfficeSlot() {
    if (!held_) return;
    auto& s = state();
    {
      std::lock_guard g(s.runMu);
      --s.running;
    }
    s.runCv.notify_one();
  }

 private:
  bool held_ = false;
};

Status ofcRun(convCtx& ctx, const std::string& in, const std::string& out) {
  const std::string prog = ofcPath();
  if (prog.empty()) return fail(ofcHint());
  const std::string from = fileExt(in), to = fileExt(out);
  if (Status st = checkSourceKind(in, from); !st) return st;
  auto work = makeTempDir("lo-", ctx.Tmp);
  if (!work) return fail(work.error());
  const std::string outDir = *work + "/out";
  if (::mkdir(outDir.c_str(), 0755) != 0) return fail(sysError("mkdir " + outDir, errno));
  // LibreOffice reads a copy of ours, named as the user's file (a sheet and its page header are
  // named after it) when that name can mean nothing else to it, else "document".
  const std::string user = ctx.Source.empty() ? in : ctx.Source;
  const std::string stem = ofcCopyStem(user);
  const std::string doc = *work + "/" + stem + "." + from;
  // A CSV copy is the text as the program reads it: LibreOffice is told UTF-8 and commas.
  if (Status st = from == "csv" ? dataCSVAsUTF8(ctx, in, doc) : copyFile(in, doc); !st) return st;

  // What the document would load from the disk goes before LibreOffice sees it; where LibreOffice
  // cannot be kept from the user's files, the rule for that case decides.
  const bool refuseLinked = !sandboxKeepsFiles() &&
                            enginePolicyOf(engineKind::Office).unconfined == unconfinedRule::RefuseLinked;
  // The look through the copy is cancelled with the run and has the engine's time limit.
  // A .doc or .xls may hold RTF or a package: the copy is looked through as what LibreOffice will
  // read it as.
  auto links = ofcLocalLinks(doc, officeContentFormat(doc, from), state().strip.load(),
                             {ctx.Ctx, std::chrono::steady_clock::now() + std::chrono::milliseconds(state().limitMs.load())});
  if (!links) return fail(links.error());
  if (refuseLinked && links->unreadable)
    return fail(sfmt("LibreOffice cannot be kept from your other files here (%s), and the links a .%s file may make to "
                     "them cannot be checked: it is not converted",
                     sandboxShortfall(), from));
  if (refuseLinked && links->found > 0)
    return fail(sfmt("%s links to files outside it (%s); LibreOffice cannot be kept from them here (%s), so it is not "
                     "converted",
                     baseName(user), links->first, sandboxShortfall()));

  ProcSpec spec;
  spec.argv = {prog};
  auto args = ofcArgs(*work + "/profile", outDir, doc, from, to);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // It reads its copy and writes only its profile, its output folder and its own temporary folder.
  const std::string profile = *work + "/profile", home = *work + "/home";
  for (const std::string& d : {profile, home})
    if (::mkdir(d.c_str(), 0700) != 0) return fail(sysError("mkdir " + d, errno));
  engineFiles files{.work = *work, .input = doc, .writable = {profile, outDir, home}, .home = home,
                    .writeLimit = engineWriteLimit(user)};
  if (auto st = engineConfine(engineKind::Office, spec, files); !st) return fail(st.error());
  // Its output and error streams both feed one tail, in the order they arrive.
  tailBuf tail;
  std::mutex tailMu;
  auto keep = [&](std::string_view b) {
    std::lock_guard g(tailMu);
    tail.write(b);
  };
  spec.captureOut = false;
  spec.onOut = keep;
  spec.onErr = keep;
  spec.timeout = std::chrono::milliseconds(state().limitMs.load());
  spec.killGrace = std::chrono::milliseconds(0);  // the whole group, at once (soffice, oosplash, soffice.bin)
  OfficeSlot slot;
  if (!slot.take(ctx)) return fail("cancelled");
  ctx.progress(0.1);
  auto r = runProcess(spec, ctx.Ctx);
  if (!r) return fail(r.error());
  if (r->cancelled || ctx.cancelled()) return fail("cancelled");
  if (r->fileLimitPassed) {
    // What it wrote past the bound, and its removal of that, go with its folder now.
    (void)removeAll(*work);
    return fail(engineWriteLimitError(user));
  }
  if (r->timedOut) return fail(sfmt("LibreOffice took longer than %s and was stopped", secondsText(spec.timeout)));

  const std::string result = findResult(outDir, stem, to);
  if (result.empty()) {
    std::string why = ofcTidyTail(tail.text(), doc, *work, baseName(user));
    if (why.empty() && r->status != 0)
      why = r->status > 128 ? sfmt("killed by signal %d", r->status - 128) : sfmt("exit status %d", r->status);
    if (why.empty()) why = "no output was written";
    return fail("LibreOffice could not convert this file: " + why);
  }
  if (Status st = moveFile(result, out); !st) return st;
  // It wrote under a umask that keeps its socket its owner's; the output gets a user's file's mode.
  if (::chmod(out.c_str(), userFileMode()) != 0) return fail(sysError("chmod " + out, errno));
  ctx.progress(1);
  return {};
}

void ofcSetRootForTest(std::string root) {
  auto& s = state();
  {
    std::lock_guard g(s.rootMu);
    s.root = std::move(root);
  }
  std::lock_guard g(s.mu);
  s.cache.clear();
}

void ofcStripLinksForTest(bool on) { state().strip = on; }

void ofcSetLimitForTest(std::chrono::milliseconds limit) {
  state().limitMs = limit.count() > 0 ? limit.count() : 90000;
}

namespace {

// The formats of one kind, in the table's order, without those named in minus.
std::vector<std::string> family(std::string_view kind, std::span<const std::string_view> minus) {
  std::vector<std::string> v;
  for (const ofcFormat& f : kFormats)
    if (f.kind == kind && std::find(minus.begin(), minus.end(), f.ext) == minus.end()) v.emplace_back(f.ext);
  return v;
}
std::vector<std::string> family(std::string_view kind, std::string_view minus = "") {
  return family(kind, std::span<const std::string_view>(&minus, 1));
}

// Word documents whose text the program reads itself: its text is the document as it reads, with
// tracked changes made, hidden text left out and notes kept, where LibreOffice's text export keeps
// deleted and hidden words and drops the notes' text.
constexpr std::string_view kOwnText[] = {"docx", "odt", "rtf"};

}  // namespace

void registerOfficeConverters() {
  engineChecks()["office"] = ofcAvailable;
  engineHints()["office"] = ofcHint();
  constexpr const char* kLayout = "exact page layout (LibreOffice)";
  constexpr const char* kFaithful = "faithful conversion (LibreOffice)";
  constexpr const char* kSimplified = "formatting simplified";
  constexpr std::string_view W = "writer", C = "calc", I = "impress";
  struct row {
    std::vector<std::string> from;
    const char* to;
    const char* label;
    bool last = false;
  };
  const row rows[] = {
      {family(W), "pdf", kLayout},
      {family(W, "docx"), "docx", kFaithful},
      {family(W, "odt"), "odt", kFaithful},
      {family(W, "rtf"), "rtf", kFaithful},
      {family(W, kOwnText), "txt", "text only"},
      {family(W), "html", kSimplified},
      {family(C), "pdf", kLayout},
      {family(C, "xlsx"), "xlsx", kFaithful},
      {family(C, "ods"), "ods", kFaithful},
      {family(C, "csv"), "csv", "first sheet, values only"},
      {family(C), "html", kSimplified},
      // A deck's PDF draws its words where the slides place them: its text is read from its
      // slides (by way of pptx), so the PDF is only ever the chain's end.
      {family(I), "pdf", kLayout, true},
      {family(I, "pptx"), "pptx", kFaithful},
      {family(I, "odp"), "odp", kFaithful},
      {family(I), "png", "first slide as an image"},
  };
  for (const row& r : rows)
    registerConverter({.From = r.from, .To = r.to, .Engine = "office", .Cost = 4, .Label = r.label,
                       .LastStepOnly = r.last, .Run = ofcRun});
}

}  // namespace mq

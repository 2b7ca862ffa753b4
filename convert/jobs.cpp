/*
 * Turns the page's JSON requests into conversion jobs and reports their progress back as JSON
 * events. startConvJob decodes a request, enters a cancel handle under a new id in the job table
 * and hands the rest to a detached worker. The worker, runConvJob, converts one file after
 * another, sends events through pushConv and leaves the table only after its last event.
 * Cancelling and shut-down reach a worker through that table, whose mutex guards the map. Other
 * functions here list targets and formats from the converters known to the program.
 */
#include "convert/jobs.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/str.h"
#include "convert/ffm_engine.h"
#include "convert/magick.h"
#include "platform/dialogs.h"
#include "platform/page.h"

namespace mq {

namespace {

// The running jobs. Never destroyed: workers may still run while the program exits.
struct jobTable {
  std::mutex mu;
  std::condition_variable ended;  // a job left the table
  std::map<int64_t, Cancel> jobs;
  // Raised before use, so the first job gets 1 and 0 is never a job's id. It is atomic because
  // startConvJob takes an id before it locks mu.
  std::atomic<int64_t> lastId{0};
};
jobTable& jobs() {
  static jobTable* t = new jobTable;
  return *t;
}

// Read and replaced without a lock, so the callbacks must be set before the first job starts.
struct jobWatch {
  std::function<void()> begin, end;
};
jobWatch& watch() {
  static jobWatch* w = new jobWatch;
  return *w;
}

struct sinkSlot {
  std::mutex mu;
  std::function<void(const Json&)> fn;
};
sinkSlot& sink() {
  static sinkSlot* s = new sinkSlot;
  return *s;
}

// The default printed form of a nested option value: lists in brackets, objects as map[k:v] with
// sorted keys, items separated by spaces. Deep nesting is cut off rather than followed.
void printValue(const Json& v, std::string& out, int depth) {
  // The outermost value has depth 0, so 33 levels are printed and anything nested deeper becomes
  // "...".
  if (depth > 32) {
    out += "...";
    return;
  }
  switch (v.type()) {
    case Json::value_t::null: out += "<nil>"; break;
    case Json::value_t::string: out += v.get_ref<const std::string&>(); break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    // Whole numbers pass through double as well, so they lose exactness beyond 2^53.
    case Json::value_t::number_float: out += optNumberText(v.get<double>()); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& e : v) {
        if (!first) out += ' ';
        first = false;
        printValue(e, out, depth + 1);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      // Json keeps the order in which keys were added, hence the sorting: {"b":2,"a":"x"} prints
      // as map[a:x b:2]. The pointers refer into v and are used only during this call.
      std::map<std::string, const Json*> sorted;
      for (auto it = v.begin(); it != v.end(); ++it) sorted.emplace(it.key(), &it.value());
      out += "map[";
      bool first = true;
      for (auto& [k, e] : sorted) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        printValue(*e, out, depth + 1);
      }
      out += ']';
      break;
    }
    default: break;
  }
}

Json listOrNull(const std::vector<std::string>& v) {
  if (v.empty()) return Json();
  return Json(v);
}

}  // namespace

convOpts optsFromJson(const Json& opts) {
  convOpts o;
  if (!opts.is_object()) return o;
  for (auto it = opts.begin(); it != opts.end(); ++it) {
    const Json& v = it.value();
    optValue ov;
    if (v.is_string()) {
      ov.kind = optValue::Text;
      ov.text = v.get<std::string>();
    } else if (v.is_number()) {
      ov.kind = optValue::Number;
      ov.number = v.get<double>();
    } else if (v.is_boolean()) {
      ov.kind = optValue::Boolean;
      ov.boolean = v.get<bool>();
    } else if (v.is_null()) {
      ov.kind = optValue::Null;
    } else {
      ov.kind = optValue::Other;
      printValue(v, ov.text, 0);
    }
    o.set(it.key(), std::move(ov));
  }
  return o;
}

Result<convRequest> decodeConvRequest(const Json& req) {
  convRequest r;
  if (!req.is_object() && !req.is_null()) return fail("the conversion request is not an object");
  if (req.is_null()) return r;
  if (const Json* files = jfind(req, "files"); files && !files->is_null()) {
    if (!files->is_array()) return fail("files: not a list of paths");
    for (const Json& f : *files) {
      if (!f.is_string()) return fail("files: not a list of paths");
      r.Files.push_back(f.get<std::string>());
    }
  }
  auto to = jstr(req, "to");
  if (!to) return fail(to.error());
  r.To = *to;
  auto outDir = jstr(req, "outDir");
  if (!outDir) return fail(outDir.error());
  if (const Json* opts = jfind(req, "opts")) r.Opts = optsFromJson(*opts);
  // An empty request is refused as such before any of its paths is looked at.
  if (r.Files.empty()) return fail(errNothingToConvert());
  // Paths are replaced by their cleaned form, which is what the job later converts and reports.
  // One bad path refuses the whole request.
  for (std::string& f : r.Files) {
    auto p = cleanAbs(f);
    if (!p) return fail(p.error());
    f = *p;
  }
  // A folder of blanks only counts as none given, and OutDir stays empty.
  if (!trimSpace(*outDir).empty()) {
    auto p = cleanAbs(*outDir);
    if (!p) return fail(p.error());
    r.OutDir = *p;
  }
  return r;
}

namespace {

// Whether this build fetches the engine on first use: only where it pins a download.
bool fetchedOnFirstUse(const std::string& engine) {
  if (engine == "ffmpeg") return !ffmDownload().url.empty();
  if (engine == "magick") return !mgkDownload().url.empty();
  return false;
}

}  // namespace

Json convTargetsJson(const std::vector<convTarget>& rows) {
  if (rows.empty()) return Json();
  Json out = Json::array();
  for (const convTarget& t : rows) {
    Json row = Json::object();
    row["to"] = t.To;
    row["steps"] = t.Steps;
    row["engines"] = listOrNull(t.Engines);
    row["missing"] = listOrNull(t.Missing);
    std::vector<std::string> fetched;
    for (const auto& e : t.Missing)
      if (fetchedOnFirstUse(e)) fetched.push_back(e);
    row["downloads"] = listOrNull(fetched);
    row["label"] = t.Label;
    row["multi"] = t.Multi;
    row["cost"] = t.Cost;
    out.push_back(std::move(row));
  }
  return out;
}

Json convResultJson(const convResult& r) {
  Json j = Json::object();
  j["in"] = pathToText(r.In);
  j["out"] = pathToText(r.Out);
  j["ok"] = r.OK;
  if (!r.Error.empty()) j["error"] = r.Error;
  if (r.Bytes != 0) j["bytes"] = r.Bytes;
  if (!r.Note.empty()) j["note"] = r.Note;
  return j;
}

Json convProgressJson(const convProgress& ev) {
  Json j = Json::object();
  j["job"] = ev.Job;
  j["index"] = ev.Index;
  j["total"] = ev.Total;
  j["file"] = pathToText(ev.File);
  j["fraction"] = ev.Fraction;
  j["done"] = ev.Done;
  if (!ev.Results.empty()) {
    Json list = Json::array();
    for (const convResult& r : ev.Results) list.push_back(convResultJson(r));
    j["results"] = std::move(list);
  }
  return j;
}

// Waits for an event that is being delivered, so once this returns the old function is no longer
// running and what it captured may go away.
void setConvProgressSink(std::function<void(const Json&)> fn) {
  auto& s = sink();
  std::lock_guard g(s.mu);
  s.fn = std::move(fn);
}

void pushConv(const convProgress& ev) {
  Json j = convProgressJson(ev);
  {
    auto& s = sink();
    std::lock_guard g(s.mu);
    if (s.fn) {
      // Called with the lock held, which keeps events of parallel jobs from overlapping. The
      // function must not call pushConv or setConvProgressSink itself, or it would deadlock.
      s.fn(j);
      return;
    }
  }
  evalPage(hookGuarded("convProgress", jsonEncode(j)));
}

void setConvJobWatch(std::function<void()> begin, std::function<void()> end) {
  watch() = jobWatch{std::move(begin), std::move(end)};
}

void runConvJob(int64_t id, const convRequest& req, const Cancel& cancel, App* app) {
  const int64_t total = static_cast<int64_t>(req.Files.size());
  std::vector<convResult> results;
  for (int64_t i = 0; i < total; ++i) {
    const std::string& file = req.Files[i];
    const std::string name = baseName(file);
    pushConv({.Job = id, .Index = i, .Total = total, .File = name, .Fraction = 0, .Done = false, .Results = {}});
    auto onProgress = [&](double x) {
      pushConv({.Job = id, .Index = i, .Total = total, .File = name, .Fraction = x, .Done = false, .Results = {}});
    };
    convResult r;
    // On a worker an exception that got out of here would end the process; caught, it costs only
    // this file.
    try {
      r = convertOne(cancel, app, file, req.To, req.OutDir, req.Opts, onProgress);
    } catch (const std::exception& e) {
      // convertOne keeps converter faults to itself; this only catches its own (out of memory).
      r = convResult{.In = file, .Out = "", .OK = false, .Error = std::string("internal error: ") + e.what(), .Bytes = 0};
    }
    // A file the stop came during was stopped, whatever its converter made of being cut off (an
    // engine killed in its run fails in its own words).
    if (!r.OK && isCancelled(cancel)) r.Error = "cancelled";
    if (r.OK)
      logf("INFO", "converted %s -> %s", file, r.Out);
    else if (r.Error == "cancelled")
      logf("INFO", "conversion of %s to %s stopped", file, req.To);
    else
      logf("WARN", "conversion of %s to %s failed: %s", file, req.To, r.Error);
    results.push_back(std::move(r));
    // Checked after the result is stored, so the file that was cut off is reported too. A stop
    // during the second of five files gives two results.
    if (isCancelled(cancel)) break;
  }
  // Index is the number of files attempted. Braced initialisers are evaluated from left to right,
  // so size() is read before results is moved away.
  pushConv({.Job = id,
            .Index = static_cast<int64_t>(results.size()),
            .Total = total,
            .File = "",
            .Fraction = 0,
            .Done = true,
            .Results = std::move(results)});
  // Leaving the table comes after the last event, so an empty table tells stopConvJobs that no
  // worker has events left to send. Erasing an id that was never entered does nothing.
  auto& t = jobs();
  std::lock_guard g(t.mu);
  t.jobs.erase(id);
  t.ended.notify_all();
}

Json convTargetsFor(std::string_view text) {
  std::string format;
  // Contains a dot and would otherwise be taken for a file name.
  if (text == "tar.gz") {
    format = text;
  } else {
    size_t slash = text.rfind('/');
    std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
    // A dot in the last part, or more than 12 characters, means a file name: "/x/y/Report.MD" goes
    // to fileExt, while "png-frames" with its 10 characters is a format already.
    format = (last.find('.') != std::string_view::npos || text.size() > 12) ? fileExt(text) : std::string(text);
  }
  std::vector<convTarget> rows = convTargets(format);
  // A named file is offered only what it can become as it is (a font's outlines pick ttf or otf).
  if (text.find('/') != std::string_view::npos) {
    const std::string path(text);
    std::erase_if(rows, [&](const convTarget& t) { return !checkSource(path, format, t.To); });
  }
  return convTargetsJson(rows);
}

Result<int64_t> startConvJob(App* ap, const Json& req) {
  auto r = decodeConvRequest(req);
  if (!r) return fail(r.error());
  auto& t = jobs();
  const int64_t id = ++t.lastId;
  Cancel cancel = newCancel();
  {
    std::lock_guard g(t.mu);
    // Entered before the thread exists: the worker erases its own entry at the end, and the caller
    // can cancel as soon as it has the id.
    t.jobs[id] = cancel;
  }
  const jobWatch& w = watch();
  // Called before the worker exists, so that its end cannot come before its begin.
  if (w.begin) w.begin();
  try {
    // The worker owns its request, cancel handle and end callback, but ap is a bare pointer and
    // must outlive it.
    std::thread([id, req = std::move(*r), cancel, ap, end = w.end]() {
      runConvJob(id, req, cancel, ap);
      if (end) end();
    }).detach();
  } catch (const std::system_error& e) {
    // No worker will do this now, so the begin call is balanced and the entry removed here.
    if (w.end) w.end();
    std::lock_guard g(t.mu);
    t.jobs.erase(id);
    t.ended.notify_all();
    return fail(errorf("could not start the conversion: %s", e.what()));
  }
  return id;
}

// True means the job was still in the table when asked to stop, not that it has ended.
bool cancelConvJob(int64_t id) {
  auto& t = jobs();
  std::lock_guard g(t.mu);
  auto it = t.jobs.find(id);
  if (it == t.jobs.end()) return false;
  it->second->cancel();
  return true;
}

size_t stopConvJobs(std::chrono::milliseconds grace) {
  auto& t = jobs();
  std::unique_lock g(t.mu);
  for (auto& [id, cancel] : t.jobs) cancel->cancel();
  // The wait releases the mutex so that workers can remove themselves. grace covers all jobs
  // together; a job that starts meanwhile is waited for but not cancelled.
  t.ended.wait_for(g, grace, [&t] { return t.jobs.empty(); });
  return t.jobs.size();
}

Result<std::vector<std::string>> pickConvFiles() {
  return openFilesDialog("Choose the files to convert", {});
}

Json convFormatsJson() {
  std::map<std::string, std::vector<std::string>> formats;
  registry().withRecords([&](const std::vector<converter>& recs) {
    for (const converter& r : recs)
      for (size_t i = 0; i < r.From.size(); ++i) {
        bool again = false;  // a record that names its source twice still reads it once
        // Only earlier entries are compared, so the first mention counts. Two records with the
        // same pair still list the target twice.
        for (size_t j = 0; j < i && !again; ++j) again = r.From[j] == r.From[i];
        if (!again) formats[r.From[i]].push_back(r.To);
      }
    return 0;
  });
  Json out = Json::object();
  for (auto& [from, tos] : formats) out[from] = tos;
  return out;
}

}  // namespace mq

namespace mq {

Json kxConvTargets(App&, std::string text) { return convTargetsFor(text); }
Result<int64_t> kxConvStart(App& app, Json req) { return startConvJob(&app, req); }
bool kxConvCancel(App&, int64_t id) { return cancelConvJob(id); }
Json kxConvFormats(App&) { return convFormatsJson(); }
Result<std::vector<std::string>> kxPickFiles(App&) { return pickConvFiles(); }

}  // namespace mq

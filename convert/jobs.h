// Conversion jobs and the bound functions of the Convert screen.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "convert/chain.h"
#include "convcore/converter.h"
#include "convert/run.h"

namespace mq {

struct App;

struct convRequest {
  std::vector<std::string> Files;
  std::string To;
  std::string OutDir;
  convOpts Opts;
};

struct convProgress {
  int64_t Job = 0;
  int64_t Index = 0;
  int64_t Total = 0;
  std::string File;
  double Fraction = 0;
  bool Done = false;
  std::vector<convResult> Results;
};

// The request as the page sends it (keys without regard to case). A request without files is
// "nothing to convert"; then every source path and the output folder go through cleanAbs: a
// relative path is refused.
Result<convRequest> decodeConvRequest(const Json& req);
// The page's "opts" object; anything but an object gives no options.
convOpts optsFromJson(const Json& opts);

Json convTargetsJson(const std::vector<convTarget>& rows);  // null for an empty list
Json convResultJson(const convResult& r);
Json convProgressJson(const convProgress& ev);

// Sends one event to the page's convProgress hook (guarded form). Returns at once.
void pushConv(const convProgress& ev);
// Where events go instead of the page (tests); an empty function restores the page.
void setConvProgressSink(std::function<void(const Json&)> sink);

// Called when a job's worker starts and when it has sent its last event, so that whoever must wait
// for background work (the bridge harness) can count jobs. Set once at start.
void setConvJobWatch(std::function<void()> begin, std::function<void()> end);

// The worker of one job, run on the calling thread: converts the files in order, sends the events and
// removes the job from the running jobs at the end.
void runConvJob(int64_t id, const convRequest& req, const Cancel& cancel, App* app);

// The work of the bound functions below, without the application object where none is needed.
Json convTargetsFor(std::string_view text);
Result<int64_t> startConvJob(App* app, const Json& req);
bool cancelConvJob(int64_t id);
// Shut-down: asks every running job to stop and waits up to grace for them to end; how many are
// still running then.
size_t stopConvJobs(std::chrono::milliseconds grace);
Json convFormatsJson();
Result<std::vector<std::string>> pickConvFiles();

// Bound functions.
Json kxConvTargets(App& app, std::string text);
Result<int64_t> kxConvStart(App& app, Json req);
bool kxConvCancel(App& app, int64_t id);
Json kxConvFormats(App& app);
// The native dialog for several files, titled "Choose the files to convert"; cancelled: an empty list.
Result<std::vector<std::string>> kxPickFiles(App& app);

}  // namespace mq

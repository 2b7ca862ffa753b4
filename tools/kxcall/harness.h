// For tests that drive the real program through the bridge harness (kxcall): runs a batch of calls
// in a private home and reads back the results of the conversion jobs those calls started.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/proc.h"
#include "base/str.h"

namespace mq::kxtest {

struct Harness {
  std::string kxcall;  // empty when the harness is not built
  std::string home;
  Harness() {
    const char* bin = getenv("MQ_BIN_DIR");
    if (bin && access((std::string(bin) + "/kxcall").c_str(), X_OK) == 0) kxcall = std::string(bin) + "/kxcall";
    auto d = makeTempDir("kxharness");
    if (d) home = *d;
  }
  ~Harness() {
    if (!home.empty()) (void)removeAll(home);
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  std::vector<std::string> extraEnv;  // "NAME=value" beside the private home's
  std::vector<std::string> wrap;      // a program (and its arguments) the harness runs under
  int waitSeconds = 120;               // how long a run may wait for its background work

  // The harness's environment: the private home and extraEnv.
  std::vector<std::string> env() const {
    std::vector<std::string> e = {"HOME=" + home, "XDG_DATA_HOME=" + home + "/data", "XDG_CONFIG_HOME=" + home + "/cfg",
                                  "XDG_RUNTIME_DIR=" + home};
    e.insert(e.end(), extraEnv.begin(), extraEnv.end());
    return e;
  }

  // Runs the calls (one JSON array a line); standard output comes back, standard error (the page
  // hooks) goes to err. more adds variables for this run (a dialog script, a temporary folder).
  std::string run(const std::string& lines, std::string& err, const std::vector<std::string>& more = {}) const {
    ProcSpec spec;
    spec.argv = wrap;
    for (std::string a : {kxcall, std::string("--wait"), std::to_string(waitSeconds), std::string("-")}) spec.argv.push_back(a);
    spec.input = lines;
    spec.timeout = std::chrono::seconds(waitSeconds + 180);
    spec.env = env();
    spec.env.insert(spec.env.end(), more.begin(), more.end());
    spec.onErr = [&](std::string_view b) { err += b; };
    auto r = runProcess(spec);
    if (!r) {
      ADD_FAILURE() << r.error().text();
      return "";
    }
    EXPECT_FALSE(r->timedOut);
    return r->out;
  }
};

inline std::string quote(const std::string& s) { return jsonEncode(Json(s)); }

// One kxConvStart call line for these files and target.
inline std::string convStart(const std::vector<std::string>& files, const std::string& to, const std::string& outDir) {
  std::string l = "[\"kxConvStart\", {\"files\": [";
  for (size_t i = 0; i < files.size(); ++i) l += (i ? "," : "") + quote(files[i]);
  return l + "], \"to\": " + quote(to) + ", \"outDir\": " + quote(outDir) + "}]\n";
}

// The results of the final event of each job: job id, then source path.
inline std::map<int, std::map<std::string, Json>> jobResults(const std::string& err) {
  std::map<int, std::map<std::string, Json>> out;
  for (auto& line : split(err, "\n")) {
    size_t at = line.find("window.kx.convProgress(");
    if (at == std::string::npos || line.find("\"done\":true") == std::string::npos) continue;
    std::string js = line.substr(at + 23);
    if (js.ends_with(")")) js.pop_back();
    auto ev = jsonDecode(js);
    if (!ev || !ev->contains("results")) continue;
    for (auto& r : (*ev)["results"]) out[(*ev)["job"].get<int>()][r["in"].get<std::string>()] = r;
  }
  return out;
}

}  // namespace mq::kxtest

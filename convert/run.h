// Running one file through its chain: engines, folders, output naming and fault containment.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "convcore/converter.h"

namespace mq {

struct convResult {
  std::string In;
  std::string Out;
  bool OK = false;
  std::string Error;
  int64_t Bytes = 0;
  // What the output lacks, as the converters told it (left out when empty).
  std::string Note{};
};

// True for "" and "builtin"; else the engine's readiness check, called now; false for an unknown name.
bool engineReady(std::string_view engine);

// A path nothing occupies: W itself, else "stem (N)ext" for N from 2. The name handed out stays
// reserved inside this process until releasePath, so two jobs never pick the same one. A dangling
// link counts as taken. Empty when every numbered name is taken.
std::string uniquePath(const std::string& wanted);
void releasePath(const std::string& path);

// The extension of a last output: "txt" for txt-*, "datauri.txt", "hex.txt", else the format itself.
std::string outExt(std::string_view to);

// Calls r.Run; an exception from the converter becomes "internal error: <what>" and one ERROR line.
Status safeRun(convCtx& ctx, const std::string& in, const std::string& out, const converter& r);

// Converts one file; every failure is in the result.
convResult convertOne(const Cancel& cancel, App* app, const std::string& src, std::string_view to,
                      const std::string& outDir, const convOpts& opts,
                      const std::function<void(double)>& progress);

}  // namespace mq

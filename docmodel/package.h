// A package opened by one of the document readers, with the budget every part read spends: a
// small file that names one part a hundred thousand times cannot make the reader unpack without end.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/xml.h"
#include "base/zip.h"
#include "docmodel/doc.h"

namespace mq {

inline constexpr int64_t kDxPackageBudget = int64_t(1) << 30;  // 1 GiB of part bytes per package
// What the parts a package lists more than once (a chapter in the spine, a slide in the deck) may
// add to the document: a part is read once, each further showing is a copy that counts here.
inline constexpr int64_t kDxRepeatBudget = int64_t(8) << 20;

// A package writer's time stamp in UTC: 2025-03-01T09:05:07, with "Z" when zone is set.
std::string dxUTCStamp(int64_t unixSeconds, bool zone);

// A part of the package was cut at the part cap: the conversion fails naming the part and the cap.
Error dxCappedError(const dxZip& z, std::string_view ext);

// A part nests its elements past kMaxXmlDepth: refused, since their content would be lost.
Error dxTooDeepError(std::string_view part, std::string_view ext);

class dxPkg {
 public:
  // ext names the format in the error ("epub" gives "this .epub unpacks to more than 1 GiB").
  dxPkg(const dxZip& z, std::string ext, int64_t budget = kDxPackageBudget)
      : z_(z), ext_(std::move(ext)), left_(budget) {}

  const dxZip& zip() const { return z_; }
  // The part's bytes, spent from the budget; absent when missing or when the budget is gone.
  std::optional<std::string> read(std::string_view name);
  std::optional<dxNode> xml(std::string_view name);
  // Bytes read from the part name parsed with opts (deep nesting refused as xml does).
  std::optional<dxNode> parse(std::string_view name, std::string_view bytes, dxParseOptions opts = {});
  // A picture part made into a record once; each showing spends its size again. A showing with
  // another alternative text gets a copy, so the first one's record is never changed.
  std::shared_ptr<dxImg> image(const std::string& name, const std::string& alt);
  // The budget is gone, a part read passed the part cap (its bytes would be cut), or a part nests
  // deeper than the tree holds (its content would be lost).
  bool over() const { return over_ || !deep_.empty() || !z_.capped().empty(); }
  Error overError() const;
  // Part bytes spent so far; a part shown again from what was read once spends them again.
  int64_t spent() const { return spent_; }
  bool spendAgain(int64_t n) { return spend(n); }

 private:
  bool spend(int64_t n);
  const dxZip& z_;
  std::string ext_;
  int64_t left_;
  int64_t spent_ = 0;
  bool over_ = false;
  std::string deep_;  // the first part refused as too deep
  std::map<std::string, std::shared_ptr<dxImg>> images_;
};

}  // namespace mq

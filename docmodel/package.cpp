/*
 * Reads the parts of one opened package against a shared byte budget. Bytes from read, xml and
 * image are charged through spend, which refuses for good once the balance falls below zero. A
 * capped part, or one nested too deep, makes over() true in the same way. Callers get an empty
 * result both for a missing part and for a stop, so over() tells the two apart and overError()
 * words the reason.
 */
#include "docmodel/package.h"

#include <ctime>

#include "base/format.h"
#include "docmodel/images.h"

namespace mq {

std::string dxUTCStamp(int64_t t, bool zone) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  return sfmt("%04d-%02d-%02dT%02d:%02d:%02d%s", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
              tm.tm_sec, zone ? "Z" : "");
}

// Using the budget up exactly still succeeds: with 10 left, 6 and then 4 return true, and a
// further 1 returns false and sets over_.
bool dxPkg::spend(int64_t n) {
  if (over()) return false;
  left_ -= n;
  spent_ += n;
  if (left_ < 0) over_ = true;
  return !over_;
}

std::optional<std::string> dxPkg::read(std::string_view name) {
  if (over()) return std::nullopt;
  auto bytes = z_.read(name);
  if (!z_.capped().empty()) return std::nullopt;
  if (!bytes || !spend(static_cast<int64_t>(bytes->size()))) return std::nullopt;
  return bytes;
}

std::optional<dxNode> dxPkg::xml(std::string_view name) {
  auto bytes = read(name);
  if (!bytes) return std::nullopt;
  return parse(name, *bytes);
}

std::optional<dxNode> dxPkg::parse(std::string_view name, std::string_view bytes, dxParseOptions opts) {
  opts.refuseDeep = true;
  auto n = dxParseXML(bytes, opts);
  if (!n) {
    // Other XML errors leave deep_ empty, so one malformed part does not stop the package.
    if (n.error().text() == kXmlTooDeep) deep_ = std::string(name);
    return std::nullopt;
  }
  return std::move(*n);
}

std::shared_ptr<dxImg> dxPkg::image(const std::string& name, const std::string& alt) {
  if (over()) return nullptr;
  auto it = images_.find(name);
  if (it == images_.end()) {
    std::shared_ptr<dxImg> img;
    if (auto bytes = z_.read(name)) {
      if (!z_.capped().empty()) return nullptr;
      // A part that is no picture is not read again, but its unpacking is spent once: a package
      // of many large parts that are no pictures stops early too.
      const auto size = static_cast<int64_t>(bytes->size());
      img = dxImageFromBytes(std::move(*bytes), alt);
      if (!img && !spend(size)) return nullptr;
    }
    // A null is stored too, so a missing part is not looked up again.
    it = images_.emplace(name, std::move(img)).first;
  }
  // The first showing pays here as well.
  if (!it->second || !spend(static_cast<int64_t>(it->second->Data.size()))) return nullptr;
  if (it->second->Alt == alt) return it->second;
  auto copy = std::make_shared<dxImg>(*it->second);
  copy->Alt = alt;
  return copy;
}

Error dxPkg::overError() const {
  if (!z_.capped().empty()) return dxCappedError(z_, ext_);
  if (!deep_.empty()) return dxTooDeepError(deep_, ext_);
  return Error(sfmt("this .%s unpacks to more than 1 GiB", ext_));
}

Error dxTooDeepError(std::string_view part, std::string_view ext) {
  return Error(sfmt("the part %s of this .%s nests its content more than %d levels deep, the most a document may",
                    std::string(part), std::string(ext), kMaxXmlDepth));
}

Error dxCappedError(const dxZip& z, std::string_view ext) {
  return Error(sfmt("the part %s of this .%s unpacks to more than 300 MiB, the most one part may hold", z.capped(),
                    std::string(ext)));
}

}  // namespace mq

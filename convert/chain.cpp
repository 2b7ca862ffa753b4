#include "convert/chain.h"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>

#include "base/str.h"
#include "convert/run.h"

namespace mq {

namespace {

// The audio and video formats, kept apart from the rest of the format graph.
constexpr const char* kMediaExts[] = {
    "mp3", "wav", "flac", "aac", "m4a", "ogg", "opus", "wma", "aiff", "ac3", "amr", "mka",
    "mp4", "mkv", "mov", "avi", "webm", "wmv", "flv", "ts",  "m4v", "3gp", "mpg",
};

// What a chain from audio or video may still reach through a step out of the media formats.
constexpr const char* kMediaExceptions[] = {
    "gz",   "tar",    "txt",    "zip",    "md5",       "png",        "hex", "jpg",
    "b64",  "gif",    "sha1",   "sha256", "sha512",    "tar.gz",     "png-frames",
};

// Never destroyed, like the registry: workers may still search while the program exits.
std::set<std::string, std::less<>>& mediaSet() {
  static auto* s = new std::set<std::string, std::less<>>;
  return *s;
}

// The documents whose page or Markdown, as the program makes it, may hold tables (a ppt is read by
// way of a PDF, whose text keeps none).
constexpr std::string_view kTableDocs[] = {"html", "md", "mhtml", "docx", "doc", "odt", "rtf", "epub",
                                           "pptx", "odp", "wps"};

bool holdsTables(std::string_view source) {
  return std::find(std::begin(kTableDocs), std::end(kTableDocs), source) != std::end(kTableDocs);
}

bool mediaException(std::string_view t) {
  for (const char* e : kMediaExceptions)
    if (t == e) return true;
  if (t.size() >= 7 && t.ends_with("-frames")) return true;
  return t.starts_with("txt-");
}

struct pqItem {
  std::string ext;
  int cost;
};

// A binary min-heap on cost with a fixed sift discipline: formats of equal cost leave it in an order
// that decides which of two equally cheap chains wins, so it must not be swapped for another heap.
class pq {
 public:
  size_t Len() const { return items_.size(); }
  bool Less(size_t i, size_t j) const { return items_[i].cost < items_[j].cost; }
  void Swap(size_t i, size_t j) { std::swap(items_[i], items_[j]); }
  void Push(pqItem it) {
    items_.push_back(std::move(it));
    size_t j = items_.size() - 1;
    while (j > 0) {
      size_t parent = (j - 1) / 2;
      if (!Less(j, parent)) break;
      Swap(j, parent);
      j = parent;
    }
  }
  pqItem Pop() {
    size_t n = items_.size() - 1;
    Swap(0, n);
    size_t i = 0;
    for (;;) {
      size_t c = 2 * i + 1;
      if (c >= n) break;
      if (c + 1 < n && Less(c + 1, c)) c = c + 1;
      if (!Less(c, i)) break;
      Swap(i, c);
      i = c;
    }
    pqItem out = std::move(items_.back());
    items_.pop_back();
    return out;
  }

 private:
  std::vector<pqItem> items_;
};

// A plan while searching: indexes into the registry.
struct searchPlan {
  std::array<size_t, 3> steps{};
  int n = 0;
  int cost = 0;
  bool finished = false;
};

// The parts of a chain's note that say a step is lossy (defined with the notes below).
int lossesOf(const std::vector<converter>& recs, const searchPlan& p);

}  // namespace

void initMediaExts() {
  auto& s = mediaSet();
  for (const char* e : kMediaExts) s.insert(e);
}

bool isMediaExt(std::string_view ext) { return mediaSet().contains(ext); }

bool sensibleStep(std::string_view input, std::string_view source, const converter& r) {
  const std::string& t = r.To;
  // A checksum is of the user's own file, never of an intermediate one.
  if (input != source && (t == "md5" || t == "sha1" || t == "sha256" || t == "sha512")) return false;
  // Decoding, packing, compressing and encoding take the user's file as it is.
  if (r.FirstStepOnly && input != source) return false;
  // A re-encoding is of the user's text or of a chain's plain text, never of markup a step wrote.
  if (t.starts_with("txt-") && input != source && input != "txt") return false;
  // The page or Markdown made of a kind that holds no tables has none to take out.
  if (r.TakesTables && input != source && !holdsTables(source)) return false;
  // Events and contacts share only the table between them, which carries no card or event.
  if ((source == "ics" || source == "vcf") && (t == "ics" || t == "vcf")) return false;
  // A font keeps its outlines: TrueType never comes out as OpenType (CFF) by way of a web font, nor
  // the reverse; the decoder refuses both.
  if ((source == "ttf" && t == "otf") || (source == "otf" && t == "ttf")) return false;
  bool tMedia = isMediaExt(t);
  // A still picture has no frames to make a video or sound of; gif is the animated picture, and it
  // is one only when the user's file is a gif or came out of a video.
  if (tMedia && !isMediaExt(input)) return input == "gif" && (source == "gif" || isMediaExt(source));
  // A video made of a picture has no sound, and every video kind is one step from the picture.
  if (tMedia && !isMediaExt(source)) return false;
  if (!isMediaExt(source) || tMedia) return true;
  return mediaException(t);
}

std::map<std::string, convPlan> plansFrom(std::string_view source) {
  std::string s = normExt(source);
  return registry().withIndex([&](const std::vector<converter>& recs, const convRegistry::sourceIndex& idx) {
    std::unordered_map<std::string, searchPlan> plans;
    plans[s] = searchPlan{};
    pq q;
    q.Push({s, 0});
    while (q.Len() > 0) {
      pqItem item = q.Pop();
      searchPlan& p = plans[item.ext];
      if (p.finished) continue;
      p.finished = true;
      if (p.n > 0) {
        const converter& last = recs[p.steps[p.n - 1]];
        if (last.Multi || last.LastStepOnly || p.n >= 3) continue;
      }
      auto it = idx.find(item.ext);
      if (it == idx.end()) continue;
      const searchPlan base = p;  // the map may grow below
      for (size_t ri : it->second) {
        const converter& r = recs[ri];
        if (r.To == s) continue;
        if (!sensibleStep(item.ext, s, r)) continue;
        if (r.Can && !r.Can(item.ext)) continue;
        int n = item.cost + r.Cost;
        auto [slot, fresh] = plans.try_emplace(r.To);
        if (!fresh && n > slot->second.cost) continue;
        searchPlan np = base;
        np.steps[np.n++] = ri;
        // Of two chains of equal cost, the one with fewer lossy steps wins: a lossy intermediate only
        // where nothing at that cost keeps more.
        if (!fresh && n == slot->second.cost &&
            (slot->second.finished || lossesOf(recs, np) >= lossesOf(recs, slot->second)))
          continue;
        np.cost = n;
        np.finished = slot->second.finished;
        slot->second = np;
        q.Push({r.To, n});
      }
    }
    plans.erase(s);
    std::map<std::string, convPlan> out;
    for (auto& [ext, sp] : plans) {
      convPlan cp;
      cp.Cost = sp.cost;
      for (int i = 0; i < sp.n; ++i) {
        const converter* r = &recs[sp.steps[i]];
        cp.Steps.push_back(r);
        if (r->Engine != "builtin" && std::find(cp.Engine.begin(), cp.Engine.end(), r->Engine) == cp.Engine.end())
          cp.Engine.push_back(r->Engine);
      }
      out.emplace(ext, std::move(cp));
    }
    return out;
  });
}

namespace {

// A part of a note that says nothing was lost: true of the chain only while every step before kept
// everything too.
bool claimsNoLoss(std::string_view part) {
  for (std::string_view p : {"lossless", "no further loss", "no quality loss"})
    if (part.starts_with(p)) return true;
  return part == "remuxed";
}

// A part that tells what the output is, not what was lost: it stands whatever came before.
bool neutralPart(std::string_view part) { return part == "numbers detected" || part.starts_with("one PNG per "); }

// The parts of a note: split at ", " outside parentheses ("lossless (flattened, no layers)" is one).
std::vector<std::string> noteParts(std::string_view label) {
  std::vector<std::string> parts(1);
  int depth = 0;
  for (size_t i = 0; i < label.size(); ++i) {
    const char c = label[i];
    if (c == '(') ++depth;
    if (c == ')' && depth > 0) --depth;
    if (depth == 0 && c == ',' && i + 1 < label.size() && label[i + 1] == ' ') {
      parts.emplace_back();
      ++i;
      continue;
    }
    parts.back() += c;
  }
  return parts;
}

}  // namespace

namespace {

int lossesOf(const std::vector<converter>& recs, const searchPlan& p) {
  std::vector<const converter*> steps;
  for (int i = 0; i < p.n; ++i) steps.push_back(&recs[p.steps[i]]);
  // Only what the notes call lossy: a note that tells what a step makes ("exact page layout") is no
  // loss to weigh.
  int n = 0;
  for (const std::string& part : noteParts(chainLabel(steps)))
    if (part.find("lossy") != std::string::npos) ++n;
  return n;
}

}  // namespace

std::string chainLabel(const std::vector<const converter*>& steps) {
  std::vector<std::string> parts;
  bool lost = false;
  for (const converter* r : steps) {
    if (r->Label.empty()) continue;
    std::vector<std::string> mine = noteParts(r->Label);
    const bool loses = std::any_of(mine.begin(), mine.end(), [](const std::string& p) {
      return !claimsNoLoss(p) && !neutralPart(p);
    });
    if (!lost) {
      // Nothing lost so far: the later note tells more, but "lossless" never replaces one.
      if (loses || r->Label != "lossless" || parts.empty()) parts = std::move(mine);
      lost = loses;
      continue;
    }
    // Something was lost before: every later loss is named too, and no claim of a step is left to
    // read as one of the whole chain.
    std::erase_if(parts, [](const std::string& p) { return claimsNoLoss(p); });
    for (std::string& p : mine)
      if (!claimsNoLoss(p) && std::find(parts.begin(), parts.end(), p) == parts.end()) parts.push_back(std::move(p));
  }
  return join(parts, ", ");
}

std::vector<convTarget> convTargets(std::string_view source) {
  std::map<std::string, convPlan> plans = plansFrom(source);
  std::string s = normExt(source);
  std::vector<convTarget> rows;
  rows.reserve(plans.size());
  // Each engine is asked once per call: a check may look through PATH.
  std::map<std::string, bool, std::less<>> ready;
  auto isReady = [&](const std::string& e) {
    auto [it, fresh] = ready.try_emplace(e, false);
    if (fresh) it->second = engineReady(e);
    return it->second;
  };
  for (auto& [to, plan] : plans) {
    convTarget row;
    row.To = to;
    row.Steps.push_back(s);
    for (const converter* r : plan.Steps) row.Steps.push_back(r->To);
    row.Engines = plan.Engine;
    for (const std::string& e : plan.Engine)
      if (!isReady(e)) row.Missing.push_back(e);
    row.Label = chainLabel(plan.Steps);
    row.Multi = !plan.Steps.empty() && plan.Steps.back()->Multi;
    row.Cost = plan.Cost;
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end(), [](const convTarget& a, const convTarget& b) {
    if (a.Cost != b.Cost) return a.Cost < b.Cost;
    return a.To < b.To;
  });
  return rows;
}

}  // namespace mq

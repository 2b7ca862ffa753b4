/*
 * Keeps answers in two layers: a map in the process and one JSON file per question under the cache
 * folder. askOnce takes the files' identities first, then tries the map, then the disk, and only
 * then calls ask, storing a good answer in both. A stored answer counts only while its identities
 * equal the fresh ones. The map's mutex is not held during disk work or ask, so two threads may
 * ask the same question at once.
 */
#include "base/askonce.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>

#include "base/digest.h"
#include "base/file.h"
#include "base/folders.h"
#include "base/json.h"
#include "base/path.h"

namespace mq {

namespace {

// A kept answer is small (a listing of formats or encoders); anything larger is not one of ours.
constexpr int64_t kMaxKept = 4 << 20;

// Validity is plain equality of files, so paths, identities and their order must all match.
struct kept {
  std::vector<std::pair<std::string, std::string>> files;  // path, identity when answered
  std::string answer;
};

struct memo {
  std::mutex mu;
  std::map<std::string, kept> known;
};
memo& remembered() {
  static memo* m = new memo;  // never destroyed: job workers may ask while the program exits
  return *m;
}

std::string keptPath(const std::string& question) {
  // 32 hex digits of the hash name the file; readKept compares the whole question, so two
  // questions sharing a name cost only another ask.
  return cacheDir() + "/answers/" + sha256Hex(question).substr(0, 32);
}

std::vector<std::pair<std::string, std::string>> identities(const std::vector<std::string>& files) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& f : files) out.emplace_back(f, fileIdentity(f));
  return out;
}

bool allKnown(const std::vector<std::pair<std::string, std::string>>& ids) {
  // One empty identity rules out the whole list, while an empty list passes: an answer that
  // depends on no files is kept.
  for (const auto& [path, id] : ids)
    if (id.empty()) return false;
  return true;
}

std::optional<kept> readKept(const std::string& question) {
  auto text = readFile(keptPath(question), kMaxKept);
  if (!text) return std::nullopt;
  auto doc = jsonDecode(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  // A missing key or a wrong type throws here, and the catch turns a damaged file into a plain
  // miss.
  try {
    if (doc->value("question", std::string()) != question) return std::nullopt;
    kept k;
    k.answer = doc->at("answer").get<std::string>();
    for (const auto& f : doc->at("files")) k.files.emplace_back(f.at(0).get<std::string>(), f.at(1).get<std::string>());
    return k;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void writeKept(const std::string& question, const kept& k) {
  Json files = Json::array();
  for (const auto& [path, id] : k.files) files.push_back(Json::array({path, id}));
  Json doc = {{"question", question}, {"files", files}, {"answer", k.answer}};
  const std::string path = keptPath(question);
  // Only a time saver: a folder that cannot be made means asking again next time.
  if (!mkdirPrivate(dirName(path), cacheDir())) return;
  (void)atomicWritePrivate(path, jsonEncode(doc));
}

}  // namespace

std::string fileIdentity(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "";
  std::string out;
  for (long long v : {static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino),
                      static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                      static_cast<long long>(st.st_mtim.tv_nsec), static_cast<long long>(st.st_ctim.tv_sec),
                      static_cast<long long>(st.st_ctim.tv_nsec)})
    out += (out.empty() ? "" : " ") + std::to_string(v);
  return out;
}

Result<std::string> askOnce(const std::string& question, const std::vector<std::string>& dependsOn,
                            const std::function<Result<std::string>()>& ask) {
  const auto now = identities(dependsOn);
  auto& m = remembered();
  {
    std::lock_guard g(m.mu);
    // Needs no allKnown check: entries are stored only with non-empty identities, so a file that
    // cannot be read now never matches.
    if (auto it = m.known.find(question); it != m.known.end() && it->second.files == now) return it->second.answer;
  }
  if (allKnown(now))
    if (auto k = readKept(question); k && k->files == now) {
      std::lock_guard g(m.mu);
      // Later calls in this process then skip the disk.
      m.known[question] = *k;
      return k->answer;
    }
  auto answer = ask();
  if (!answer) return answer;
  // Identified before the question: a file changed meanwhile is asked again next time.
  if (allKnown(now) && identities(dependsOn) == now) {
    kept k{now, *answer};
    writeKept(question, k);
    std::lock_guard g(m.mu);
    m.known[question] = std::move(k);
  }
  return answer;
}

void askOnceForgetForTest() {
  auto& m = remembered();
  std::lock_guard g(m.mu);
  m.known.clear();
}

}  // namespace mq

// What every converter needs to register and run: the converter record, its options and context,
// the one form of a format name, and the engine tables.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace mq {

struct App;  // the application object; defined by the app layer, opaque here

// One option value as the page sent it. An array or object is "other"; its text is its printed form
// (as Str gives it back), made by whoever decoded it.
struct optValue {
  enum Kind { Null, Text, Number, Boolean, Other } kind = Null;
  std::string text{};
  double number = 0;
  bool boolean = false;
};

class convOpts {
 public:
  convOpts() = default;
  void set(std::string key, optValue v) { values_[std::move(key)] = std::move(v); }
  void setText(std::string key, std::string v);
  void setNumber(std::string key, double v);
  void setBool(std::string key, bool v);
  bool has(std::string_view key) const { return values_.find(key) != values_.end(); }
  const std::map<std::string, optValue, std::less<>>& values() const { return values_; }

  std::string Str(std::string_view key, std::string_view def) const;
  long long Int(std::string_view key, long long def) const;
  bool Bool(std::string_view key, bool def) const;

 private:
  std::map<std::string, optValue, std::less<>> values_;
};

struct convCtx {
  Cancel Ctx{};
  convOpts Opts{};
  App* app = nullptr;
  std::string Tmp{};
  std::function<void(double)> Progress{};
  // The user's file the conversion started from (a later step's input is an intermediate of ours).
  std::string Source{};
  // What this file's output lacks that no label can say beforehand (counted in the file itself),
  // told with the result. Said by converters that get the context to read only.
  mutable std::vector<std::string> Notes{};
  void note(std::string text) const { Notes.push_back(std::move(text)); }

  bool cancelled() const { return isCancelled(Ctx); }
  void progress(double f) const {
    if (Progress) Progress(f);
  }
  // The data converters' two switches: a boolean as sent, anything else on.
  bool infer() const { return Opts.Bool("infer", true); }
  bool unflatten() const { return Opts.Bool("unflatten", true); }
};

// Reads input, writes output (a file that does not exist yet, or for Multi an existing empty folder).
using convRun = std::function<Status(convCtx& ctx, const std::string& in, const std::string& out)>;

// Every member has an initialiser so that records can be written with designated initialisers.
struct converter {
  std::vector<std::string> From{};
  std::string To{};
  std::string Engine{};
  int Cost = 0;
  std::string Label{};
  bool Multi = false;
  // Right only for the user's own file as it is (decoding its encoded text, packing, compressing or
  // hashing its bytes): only ever a chain's first step.
  bool FirstStepOnly = false;
  // Writes what no further step can use as a whole file (the tables taken out of a document, a PDF
  // holding only a picture): only ever a chain's last step.
  bool LastStepOnly = false;
  // Takes the tables out of a page or Markdown file: behind a step only for a kind that has tables.
  bool TakesTables = false;
  // Whether this machine's engine can make To from a source format (what it reads and writes, and
  // what its policy allows, asked of the engine once per version of it); empty: it always can. A
  // step it cannot make is never offered.
  std::function<bool(std::string_view from)> Can{};
  convRun Run{};
};

// The registry: records in registration order (the chain search's tie-break). Filled at start only.
class convRegistry {
 public:
  void add(converter c);
  // Runs f with the records under the registry mutex.
  template <class F>
  auto withRecords(F&& f) const {
    std::lock_guard lock(mu_);
    return f(records_);
  }
  // Runs f with the records and, per source format, the indexes of the records reading it (each
  // record once, in registration order), under the registry mutex.
  template <class F>
  auto withIndex(F&& f) const {
    std::lock_guard lock(mu_);
    return f(records_, bySource_);
  }
  size_t size() const;
  void clearForTest();

  using sourceIndex = std::map<std::string, std::vector<size_t>, std::less<>>;

 private:
  mutable std::mutex mu_;
  std::vector<converter> records_;
  sourceIndex bySource_;
};

convRegistry& registry();
// `register` of the design: normalises From and To, "builtin" for an empty engine, cost 3 for 0.
void registerConverter(converter c);

std::string normExt(std::string_view s);
std::string fileExt(std::string_view path);
void addExtAlias(std::string alias, std::string format);  // archive step adds its aliases

// Engine tables, written during start-up only.
using engineCheck = std::function<bool()>;
using engineInstaller = std::function<Status(const Cancel&, const std::function<void(double)>&)>;
std::map<std::string, engineCheck>& engineChecks();
std::map<std::string, engineInstaller>& engineInstallers();
std::map<std::string, std::string>& engineHints();

// What a file itself allows where its format's name does not say it all (a web font holds either
// TrueType or PostScript outlines, and only one of ttf and otf can hold them): entered for a source
// format by its family at registration, asked before a named file's targets are offered and before
// its conversion is planned. The error says, in the family's words, why the file cannot become the
// target; a file it cannot read passes, for the converter to refuse in its own words.
using sourceCheck = std::function<Status(const std::string& path, std::string_view target)>;
std::map<std::string, sourceCheck, std::less<>>& sourceChecks();
// The check of the file's format; no error when that format has none.
Status checkSource(const std::string& path, std::string_view format, std::string_view target);

// A number option as text: the shortest digits that read back to the same double, in exponent form
// ("1e+06", "1.5e-05") when the decimal exponent is below -4 or at least 6.
std::string optNumberText(double v);

// The one "nothing to convert" error value.
const Error& errNothingToConvert();

}  // namespace mq

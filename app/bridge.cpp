/*
 * Carries a call from the page to a bound function and its answer back. Binder::call finds the
 * entry by name; its adapter passes the arguments through pathsFromPage, decodes them with the Arg
 * types and runs the function inside logged, which times it, writes failures to the log and turns
 * exceptions into results. pathsToPage then converts a successful result where the rules ask for
 * it. Apart from the calls, an atomic count of background tasks wakes the UI loop when it falls to
 * zero.
 */
#include "app/bridge.h"

#include <atomic>
#include <chrono>
#include <exception>

#include "base/log.h"
#include "base/path.h"
#include "base/str.h"
#include "platform/dialogs.h"
#include "platform/uiloop.h"

namespace mq {
namespace {

// Atomic because workers may begin and end on different threads.
std::atomic<int> gTasks{0};

const char* typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "text";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "object";
    case Json::value_t::number_float:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "number";
    default: return "value";
  }
}

// The value is cut to 40 bytes so that a whole document does not end up in the message. The
// decoders accept null before they get here.
Error wrongType(const Json& v, std::string_view want) {
  return errorf("cannot decode %s %s into %s", typeName(v), v.is_null() ? "" : jsonEncode(v).substr(0, 40), want);
}

// The dialogs wait for the user; their time says nothing about the program.
bool untimed(const std::string& name) {
  // These names are exempt altogether, on top of the modal time that logged already subtracts.
  static const char* const kNames[] = {"kxOpenDialog", "kxFolderDialog", "kxSaveAsDialog", "kxConfirm", "kxMenu"};
  for (const char* n : kNames)
    if (name == n) return true;
  return false;
}

}  // namespace

bool slowCall(const std::string& name, std::chrono::nanoseconds elapsed) {
  // The length is tested first, so names are compared only for calls that ran long.
  return elapsed > std::chrono::milliseconds(1500) && !untimed(name);
}

namespace bridge {

// Null decodes to the empty value, as the page's JSON null means "nothing".
Result<std::string> Arg<std::string>::get(const Json& v) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return fail(wrongType(v, "text"));
  return v.get<std::string>();
}

// The argument stays a string but its content is gone afterwards, so whatever the failure line
// needs must be saved first, as Binder::invoke does with shownPart. Null and wrong types go
// through get.
Result<std::string> Arg<std::string>::take(Json& v) {
  if (v.is_string()) return std::move(v.get_ref<std::string&>());
  return get(v);
}

// The summary cuts at 80 bytes, looking at the byte there: 81 bytes cut the same as the whole.
std::string shownPart(const Json& v) {
  if (!v.is_string()) return "";
  const std::string& s = v.get_ref<const std::string&>();
  return s.substr(0, 81);
}

Result<int64_t> Arg<int64_t>::get(const Json& v) {
  if (v.is_null()) return int64_t{0};
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d)) && d > -9.3e18 && d < 9.3e18) return static_cast<int64_t>(d);
  }
  return fail(wrongType(v, "an integer"));
}

// There is no conversion from numbers or text: 1 and "true" are refused. An optional flag the page
// leaves out arrives as null and reads as false.
Result<bool> Arg<bool>::get(const Json& v) {
  if (v.is_null()) return false;
  if (!v.is_boolean()) return fail(wrongType(v, "a boolean"));
  return v.get<bool>();
}

Result<double> Arg<double>::get(const Json& v) {
  if (v.is_null()) return 0.0;
  if (!v.is_number()) return fail(wrongType(v, "a number"));
  return v.get<double>();
}

Result<std::vector<std::string>> Arg<std::vector<std::string>>::get(const Json& v) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return fail(wrongType(v, "a list of text"));
  for (const auto& e : v) {
    // A null element becomes an empty text, so the later elements keep their positions.
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    // One wrong element refuses the whole list, and the message describes that element.
    if (!e.is_string()) return fail(wrongType(e, "text"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// For the log only: the lists ["a", "b c"] and ["a", "b", "c"] both show as [a b c].
std::string Arg<std::vector<std::string>>::show(const std::vector<std::string>& v) {
  return "[" + join(v, " ") + "]";
}

namespace {

void textFromPage(Json& v) {
  if (v.is_string()) {
    std::string& s = v.get_ref<std::string&>();
    s = pathFromText(s);
  } else if (v.is_array()) {
    for (auto& e : v)
      if (e.is_string()) e = pathFromText(e.get_ref<const std::string&>());
  }
}

}  // namespace

void pathsFromPage(Json& args, const PathRules& rules) {
  for (size_t i : rules.args) {
    // The adapter has already filled left-out arguments with null, which textFromPage passes over.
    if (i >= args.size()) continue;
    Json& a = args[i];
    if (!a.is_object()) {
      textFromPage(a);
      continue;
    }
    // The members are walked rather than looked up because the keys match without regard to ASCII
    // case. Only the record's own members are examined, not those of nested records.
    for (auto it = a.begin(); it != a.end(); ++it)
      for (const auto& k : rules.keys)
        if (iequalsAscii(it.key(), k)) textFromPage(it.value());
  }
}

// Converts a text or the texts directly in a list; records and nested lists pass through
// unchanged.
Json pathsToPage(Json result) {
  if (result.is_string()) return jsonPath(result.get_ref<const std::string&>());
  if (result.is_array())
    for (auto& e : result)
      if (e.is_string()) e = pathToText(e.get_ref<const std::string&>());
  return result;
}

Error mismatch() { return Error("function arguments mismatch"); }

// The index counts from 0 and the message from 1.
Error badArg(size_t index, const Error& why) { return errorf("argument %d: %v", index + 1, why); }

}  // namespace bridge

std::string showValue(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "<nil>";
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer: return sfmt("%d", v.get<int64_t>());
    case Json::value_t::number_unsigned: return sfmt("%d", v.get<uint64_t>());
    case Json::value_t::number_float: return fmtNumber(v.get<double>());
    default: break;
  }
  // Lists and records without recursion: an explicit stack of open containers.
  std::string out;
  struct Frame {
    // Points into the value being shown, which must stay unchanged until the walk ends.
    const Json* node;
    Json::const_iterator it;
    bool first;
  };
  std::vector<Frame> stack;
  auto open = [&](const Json& n) {
    out += n.is_array() ? '[' : '{';
    stack.push_back({&n, n.begin(), true});
  };
  open(v);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.node->end()) {
      out += f.node->is_array() ? ']' : '}';
      stack.pop_back();
      continue;
    }
    // Records show their values without the keys: {"a":1,"b":[2,3]} gives {1 [2 3]}.
    const Json& item = f.node->is_array() ? *f.it : f.it.value();
    // The frame is brought up to date before open is called, since its push_back may move the
    // stack and leave f dangling.
    ++f.it;
    if (!f.first) out += ' ';
    f.first = false;
    if (item.is_array() || item.is_object()) open(item);
    else out += showValue(item);
  }
  return out;
}

// Text for a log line: control characters and the Unicode line and paragraph separators written
// as escapes, so what a call carried (a document's lines, a forged timestamp) never starts a line
// of its own.
std::string oneLogLine(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // Separators of several bytes are recognised only when all their bytes are present, and i then
    // skips the rest. Other control bytes become two hex digits, so 0x1b is written as \x1b.
    if (b == '\n') out += "\\n";
    else if (b == '\r') out += "\\r";
    else if (b == '\t') out += "\\t";
    else if (b < 0x20 || b == 0x7f) (out += "\\x") += {kHex[b >> 4], kHex[b & 15]};
    else if (b == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) out += "\\u0085", i++;
    else if (b == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
             (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9))
      out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029", i += 2;
    else out += static_cast<char>(b);
  }
  return out;
}

std::string argSummary(const std::vector<std::string>& shown) {
  std::string out = "(";
  for (size_t i = 0; i < shown.size(); i++) {
    if (i) out += ", ";
    // The cut comes before the escaping, so the limit counts the argument's own bytes and no
    // escape is split: 80 newlines print as 160 characters.
    if (shown[i].size() > 80) {
      out += oneLogLine(utf8Prefix(shown[i], 80));
      out += "…";
    } else {
      out += oneLogLine(shown[i]);
    }
  }
  out += ")";
  return out;
}

CallResult logged(const std::string& name, bool hasError, const Json& emptyValue,
                  const std::function<std::string()>& summary, const std::function<CallResult()>& body) {
  auto start = std::chrono::steady_clock::now();
  // The time the user spends in a dialog the call opens is the user's, not the call's.
  auto modalBefore = modalTime();
  CallResult r;
  try {
    r = body();
  } catch (const std::exception& e) {
    logPanic(name, e.what());
    // A function with an error result rejects the call; the others have no way to report failure,
    // so the page gets their empty value.
    if (hasError) return fail(errorf("internal error in %s: %v", name, e.what()));
    return emptyValue;
  } catch (...) {
    logPanic(name, "unknown exception");
    if (hasError) return fail(errorf("internal error in %s: %v", name, "unknown exception"));
    return emptyValue;
  }
  // An error without text is returned but not logged. The summary is built only here, which spares
  // successful calls the second decoding.
  if (!r && !r.error().empty()) logf("ERROR", "%s%s failed: %s", name, summary(), oneLogLine(r.error().text()));
  auto elapsed = std::chrono::steady_clock::now() - start - (modalTime() - modalBefore);
  if (slowCall(name, elapsed)) {
    int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    // Rounds to the nearest millisecond: 1,500,600 µs gives 1501 and 1,500,400 µs gives 1500.
    logf("WARN", "%s took %s", name, fmtDuration((us + 500) / 1000));
  }
  return r;
}

// The first entry with the name wins, as add does not check for duplicates. The adapter pads,
// converts and empties args in place, hence the parameter by value.
CallResult Binder::call(App& app, const std::string& name, Json args) const {
  for (const auto& e : entries_)
    if (e.name == name) return e.fn(app, args);
  return fail(errorf("no bound function %s", name));
}

std::vector<std::string> Binder::names() const {
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e.name);
  return out;
}

bool Binder::has(const std::string& name) const {
  for (const auto& e : entries_)
    if (e.name == name) return true;
  return false;
}

void taskBegin() { gTasks.fetch_add(1); }
// The last task's end wakes the loop: a harness waiting for the work to settle exits at once,
// not at its next timer tick.
void taskEnd() {
  // fetch_sub returns the count before the subtraction, so 1 means this call reached zero; of
  // several tasks ending together, one sees it.
  if (gTasks.fetch_sub(1) == 1) uiWake();
}
// A snapshot: another thread may change the count right after it is read.
int tasksRunning() { return gTasks.load(); }

}  // namespace mq

#include "base/json.h"

#include <cmath>

#include "base/format.h"
#include "base/str.h"

namespace mq {

namespace {

constexpr int kMaxDepth = 512;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of a "\uXXXX" escape starting at s[i] (the backslash), or -1.
int escapeAt(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int d = hexDigit(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// One pass over the text: refuses nesting beyond the cap (the tree is later walked recursively)
// and turns escaped lone surrogates, which the parser refuses, into U+FFFD as bad UTF-8 is.
bool prepare(std::string& s) {
  int depth = 0;
  bool inStr = false;
  std::string out;
  bool changed = false;
  size_t copied = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inStr) {
      if (c == '"') {
        inStr = false;
      } else if (c == '\\') {
        int v = escapeAt(s, i);
        if (v >= 0xD800 && v <= 0xDBFF) {
          int low = escapeAt(s, i + 6);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            i += 11;
            continue;
          }
        }
        if (v >= 0xD800 && v <= 0xDFFF) {
          out.append(s, copied, i - copied);
          out += "\\ufffd";
          copied = i + 6;
          changed = true;
          i += 5;
          continue;
        }
        ++i;
      }
      continue;
    }
    if (c == '"') {
      inStr = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  if (changed) {
    out.append(s, copied, std::string::npos);
    s = std::move(out);
  }
  return true;
}

const char* jsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::binary: return "binary";
    default: return "null";
  }
}

Error typeError(const Json& v, std::string_view key, const char* want) {
  return errorf("json: cannot unmarshal %s into field %s of type %s", jsonTypeName(v), key, want);
}

}  // namespace

std::string jsonEncode(const Json& v) {
  std::string raw;
  try {
    raw = v.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    return "null";
  }
  // These bytes only ever appear inside strings, so escaping them in the output is exact.
  // Runs between them are copied whole: a rendered document is megabytes long.
  std::string out;
  out.reserve(raw.size() + 16);
  size_t from = 0;
  for (size_t at; (at = raw.find_first_of("<>&", from)) != std::string::npos; from = at + 1) {
    out.append(raw, from, at - from);
    out += raw[at] == '<' ? "\\u003c" : raw[at] == '>' ? "\\u003e" : "\\u0026";
  }
  out.append(raw, from, std::string::npos);
  return out;
}

Result<Json> jsonDecode(std::string_view text) {
  std::string clean = utf8Sanitize(text);
  if (!prepare(clean)) return fail("invalid JSON: nesting too deep");
  try {
    return Json::parse(clean);
  } catch (const Json::exception& e) {
    std::string_view why = e.what();
    if (why.starts_with("[json.exception.")) {
      size_t k = why.find("] ");
      if (k != std::string_view::npos) why.remove_prefix(k + 2);
    }
    return fail("invalid JSON: " + std::string(why));
  } catch (const std::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  }
}

const Json* jfind(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (it.key() == key) return &it.value();
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (iequalsAscii(it.key(), key)) return &it.value();
  return nullptr;
}

Result<std::string> jstr(const Json& obj, std::string_view key, std::string def) {
  const Json* v = jfind(obj, key);
  if (!v || v->is_null()) return def;
  if (!v->is_string()) return fail(typeError(*v, key, "string"));
  return v->get<std::string>();
}

Result<int64_t> jint(const Json& obj, std::string_view key, int64_t def) {
  const Json* v = jfind(obj, key);
  if (!v || v->is_null()) return def;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
  } else if (v->is_number_float()) {
    double d = v->get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return static_cast<int64_t>(d);
  }
  return fail(typeError(*v, key, "int64"));
}

Result<bool> jbool(const Json& obj, std::string_view key, bool def) {
  const Json* v = jfind(obj, key);
  if (!v || v->is_null()) return def;
  if (!v->is_boolean()) return fail(typeError(*v, key, "bool"));
  return v->get<bool>();
}

}  // namespace mq

#include "base/json.h"

#include <cmath>

#include "base/format.h"
#include "base/str.h"

namespace mq {

namespace {

constexpr int kMaxDepth = 512;

// Nesting depth of the text's arrays and objects, outside strings; stops counting past the cap.
bool tooDeep(std::string_view s) {
  int depth = 0;
  bool inStr = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inStr) {
      if (c == '\\') ++i;
      else if (c == '"') inStr = false;
      continue;
    }
    if (c == '"') inStr = true;
    else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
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
  std::string out;
  out.reserve(raw.size() + 16);
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

Result<Json> jsonDecode(std::string_view text) {
  std::string clean = utf8Sanitize(text);
  if (tooDeep(clean)) return fail("invalid JSON: nesting too deep");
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

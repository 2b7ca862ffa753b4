// The program's JSON rules, for the page bridge and its own files: keys are matched without regard to
// case on decode, invalid UTF-8 becomes U+FFFD, and < > & are written as \u003c \u003e \u0026.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace mq {

using Json = nlohmann::ordered_json;

std::string jsonEncode(const Json& v);
// The same JSON with < > & written as they are, for replies whose channel is JSON or a script file
// of the program's own (never HTML): the reply to a bound call, the browser's messages. U+2028 and
// U+2029 are escaped, so the text is also a JavaScript expression.
std::string jsonEncodeReply(const Json& v);
// The reply form handed to sink in pieces, in order, for a writer that need not hold all of a long
// reply at once. False when encoding failed part-way (what went to sink is then not the whole).
bool jsonEncodeReplyTo(const Json& v, const std::function<void(std::string_view)>& sink);
// Parses one JSON value; invalid UTF-8 inside is replaced first. Error: "invalid JSON: <reason>".
Result<Json> jsonDecode(std::string_view text);
// The member of an object by key, exact match first, then without regard to ASCII case; null if none.
const Json* jfind(const Json& obj, std::string_view key);

// A path, or a list of them, as the page holds it (pathToText of base/path.h): any bytes of a file
// name come back to the program unchanged.
Json jsonPath(std::string_view path);
Json jsonPaths(const std::vector<std::string>& paths);

// Typed member access for records decoded from the page: missing or null gives the default,
// a value of another type gives an error naming the key.
Result<std::string> jstr(const Json& obj, std::string_view key, std::string def = "");
Result<int64_t> jint(const Json& obj, std::string_view key, int64_t def = 0);
Result<bool> jbool(const Json& obj, std::string_view key, bool def = false);

}  // namespace mq

// Answers an outside program gives about itself (that it is the program it claims to be, what it
// can read and write, whether the system lets it start in a sandbox), asked once per installed
// version instead of at every start: each is kept in the cache folder with the identities of the
// files it depends on, and asked again as soon as one of those changes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace mq {

// What tells one file from another at the same path: device, inode, size, modification and change
// times (an update, a rebuild or a replacement changes at least one). "" when it cannot be read.
std::string fileIdentity(const std::string& path);

// The answer to question (a text that names it and holds whatever else decides it: a version, a
// setting of the system) while none of the files it depends on has changed since it was given;
// else ask's answer, kept for next time when the files did not change while it was asked. An
// error of ask is returned and never kept. A cache that cannot be read or written costs only the
// question.
Result<std::string> askOnce(const std::string& question, const std::vector<std::string>& dependsOn,
                            const std::function<Result<std::string>()>& ask);

// Tests only: forgets what this process remembers (what the cache folder holds stays).
void askOnceForgetForTest();

}  // namespace mq

// The Quite OK Image format.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "media/image.h"

namespace mq {

Result<picture> decodeQOI(std::string_view data);
Result<std::string> encodeQOI(const picture& p);

}  // namespace mq

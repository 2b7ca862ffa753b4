// Any everyday file as bytes: checksum files, base64 text, a hex dump, and base64 back to a file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace mq {

struct convCtx;

// digest: "md5", "sha1", "sha256" or "sha512".
Status writeChecksum(const std::string& in, const std::string& out, std::string_view digest);
Status toBase64(convCtx& ctx, const std::string& in, const std::string& out);
Status toHexDump(convCtx& ctx, const std::string& in, const std::string& out);
Status fromBase64(const std::string& in, const std::string& out, std::string_view target);

// The checksum, base64 and hex records; they follow the re-encoding converters.
void registerByteConverters();

}  // namespace mq

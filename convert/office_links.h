// What a document handed to LibreOffice would load from outside itself: linked pictures, objects,
// sections, data sources, templates and included files (ODF links, OOXML External relationships,
// INCLUDEPICTURE and its kin in Word and RTF fields). LibreOffice follows them to the disk it sees;
// the copy it gets loses them first, and where LibreOffice cannot be kept from the user's files a
// document that has them is not converted at all.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace mq {

struct ofcLinks {
  int found = 0;        // links to local files (any address that is not the web's)
  int removed = 0;      // of those, taken out of the copy
  std::string first{};  // the first one's target, as written
  // The format keeps its links where they cannot be read here (the older binary formats).
  bool unreadable = false;
};

// Whether an address a document loads from names a local file: a file URL, an absolute or climbing
// path, a drive or network path, a scheme other than the web's. "external" says the address is
// meant outside the package (an OOXML External relationship), so a plain relative path counts too.
bool ofcLocalTarget(std::string_view target, bool external);

// Looks through the copy at path, a document of format (a conversion extension), and with strip
// rewrites it in place without the links it can take out. Formats that link nothing (csv) give
// none. Fails when the copy cannot be read or rewritten, or a part of it to be searched is damaged.
Result<ofcLinks> ofcLocalLinks(const std::string& path, std::string_view format, bool strip);

}  // namespace mq

// What a document handed to LibreOffice would load from outside itself: linked pictures, objects,
// sections, data sources, templates and included files (ODF links, OOXML External relationships,
// INCLUDEPICTURE and its kin in Word and RTF fields). LibreOffice follows them to the disk it sees;
// the copy it gets loses them first, and where LibreOffice cannot be kept from the user's files a
// document that has them is not converted at all.
//
// The copy is the program's own writing of what it read: every XML part parsed once by the exact
// reader (expat, with namespaces: base/xml_strict.h) and written again from that parse (UTF-8, XML
// 1.0, no document type), an RTF file written again from its tokens, so LibreOffice never reads
// bytes the check read otherwise or gave up on. What cannot be read is refused; a part that is
// neither XML nor anything else the check can vouch for is left out.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"

namespace mq {

struct ofcLinks {
  int found = 0;        // links to local files (any address that is not the web's)
  int removed = 0;      // of those, taken out of the copy
  std::string first{};  // the first one's target, as written
  // Loads from the web or from inline data (a linked picture's address, a field's): nothing of the
  // disk, so never a reason to refuse, but taken out of the copy too (remote pictures are never
  // fetched).
  int remote = 0;
  // The document keeps links where they cannot be read here (the older binary formats, objects
  // embedded in them).
  bool unreadable = false;
};

// The run the check belongs to: its cancellation and the engine's time limit.
struct ofcScanLimits {
  Cancel cancel{};
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};
inline constexpr std::string_view kOfcScanTooLong =
    "the document took longer than 90 seconds to look through, so it was not converted";
// "cancelled" or kOfcScanTooLong once the run is over.
Status ofcScanCheck(const ofcScanLimits& limits);

// Whether an address a document loads from names a local file: a file URL, an absolute or climbing
// path, a drive or network path, a scheme other than the web's. "external" says the address is
// meant outside the package (an OOXML External relationship), so a plain relative path counts too.
bool ofcLocalTarget(std::string_view target, bool external);

// Looks through the copy at path, a document of format (a conversion extension, one of the office
// engine's formats: ofcFormatOf), and writes it again in place from what it read, with strip
// without the links and the loads from the web. A package keeps only the parts it can vouch for:
// XML (also after blanks, a byte-order mark or gzip compression) written again, pictures known by
// their signature, RTF, packages inside it and objects (these make it unreadable); any other part
// is left out. Formats that link nothing (csv) give none. Fails when the format is not one of the
// engine's, the copy cannot be read or rewritten, a part of it is damaged or not of its kind, the
// run is cancelled or its time is up.
Result<ofcLinks> ofcLocalLinks(const std::string& path, std::string_view format, bool strip,
                               const ofcScanLimits& limits = {});

}  // namespace mq

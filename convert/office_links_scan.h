// Inside the link check: what the XML and RTF re-writers share. Each reads a part with the
// format's one tokenizer and writes it again from what it read, without what would load a file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "convert/office_links.h"

namespace mq {

struct ofcScan {
  ofcLinks& links;
  bool strip;
  const ofcScanLimits& limits;
  unsigned ticks = 0;
  // Cancel and the time limit, asked every few thousand tokens.
  Status tick() {
    if (ticks++ % 4096 != 0) return {};
    return ofcScanCheck(limits);
  }
  // A link to a local file was seen; with strip, it is left out of the copy when it can be.
  void found(std::string_view target, bool removable = true);
};

// What a Word or RTF field does with what it names.
enum class ofcField {
  Keep,      // loads nothing (or only an address of the web)
  Link,      // loads a local file or another program's: a link, left out
  Unjudged,  // not known, or made by a field nested in it: left out, not counted
};
// A field's code (its instruction text), whether fields are nested in it, and whether one comes
// before its first word (so its kind is computed).
ofcField ofcJudgeField(std::string_view code, bool nested, bool nestedFirst);
// The first argument of a field code: quoted, or up to the next blank.
std::string ofcFieldArgument(std::string_view code);

// One XML part (where names it in errors) written again: UTF-8, version 1.0, no document type,
// comments or processing instructions, links taken out. Fails when it is not XML that reads.
Result<std::string> ofcRewriteXml(std::string_view bytes, const std::string& where, ofcScan& s);
// An RTF file written again from its tokens: field codes, shape properties and the like rewritten
// from what they decode to, binary data as hexadecimal, links taken out.
Result<std::string> ofcRewriteRtf(std::string_view bytes, const std::string& where, ofcScan& s);

}  // namespace mq

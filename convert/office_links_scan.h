// Inside the link check: what the XML and RTF re-writers share. Each reads a part with the
// format's one tokenizer and writes it again from what it read, without what would load a file.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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
  // Something loaded from the web (or from inline data) was seen; with strip, it is left out.
  void remote();
};

// What an address a document loads from names.
enum class ofcTargetKind {
  None,     // nothing: empty, or a place in the document itself ("#...")
  Package,  // a part of the package
  Web,      // an address of the web, or inline data: nothing of the disk, but loaded all the same
  Local,    // a file of the disk, or another program's
};
// "external" as for ofcLocalTarget.
ofcTargetKind ofcTargetOf(std::string_view target, bool external);
// Whether a relationship's target, seen from the package folder of the part it belongs to, lies
// outside the package: an address with a scheme of its own, a drive or Windows path, or a path
// that climbs out.
bool ofcOutsidePackage(std::string_view target, std::string_view folder);
// Whether a target is a web address a reader may follow by a click: http, https or mailto.
bool ofcWebClick(std::string_view target);

// What a Word or RTF field does with what it names.
enum class ofcField {
  Keep,      // loads nothing (a click, at most)
  Link,      // loads a local file or another program's: a link, left out
  Remote,    // loads from the web: left out, not counted as a link
  Unjudged,  // not known, or made by a field nested in it: left out, not counted
};
// A field's code (its instruction text), whether fields are nested in it, and whether one comes
// before its first word (so its kind is computed).
ofcField ofcJudgeField(std::string_view code, bool nested, bool nestedFirst);
// The first argument of a field code: quoted, or up to the next blank.
std::string ofcFieldArgument(std::string_view code);

// A package relationship as the link rules judge it.
struct ofcRel {
  std::string target;                 // the one to name: without a namespace where there is one
  std::vector<std::string> targets;   // every Target it gives, as written
  std::vector<std::string> types;
  bool outside = false;     // External, or a target outside the package
  bool hyperlink = false;   // every Type it gives is a hyperlink's
  bool local = false;       // outside, and naming a file of the disk
};
// The relationships of one part by Id (an Id may stand twice: every one counts).
using ofcRels = std::multimap<std::string, ofcRel>;

// What the package's own description says of its parts: the parts and extensions its content
// types declare as XML (case folded, without a leading "/").
struct ofcContentTypes {
  std::set<std::string> xmlParts, xmlExtensions;
  std::set<std::string> vmlParts, vmlExtensions;  // of those, the VML drawings
};

// One XML part to be written again.
struct ofcXmlPart {
  std::string_view bytes{};
  std::string where{};             // the part as errors name it: "word/document.xml in the document"
  std::string folder{};            // the package folder its relationships' targets start from
  const ofcRels* rels = nullptr;   // its own relationships, where it has them
  ofcRels* relsOut = nullptr;      // a relationship part: what it says, Id by Id
  ofcContentTypes* typesOut = nullptr;  // the package's content types: what they declare
  // A VML drawing: read as LibreOffice reads one, without Office's conditional comments
  // ("<![if ...]>") and with a bare "<br>" closed.
  bool vml = false;
  std::string* rootOut = nullptr;  // the local name of its top element
};

// The part written again: UTF-8, version 1.0, no document type, comments or processing
// instructions, links taken out. Fails when it is not namespace-well-formed XML.
Result<std::string> ofcRewriteXml(const ofcXmlPart& part, ofcScan& s);
// An RTF file written again from its tokens: field codes, shape properties and the like rewritten
// from what they decode to, binary data as hexadecimal, links taken out.
Result<std::string> ofcRewriteRtf(std::string_view bytes, const std::string& where, ofcScan& s);

}  // namespace mq

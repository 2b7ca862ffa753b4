// The engine "office": LibreOffice found on the machine (never downloaded), run headless for one
// conversion per call, each in its own working folder with its own profile, stopped as a whole
// process group when it runs too long or its job is cancelled.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "convcore/converter.h"

namespace mq {

// How the link check (office_links.h) reads a format before LibreOffice does.
enum class ofcLinkRead {
  Package,  // a ZIP package of XML parts, written again part by part
  Rtf,      // written again from its tokens
  Binary,   // an older binary format, whose links cannot be read here
  Text,     // written out by the program itself before LibreOffice reads it (CSV): it links nothing
};
struct ofcFormat {
  std::string_view ext;
  std::string_view kind;  // "writer", "calc" or "impress"
  ofcLinkRead links;
};
// The row of a format in the one table of the formats the engine takes (family by family, in the
// order of the registrations, which are made from it; the link check goes by it too); null for a
// format the engine does not take.
const ofcFormat* ofcFormatOf(std::string_view ext);

// "calc" or "impress" for the spreadsheet and presentation families, "writer" for everything else.
std::string ofcKind(std::string_view format);
// The text after "--convert-to" for a target format and a source kind.
std::string ofcFilter(std::string_view target, std::string_view kind);

// The places LibreOffice's soffice is looked for below root ("" is the system's root), in order:
// Debian's program folder, then /opt/libreoffice*/program (the highest version first).
std::vector<std::string> ofcCandidates(const std::string& root = "");
// The soffice found (the candidates, then soffice and libreoffice on PATH), or "". The answer is
// cached while its file exists; a failed search is not remembered.
std::string ofcPath();
// The readiness check of "office".
bool ofcAvailable();

// The arguments after the program: the run's own profile, headless, no restore, no lock check, no
// start centre, no logo, for a CSV source its import filter (UTF-8, comma, double quote, values),
// the export filter, the output folder and the input file.
std::vector<std::string> ofcArgs(const std::string& profile, const std::string& outDir, const std::string& input,
                                 std::string_view source, std::string_view target);

// LibreOffice's kept output as the user's: without the lines every run writes (the Java helper,
// the "convert ..." report), with our copy doc named as the user's file name and the working
// folder work left out.
std::string ofcTidyTail(std::string_view tail, const std::string& doc, const std::string& work, const std::string& name);

// The name (without extension) of the copy LibreOffice reads: the source's own when it is plain
// text LibreOffice cannot read as anything else (letters, digits, spaces, "_-.,()+", not starting
// with "-" or "."), else "document".
std::string ofcCopyStem(const std::string& source);

// The converter run of every office record. It runs LibreOffice in its confinement
// (base/sandbox.h: bubblewrap, else Landlock), on a copy without links to local files, which it
// reads and does not write; where neither can be had, a document that links local files, or whose
// links cannot be read, is refused.
Status ofcRun(convCtx& ctx, const std::string& in, const std::string& out);

// The user's hint when LibreOffice is missing.
const std::string& ofcHint();

// Registration step 11: the check and hint of "office", then its 15 converters.
void registerOfficeConverters();

// Tests only: the root the candidates are looked for below, and the run's time limit (0 restores
// 90 seconds).
void ofcSetRootForTest(std::string root);
void ofcSetLimitForTest(std::chrono::milliseconds limit);
// Tests only: whether the copy loses its links (on by default), so the sandbox can be tried alone.
void ofcStripLinksForTest(bool on);

}  // namespace mq

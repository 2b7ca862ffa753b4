// The desktop clipboard (GTK 3, UI thread only): text, file lists in the forms the file managers use
// (GNOME's x-special/gnome-copied-files, text/uri-list with KDE's cut mark) and pictures (image/png,
// image/bmp). Whatever the program puts there is offered to the clipboard manager at exit.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace mq {

// One form of the content: a selection target and its bytes.
struct ClipOffer {
  std::string target;
  std::string bytes;
};

// Takes the clipboard with these forms; text, when set, is offered under every text target.
// Nothing stays of the previous content.
Status clipboardOffer(std::vector<ClipOffer> offers, std::optional<std::string> text = std::nullopt);
// Takes the clipboard over with no content at all (other programs then see it empty).
Status clipboardEmpty();
// The targets the clipboard's owner offers now (empty when nobody owns it).
Result<std::vector<std::string>> clipboardTargets();
// The bytes of one target; nullopt when the owner does not offer it.
Result<std::optional<std::string>> clipboardRead(const std::string& target);

Status clipboardSetText(const std::string& text);
// The clipboard's text as UTF-8; nullopt when it holds none.
Result<std::optional<std::string>> clipboardGetText();

struct ClipFiles {
  std::vector<std::string> paths;  // clipboard order, local files only, not checked for existence
  bool cut = false;
};
// Puts absolute paths there as a copy or a cut; the paths are also offered as text, one a line.
Status clipboardSetFiles(const std::vector<std::string>& paths, bool cut);
// The files on the clipboard; none (and no error) when it holds no file list.
Result<ClipFiles> clipboardGetFiles();

// A picture in its encoded forms; an empty form is not offered.
struct ClipPicture {
  std::string png;
  std::string bmp;
};
Status clipboardSetPicture(const ClipPicture& pic);
// The clipboard's picture (PNG preferred, else BMP, the other form left empty); nullopt when none.
Result<std::optional<ClipPicture>> clipboardGetPicture();

// Hands what the program owns to the clipboard manager, so it outlives the program (called at exit).
void clipboardStore();

// The file-list forms, written and read (no display needed).
std::string gnomeCopiedFiles(const std::vector<std::string>& paths, bool cut);
std::string uriList(const std::vector<std::string>& paths);
// GNOME's form: "copy" or "cut" on the first line, then one URI a line; nullopt when the first line
// is neither.
std::optional<ClipFiles> parseGnomeCopiedFiles(const std::string& text);
// A URI list: CR LF or LF lines, "#" comments; URIs that are not local files are dropped.
std::vector<std::string> parseUriList(const std::string& text);

}  // namespace mq

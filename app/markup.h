// The picture markup editor's bound functions: reading a picture, saving it over a file or as a new
// one, the clipboard's picture forms and text recognition of the edited picture.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace mq {

struct App;
class Binder;

// {data, mime, frames, size} of the picture file.
Result<Json> kxImageRead(App& app, std::string path);
// Saves the picture (a data URL or base64) in the path's format: {conflict} when the file changed
// since mod and force is false, else {conflict: false, file}.
Result<Json> kxImageSave(App& app, std::string path, std::string data, std::string mod, bool force);
// The chosen path; "" when cancelled. A name without a picture extension gets ".png".
Result<std::string> kxImageSaveAsDialog(App& app, std::string current);
// Puts the picture on the clipboard as image/png and image/bmp.
Result<bool> kxClipboardImage(App& app, std::string data);
// Starts recognising the text of a PNG or JPEG picture; the hook annotateOcrDone(id, result) follows.
Result<bool> kxOcrImage(App& app, std::string data, int64_t id);

// Binds the five, in this order, with the shell's binder.
void bindAnnotate(Binder& b);

}  // namespace mq

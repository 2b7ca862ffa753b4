// Text recognition in pictures: libtesseract in-process (its module is loaded on first use), one engine
// per request.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "media/image.h"

namespace mq {

struct ocrWord {
  std::string text;
  double x = 0, y = 0, w = 0, h = 0;
};
struct ocrLine {
  std::string text;
  double x = 0, y = 0, w = 0, h = 0;
  std::vector<ocrWord> words;
};
// Boxes are in pixels of the upright picture at its full size.
struct ocrResult {
  std::vector<ocrLine> lines;
  double width = 0, height = 0;
  std::string lang;   // the language tag used ("en-US")
  std::string text;   // the line texts joined by line feeds
  std::string error;  // set: nothing else is
};

// The picture file's text, with its EXIF orientation applied. Never fails: problems land in error.
ocrResult runOcr(const std::string& path);
// The same for a picture already in memory (the markup editor's).
ocrResult ocrPicture(const picture& pic);
Json ocrJson(const ocrResult& r);

// The engine's language for the user: the first of LANGUAGE, LC_ALL, LC_MESSAGES, LANG that maps to
// installed data, else English. tag "" when no language data is installed at all.
struct ocrLang {
  std::string code;  // tesseract's ("deu")
  std::string tag;   // "de-DE"
};
ocrLang pickOcrLang(const std::vector<std::string>& installed);
// The installed languages (tesseract's data folder, without "osd").
std::vector<std::string> ocrLanguages();
// Where the language data lives: TESSDATA_PREFIX when set, else the packaged folder.
std::string ocrDataDir();

}  // namespace mq

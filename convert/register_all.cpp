#include "convert/register_all.h"

#include <mutex>

#include "convert/archive.h"
#include "convert/chain.h"
#include "convcore/converter.h"
#include "convert/edge_print.h"
#include "convert/ffm_run.h"
#include "convert/find_edge.h"
#include "convert/magick.h"
#include "convert/office.h"
#include "convert/pdf_register.h"
#include "dataconv/register.h"
#include "docmodel/register.h"
#include "media/bytes_convert.h"
#include "media/font.h"
#include "media/image_register.h"
#include "media/playlists.h"
#include "media/subtitles.h"
#include "media/textcodec.h"

namespace mq {

namespace {

void registerAllOnce() {
  // The engine tables start with the one check that no family enters: the browser.
  engineChecks()["edge"] = [] { return !findEdge().empty(); };

  // The order of these steps is the tie-break of the chain search; never reorder them.
  registerDataConverters();   // 1: data tables and trees
  registerDocConverters(htmlToPDF);  // 2: documents, html to pdf printed by the browser
  registerFfmpegConverters();  // 3: ffmpeg audio and video
  registerImageConverters();  // 4: pictures
  registerMagickConverters();  // 5: ImageMagick
  // 6: archives. Their three aliases come first, before any record of the step.
  addExtAlias("ssa", "ass");
  addExtAlias("dfxp", "ttml");
  addExtAlias("tbz2", "bz2");
  registerArchiveConverters();   // 6: archives, after their aliases
  registerFontConverters();      // 7: fonts
  registerListConverters();      // 8: contacts, calendars and playlists
  registerSubtitleConverters();  // 9: subtitles
  registerTextConverters();      // 10: text encodings,
  registerByteConverters();      //     then checksums, base64 and hex
  registerOfficeConverters();   // 11: LibreOffice
  registerPDFConverters();      // 12: the PDF family, last

  initMediaExts();
}

}  // namespace

void registerAllConverters() {
  static std::once_flag once;
  std::call_once(once, registerAllOnce);
}

void registerAllConvertersForTest() { registerAllOnce(); }

}  // namespace mq

// The bound functions in the page's table order. A row whose function has not been built yet stays
// a comment; its owner replaces the comment with the add line.
#include "app/bridge.h"
#include "app/dialogs.h"
#include "app/documents.h"
#include "app/fileops.h"
#include "app/listing.h"
#include "app/log_fns.h"
#include "app/markup.h"
#include "app/openwith.h"
#include "app/reading.h"
#include "app/rec.h"
#include "app/search.h"
#include "app/snip.h"
#include "app/snipkeys.h"
#include "app/state.h"
#include "app/update.h"
#include "app/window.h"
#include "convert/jobs.h"

namespace mq {

void bindAll(Binder& b) {
  b.add("kxLog", &kxLog);
  b.add("kxLogInfo", &kxLogInfo);
  b.add("kxTtsStart", &kxTtsStart);
  setConvJobWatch(taskBegin, taskEnd);  // the harness waits for conversion jobs too
  b.add("kxConvTargets", &kxConvTargets);
  b.add("kxConvStart", &kxConvStart);
  b.add("kxConvCancel", &kxConvCancel);
  b.add("kxConvFormats", &kxConvFormats);
  b.add("kxPickFiles", &kxPickFiles);
  b.add("kxArgs", &kxArgs);
  b.add("kxInfo", &kxInfo);
  b.add("kxOpenDialog", &kxOpenDialog, 1);  // the start folder may be left out
  b.add("kxFolderDialog", &kxFolderDialog);
  b.add("kxSaveAsDialog", &kxSaveAsDialog);
  b.add("kxConfirm", &kxConfirm);
  b.add("kxLoad", &kxLoad);
  b.add("kxMod", &kxMod);
  b.add("kxRender", &kxRender);
  b.add("kxSave", &kxSave);
  b.add("kxList", &kxList);
  b.add("kxSearch", &kxSearch);
  b.add("kxStateGet", &kxStateGet);
  b.add("kxStateSet", &kxStateSet);
  b.add("kxOpenExternal", &kxOpenExternal);
  b.add("kxReveal", &kxReveal);
  b.add("kxPrintPdf", &kxPrintPdf);
  b.add("kxSetDirty", &kxSetDirty);
  b.add("kxSetTitle", &kxSetTitle);
  b.add("kxMenu", &kxMenu);
  b.add("kxClipboardText", &kxClipboardText);
  b.add("kxTypes", &kxTypes);
  b.add("kxAssociate", &kxAssociate);
  b.add("kxDefaultApps", &kxDefaultApps);
  b.add("kxOcr", &kxOcr);
  b.add("kxUpdateState", &kxUpdateState);
  b.add("kxCheckUpdate", &kxCheckUpdate);
  b.add("kxInstallUpdate", &kxInstallUpdate);
  b.add("kxFoCopy", &kxFoCopy);
  b.add("kxFoMove", &kxFoMove);
  b.add("kxFoDelete", &kxFoDelete);
  b.add("kxFoRename", &kxFoRename);
  b.add("kxFoNewFolder", &kxFoNewFolder);
  b.add("kxFoNewFile", &kxFoNewFile);
  b.add("kxFoZip", &kxFoZip);
  b.add("kxFoClipboardSet", &kxFoClipboardSet);
  b.add("kxFoClipboardGet", &kxFoClipboardGet);
  b.add("kxFoPaste", &kxFoPaste);
  b.add("kxFoShare", &kxFoShare);
  b.add("kxFoProperties", &kxFoProperties);
  b.add("kxFoOpenWith", &kxFoOpenWith);
  b.add("kxFoSendToList", &kxFoSendToList);
  b.add("kxFoSendTo", &kxFoSendTo);
  b.add("kxFoShellMenu", &kxFoShellMenu);
  b.add("kxFoExists", &kxFoExists);
  b.add("kxFoStat", &kxFoStat);
  b.add("kxSnipBegin", &kxSnipBegin);
  b.add("kxSnipEnd", &kxSnipEnd);
  b.add("kxSnipSave", &kxSnipSave);
  b.add("kxSnipHotkey", &kxSnipHotkey);
  b.add("kxSnipDirs", &kxSnipDirs);
  b.add("kxRecStart", &kxRecStart);
  b.add("kxRecPause", &kxRecPause);
  b.add("kxRecResume", &kxRecResume);
  b.add("kxRecStop", &kxRecStop);
  b.add("kxRecStatus", &kxRecStatus);
  b.add("kxRecDevices", &kxRecDevices);
  // The picture markup editor's five come last, bound by its own step.
  bindAnnotate(b);
}

}  // namespace mq

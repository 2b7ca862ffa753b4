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

// Paths travel in the page's form (PathRules): which arguments and results are paths is said here.
void bindAll(Binder& b) {
  const PathRules kResult{{}, {}, true};
  b.add("kxLog", &kxLog);
  b.add("kxLogInfo", &kxLogInfo);
  b.add("kxTtsStart", &kxTtsStart);
  setConvJobWatch(taskBegin, taskEnd);  // the harness waits for conversion jobs too
  b.add("kxConvTargets", &kxConvTargets, PathRules{{0}});
  b.add("kxConvStart", &kxConvStart, PathRules{{0}, {"files", "outDir"}});
  b.add("kxConvCancel", &kxConvCancel);
  b.add("kxConvFormats", &kxConvFormats);
  b.add("kxPickFiles", &kxPickFiles, kResult);
  b.add("kxArgs", &kxArgs);
  b.add("kxInfo", &kxInfo);
  b.add("kxOpenDialog", &kxOpenDialog, PathRules{{0}, {}, true}, 1);  // the start folder may be left out
  b.add("kxFolderDialog", &kxFolderDialog, kResult);
  b.add("kxSaveAsDialog", &kxSaveAsDialog, PathRules{{0}, {}, true});
  b.add("kxConfirm", &kxConfirm);
  b.add("kxLoad", &kxLoad, PathRules{{0}});
  b.add("kxMod", &kxMod, PathRules{{0}});
  b.add("kxRender", &kxRender, PathRules{{1}});
  b.add("kxSave", &kxSave, PathRules{{0}});
  b.add("kxList", &kxList, PathRules{{0, 2}}, 1);  // the files kept shown may be left out
  b.add("kxWatchDirs", &kxWatchDirs, PathRules{{0}, {}, true});
  b.add("kxSearch", &kxSearch, PathRules{{0}});
  b.add("kxStateGet", &kxStateGet, 1);  // a peek is asked for with true
  b.add("kxStateSet", &kxStateSet);
  b.add("kxOpenExternal", &kxOpenExternal, PathRules{{0}});
  b.add("kxReveal", &kxReveal, PathRules{{0}});
  b.add("kxPrintPdf", &kxPrintPdf, PathRules{{0}});
  b.add("kxSetDirty", &kxSetDirty);
  b.add("kxSetTitle", &kxSetTitle);
  b.add("kxMenu", &kxMenu);
  b.add("kxClipboardText", &kxClipboardText);
  b.add("kxTypes", &kxTypes);
  b.add("kxAssociate", &kxAssociate);
  b.add("kxDefaultApps", &kxDefaultApps);
  b.add("kxOcr", &kxOcr, PathRules{{0}});
  b.add("kxUpdateState", &kxUpdateState);
  b.add("kxCheckUpdate", &kxCheckUpdate);
  b.add("kxInstallUpdate", &kxInstallUpdate);
  b.add("kxFoCopy", &kxFoCopy, PathRules{{0, 1}});
  b.add("kxFoMove", &kxFoMove, PathRules{{0, 1}});
  b.add("kxFoDelete", &kxFoDelete, PathRules{{0}});
  b.add("kxFoRename", &kxFoRename, PathRules{{0, 1}, {}, true});
  b.add("kxFoNewFolder", &kxFoNewFolder, PathRules{{0, 1}, {}, true});
  b.add("kxFoNewFile", &kxFoNewFile, PathRules{{0, 1}, {}, true});
  b.add("kxFoZip", &kxFoZip, PathRules{{0, 1}, {}, true});
  b.add("kxFoClipboardSet", &kxFoClipboardSet, PathRules{{0}});
  b.add("kxFoClipboardGet", &kxFoClipboardGet);
  b.add("kxFoPaste", &kxFoPaste, PathRules{{0}});
  b.add("kxFoShare", &kxFoShare, PathRules{{0}});
  b.add("kxFoProperties", &kxFoProperties, PathRules{{0}});
  b.add("kxFoOpenWith", &kxFoOpenWith, PathRules{{0}});
  b.add("kxFoSendToList", &kxFoSendToList);
  b.add("kxFoSendTo", &kxFoSendTo, PathRules{{0, 1}});
  b.add("kxFoShellMenu", &kxFoShellMenu, PathRules{{0}});
  b.add("kxFoExists", &kxFoExists, PathRules{{0}});
  b.add("kxFoStat", &kxFoStat, PathRules{{0}});
  b.add("kxSnipBegin", &kxSnipBegin);
  b.add("kxSnipEnd", &kxSnipEnd);
  b.add("kxSnipSave", &kxSnipSave, PathRules{{2}, {"dir"}});
  b.add("kxSnipHotkey", &kxSnipHotkey);
  b.add("kxSnipDirs", &kxSnipDirs);
  b.add("kxRecStart", &kxRecStart, PathRules{{0}, {"dir"}});
  b.add("kxRecPause", &kxRecPause);
  b.add("kxRecResume", &kxRecResume);
  b.add("kxRecStop", &kxRecStop);
  b.add("kxRecStatus", &kxRecStatus);
  b.add("kxRecDevices", &kxRecDevices);
  // The picture markup editor's five come last, bound by its own step.
  bindAnnotate(b);
}

}  // namespace mq

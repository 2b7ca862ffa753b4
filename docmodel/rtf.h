// Rich Text Format: the reader into the document model and the writer out of it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "docmodel/doc.h"
#include "docmodel/rtf_lex.h"

namespace mq {

// One open group's state. The link is shared between the groups that inherit it, so deep nesting
// does not copy it again and again.
struct dxRTFState {
  bool skip = false;
  bool b = false, i = false, u = false, s = false;
  bool hidden = false, deleted = false;  // \v, and text a tracked change took out
  int font = 0;
  int uc = 1;
  std::shared_ptr<const std::string> link;
  std::string_view cap;  // "pict", "fldinst", "listtext", "fonttbl", "stylesheet", "footnote" or ""
  bool owns = false;
};

// The reader's whole state for one file; the caller takes doc.
struct dxRTF {
  dxDoc doc;
  std::vector<dxRTFState> stack;
  int shared = 0;  // groups past the cap that share the innermost state
  std::vector<dxRun> cur;
  std::map<int, std::string> fonts;
  std::map<int, bool> monoFont;
  dxRTFCodePages codePages;
  std::map<int, std::string> styles;
  int tblFont = -1, tblStyle = -1;
  std::string capName, instr, listText, pictHex, pictType;
  int skipN = 0;
  bool star = false;
  int32_t hiSur = 0;
  bool inTbl = false;
  int ls = -1, ilvl = 0, li = 0, sN = 0, outline = -1;
  std::vector<dxCell> row;
  std::vector<std::vector<dxCell>> rows;
  bool rowHead = false;
  int nextID = 0, lastListID = 0, lastLs = -1;
  bool lastOrd = false;
  // How the list's levels last wrote their numbers: a lone "i" after "h" is a letter.
  std::vector<std::optional<dxNumFmt>> lastFmt;
  // While a note is read: the text's own paragraph, table and list state, back when it ends.
  struct outerText {
    std::vector<dxBlock> blocks;
    std::vector<dxRun> cur;
    bool inTbl = false;
    int ls = -1, ilvl = 0, li = 0, sN = 0, outline = -1;
    std::vector<dxCell> row;
    std::vector<std::vector<dxCell>> rows;
    bool rowHead = false;
    std::string listText;
    int lastListID = 0;
    bool lastOrd = false;
    bool end = false;  // the note is an endnote
    bool box = false;  // a text box's text, not a note
  };
  std::unique_ptr<outerText> outer;

  dxRTF();
  void push();
  // false when there was no group to close.
  bool pop();
  dxRTFState& top() { return stack.back(); }
  void emit(std::string_view text);
  void ctrl(std::string_view word, int64_t param, bool hasParam);
  void endPara();
  void pard();
  void flushTable();
  // Ends the note being read: its mark goes where the text stopped.
  void endNote();
  // Ends the text box being read: its paragraphs stand before the paragraph it is anchored in.
  void endBox();

 private:
  // Sets the text's own state aside while a note (or a text box) is read.
  void beginNote(bool box = false);
  void restoreOuter();
  void endRow();
  void unicode(int64_t n);
  void finishPicture(const dxRTFState& st);
};

// At most this many open groups get a state of their own; deeper ones share the innermost.
inline constexpr size_t kRTFMaxGroups = 4096;

// Reads the whole file; what it cannot decode (text in a code page iconv lacks) is left out and
// named by codePages.unknown().
std::unique_ptr<dxRTF> dxReadRTF(std::string_view data);
// The dxSource of RTF files; text in a code page the program cannot read fails in words naming it.
Result<dxDoc> dxRTFSource(const std::string& path);

std::string dxRTFEsc(std::string_view text);
// notes: the document's, for its marks (none: marks are left out).
std::string dxRTFRuns(const std::vector<dxRun>& runs, bool bold, const std::vector<dxNote>* notes = nullptr);
std::string dxRTFImage(const dxImg& img);
Result<std::string> dxWriteRTF(const dxDoc& doc, const std::string& title);

}  // namespace mq

// Footnotes as pages write them, for every reader of HTML: a note's mark is a link to its note
// (role doc-noteref, as ours and the Markdown renderer's, pandoc's and e-books' write it), the notes
// stand together in a section of notes (role doc-endnotes and its kin), one list item each, or
// alone (role doc-footnote, epub:type footnote), and each may link back to its mark.
#pragma once

#include <string>
#include <string_view>

#include "docmodel/html_tree.h"

namespace mq {

// An "a" element that is a note's mark; dxNoteTarget gives the id of the note it points at.
bool dxNoteMark(const HtmlNode* n);
std::string dxNoteTarget(const HtmlNode* a);
// An element that holds the page's notes as the items of its lists.
bool dxNotesSection(const HtmlNode* n);
// An element with an id that is a note by itself.
bool dxNoteAlone(const HtmlNode* n);
// The link from a note back to its mark, which a reader of the note leaves out.
bool dxNoteBack(const HtmlNode* n);
// The Markdown label of the note with this id: its number where the id is a usual one ("fn3",
// "fn-3", "footnote-3" give "3"), else the id with only the characters a label may hold.
std::string dxNoteLabel(std::string_view id);

}  // namespace mq

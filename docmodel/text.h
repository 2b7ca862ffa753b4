// Text decoding, the plain-text reader and the file writer of the document converters.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "docmodel/doc.h"

namespace mq {

// Each byte as its Windows-1252 character (the five unassigned bytes keep their numbers).
std::string dxFromCP1252(std::string_view bytes);
// UTF-8 (with or without its mark), UTF-16 by its mark, else Windows-1252. Never fails.
std::string dxDecodeText(std::string_view bytes);
Result<std::string> dxReadText(const std::string& path);
// Written in place: missing parents 0755, the file 0644.
Status dxWriteFile(const std::string& path, std::string_view bytes);
// CR LF and lone CR become LF.
std::string dxNormNL(std::string_view s);
// The last element without its extension ("report.final.html" -> "report.final").
std::string dxBaseName(std::string_view path);
// Paragraphs cut at blank lines; lines joined by breaks, trailing blanks removed, indentation kept.
dxDoc dxTextDoc(std::string_view text);
// The page of dxTextDoc(text) under that title, written without the document in between (a text
// of millions of short lines stays a small multiple of its size in memory).
std::string dxTextHTML(std::string_view text, std::string_view title);

}  // namespace mq

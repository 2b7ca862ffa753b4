// The program's one reader of ZIP packages (over libzip) and the package relationships.
//
// Forgiving by design: a missing or damaged part gives an absent result, never an error, so
// readers take what a damaged package still offers. No part can make it allocate past its cap.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/xml.h"

typedef struct zip zip_t;

namespace mq {

inline constexpr size_t kMaxZipPart = size_t(300) << 20;  // 300 MiB

class dxZip {
 public:
  // Opens a package file; the error is libzip's sentence ("Not a zip archive", ...).
  static Result<dxZip> open(const std::string& path);
  // A package held in memory (the bytes are kept for the package's life).
  static Result<dxZip> fromBytes(std::string bytes);

  dxZip(dxZip&& o) noexcept;
  dxZip& operator=(dxZip&& o) noexcept;
  dxZip(const dxZip&) = delete;
  dxZip& operator=(const dxZip&) = delete;
  ~dxZip();

  // Every entry's part name in central-directory order, duplicates included: the entry's name with
  // "\" read as "/" (as some writers make them), and "[Content_Types].xml" so written whatever
  // its letter case.
  const std::vector<std::string>& order() const { return order_; }
  // The entry's index by its part name (the later of equal names); -1 when none.
  int64_t index(std::string_view name) const;
  // Part names as packages match them: "\" read as "/", the exact name first, else a name equal
  // without regard to case (Unicode simple case folding).
  int64_t lookup(std::string_view name) const;
  // The size the archive records for the entry (it may lie).
  std::optional<uint64_t> size(int64_t idx) const;
  bool encrypted(int64_t idx) const;
  // The Unix mode (file type and permission bits) in the entry's external attributes, when the
  // archive was made on Unix.
  std::optional<uint32_t> unixMode(int64_t idx) const;

  // The part's bytes (lookup, at most kMaxZipPart, see capped); absent when no entry matches or it
  // cannot be opened; damaged data gives the bytes read until the damage.
  std::optional<std::string> read(std::string_view name) const;
  // The first part read (by read or xml) that unpacks past kMaxZipPart, or "": its bytes were cut
  // there, so a reader that took it must refuse the package instead of converting the cut part.
  const std::string& capped() const { return capped_; }
  // read, then the lenient dxParseXML (for the document readers); absent when either fails.
  std::optional<dxNode> xml(std::string_view name) const;

  // For callers with their own rules: up to max bytes of entry idx. When opening or reading fails
  // (a checksum mismatch included) the error names the part and the file with libzip's reason:
  // "could not read word/document.xml in report.docx: CRC error".
  Result<std::string> readIndex(int64_t idx, size_t max) const;
  // Entry idx in pieces of at most 64 KiB, so a large part is never held whole; the sink returns
  // false to stop early (not an error). Errors as readIndex's, after the pieces read before them.
  Status readChunks(int64_t idx, const std::function<bool(std::string_view)>& sink) const;

 private:
  dxZip() = default;
  static Result<dxZip> build(zip_t* za, std::unique_ptr<std::string> bytes);
  std::optional<std::string> readForgiving(int64_t idx) const;

  Error partError(int64_t idx, const std::string& why) const;

  zip_t* za_ = nullptr;
  std::string name_;  // the file's name, for errors; "" for a package held in memory
  std::unique_ptr<std::string> bytes_;  // a package held in memory (libzip reads it in place)
  std::vector<std::string> order_;
  std::unordered_map<std::string, int64_t> files_;  // exact name: later wins
  mutable std::unordered_map<std::string, int64_t> folded_;  // built on the first miss
  mutable bool foldedBuilt_ = false;
  mutable std::string capped_;
};

// "this .odt is protected by a password" when the package is an OpenDocument file locked by one
// (its manifest gives encryption data for a part), else nullopt.
std::optional<std::string> odfLockedMessage(const dxZip& z, std::string_view ext);

// Unicode simple case folding of UTF-8 text (invalid bytes kept).
std::string dxFoldCase(std::string_view s);

struct dxRel {
  std::string Target;  // as written, not unescaped
  std::string Type;
  std::string Mode;    // "External" or ""
};

// The relationships of one relationship part by Id; empty when the part is missing or unreadable.
std::map<std::string, dxRel> dxReadRels(const dxZip& z, std::string_view relsPart);
// "word/document.xml" -> "word/_rels/document.xml.rels".
std::string dxRelsPathFor(std::string_view part);
// The package path of a relationship target seen from the folder of the part that owns it.
std::string dxResolve(std::string_view baseDir, std::string_view target);

}  // namespace mq

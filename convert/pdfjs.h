// PDF pages as pictures: pdf.js (carried inside the program) draws each page on a canvas in a tab
// of the shared headless browser, served with the PDF by a loopback server of our own.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/embedded.h"
#include "base/error.h"
#include "convcore/converter.h"

namespace mq {

// The two pdf.js files, in this order.
std::span<const std::string_view> pdfjsFiles();
// The carried copies (generated at build time) and their digests taken then.
std::span<const EmbeddedFile> pdfjsFilesCarried();
std::span<const EmbeddedFile> pdfjsCarried();
std::string_view pdfjsCarriedSHA(std::string_view name);

// engines/pdfjs in the local data folder.
std::string pdfjsDir();
// Ready: the browser is found and both files are in the folder (their digests are not read here).
bool pdfjsReady();
// Writes the carried files and their manifest into the folder.
Status pdfjsEnsure(const Cancel& ctx, const std::function<void(double)>& progress);
// The installed files against the manifest, or against the carried digests when there is none.
Status pdfjsVerify();

// The pages of a selection ("", "all", "3", "1-2,5", "4-") of a document of count pages.
Result<std::vector<int>> parsePageSpec(std::string_view spec, int count);

// Converter run: every selected page as page-NNN.<type> (png, jpg or webp) in the folder out.
Status pdfRasterise(convCtx& ctx, const std::string& in, const std::string& out, const std::string& type);
// What follows "cannot read this PDF: " for the error of opening the document in pdf.js: words for
// the exceptions it names, else its own text.
std::string pdfjsReadError(const std::string& text);

// The loopback server of one rendering, for tests: serves the rendering page, the pdf.js files of
// dir and the PDF under /<token>/.
class pdfServer {
 public:
  static Result<std::unique_ptr<pdfServer>> start(std::string dir, std::string pdf);
  ~pdfServer();
  pdfServer(const pdfServer&) = delete;
  pdfServer& operator=(const pdfServer&) = delete;
  std::string base() const;  // http://127.0.0.1:PORT/TOKEN/
  int port() const;
  const std::string& token() const;

  struct impl;

 private:
  explicit pdfServer(std::unique_ptr<impl> p);
  std::unique_ptr<impl> p_;
};

}  // namespace mq

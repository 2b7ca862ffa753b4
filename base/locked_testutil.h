// Documents locked by a password, saved by LibreOffice at test time (base/testdata/locked_docs.py):
// locked.doc and open.doc, and so for xls, ppt, odt, ods and odp.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/file.h"
#include "base/path.h"
#include "base/proc.h"

namespace mq::lockedtest {

// "" when the documents were made in dir, else why not (a test skips with it); where LibreOffice and
// its bridge are there and still fail, the test fails too.
inline std::string make(const std::string& dir) {
  const char* src = std::getenv("MQ_SOURCE_DIR");
  if (!src) return "MQ_SOURCE_DIR is not set (run through ctest)";
  if (findOnPath("soffice").empty()) return "LibreOffice (soffice) is not installed";
  ProcSpec check;
  check.argv = {"/usr/bin/python3", "-c", "import uno"};
  auto c = runProcess(check);
  if (!c || c->status != 0) return "LibreOffice's Python bridge (python3-uno) is not installed";
  ProcSpec ps;
  ps.argv = {"/usr/bin/python3", std::string(src) + "/base/testdata/locked_docs.py", dir};
  ps.env = {"HOME=" + dir};
  ps.timeout = std::chrono::seconds(240);
  auto r = runProcess(ps);
  if (!r || r->status != 0 || !isRegular(dir + "/locked.odp")) {
    ADD_FAILURE() << "LibreOffice did not save the documents: " << (r ? r->errTail : r.error().text());
    return "no documents";
  }
  return "";
}

}  // namespace mq::lockedtest

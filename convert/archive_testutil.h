// Fixtures of the archive tests: peers (python3, bsdtar) that write and read archives, and the
// archives no Debian tool writes (RAR) or that would be slow to make with one (many empty entries).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <zlib.h>

#include "base/file.h"
#include "base/proc.h"
#include "convcore/converter.h"

namespace mq::archtest {

inline const char* kPython = "/usr/bin/python3";

// Runs a python script with arguments; the test fails (and "" comes back) unless it exits 0.
inline std::string py(const std::string& script, std::vector<std::string> args = {}) {
  ProcSpec spec;
  spec.argv = {kPython, "-c", script};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.timeout = std::chrono::milliseconds(120000);
  auto r = runProcess(spec);
  if (!r) {
    ADD_FAILURE() << r.error().text();
    return "";
  }
  if (r->status != 0) {
    ADD_FAILURE() << "python failed: " << r->errTail;
    return "";
  }
  return r->out;
}

inline bool havePython() { return isRegular(kPython); }

// One run of a converter with its own temporary folder below parent, as the runner gives it.
inline Status runConverter(const convRun& run, const std::string& in, const std::string& out,
                           const std::string& parent, convOpts opts = {}) {
  convCtx c;
  c.Opts = std::move(opts);
  auto t = makeTempDir("conv-run-", parent);
  if (!t) return fail(t.error());
  c.Tmp = *t;
  Status st = run(c, in, out);
  (void)removeAll(*t);
  return st;
}

// A fresh folder removed at the end of the test.
struct tmpDir {
  std::string path;
  tmpDir() {
    auto d = makeTempDir("arch-test-");
    if (d) path = *d;
  }
  ~tmpDir() {
    if (!path.empty()) (void)removeAll(path);
  }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

inline void le(std::string& b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(char((v >> (8 * i)) & 0xFF));
}

inline uint32_t crc(const std::string& s) {
  return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(s.data()), uInt(s.size())));
}

// A ZIP64 archive of n empty stored entries named e0000001 and on: about 90 bytes an entry.
inline std::string manyEmptyEntriesZip(int n) {
  std::string local, central;
  local.reserve(size_t(n) * 38);
  central.reserve(size_t(n) * 54);
  char name[16];
  for (int i = 1; i <= n; ++i) {
    snprintf(name, sizeof name, "e%07d", i);
    uint64_t off = local.size();
    le(local, 0x04034b50, 4);
    le(local, 20, 2), le(local, 0, 2), le(local, 0, 2), le(local, 0, 2), le(local, 0x21, 2);
    le(local, 0, 4), le(local, 0, 4), le(local, 0, 4), le(local, 8, 2), le(local, 0, 2);
    local += name;
    le(central, 0x02014b50, 4);
    le(central, 20, 2), le(central, 20, 2), le(central, 0, 2), le(central, 0, 2), le(central, 0, 2);
    le(central, 0x21, 2), le(central, 0, 4), le(central, 0, 4), le(central, 0, 4), le(central, 8, 2);
    le(central, 0, 2), le(central, 0, 2), le(central, 0, 2), le(central, 0, 2), le(central, 0, 4);
    le(central, off, 4);
    central += name;
  }
  std::string z = std::move(local);
  uint64_t cdOff = z.size(), cdSize = central.size();
  z += central;
  uint64_t eocd64 = z.size();
  le(z, 0x06064b50, 4), le(z, 44, 8), le(z, 45, 2), le(z, 45, 2), le(z, 0, 4), le(z, 0, 4);
  le(z, uint64_t(n), 8), le(z, uint64_t(n), 8), le(z, cdSize, 8), le(z, cdOff, 8);
  le(z, 0x07064b50, 4), le(z, 0, 4), le(z, eocd64, 8), le(z, 1, 4);
  le(z, 0x06054b50, 4), le(z, 0, 2), le(z, 0, 2), le(z, 0xFFFF, 2), le(z, 0xFFFF, 2);
  le(z, 0xFFFFFFFF, 4), le(z, 0xFFFFFFFF, 4), le(z, 0, 2);
  return z;
}

struct rarItem {
  std::string name{};
  bool dir = false;
  std::string data{};
  uint32_t unixMode = 0;    // the mode recorded for a Unix host
  uint32_t dosTime = 0;     // RAR 4: MS-DOS date and time
  uint32_t unixTime = 0;    // RAR 5: seconds since 1970
};

// A stored RAR 4 archive made for a Unix host.
inline std::string rar4(const std::vector<rarItem>& items) {
  std::string out("Rar!\x1a\x07\x00", 7);
  auto block = [&](std::string body) {  // body starts with HEAD_TYPE
    std::string b;
    le(b, crc(body) & 0xFFFF, 2);
    out += b + body;
  };
  std::string main;
  le(main, 0x73, 1), le(main, 0, 2), le(main, 13, 2), le(main, 0, 2), le(main, 0, 4);
  block(main);
  for (const auto& it : items) {
    std::string h;
    uint32_t flags = 0x8000 | (it.dir ? 0x00E0 : 0);
    le(h, 0x74, 1), le(h, flags, 2), le(h, 32 + it.name.size(), 2);
    le(h, it.data.size(), 4), le(h, it.data.size(), 4), le(h, 3, 1), le(h, crc(it.data), 4);
    le(h, it.dosTime, 4), le(h, 20, 1), le(h, 0x30, 1), le(h, it.name.size(), 2), le(h, it.unixMode, 4);
    h += it.name;
    block(h);
    out += it.data;
  }
  std::string end;
  le(end, 0x7B, 1), le(end, 0x4000, 2), le(end, 7, 2);
  block(end);
  return out;
}

inline void vint(std::string& b, uint64_t v) {
  do {
    uint8_t c = v & 0x7F;
    v >>= 7;
    if (v) c |= 0x80;
    b.push_back(char(c));
  } while (v);
}

// A stored RAR 5 archive made for a Unix host.
inline std::string rar5(const std::vector<rarItem>& items) {
  std::string out("Rar!\x1a\x07\x01\x00", 8);
  auto block = [&](const std::string& hdr) {  // hdr starts with the header type
    std::string sized;
    vint(sized, hdr.size());
    sized += hdr;
    std::string c;
    le(c, crc(sized), 4);
    out += c + sized;
  };
  std::string main;
  vint(main, 1), vint(main, 0), vint(main, 0);
  block(main);
  for (const auto& it : items) {
    std::string h;
    vint(h, 2);
    vint(h, 0x0002);  // a data area follows, empty for a folder
    vint(h, it.data.size());
    vint(h, (it.dir ? 0x0001 : 0x0004) | 0x0002);  // folder or data CRC32, and a Unix time
    vint(h, it.data.size());
    vint(h, it.unixMode);
    le(h, it.unixTime, 4);
    if (!it.dir) le(h, crc(it.data), 4);
    vint(h, 0);  // version 0, not solid, stored
    vint(h, 1);  // Unix
    vint(h, it.name.size());
    h += it.name;
    block(h);
    out += it.data;
  }
  std::string end;
  vint(end, 5), vint(end, 0), vint(end, 0);
  block(end);
  return out;
}

}  // namespace mq::archtest

#include "base/seccomp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
#include "base/format.h"
#include "base/proc.h"
#include "base/sockets_testutil.h"

namespace mq {
namespace {

struct tmpDir {
  std::string path;
  tmpDir() { path = makeTempDir("mq-seccomp-test-").value(); }
  ~tmpDir() { (void)removeAll(path); }
  std::string operator/(const std::string& n) const { return path + "/" + n; }
};

// What a program under the filter may do, tried by python3: each socket it asks for, and io_uring,
// which could make one without socket(2).
std::string tryAll(const socktest::listeners& l, const std::string& out, std::shared_ptr<const childLimits> limits) {
  ProcSpec spec;
  spec.argv = {"/usr/bin/python3", "-c",
               sfmt("import socket, ctypes, os\n"
                    "def can(f):\n"
                    "  try: f(); return 'yes'\n"
                    "  except OSError as e: return {%d: 'no', %d: 'missing'}.get(e.errno, 'errno %%d' %% e.errno)\n"
                    "def tcp(fam, addr):\n"
                    "  s = socket.socket(fam, socket.SOCK_STREAM); s.settimeout(5); s.connect(addr); s.close()\n"
                    "def udp():\n"
                    "  s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.sendto(b'x', ('127.0.0.1', %d)); s.close()\n"
                    "def unix():\n"
                    "  s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM); s.connect(%q); s.close()\n"
                    "def uring():\n"
                    "  libc = ctypes.CDLL(None, use_errno=True)\n"
                    "  params = ctypes.create_string_buffer(120)\n"
                    "  fd = libc.syscall(425, 4, params)\n"
                    "  if fd < 0: raise OSError(ctypes.get_errno(), 'io_uring_setup')\n"
                    "  os.close(fd)\n"
                    "r = [can(lambda: tcp(socket.AF_INET, ('127.0.0.1', %d))), can(udp),\n"
                    "     can(lambda: tcp(socket.AF_INET6, ('::1', 9))), can(unix),\n"
                    "     can(lambda: socket.socket(socket.AF_NETLINK, socket.SOCK_RAW).close()),\n"
                    "     can(lambda: [s.close() for s in socket.socketpair()]), can(uring)]\n"
                    "open(%q, 'w').write(' '.join(r))\n",
                    EACCES, ENOSYS, l.udpPort, l.unixPath, l.tcpPort, out)};
  spec.limits = std::move(limits);
  auto r = runProcess(spec);
  if (!r) return r.error().text();
  if (r->status != 0) return sfmt("exit status %d: %s", r->status, r->errTail);
  return readFile(out).value_or("no answer");
}

// With the filter, no socket of the network: not TCP, not UDP, not IPv6, nor any other family; a
// Unix socket only for a program allowed one; io_uring is missing. Without it, all of them reach.
TEST(SocketFilter, RefusesEverySocketButTheAllowedOnes) {
  if (!isRunnable("/usr/bin/python3")) GTEST_SKIP() << "python3 is missing";
  tmpDir d;
  socktest::listeners l(d / "user.sock");
  ASSERT_GT(l.tcpPort, 0);
  ASSERT_GT(l.udpPort, 0);
  struct row {
    const char* what;
    bool unixSockets;
    // TCP, UDP, IPv6, Unix by path, netlink, a socket pair, io_uring
    const char* answers;
    const char* reached;
  } rows[] = {
      {"no Unix sockets", false, "no no no no no yes missing", "tcp 0 udp 0 unix 0"},
      {"Unix sockets", true, "no no no yes no yes missing", "tcp 0 udp 0 unix 1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto limits = std::make_shared<childLimits>();
    limits->seccomp = socketFilter(r.unixSockets);
    EXPECT_EQ(tryAll(l, d / "out.txt", limits), r.answers);
    EXPECT_EQ(l.reached(), r.reached);
  }
  // The same program unfiltered reaches every listener: the refusals above are the filter's.
  std::string open = tryAll(l, d / "out.txt", nullptr);
  EXPECT_TRUE(open.starts_with("yes yes ")) << open;
  EXPECT_EQ(l.reached(), "tcp 1 udp 1 unix 1");
}

// A filtered program still runs, reads, writes and starts others as it did.
TEST(SocketFilter, EverythingElseGoesThrough) {
  tmpDir d;
  ASSERT_TRUE(writeFile(d / "in.txt", "the input"));
  ProcSpec spec;
  spec.argv = {"/bin/sh", "-c", sfmt("cat %s | tr a-z A-Z > %s && /bin/sh -c 'echo nested' >> %s", d / "in.txt",
                                     d / "out.txt", d / "out.txt")};
  auto limits = std::make_shared<childLimits>();
  limits->seccomp = socketFilter(false);
  limits->umask = 077;
  spec.limits = limits;
  auto r = runProcess(spec);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 0) << r->errTail;
  EXPECT_EQ(readFile(d / "out.txt").value_or(""), "THE INPUTnested\n");
  // The umask given is the child's: what it made is its owner's alone.
  struct stat st;
  ASSERT_EQ(::stat((d / "out.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace mq

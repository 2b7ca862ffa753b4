/*
 * Builds a Landlock ruleset through raw system calls and hands it to the limits of a child
 * process. start declares every right the running kernel knows as handled, which refuses them all,
 * and the allow methods then reopen chosen paths by passing a mask of rights to add. limits must
 * come last: it gives the ruleset's descriptor away, and a later add has no ruleset to work on.
 */
#include "base/landlock.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/format.h"

namespace mq {

namespace {

// The kernel's access rights, by the ABI that brought them (the system's header may be older).
constexpr uint64_t kExecute = 1ULL << 0, kWriteFile = 1ULL << 1, kReadFile = 1ULL << 2, kReadDir = 1ULL << 3,
                   kRemoveDir = 1ULL << 4, kRemoveFile = 1ULL << 5, kMakeChar = 1ULL << 6, kMakeDir = 1ULL << 7,
                   kMakeReg = 1ULL << 8, kMakeSock = 1ULL << 9, kMakeFifo = 1ULL << 10, kMakeBlock = 1ULL << 11,
                   kMakeSym = 1ULL << 12;
constexpr uint64_t kRefer = 1ULL << 13;     // 2
constexpr uint64_t kTruncate = 1ULL << 14;  // 3
constexpr uint64_t kIoctlDev = 1ULL << 15;  // 5
constexpr uint64_t kBindTcp = 1ULL << 0, kConnectTcp = 1ULL << 1;        // 4, network
constexpr uint64_t kScopeAbstractUnix = 1ULL << 0, kScopeSignal = 1ULL << 1;  // 6, scopes
// The rights that a rule on a file (not a folder) may carry.
constexpr uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;

// The ruleset's attribute as the newest kernels read it; older ones take a shorter prefix, and the
// parts they do not know are zero.
struct rulesetAttr {
  uint64_t fs = 0;
  uint64_t net = 0;
  uint64_t scoped = 0;
};

// Both the ruleset and its rules are cut to this mask, since the kernel answers EINVAL to a right
// it does not know or the ruleset does not handle. ABI 3, for instance, gets kRefer and kTruncate
// but not kIoctlDev.
uint64_t handledFs(int abi) {
  uint64_t all = kExecute | kWriteFile | kReadFile | kReadDir | kRemoveDir | kRemoveFile | kMakeChar | kMakeDir |
                 kMakeReg | kMakeSock | kMakeFifo | kMakeBlock | kMakeSym;
  if (abi >= 2) all |= kRefer;
  if (abi >= 3) all |= kTruncate;
  if (abi >= 5) all |= kIoctlDev;
  return all;
}

}  // namespace

int landlockAbi() {
  long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  // A kernel without Landlock, or with it turned off, answers -1, which becomes 0 here.
  return v > 0 ? static_cast<int>(v) : 0;
}

Result<landlockRules> landlockRules::start(int minAbi) {
  const int abi = landlockAbi();
  if (abi == 0) return fail("the kernel has no Landlock (Linux 5.13 and later, when it is turned on)");
  if (abi < minAbi) return fail(sfmt("the kernel's Landlock is too old (version %d, %d needed: Linux 6.2)", abi, minAbi));
  rulesetAttr attr;
  attr.fs = handledFs(abi);
  if (abi >= 4) attr.net = kBindTcp | kConnectTcp;
  if (abi >= 6) attr.scoped = kScopeAbstractUnix | kScopeSignal;
  // ABI 3 is given 8 bytes, ABI 4 and 5 get 16, ABI 6 and later 24.
  const size_t size = abi >= 6 ? sizeof(rulesetAttr) : abi >= 4 ? 2 * sizeof(uint64_t) : sizeof(uint64_t);
  long fd = ::syscall(SYS_landlock_create_ruleset, &attr, size, 0U);
  if (fd < 0) return fail(sysError("landlock_create_ruleset", errno));
  return landlockRules(static_cast<int>(fd), abi);
}

// The source is left with -1, so that just one of the two destructors closes the descriptor.
landlockRules::landlockRules(landlockRules&& o) noexcept : fd_(o.fd_), abi_(o.abi_) { o.fd_ = -1; }

landlockRules::~landlockRules() {
  if (fd_ >= 0) ::close(fd_);
}

Status landlockRules::add(const std::string& path, unsigned long long access) {
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open " + path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Kept before close, which may overwrite errno.
    int e = errno;
    ::close(fd);
    return fail(sysError("stat " + path, e));
  }
  // The kernel refuses a rule on a file that carries folder rights. allowWrite on a file thus
  // shrinks to reading, writing and truncating.
  if (!S_ISDIR(st.st_mode)) access &= kFileRights;
  landlock_path_beneath_attr rule{};
  rule.allowed_access = access & handledFs(abi_);
  rule.parent_fd = fd;
  long r = ::syscall(SYS_landlock_add_rule, fd_, LANDLOCK_RULE_PATH_BENEATH, &rule, 0U);
  int e = errno;
  ::close(fd);
  if (r != 0) return fail(sysError("landlock_add_rule " + path, e));
  return {};
}

Status landlockRules::allowRead(const std::string& path, bool run) {
  return add(path, kReadFile | kReadDir | (run ? kExecute : 0));
}

Status landlockRules::allowWrite(const std::string& path) {
  // Left out are running programs, device nodes and device ioctls. kRefer lets a file be renamed
  // or linked from one folder to another.
  return add(path, kReadFile | kReadDir | kWriteFile | kTruncate | kRemoveDir | kRemoveFile | kMakeDir | kMakeReg |
                       kMakeSym | kMakeFifo | kMakeSock | kRefer);
}

// Meant for a folder: on a file both rights are masked away in add, and the kernel refuses a rule
// that allows nothing.
Status landlockRules::allowSockets(const std::string& path) { return add(path, kMakeSock | kRemoveFile); }

Status landlockRules::allowDevice(const std::string& path) { return add(path, kReadFile | kWriteFile); }

std::shared_ptr<childLimits> landlockRules::limits(bool ownNetwork, bool mapUser) {
  auto l = std::make_shared<childLimits>();
  l->ownNetwork = ownNetwork;
  l->mapUser = mapUser;
  l->ruleset = fd_;
  // The descriptor now belongs to the returned limits, so the destructor must not close it. A
  // second call would hand out -1.
  fd_ = -1;
  return l;
}

}  // namespace mq

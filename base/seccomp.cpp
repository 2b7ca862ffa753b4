#include "base/seccomp.h"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

namespace mq {

namespace {

// The numbers a filter compares: this build's own system calls, and on x86-64 those of the 32-bit
// calls a program can still make (int 0x80), which have numbers of their own.
#if defined(__x86_64__)
constexpr uint32_t kNativeArch = AUDIT_ARCH_X86_64;
constexpr uint32_t kCompatArch = AUDIT_ARCH_I386;
// The x32 calls share the native architecture with this bit set; nothing of ours runs them.
constexpr uint32_t kX32Bit = 0x40000000;
constexpr uint32_t kCompatSocketcall = 102, kCompatSocket = 359, kCompatSocketpair = 360;
#elif defined(__aarch64__)
constexpr uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
#else
#error "the socket filter knows the system calls of x86-64 and AArch64 only"
#endif
constexpr uint32_t kIoUringSetup = 425, kIoUringEnter = 426, kIoUringRegister = 427;  // every architecture

constexpr uint32_t kArchAt = offsetof(seccomp_data, arch);
constexpr uint32_t kNrAt = offsetof(seccomp_data, nr);
// The family is an int: the kernel reads the low half of the first argument.
constexpr uint32_t kFamilyAt = offsetof(seccomp_data, args) + (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 4);

constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr uint32_t kRefuse = SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA);
constexpr uint32_t kMissing = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);

// A few lines of BPF with named places: a jump names the line it goes to, resolved at the end (BPF
// jumps only forward, by at most 255 lines).
class program {
 public:
  void label(const std::string& name) { places_.push_back({name, code_.size()}); }
  void load(uint32_t at) { code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, at)); }
  void ret(uint32_t action) { code_.push_back(BPF_STMT(BPF_RET | BPF_K, action)); }
  // To yes when the accumulator equals k, else to no ("" is the next line).
  void ifEq(uint32_t k, const std::string& yes, const std::string& no = "") { jump(BPF_JEQ, k, yes, no); }
  void ifAtLeast(uint32_t k, const std::string& yes, const std::string& no = "") { jump(BPF_JGE, k, yes, no); }
  std::vector<sock_filter> done() {
    for (const auto& j : jumps_) {
      code_[j.line].jt = offset(j.line, j.yes);
      code_[j.line].jf = offset(j.line, j.no);
    }
    return std::move(code_);
  }

 private:
  struct place {
    std::string name;
    size_t line;
  };
  struct pending {
    size_t line;
    std::string yes, no;
  };
  void jump(uint16_t op, uint32_t k, const std::string& yes, const std::string& no) {
    jumps_.push_back({code_.size(), yes, no});
    code_.push_back(BPF_JUMP(BPF_JMP | op | BPF_K, k, 0, 0));
  }
  uint8_t offset(size_t from, const std::string& to) const {
    if (to.empty()) return 0;
    for (const auto& p : places_)
      if (p.name == to && p.line > from && p.line - from - 1 <= 255) return static_cast<uint8_t>(p.line - from - 1);
    // Our own program is wrong: a filter that would jump elsewhere must never be made.
    __builtin_trap();
  }
  std::vector<sock_filter> code_;
  std::vector<place> places_;
  std::vector<pending> jumps_;
};

}  // namespace

std::vector<sock_filter> socketFilter(bool unixSockets) {
  program p;
  p.load(kArchAt);
#if defined(__x86_64__)
  p.ifEq(kNativeArch, "native");
  p.ifEq(kCompatArch, "compat", "missing");
  // 32-bit calls: socketcall hides its arguments in memory, where a filter cannot look.
  p.label("compat");
  p.load(kNrAt);
  p.ifEq(kCompatSocketcall, "refuse");
  p.ifEq(kCompatSocket, "socket");
  p.ifEq(kCompatSocketpair, "pair");
  p.ifAtLeast(kIoUringSetup, "uring?", "allow");
#else
  p.ifEq(kNativeArch, "native", "missing");
#endif
  p.label("native");
  p.load(kNrAt);
#if defined(__x86_64__)
  p.ifAtLeast(kX32Bit, "missing");
#endif
  p.ifEq(SYS_socket, "socket");
  p.ifEq(SYS_socketpair, "pair");
  p.ifAtLeast(kIoUringSetup, "uring?", "allow");
  p.label("uring?");
  p.ifAtLeast(kIoUringRegister + 1, "allow", "missing");
  p.label("socket");
  p.load(kFamilyAt);
  if (unixSockets) p.ifEq(AF_UNIX, "allow", "refuse");
  else p.ret(kRefuse);
  p.label("pair");
  p.load(kFamilyAt);
  p.ifEq(AF_UNIX, "allow", "refuse");
  // Also the calls of an architecture whose numbers this filter does not know.
  p.label("missing");
  p.ret(kMissing);
  p.label("refuse");
  p.ret(kRefuse);
  p.label("allow");
  p.ret(kAllow);
  return p.done();
}

}  // namespace mq

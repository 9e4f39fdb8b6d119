// The network server's sandbox: its account, the drop to it, and the seccomp filter
// that leaves it only the calls of an event-loop server. Also the daemon's own
// protection of its memory from core dumps.
#include <grp.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/linux/retry.h"
#include "platform/platform.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TERNOX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TERNOX_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TERNOX_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TERNOX_LEAK_CHECKED 1
#endif
#endif
#ifdef TERNOX_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// The architecture whose system call numbers the filter speaks: a call made in
// another one's numbers (an i386 call on x86_64) would mean something else.
#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_I386;
#elif defined(__arm__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_ARM;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr uint32_t kAuditArch = AUDIT_ARCH_RISCV64;
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr uint32_t kAuditArch = AUDIT_ARCH_PPC64LE;
#elif defined(__s390x__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_S390X;
#else
#error "the server's system call filter does not know this architecture"
#endif

// Every call the server may make once it is sandboxed; anything else ends it. A
// call that only some architectures have is listed where it exists.
// clang-format off
constexpr long kAllowedCalls[] = {
    // Its sockets and its channel to the daemon: bytes in and out, and taking
    // connections on the listening sockets it was given.
    SYS_read, SYS_write, SYS_readv, SYS_writev, SYS_recvfrom, SYS_sendto, SYS_recvmsg,
    SYS_sendmsg, SYS_accept4,
#ifdef SYS_accept
    SYS_accept,
#endif
    SYS_close, SYS_shutdown, SYS_getsockopt, SYS_setsockopt, SYS_getsockname,
    SYS_getpeername, SYS_fcntl, SYS_lseek,
    // Waiting for readiness: the event loop's epoll set, and poll.
#ifdef SYS_poll
    SYS_poll,
#endif
    SYS_ppoll,
#ifdef SYS_epoll_wait
    SYS_epoll_wait,
#endif
    SYS_epoll_pwait, SYS_epoll_ctl,
    // Clocks and sleeping (the C library reads most clocks without a call).
    SYS_clock_gettime, SYS_clock_nanosleep, SYS_nanosleep, SYS_gettimeofday,
    SYS_restart_syscall, SYS_sched_yield,
    // Locks, and memory for the heap and the TLS library.
    SYS_futex, SYS_brk, SYS_mmap, SYS_munmap, SYS_mremap, SYS_madvise, SYS_mprotect,
    // Its own signal handling: never a signal to anyone else.
    SYS_rt_sigreturn, SYS_rt_sigprocmask, SYS_rt_sigaction,
    // Random bytes for TLS, its own ids, and its end.
    SYS_getrandom, SYS_getpid, SYS_gettid, SYS_exit, SYS_exit_group,
#ifdef TERNOX_SANITIZED
    // A sanitizer's runtime takes down the signal stack of its error reports when
    // the process ends (sanitizer builds only).
    SYS_sigaltstack,
#endif
};
// clang-format on

int Fail(int error, const char* step, std::string* problem) {
  *problem = std::string(step) + ": " + DescribeError(error);
  return error;
}

// True when the effective set holds `capability`.
bool HoldsCapability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct held[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, held) != 0) return false;
  return (held[capability / 32].effective & (1u << (capability % 32))) != 0;
}

// Empties the bounding set, which takes CAP_SETPCAP. Capabilities are numbered
// from 0 up; the first number the kernel does not know reads as EINVAL.
int DropBoundingSet() {
  for (int capability = 0;; ++capability) {
    int held = prctl(PR_CAPBSET_READ, capability, 0, 0, 0);
    if (held < 0) return errno == EINVAL ? 0 : LastError();
    if (held == 1 && prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) return LastError();
  }
}

bool BoundingSetIsEmpty() {
  for (int capability = 0;; ++capability) {
    int held = prctl(PR_CAPBSET_READ, capability, 0, 0, 0);
    if (held < 0) return errno == EINVAL;
    if (held != 0) return false;
  }
}

// Clears every capability set: effective, permitted and inheritable (which a
// change of user keeps) and the ambient set.
int DropCapabilities() {
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
    return LastError();  // EINVAL: a kernel without ambient capabilities has none
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capset, &header, none) != 0) return LastError();
  return 0;
}

// EPERM unless every capability set is empty.
int CheckNoCapability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct held[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, held) != 0) return LastError();
  for (const auto& word : held) {
    if (word.effective != 0 || word.permitted != 0 || word.inheritable != 0) return EPERM;
  }
  // The ambient set is a part of permitted and inheritable, both empty now.
  return 0;
}

// Becomes `account`, or stays the user this process is, with real, effective and
// saved ids alike, so that no id it had can be taken back.
int BecomeAccount(const ServerAccount& account, std::string* problem) {
  // Only while it still holds CAP_SETPCAP. A process without it (not root) has
  // nothing to gain from its bounding set: with no_new_privs and no program ever
  // started, no capability can be had again.
  bool bounding_dropped = HoldsCapability(CAP_SETPCAP);
  if (bounding_dropped) {
    if (int error = DropBoundingSet())
      return Fail(error, "emptying the bounding set", problem);
  }
  // A process that is not root cannot change its supplementary groups.
  if (geteuid() == 0 && setgroups(0, nullptr) != 0)
    return Fail(LastError(), "setgroups", problem);
  if (setresgid(account.group, account.group, account.group) != 0)
    return Fail(LastError(), "setresgid", problem);
  if (setresuid(account.user, account.user, account.user) != 0)
    return Fail(LastError(), "setresuid", problem);
  if (int error = DropCapabilities())
    return Fail(error, "dropping capabilities", problem);
  // Proof rather than trust: root, its group and the capabilities are gone.
  if (account.user != 0 && setuid(0) == 0)
    return Fail(EPERM, "root could be regained", problem);
  if (account.group != 0 && setgid(0) == 0)
    return Fail(EPERM, "group root could be regained", problem);
  uid_t real, effective, saved;
  if (getresuid(&real, &effective, &saved) != 0 || real != account.user ||
      effective != account.user || saved != account.user)
    return Fail(EPERM, "the user did not change", problem);
  if (int error = CheckNoCapability())
    return Fail(error, "capabilities are left", problem);
  if (bounding_dropped && !BoundingSetIsEmpty())
    return Fail(EPERM, "the bounding set is not empty", problem);
  return 0;
}

int InstallCallFilter() {
  std::vector<sock_filter> program;
  const sock_filter kill = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0));
  program.push_back(kill);
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#if defined(__x86_64__)
  // The x32 numbers of the same architecture reach other entry points.
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, __X32_SYSCALL_BIT, 0, 1));
  program.push_back(kill);
#endif
  for (long call : kAllowedCalls) {
    program.push_back(
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call), 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  }
  program.push_back(kill);
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  // Every thread gets the filter, should another one exist.
  long result =
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter);
  if (result < 0) return LastError();
  if (result > 0) return EBUSY;  // a thread (this id) could not take the filter
  return 0;
}

// Core files off: the soft limit 0 (a program started later may raise it again up
// to the hard limit, `for_good` lowers that too), and the process not dumpable.
int ForbidCoreFiles(bool for_good) {
  int result = 0;
  rlimit limit{0, 0};
  if (!for_good && getrlimit(RLIMIT_CORE, &limit) != 0) result = LastError();
  limit.rlim_cur = 0;
  if (result == 0 && setrlimit(RLIMIT_CORE, &limit) != 0) result = LastError();
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 && result == 0) result = LastError();
  return result;
}

}  // namespace

int FindServerAccount(ServerAccount* account, std::string* problem) {
  if (geteuid() != 0) {
    account->user = geteuid();
    account->group = getegid();
    account->name.clear();
    return 0;
  }
  for (const char* name : {"ternox", "nobody"}) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    int error = getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found);
    if (error == 0 && found == nullptr) continue;
    if (error != 0)
      return Fail(error, (std::string("looking up ") + name).c_str(), problem);
    if (entry.pw_uid == 0) {
      *problem = std::string("the account ") + name + " is root";
      return EPERM;
    }
    account->user = entry.pw_uid;
    account->group = entry.pw_gid;
    account->name = name;
    return 0;
  }
  *problem = "neither the account ternox nor nobody exists";
  return ENOENT;
}

int ForbidCoreDumps() { return ForbidCoreFiles(false); }

int EnterServerSandbox(std::string* problem) {
#ifdef TERNOX_LEAK_CHECKED
  // The leak check at the end of the process starts a tracing process and reads
  // /proc, which the filter forbids: it runs now instead, and not again.
  __lsan_do_leak_check();
#endif
  ServerAccount account;
  if (int error = FindServerAccount(&account, problem)) return error;
  if (int error = BecomeAccount(account, problem)) return error;
  // After the change of user, which sets the kernel's default again.
  if (int error = ForbidCoreFiles(true))
    return Fail(error, "forbidding core dumps", problem);
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return Fail(LastError(), "setting no_new_privs", problem);
  if (int error = InstallCallFilter())
    return Fail(error, "installing the system call filter", problem);
  return 0;
}

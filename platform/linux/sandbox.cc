// The network server's sandbox: its account, the drop to it, and the seccomp filter
// that leaves it only the calls of an event-loop server. Also the daemon's own
// protection of its memory from core dumps.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sys/ioctl.h>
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

// Every call the server may make once it is sandboxed, whatever its arguments;
// anything else ends it. A call that only some architectures have is listed where
// it exists. fcntl, mmap and mprotect are allowed only with the arguments of
// ArgumentRules below.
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
    SYS_getpeername, SYS_lseek,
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
    SYS_futex, SYS_brk, SYS_munmap, SYS_mremap, SYS_madvise,
    // Its own signal handling: never a signal to anyone else.
    SYS_rt_sigreturn, SYS_rt_sigprocmask, SYS_rt_sigaction,
    // Random bytes for TLS, its own ids, and its end.
    SYS_getrandom, SYS_getpid, SYS_gettid, SYS_exit, SYS_exit_group,
#ifdef TERNOX_SANITIZED
    // A sanitizer's runtime takes down the signal stack of its error reports when
    // the process ends, and tries whether memory can be read through a pipe of its
    // own (sanitizer builds only).
    SYS_sigaltstack, SYS_pipe2,
#endif
};

// What a network client needs beside: a TCP connection of its own to the server
// (and, for a name, the look-up: its thread, the name service's files read-only, a
// datagram socket to the name server), made anew after a connection failed.
constexpr long kClientCalls[] = {
    SYS_connect, SYS_sendmmsg,
    SYS_fstat, SYS_newfstatat,
#ifdef SYS_statx
    SYS_statx,
#endif
#ifdef SYS_stat
    SYS_stat,
#endif
    SYS_set_robust_list, SYS_sched_getaffinity,
#ifdef SYS_rseq
    SYS_rseq,
#endif
#ifdef TERNOX_SANITIZED
    // A sanitizer's runtime reads a new thread's stack limit.
    SYS_prlimit64,
#ifdef SYS_getrlimit
    SYS_getrlimit,
#endif
#endif
    // What the TLS library asks of the machine (the memory it has, its name).
    SYS_uname, SYS_sysinfo,
};
// clang-format on

// The process the filter is for.
enum class SandboxRole { kServer, kClient };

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

// The filter, built as a list of instructions with jumps counted forward.
class FilterProgram {
 public:
  void Add(sock_filter instruction) { program_.push_back(instruction); }
  void Return(uint32_t action) { Add(BPF_STMT(BPF_RET | BPF_K, action)); }
  void Allow() { Return(SECCOMP_RET_ALLOW); }
  void Kill() { Return(SECCOMP_RET_KILL_PROCESS); }
  // The low 32 bits of argument `index`, which hold every value judged here.
  void LoadArgument(int index) {
    uint32_t at = offsetof(seccomp_data, args) + 8 * index;
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    at += 4;
#endif
    Add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, at));
  }
  // The call `number` allowed whatever its arguments.
  void AllowCall(long number) {
    Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0, 1));
    Allow();
  }
  // The call `number` answered with `error` without being made.
  void RefuseCall(long number, int error) {
    Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0, 1));
    Return(SECCOMP_RET_ERRNO | static_cast<uint32_t>(error));
  }
  // The call `number` judged by `rules`, which end in a return each way: the
  // next test, reached when the number is another, still has the number loaded.
  template <typename Rules>
  void JudgeCall(long number, Rules rules) {
    size_t test = program_.size();
    Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0, 0));
    rules(this);
    program_[test].jf = static_cast<uint8_t>(program_.size() - test - 1);
  }
  // Allows when the loaded value has none of `bits`; else `otherwise` (a return).
  void AllowWithout(uint32_t bits, uint32_t otherwise) {
    Add(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, bits));
    Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1));
    Allow();
    Return(otherwise);
  }
  std::vector<sock_filter>& Instructions() { return program_; }

 private:
  std::vector<sock_filter> program_;
};

// fcntl with the commands of an event-loop server alone: its descriptor flags,
// blocking or not, and a copy of a handle. Never a signal owner (F_SETOWN,
// F_SETSIG, O_ASYNC: a way to signal another process), a lease or a lock.
void JudgeFcntl(FilterProgram* filter, long number) {
  filter->JudgeCall(number, [](FilterProgram* f) {
    f->LoadArgument(1);
    for (uint32_t command : {F_GETFD, F_SETFD, F_GETFL, F_DUPFD_CLOEXEC}) {
      f->Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, command, 0, 1));
      f->Allow();
    }
    f->Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_SETFL, 1, 0));
    f->Kill();
    f->LoadArgument(2);
    f->AllowWithout(O_ASYNC, SECCOMP_RET_KILL_PROCESS);
  });
}

// Memory, never executable: everything the process runs was mapped before it
// entered the sandbox.
void JudgeMapping(FilterProgram* filter, long number) {
  filter->JudgeCall(number, [](FilterProgram* f) {
    f->LoadArgument(2);
    f->AllowWithout(PROT_EXEC, SECCOMP_RET_KILL_PROCESS);
  });
}

// Sockets of the Internet alone: a client's connection and the name server's
// datagrams. Any other kind (a local socket to a service of this machine) is
// refused as if the system had none, which the name look-up takes in its stride.
void JudgeSocket(FilterProgram* filter) {
  filter->JudgeCall(SYS_socket, [](FilterProgram* f) {
    f->LoadArgument(0);
    for (uint32_t domain : {AF_INET, AF_INET6}) {
      f->Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, domain, 0, 1));
      f->Allow();
    }
    f->Return(SECCOMP_RET_ERRNO | EAFNOSUPPORT);
  });
}

// Files opened to be read alone (the name service's configuration and hosts);
// anything that could write or create is refused.
void JudgeOpen(FilterProgram* filter) {
  filter->JudgeCall(SYS_openat, [](FilterProgram* f) {
    f->LoadArgument(2);
    f->AllowWithout(O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND | O_PATH | __O_TMPFILE,
                    SECCOMP_RET_ERRNO | EACCES);
  });
}

// Of the device controls, only how many bytes wait (the name look-up asks).
void JudgeIoctl(FilterProgram* filter) {
  filter->JudgeCall(SYS_ioctl, [](FilterProgram* f) {
    f->LoadArgument(1);
    f->Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FIONREAD, 0, 1));
    f->Allow();
    f->Kill();
  });
}

// Threads of its own (the name look-up's), never a new process.
void JudgeClone(FilterProgram* filter) {
  filter->JudgeCall(SYS_clone, [](FilterProgram* f) {
    f->LoadArgument(0);
    f->Add(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, CLONE_THREAD));
    f->Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, CLONE_THREAD, 0, 1));
    f->Allow();
    f->Kill();
  });
#ifdef SYS_clone3
  // Its flags are behind a pointer the filter cannot read: the C library falls
  // back to clone.
  filter->RefuseCall(SYS_clone3, ENOSYS);
#endif
}

int InstallCallFilter(SandboxRole role) {
  FilterProgram filter;
  filter.Add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  filter.Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0));
  filter.Kill();
  filter.Add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#if defined(__x86_64__)
  // The x32 numbers of the same architecture reach other entry points.
  filter.Add(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, __X32_SYSCALL_BIT, 0, 1));
  filter.Kill();
#endif
  for (long call : kAllowedCalls) filter.AllowCall(call);
  if (role == SandboxRole::kClient) {
    for (long call : kClientCalls) filter.AllowCall(call);
  }
  JudgeFcntl(&filter, SYS_fcntl);
#ifdef SYS_fcntl64
  JudgeFcntl(&filter, SYS_fcntl64);
#endif
  JudgeMapping(&filter, SYS_mmap);
#ifdef SYS_mmap2
  JudgeMapping(&filter, SYS_mmap2);
#endif
  JudgeMapping(&filter, SYS_mprotect);
  if (role == SandboxRole::kClient) {
    JudgeSocket(&filter);
    JudgeOpen(&filter);
    JudgeIoctl(&filter);
    JudgeClone(&filter);
  }
  filter.Kill();
  std::vector<sock_filter>& program = filter.Instructions();
  sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
  // Every thread gets the filter, should another one exist.
  long result =
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &fprog);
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

namespace {

int EnterSandbox(SandboxRole role, std::string* problem) {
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
  if (int error = InstallCallFilter(role))
    return Fail(error, "installing the system call filter", problem);
  return 0;
}

}  // namespace

int EnterServerSandbox(std::string* problem) {
  return EnterSandbox(SandboxRole::kServer, problem);
}

int EnterClientSandbox(std::string* problem) {
  return EnterSandbox(SandboxRole::kClient, problem);
}

// The operating-system services Ternox uses, in the words of the code that calls
// them. This header is the contract; platform/linux/ holds the one implementation.
// No other folder includes a system header for a system call.
//
// Results are 0 for success or the positive errno value of the failing call.
#ifndef TERNOX_PLATFORM_PLATFORM_H_
#define TERNOX_PLATFORM_PLATFORM_H_

#include <termios.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// ---- Process --------------------------------------------------------------------

// Exit code used when standard output cannot be written (sysexits' EX_IOERR); it
// is none of the codes the program reports on purpose.
constexpr int kExitConsoleFailed = 74;

// Ends the process with `code`, every thread with it. Safe from any thread.
[[noreturn]] void ExitProcess(int code);

// Writes `text` to standard error, ignoring any failure: the last words of a
// process that gives up.
void WriteStandardErrorIgnoringErrors(std::string_view text);

// Full path of the running executable (/proc/self/exe); empty if unknown.
std::string ExecutablePath();

// This machine's host name; empty when it has none.
std::string MachineHostName();

// The process environment as NAME=value entries, ended by a null pointer.
// Read-only; any thread.
const char* const* EnvironmentEntries();

// Value of `name` exactly as spelled, or empty if unset. For the few settings that
// are not part of the configuration (runtime directory, power-off commands).
std::string PlainEnvironmentValue(const char* name);

// Keeps every page the process maps, now and from now on, in memory (mlockall), so
// that nothing the daemon runs waits for the disk, and gives all threads one heap.
// Threads started by this layer have small stacks, so that locking costs little.
// Main thread, at the end of the daemon's start-up, before the other threads start.
int LockMemory();

// A closed standard output or pipe must never end the process.
void IgnoreBrokenPipes();

// Opens every closed descriptor among 0, 1 and 2 on /dev/null, so that nothing the
// program opens later becomes standard input, output or error. Called before
// anything else is opened; ends the process when /dev/null cannot be opened.
void OpenClosedStandardDescriptors();

// Closes every descriptor above 2 that the parent left open, so that hooks and the
// power-off get standard input, output and error only and nothing the parent meant
// for itself stays held. Main thread, right after OpenClosedStandardDescriptors and
// before anything else is opened; the descriptors of the program's own are opened
// later, all close-on-exec.
void CloseInheritedDescriptors();

// Gives every signal that the parent left ignored its default disposition again,
// except SIGPIPE, which is ignored; clears the signal mask. Main thread, before any
// other thread exists and before any signal is handled on purpose.
void ResetInheritedSignals();

// Runs `program` with `arguments` (argv[1..]) and waits for it without a time
// limit. The child gets a copy of the environment, standard input, output and
// error, default signal dispositions and no other descriptor. Returns the start
// result (0, or errno when the program could not be started); on 0, `*exit_code`
// is its exit code, or 128 + N when signal N ended it. Any thread.
int RunProgram(const std::string& program, const std::vector<std::string>& arguments,
               int* exit_code);

// RunProgram for a hook: the program runs in a process group of its own. When
// `limit_seconds` is more than 0 and the program has not ended after that long,
// `at_time_limit` (when given) is called at once, and then its group gets SIGTERM,
// and SIGKILL when the program has ended or 5 s later, whichever comes first;
// `*timed_out` then says so and `*exit_code` is 143 or 137 as for any program
// ended by a signal. Processes that the program leaves behind are never waited
// for. Any thread; waits without spinning.
int RunProgramWithTimeLimit(const std::string& program,
                            const std::vector<std::string>& arguments,
                            int64_t limit_seconds,
                            const std::function<void()>& at_time_limit, int* exit_code,
                            bool* timed_out);

// True if `command_word` names an executable regular file: as a path when it holds
// a "/", else looked up in PATH.
bool IsExecutableCommand(const std::string& command_word);

// Flushes every file system's buffers to disk.
void FlushFileSystems();

// ---- Console (standard output) -------------------------------------------------

// Writes all of `text`. On failure writes a message to standard error and ends the
// process with kExitConsoleFailed: for the command line's texts, the check report
// and the output of -t, which must not be silently lost.
void WriteConsole(std::string_view text);

// Writes `text` without waiting (WriteWithoutWaiting) and ignores any failure: the
// shutdown notice goes on whatever standard output is.
void WriteConsoleIgnoringErrors(std::string_view text);

bool ConsoleIsTerminal();

enum OutputStream { kStandardOutput = 1, kStandardError = 2 };

// Passes `text` on without ever waiting: a stopped terminal, a pipe nobody reads or
// a stuck journal socket takes nothing, and the text is dropped (false). A text taken
// in part counts as passed (true): its rest goes out first at the next call, so texts
// are never cut or run together. Standard error shares standard output's queue when
// both are the same file. Callers serialise (DaemonMutex once it is in use).
bool WriteWithoutWaiting(OutputStream stream, std::string_view text);

// True when the stream is the system journal's (JOURNAL_STREAM names its device and
// inode).
bool StreamIsJournal(OutputStream stream);

// The system's text for an errno value ("Permission denied").
std::string DescribeError(int error);

// ---- Clock and waiting ----------------------------------------------------------

struct LocalDateTime {
  int year, month, day, hour, minute, second;
};

// Current local time (honours TZ). Any thread.
LocalDateTime CurrentLocalTime();

// Tests that need a given date replace the clock; nullptr restores the real one.
void SetClockForTesting(LocalDateTime (*clock)());

void SleepMilliseconds(int64_t milliseconds);
// Milliseconds of a clock that never jumps; for deadlines and time-outs. Any thread.
int64_t MonotonicMilliseconds();
// The same clock in microseconds, for time-outs that must not end a millisecond early.
int64_t MonotonicMicroseconds();
[[noreturn]] void SleepForever();

// ---- Files ----------------------------------------------------------------------

// Opens an existing regular file read-only, close-on-exec, never waiting (a FIFO
// without a writer does not block). Sets `*handle` on success. Anything but a
// regular file is refused without being read: EISDIR for a directory, EINVAL for
// the rest, and `*not_regular` (when given) names what it is ("a FIFO").
int OpenFileForReading(const std::string& path, int* handle,
                       std::string* not_regular = nullptr);
// One read of up to `capacity` bytes; `*count` is 0 at end of file or on failure.
int ReadFile(int handle, char* buffer, size_t capacity, size_t* count);
void CloseFile(int handle);

// What OpenFileForAppending found at the path.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  bool ends_inside_line = false;  // its last byte is no LF (seen when it is readable)
  const char* kind = "";  // for kNotRegularFile: "a FIFO", "a symbolic link", ...
  uint32_t owner = 0;     // for kOwnedByAnotherUser: its owner's user id; for
                          // kDirectoryOfAnotherUser: its directory's
};
// Results that are no errno value: the path exists but is no regular file (a
// symbolic link is never followed); the file belongs to a user other than root and
// this process's user; its directory may be written by group or others and has no
// sticky bit, so that anyone could put another file, or a link, in its place; its
// directory belongs to a user other than root and this process's, who could too.
constexpr int kNotRegularFile = 0x10000;
constexpr int kOwnedByAnotherUser = 0x10001;
constexpr int kDirectoryOpenToOthers = 0x10002;
constexpr int kDirectoryOfAnotherUser = 0x10003;

// Opens `path` for appending (O_APPEND), creating it (0644 before the umask) if it is
// missing; never truncates, never follows a symbolic link and never waits. A FIFO,
// a device, a socket, a link, a file of another user and a file in a directory open
// to others or of another user are refused (the four results above) before anything is written to
// them or created. Sets `*handle`.
int OpenFileForAppending(const char* path, int* handle, FileIdentity* identity);
// What OpenFileForAppending would refuse at `path`, found without opening or
// creating the file: one of the four results above, or 0 (also when the file is
// missing or the system would refuse it: opening tells those).
int ExamineFileForAppending(const char* path, FileIdentity* identity);
// Writes all of `bytes`, however many writes it takes. `*written` is what reached
// the file, also when a write fails part way (a full disk, a file size limit).
int WriteToFile(int handle, std::string_view bytes, size_t* written);

// Creates `path` with `bytes` and permissions `mode` (less the umask) as a whole or
// not at all: written beside it as `path`.new, flushed to disk, then linked in.
// EEXIST when `path` exists, which is never replaced.
int CreateFileAtomically(const std::string& path, std::string_view bytes, uint32_t mode);

// A file size limit must not end the process: SIGXFSZ is ignored, and a write
// beyond the limit fails with EFBIG instead.
void IgnoreFileSizeLimitSignal();

// True when users other than the file's owner may read the file at `path` (its
// group or others have read permission); false also when it cannot be examined.
bool FileReadableByOthers(const std::string& path);

// ---- Serial line ----------------------------------------------------------------

// The line settings as the driver holds them.
struct LineControl {
  termios attributes;
};

// Opens the device and holds it for this process alone until it is closed: EBUSY
// when another process holds it already (see SerialDeviceHolder).
int OpenSerialDevice(const std::string& path, int* handle);
void CloseSerialDevice(int handle);
// The process that holds the device at `path` (by its lock); 0 when none is known.
int SerialDeviceHolder(const std::string& path);
int ReadLineControl(int handle, LineControl* control);
int WriteLineControl(int handle, const LineControl& control);
// Raw bytes both ways: no handshake, no software flow control, no character
// translation or replacement, receiver on, modem status ignored.
void MakeLineTransparent(LineControl* control);
// Read time-out in tenths of a second; a read returns as soon as one byte is there.
void SetReadTimeout(LineControl* control, int tenths);
int SetLineSpeed(int handle, LineControl* control, int bits_per_second);
int SetCharacterFormat8N1(int handle, LineControl* control);
// Switches DTR and RTS on; a device without modem lines has nothing to switch.
int RaiseDtrAndRts(int handle);
int SerialInputCount(int handle, int* count);
int SerialWrite(int handle, const char* bytes, size_t count);
// One read of up to `capacity` bytes, waiting at most the read time-out. `*count`
// is 0 when the time-out passed in silence. A hung-up line is EIO.
int SerialRead(int handle, char* buffer, size_t capacity, size_t* count);

// ---- Connection to a UPS server (a secondary's line) ---------------------------

// Connects over TCP to `host` (a name, or an IPv4 or IPv6 address) on `port`,
// trying its addresses in turn, and gives up at `deadline` (MonotonicMilliseconds).
// A numeric address is read at once; a name is looked up on a helper thread so
// that the caller never waits past the deadline: a look-up still running then goes
// on, and the next call for the same host waits for that one instead of starting
// another. 0 with `*handle` (non-blocking, close-on-exec); ETIMEDOUT when the
// deadline passed; EHOSTUNREACH when the name has no address; else the error.
int ConnectToServer(const std::string& host, uint16_t port, int64_t deadline,
                    int* handle);
// Looks `host` up once, however long it takes, so that the name services a look-up
// of it needs are loaded before a sandbox forbids loading them. Nothing for an
// address.
void PrepareServerLookup(const std::string& host);
// Sends all of `bytes`, or ETIMEDOUT at the deadline. Never raises SIGPIPE.
int SendToServer(int handle, std::string_view bytes, int64_t deadline);
// Waits until bytes come or the deadline passes: 0 with `*count` bytes, where 0
// bytes means that the server closed the connection; ETIMEDOUT; or the error.
int ReceiveFromServer(int handle, char* buffer, size_t capacity, int64_t deadline,
                      size_t* count);
void CloseServerConnection(int handle);

// ---- Program modules --------------------------------------------------------

// Loads the shared module at `path` (a part of this program kept apart, such as the
// TLS module) and finds its function `entry_name`. Refused unless it is a regular
// file owned by root or this user that neither group nor others may write. 0 with
// `*entry`, or the error with `*problem` in words. Never unloaded.
int LoadProgramModule(const std::string& path, const char* entry_name, void** entry,
                      std::string* problem);

// ---- Event semaphores, timers, threads, mutex ----------------------------------

// An in-process event semaphore: a post count, posted by interval timers.
struct EventSemaphore {
  std::atomic<uint32_t> posts{0};
};
// Sets the post count to 0.
void ResetEventSemaphore(EventSemaphore* sem);
uint32_t QueryEventSemaphore(const EventSemaphore* sem);

using TimerHandle = int64_t;
constexpr TimerHandle kNoTimer = -1;
// Posts `sem` at the end of every `interval_ms` until stopped; an interval of 0 or
// less posts once, at once. Any thread.
TimerHandle StartIntervalTimer(int64_t interval_ms, EventSemaphore* sem);
// Stopping kNoTimer or a stopped timer is harmless. After the call the timer
// posts no more.
void StopIntervalTimer(TimerHandle timer);

// The lock that serialises the daemon's two threads; the owner may take it again.
using RecursiveMutex = std::recursive_mutex;

// Starts `body` on a new thread that is never joined, with a small stack. 0, or the
// error of making it (EAGAIN: the system has no thread to spare).
int StartDetachedThread(void (*body)());

// Asks for real-time round-robin scheduling for the calling thread, `step` levels
// above the base level, not inherited by children; refused silently.
void RaiseThreadPriority(int step);

// ---- Instance marker and control queue -----------------------------------------

// $TERNOX_RUNTIME_DIR when set and not empty, else /run/ternox; no trailing "/".
std::string RuntimeDirectory();

// 0: no daemon runs; 1: a daemon runs, link down; 2: a daemon runs, link up.
// Never waits and follows no link. "No daemon" unless the runtime directory is
// trusted (owned by root or this user, or by a user root gave it to in a directory
// only root writes; nobody else may write it) and the process named in `here` is
// alive with the start time written there.
int ProbeInstanceMarker();
// Daemon start: makes the runtime directory (0755) if it is missing, refuses it
// unless it is a real directory owned by root or this user that nobody else can
// write, and takes this daemon's lock in it (the file `lock`, 0600: only this user
// can open it), held until the process ends. 0 when claimed; EWOULDBLOCK when
// another daemon holds the lock; any other result leaves the daemon unmarked, with
// `*problem` saying why ("refused: owned by uid 1000", "cannot be made: ...").
int ClaimRuntimeDirectory(std::string* problem);
// Writes the marker `here` (this process's pid, start time and boot, and the link
// state, down), replacing a stale one without following it; probes of any user
// read it and check that the process lives.
int CreateInstanceMarker();
void SetInstanceMarkerLinkUp(bool up);
// A small file `name` of the daemon's in its claimed runtime directory, mode 0600,
// replaced whole or not at all. 0, or the error (EBADF: no directory was claimed).
int WriteRuntimeFile(const char* name, std::string_view content);
// Reads that file into `*content`: 0, or the error (ENOENT: there is none; EFBIG:
// longer than `most_bytes`; EPERM: not a regular file of this user's that only
// this user may write; EBADF: no directory was claimed). Follows no link.
int ReadRuntimeFile(const char* name, size_t most_bytes, std::string* content);

// Binds the control socket (mode 0600), replacing a stale one; a live daemon's
// socket is never touched.
int CreateControlQueue();
// The control queue's in-process side, which needs no runtime directory: hands
// `value` to the control thread, which takes it before any datagram of the socket.
// Any thread; never waits.
int PostInProcessRequest(uint32_t value);
// Control thread: blocks until a request arrives, in-process or as a datagram of
// the control socket (when it was made). Returns 0 and fills `*value` and
// `*sender_uid` (this process's user for an in-process request) when it was 4 bytes
// with credentials; otherwise an error (EMSGSIZE for another size, EACCES without
// credentials).
int ReadControlRequest(uint32_t* value, uint32_t* sender_uid);
uint32_t EffectiveUserId();
// Sends one request value to a running daemon's control socket: only a socket of
// the runtime directory's owner or root, in a directory the probe trusts.
int SendControlRequest(uint32_t value);

// ---- Network service (the primary's server) ------------------------------------

// Opens a listening TCP socket on a numeric IPv4 or IPv6 `address` (no brackets)
// and `port`, non-blocking, close-on-exec, address reuse on. EINVAL when `address`
// is not numeric.
int OpenListener(const std::string& address, uint16_t port, int* handle);
// Takes one waiting connection, non-blocking and close-on-exec, and its peer's
// numeric address in `*peer`. EAGAIN when none waits. When the process is out of
// descriptors the connection is closed at once and EMFILE returned, so that it
// never stays waiting.
int AcceptConnection(int listener, int* handle, std::string* peer);
// Raises the number of descriptors the process may have open at once to `wanted`,
// as far as it may (a process with the right raises its hard limit too; one
// without, its soft limit up to the hard one; a higher limit stays), and returns
// the limit it has then, at most `wanted`.
size_t RaiseDescriptorLimit(size_t wanted);
// One non-blocking read; `*count` 0 with result 0 means the peer closed. EAGAIN
// when nothing is there.
int ReceiveBytes(int handle, char* buffer, size_t capacity, size_t* count);
// Whether the peer has closed (or reset) the connection, without taking any byte
// it sent before: for a connection that is readable while nothing is read from it.
bool PeerHasClosed(int handle);
// Has the kernel ask the peer of the connection, from a second of silence on and a
// few times a second apart, whether it still holds the connection: a peer that no
// longer does (it restarted, or its close never arrived) resets it, and one that
// does not answer at all lets it fail; either ends it as a close would. A peer
// that holds it answers, unseen by the protocol. 0, or the error.
int ProbePeer(int handle);
// How long after ProbePeer a connection whose peer no longer holds it has ended.
int64_t PeerProbeMilliseconds();
// Ends the questions ProbePeer began: a peer that answered them is not asked again,
// so a network that falls silent later (a switch losing power) ends nothing. 0, or
// the error.
int EndPeerProbe(int handle);
// One non-blocking send of up to `size` bytes; `*sent` may be less. EAGAIN when
// the peer's window is full. Never raises SIGPIPE.
int SendBytes(int handle, const char* bytes, size_t size, size_t* sent);
void CloseConnection(int handle);

// A handle that becomes readable when another thread wakes it, for a thread that
// waits on a readiness set. Non-blocking, close-on-exec.
int CreateWakeHandle(int* handle);
// Any thread: makes the handle readable until its wake-ups are taken.
void WakeHandle(int handle);
// The waiting thread: takes every wake-up so far.
void TakeWakeUps(int handle);

// A set of handles watched for readiness (one thread uses a set).
struct ReadyHandle {
  int handle;
  bool readable;  // also set on hang-up or error: the next read tells which
  bool writable;
};
int CreateReadinessSet(int* set);
// Adds `handle` to `set`, or changes what is watched for.
int WatchReadiness(int set, int handle, bool readable, bool writable);
void ForgetReadiness(int set, int handle);
// Waits until a handle is ready or `timeout_ms` passes (-1: no limit); fills at
// most `capacity` entries and sets `*count` (0 after the time-out).
int WaitForReadiness(int set, ReadyHandle* ready, size_t capacity, int64_t timeout_ms,
                     size_t* count);

// ---- The network server's sandbox -------------------------------------------

// The account the network server's process runs as.
struct ServerAccount {
  uint32_t user = 0;
  uint32_t group = 0;
  std::string name;  // empty when the process stays the user it is
};
// For root: the account "ternox" when it exists, else "nobody"; ENOENT when
// neither exists and EPERM when the one found is root, with `*problem` in words.
// A process that is not root stays the user it is. Any thread.
int FindServerAccount(ServerAccount* account, std::string* problem);

// Gives up, for good, everything the network server's process does not need, once
// it holds all it will ever use: its listening sockets, its channel to the daemon,
// its accounts and its TLS context (the TLS module loaded). In order: it empties
// its capability bounding set (when it may: CAP_SETPCAP), becomes
// FindServerAccount's account with no supplementary group, and proves that root
// cannot be regained and that no capability is left; it may not leave a core dump
// (core size limit 0, soft and hard) nor be read by another process of that user;
// it may never gain a privilege again (no_new_privs); and from then on it may make
// only the calls of an event-loop server: bytes in and out of the sockets it holds
// (also handles passed along with messages), accepting connections, closing,
// copying a handle, waiting for readiness (epoll, poll), clocks and sleeps, memory,
// locks, its own signal handling, random bytes and its end. fcntl only for the
// descriptor flags, blocking or not, and a copy of a handle (never a signal owner,
// a signal or O_ASYNC, a lease or a lock); memory never executable (mmap and
// mprotect with PROT_EXEC: all it runs was mapped before). Any other call
// (opening a file, making a socket, starting a program or a thread, signalling a
// process, asking for its user id) ends the process at once with SIGSYS. The
// filter is inherited and survives exec: the process must never start anything.
// 0, or the errno of the failed step with the step in `*problem`; after a failure
// the process must end, not serve. Called once, by the process's only thread.
int EnterServerSandbox(std::string* problem);

// The same sandbox for a secondary's network client, which also makes its own
// connections: Internet sockets (any other kind is refused with EAFNOSUPPORT),
// connect, and for a name look-up the name service's files opened read-only
// (an open that could write or create is refused with EACCES), their status, and
// threads of its own (never a process). Called once, by the process's only thread.
int EnterClientSandbox(std::string* problem);

// No core dump of this process, and no other process of its user may read its
// memory (it is not dumpable, its soft core size limit is 0), so that the
// passwords and keys it reads never reach a file. Programs it starts begin with
// the soft limit 0 and may raise it up to the hard limit, which stays. Main
// thread, first thing; 0 or the errno of the first step that failed.
int ForbidCoreDumps();

// ---- The network server's process and its channel ------------------------------

// The network server runs in a process of its own: this program, started by the
// daemon with kServerProcessWord as its one argument, and its end of the channel as
// descriptor kServerChannelHandle.
constexpr char kServerProcessWord[] = "--internal-network-server";
constexpr int kServerChannelHandle = 3;
// What ps and top call the server process (at most 15 bytes).
constexpr char kServerProcessName[] = "ternox-server";
// A secondary's network client runs the same way: this program with
// kClientProcessWord, its channel as kServerChannelHandle.
constexpr char kClientProcessWord[] = "--internal-network-client";
constexpr char kClientProcessName[] = "ternox-client";

// Gives this process the name that process lists show for it; 0 or the errno.
int NameThisProcess(const char* name);

// The two ends of a new channel: datagrams that keep their bounds and may carry
// handles along, close-on-exec. `*server_end` is above kServerChannelHandle.
// Handles go to the child only: where the kernel can, the daemon's end refuses
// every handle (the sender's send fails with EPERM).
int CreateChannel(int* daemon_end, int* server_end);
// Closes an end; messages still waiting in it are taken first and their handles
// let go as DropReceivedHandle does, so that the close never waits.
void CloseChannel(int handle);
// Closes a handle that came from another process without waiting, whatever that
// process made of it (a socket set to linger is closed without lingering).
void DropReceivedHandle(int handle);
// Starts the program that runs now as the server process: descriptors 0, 1 and 2
// on /dev/null, `channel` as kServerChannelHandle and no other, default signal
// dispositions, an empty mask, this environment. `*pid`, and `*ended`, a handle
// that becomes readable once the process has ended (-1 where the system has none;
// then the channel's close tells it). Any thread.
int StartServerProcess(const char* word, int channel, int* pid, int* ended);
// Collects the process: waits at most `limit_ms` for it to end by itself (when
// `ended` is a handle), else kills it first; `*exit_code` is its exit code, or
// 128 + N when signal N ended it. Closes `ended`.
int EndServerProcess(int pid, int ended, int64_t limit_ms, int* exit_code);
// Sends one message, with `handle` (-1: none) along as a copy in the receiver.
// `wait`: until there is room; else EAGAIN while the channel is full. Never raises
// SIGPIPE; EPIPE once the other end is closed.
int SendChannelMessage(int channel, std::string_view bytes, int handle, bool wait);
// Takes one message: 0 with `*size` bytes in `buffer` (0: the other end closed), and
// in `*handles` the handles that came with it, close-on-exec, now the caller's to
// close. EAGAIN when none waits (not `wait`); EMSGSIZE for a message or handles
// beyond `capacity` (taken and dropped, its handles closed).
int ReceiveChannelMessage(int channel, char* buffer, size_t capacity, bool wait,
                          size_t* size, std::vector<int>* handles);
// Waits at most `timeout_ms` for a message (or the other end's close) on `channel`:
// 0 once one can be taken, ETIMEDOUT, or the error. Any thread.
int WaitForChannelMessage(int channel, int64_t timeout_ms);
// True when `handle` is an open end of a channel.
bool IsChannelHandle(int handle);
// A second handle of the same open socket or file, close-on-exec.
int CopyHandle(int handle, int* copy);
// The server process, at its start: every descriptor above `handle` is closed.
void CloseDescriptorsAbove(int handle);
// The server process: SIGHUP, SIGINT, SIGTERM and SIGPIPE are ignored; it ends when
// the daemon closes its channel.
void IgnoreDaemonSignals();

// ---- Helper processes and private files (the rehearsal) ------------------------

// A helper started by StartHelperProcess: its process id and the pipe ends this
// process holds (-1 when not piped).
struct HelperProcess {
  int pid = -1;
  int input = -1;   // its standard input
  int output = -1;  // its standard output
};

struct HelperLaunch {
  std::string program;
  bool search_path = false;  // look `program` up in PATH
  std::vector<std::string> arguments;
  std::vector<std::string> environment;  // the helper's whole environment, NAME=value
  bool pipe_input = false;               // else /dev/null
  bool pipe_output = false;              // standard output to a pipe, else to the file
  std::string output_file;  // standard error, and output when not piped; empty:
                            // /dev/null. Appended to, created 0600.
};

// Starts a helper in a process group of its own, with default signal dispositions
// and an empty mask; it is killed when this process ends. 0, or why it could not
// be started (the program's exec error included). Main thread.
int StartHelperProcess(const HelperLaunch& launch, HelperProcess* process);
int SendToHelper(const HelperProcess& process, std::string_view text);
// Waits at most `timeout_ms` for output: 0 with the bytes in `*count` (0 at the
// end of its output), ETIMEDOUT when nothing came, or an error.
int ReadFromHelper(const HelperProcess& process, char* buffer, size_t capacity,
                   int64_t timeout_ms, size_t* count);
// True (with its exit code, 128 + N for signal N) once it has ended; reaps it.
bool HelperHasEnded(HelperProcess* process, int* exit_code);
// Kills the helper's process group, reaps the helper and closes the pipes.
void EndHelperProcess(HelperProcess* process);
// SIGKILL to a process and everything it started, only if it belongs to this
// process's session (hooks started below it do); one that is gone is no error.
void KillProcessTree(int pid);
// KillProcessTree for every process of this session, this one aside, whose
// environment holds `entry` ("NAME=value") exactly.
void KillMarkedProcesses(const std::string& entry);

// A new directory `parent`/`prefix`XXXXXX, mode 0700; its path in `*path`.
int MakePrivateDirectory(const std::string& parent, const std::string& prefix,
                         std::string* path);
// Creates the directory `path` (which must not exist), mode 0700.
int MakePrivateSubdirectory(const std::string& path);
// Creates `path` (which must not exist, and is no symbolic link), mode 0600.
int WritePrivateFile(const std::string& path, std::string_view bytes);
// The same, mode 0700: a script that is run by its name.
int WritePrivateProgram(const std::string& path, std::string_view bytes);
// The whole content of a file; an error when it cannot be read.
int ReadFileBytes(const std::string& path, std::string* bytes);
bool PathExists(const std::string& path);
// Removes a directory with everything in it; symbolic links are not followed.
void RemoveDirectoryTree(const std::string& path);

// SIGINT, SIGTERM and SIGHUP only set a flag from now on.
void CatchStopSignals();
bool StopSignalCaught();

// ---- Checking paths and files before they are trusted ----------------------

struct PathStatus {
  bool is_directory;
  bool is_regular_file;
  bool is_character_device;
  uint32_t owner;  // user id
  uint32_t mode;   // permission bits
};
// 0 and `*status` for an existing path (symbolic links followed), else errno.
int StatPath(const std::string& path, PathStatus* status);
// The same for an open file: what is judged is what is read.
int HandleStatus(int handle, PathStatus* status);
// 0 when this process may read (kMayRead), write (kMayWrite) and search or run
// (kMaySearch) `path`, judged by its effective ids; else errno.
enum : int { kMaySearch = 1, kMayWrite = 2, kMayRead = 4 };
int AccessPath(const std::string& path, int wanted);
// Opens the device as the UPS port would (without waiting for a carrier) and
// closes it again: 0, ENOTTY when it is no terminal, or the error of the open.
int ProbeTerminalDevice(const std::string& path);

// ---- Signals --------------------------------------------------------------------

// Signals the daemon asks for: SIGHUP (reload) and SIGTERM / SIGINT (stop). The
// handlers only record them; the monitor loop takes them once a cycle.
enum : int { kSignalReload = 1, kSignalStop = 2 };
void CatchDaemonSignals();
// kSignalReload and/or kSignalStop for what arrived since the last call (cleared),
// 0 for nothing. `*stop_signal` names the stop signal ("SIGTERM", "SIGINT").
int TakeDaemonSignals(const char** stop_signal);

// ---- Service manager (the sd_notify datagram protocol) -------------------------

// Each sends one state datagram to $NOTIFY_SOCKET; nothing happens when that is
// not set. Any thread; failures are ignored (the service manager is optional).
// READY=1; STOPPING=1; RELOADING=1 (true) or READY=1 (false).
void NotifyServiceReady();
void NotifyServiceStopping();
void NotifyServiceReloading(bool reloading);
// WATCHDOG=1, when the service manager asked this process for a watchdog
// ($WATCHDOG_USEC, and $WATCHDOG_PID is this process or unset).
void PetServiceWatchdog();
// A hook may run `seconds` (0: without limit): the watchdog time grows by that
// much (or the watchdog is off) until RestoreServiceWatchdog.
void ExtendServiceWatchdog(int64_t seconds);
void RestoreServiceWatchdog();
// The shutdown sequence has begun: the watchdog is off for good, and the two calls
// above change nothing any more.
void StopServiceWatchdog();

#endif  // TERNOX_PLATFORM_PLATFORM_H_

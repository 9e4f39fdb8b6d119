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

// Full path of the running executable (/proc/self/exe); empty if unknown.
std::string ExecutablePath();

// The process environment as NAME=value entries, ended by a null pointer.
// Read-only; any thread.
const char* const* EnvironmentEntries();

// Value of `name` exactly as spelled, or empty if unset. For the few settings that
// are not part of the configuration (runtime directory, power-off commands).
std::string PlainEnvironmentValue(const char* name);

// A closed standard output or pipe must never end the process.
void IgnoreBrokenPipes();

// Runs `program` with `arguments` (argv[1..]) and waits for it without a time
// limit. The child gets a copy of the environment, standard input, output and
// error, default signal dispositions and no other descriptor. Returns the start
// result (0, or errno when the program could not be started); on 0, `*exit_code`
// is its exit code, or 128 + N when signal N ended it. Any thread.
int RunProgram(const std::string& program, const std::vector<std::string>& arguments,
               int* exit_code);

// True if `command_word` names an executable regular file: as a path when it holds
// a "/", else looked up in PATH.
bool IsExecutableCommand(const std::string& command_word);

// Flushes every file system's buffers to disk.
void FlushFileSystems();

// ---- Console (standard output) -------------------------------------------------

// Writes all of `text`. On failure writes a message to standard error and ends the
// process with kExitConsoleFailed: for the command-line, check and configuration
// messages, which must not be silently lost.
void WriteConsole(std::string_view text);

// Writes all of `text` and ignores any failure: the log's console copy and the
// shutdown notice go on whatever standard output is.
void WriteConsoleIgnoringErrors(std::string_view text);

bool ConsoleIsTerminal();

// ---- Clock and waiting ----------------------------------------------------------

struct LocalDateTime {
  int year, month, day, hour, minute, second;
};

// Current local time (honours TZ). Any thread.
LocalDateTime CurrentLocalTime();

// Tests that need a given date replace the clock; nullptr restores the real one.
void SetClockForTesting(LocalDateTime (*clock)());

void SleepMilliseconds(int64_t milliseconds);
[[noreturn]] void SleepForever();

// ---- Files ----------------------------------------------------------------------

// Opens an existing file read-only, close-on-exec. Sets `*handle` on success.
int OpenFileForReading(const std::string& path, int* handle);
// One read of up to `capacity` bytes; `*count` is 0 at end of file or on failure.
int ReadFile(int handle, char* buffer, size_t capacity, size_t* count);
void CloseFile(int handle);

// Appends `bytes` to the file at `path` with one write, creating the file (0644
// before the umask) if it is missing; never truncates. Any failure is returned and
// nothing stays open.
int AppendToFile(const std::string& path, std::string_view bytes);
int AppendToFile(const char* path, std::string_view bytes);  // allocates nothing

// ---- Serial line ----------------------------------------------------------------

// The line settings as the driver holds them.
struct LineControl {
  termios attributes;
};

int OpenSerialDevice(const std::string& path, int* handle);
void CloseSerialDevice(int handle);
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

// ---- Event semaphores, timers, threads, mutex ----------------------------------

// An in-process event semaphore: a post count, posted by timers or code.
struct EventSemaphore {
  std::atomic<uint32_t> posts{0};
};
void PostEventSemaphore(EventSemaphore* sem);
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

// Starts `body` on a new thread that is never joined.
void StartDetachedThread(void (*body)());

// Asks for real-time round-robin scheduling for the calling thread, `step` levels
// above the base level, not inherited by children; refused silently.
void RaiseThreadPriority(int step);

// ---- Instance marker and control queue -----------------------------------------

// $TERNOX_RUNTIME_DIR when set and not empty, else /run/ternox; no trailing "/".
std::string RuntimeDirectory();

// 0: no daemon runs; 1: a daemon runs, link down; 2: a daemon runs, link up.
int ProbeInstanceMarker();
// Creates the runtime directory if needed and the marker, locked for the rest of
// the process's life, in the link-down state.
int CreateInstanceMarker();
void SetInstanceMarkerLinkUp(bool up);

// Binds the control socket (mode 0600), replacing a stale one; a live daemon's
// socket is never touched.
int CreateControlQueue();
// Blocks until a datagram arrives. Returns 0 and fills `*value` and `*sender_uid`
// when it was 4 bytes with credentials; otherwise an error (EMSGSIZE for another
// size, EACCES without credentials).
int ReadControlRequest(uint32_t* value, uint32_t* sender_uid);
uint32_t EffectiveUserId();
// Sends one request value to a running daemon's control socket.
int SendControlRequest(uint32_t value);

#endif  // TERNOX_PLATFORM_PLATFORM_H_

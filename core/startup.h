// The start-up sequence every run of the program goes through.
#ifndef TERNOX_CORE_STARTUP_H_
#define TERNOX_CORE_STARTUP_H_

// Check report, client mode or daemon mode; never returns.
[[noreturn]] void RunTernox(int argc, const char* const* argv);

// The check report for InstanceState, then exit code 0, 1 or 2.
[[noreturn]] void ReportCheck();

#endif  // TERNOX_CORE_STARTUP_H_

#pragma once
// The stop facility: the trap for the interrupt and terminate signals (and hang-up, the terminal
// closing, unless the process was started with it ignored), and the one exit path of the process.
//
// The trap is installed before anything else runs (see InstallStopTrap). On the first signal it
// writes, on standard error,
//   2026/12/14 13:11:25.004512 shutdown: process received signal interrupt
// (UTC date and time to the microsecond), and then either takes the exit path with status 1
// (command mode, the default) or, once the node has entered node mode, wakes the node's
// WaitForStopSignal so that it closes its services before taking the exit path itself. Later
// signals are only counted: one stop, one shutdown. A node whose start-up never reaches
// WaitForStopSignal (a store file locked by another process waits for ever) is ended with status 1
// once the exit limit has passed since the signal, with the watchdog's line below.
//
// The exit path (ExitProcess) runs the exit handlers, last registered first, and ends the process
// with _exit, never std::exit: service threads may still be running, and static destructors must
// not run under them. A watchdog ends the process with status 1 if the exit path has not finished
// 60 seconds after it began, writing
//   shutdown: 1m0s elapsed since shutdown requested; exiting forcefully
// The exit path runs once; a second caller waits for the first to end the process.
//
// Thread safety: every function may be called from any thread.

#include <chrono>
#include <functional>
#include <string>

namespace svcmain {

// Installs the signal handlers and starts the task that watches them. The program calls it from a
// constructor that runs before every other static initialiser, so no task of the process exists
// without the trap. Signals the starting process had blocked (a parent may block them so that a
// signal sent early waits for the trap) are unblocked here. Standard descriptors the process was
// started without are opened on the null device first (common/std_fds.h). SIGPIPE is ignored: a
// write to a pipe or socket whose reader has gone fails with EPIPE. Idempotent.
void InstallStopTrap();

// Handlers of the exit path; run last registered first.
void RegisterExitHandler(std::function<void()> handler);

// Runs the exit handlers and ends the process with `status`. Does not return.
[[noreturn]] void ExitProcess(int status);

// From now on a stop signal does not end the process by itself: it wakes WaitForStopSignal.
void EnterNodeMode();

// Waits until a stop signal has arrived (returns at once when one already has) and returns the
// signal's name. Requires: EnterNodeMode was called.
std::string WaitForStopSignal();

// The name a signal is reported by: "interrupt", "terminated", "hangup", else "signal N".
std::string SignalName(int signal);

// The trap's line for a time and a signal name, without the newline.
std::string TrapLine(std::chrono::system_clock::time_point when, const std::string& signalName);

// Whether WaitForStopSignal has been called.
bool TestOnlyStopSequenceWaiting();

// How long the exit path may take before the watchdog ends the process (60 s unless set).
void TestOnlySetExitLimit(std::chrono::nanoseconds limit);

}  // namespace svcmain

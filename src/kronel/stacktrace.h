#pragma once
// Stack traces for fatal lines and the trace location.

#include <string>

namespace kronel {

// The calling thread's stack, or with `all` the stack of every thread of the process that answers a
// trace request within a second (the calling thread's first). Each thread's trace is headed by
// "thread <id> (<name>)" and is cut at 160,000 bytes for the calling thread and 1,600,000 bytes for
// all threads.
std::string stackTraces(bool all);

}  // namespace kronel

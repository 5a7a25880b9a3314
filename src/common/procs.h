#pragma once
// How many worker threads the process may run at once: the bound that thread pools and counts of
// concurrent tasks take. The machine's processor count unless the program sets it (the
// configuration key numCPU).
//
// Thread safety: any thread may read it; the program sets it at start-up before pools are made.

namespace common {

int MaxProcs();
// Sets the bound; a value below 1 means the machine's processor count. Returns the previous bound.
int SetMaxProcs(int n);

}  // namespace common

#pragma once
// The standard descriptors 0, 1 and 2 of a process that was started with some of them closed.
//
// The kernel hands out the lowest free descriptor, so in a process started as `prog >&-` the
// first file it opens becomes descriptor 1, and everything the program then prints lands in that
// file: in a database, a store or a log. Each program calls OpenStandardDescriptors before it
// opens anything, and a missing standard descriptor then reads and writes the null device.
//
// Thread safety: call OpenStandardDescriptors before any other task of the process opens a
// descriptor; WriteStderr may be called from any thread.

#include <string_view>

namespace common {

// Opens "/dev/null" on each of the descriptors 0, 1 and 2 that is not open; descriptors that are
// open stay as they are. False when one could not be opened (no null device): the caller must not
// go on to open files of its own.
bool OpenStandardDescriptors();

// Writes all of text to descriptor 2, retrying after interrupted and partial writes. A failed
// write ends it silently: standard error is where it would have been told.
void WriteStderr(std::string_view text);

}  // namespace common

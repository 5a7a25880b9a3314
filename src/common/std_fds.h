#pragma once
// The standard descriptors 0, 1 and 2 of a process that was started with some of them closed.
//
// The kernel hands out the lowest free descriptor, so in a process started as `prog >&-` the
// first file it opens becomes descriptor 1, and everything the program then prints lands in that
// file: in a database, a store or a log. Each program calls OpenStandardDescriptors before it
// opens anything, and a missing standard descriptor then reads and writes the null device.
//
// Thread safety: call it before any other task of the process opens a descriptor.

namespace common {

// Opens "/dev/null" on each of the descriptors 0, 1 and 2 that is not open; descriptors that are
// open stay as they are. False when one could not be opened (no null device): the caller must not
// go on to open files of its own.
bool OpenStandardDescriptors();

}  // namespace common

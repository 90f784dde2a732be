// Reading a bundle file for a start: one open, one look at what was opened, a bounded read.
#pragma once

#include <cstdint>
#include <string>

#include "platform/foundation/status.h"

// Larger than any bundle a script application ships, small enough that a start never has to hold
// more than this in memory.
inline constexpr uint64_t kMaxBundleBytes = uint64_t{256} * 1024 * 1024;

// Reads the regular file at `path`, of at most kMaxBundleBytes. Below `beneath` (a folder, given
// without a trailing slash; empty for none) no symbolic link is followed, not even for the folders on
// the way; above it and elsewhere links are followed as usual. Anything but a regular file (a FIFO, a
// device, a folder) is refused without reading from it, so that nothing waits for a writer or reads
// without end. The file's bytes, or why they cannot be read, for the fatal line. Any thread.
Result<std::string> ReadBundleFile(const std::string& path, const std::string& beneath);

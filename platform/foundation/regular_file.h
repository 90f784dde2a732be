// Reading a small file that the application trusts by its name alone, such as the public key in the
// package: whatever else is at the name fails at once and says what it is. Nothing there can pass for
// "no file" (a dangling link is something), make the reader wait (a FIFO, a device), or feed it
// without end (/dev/zero).
//
//   Result<std::string> key = ReadRegularFile(path, 4096);
//   if (!key.ok() && IsNoSuchFile(key.status())) ...;  // nothing at the name
//   else if (!key.ok()) ...;  // something unusable: the message names the path and what is wrong
//
// REQUIRES: nothing; any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "platform/foundation/status.h"

// The contents of the regular file at `path`, which holds at most `maxBytes` bytes. The last part of
// the path is never followed when it is a symbolic link, nothing is waited on, and no more than
// maxBytes + 1 bytes are read.
Result<std::string> ReadRegularFile(const std::string& path, size_t maxBytes);

// What a file of type `mode` is, for a message: "a folder", "a FIFO", "a symbolic link", ...; "not a
// file" for any other type but a regular file.
const char* FileKindName(mode_t mode);

// Whether a failure of ReadRegularFile means that there is nothing at the path, not even a link.
bool IsNoSuchFile(const Status& status);

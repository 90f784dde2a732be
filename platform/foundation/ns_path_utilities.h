// The application container and the platform's directory lookup.
//
// The container is $XDG_DATA_HOME/Tavrel/ (by default ~/.local/share/Tavrel/): Documents/ for the
// application's files, Library/Preferences/ for the user defaults. The folders are made on first use,
// readable by their user only.
#pragma once

#include <string>
#include <vector>

#include "platform/foundation/status.h"

enum NSSearchPathDirectory { NSDocumentDirectory = 9, NSLibraryDirectory = 5 };
enum NSSearchPathDomainMask { NSUserDomainMask = 1 };

// The directories of `directory` in `domains`; here exactly one, made if it is missing (unless
// NSDirectoryLookupsMakeNothing was called), or none when it cannot be made or something that is not
// a folder has its name. With `expandTilde` false a path under $HOME is written with a leading "~".
std::vector<std::string> NSSearchPathForDirectoriesInDomains(NSSearchPathDirectory directory,
                                                             NSSearchPathDomainMask domains, bool expandTilde);

// The same directory in the container, made if it is missing, with why not when it cannot be made
// (as NSCreateDirectoryPath says it), for callers that report the cause. Always expanded.
Result<std::string> NSContainerDirectoryPath(NSSearchPathDirectory directory);

// From this call on, the two lookups above make nothing in this process: they give the directory's
// path whether it is there or not, and fail only when something that is not a folder stands in its
// place. For a process that only looks at the container and must leave it as it found it.
void NSDirectoryLookupsMakeNothing();

// The application container's absolute path, without a trailing slash. Read from the environment on
// every call, so a process (or a test) that changes XDG_DATA_HOME sees the new container.
std::string NSApplicationContainerPath();

// Makes `path` and its missing parents as directories with mode 0700. Ok when `path` is a folder (or
// a link to one) at the end; else why not, naming the first path that stands in the way, e.g.
// "cannot make the folder /c/Library/Preferences: /c/Library is not a folder" (errno ENOTDIR), or the
// errno of the mkdir(2) that failed.
Status NSCreateDirectoryPath(const std::string& path);

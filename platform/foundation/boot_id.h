// The identifier of the machine's current boot, so that a record written in one boot can tell a start
// that died in this boot from one whose traces a power cut may have cut short.
//
// It is the kernel's random boot id (/proc/sys/kernel/random/boot_id), unless the host environment sets
// TAVREL_BOOT_ID, as a test that stands for a reboot does. Nothing when neither gives one.
//
// REQUIRES: nothing; any thread. Read on every call, so a test that changes the variable sees it.
#pragma once

#include <optional>
#include <string>

inline constexpr const char* kBootIdVariable = "TAVREL_BOOT_ID";

std::optional<std::string> CurrentBootId();

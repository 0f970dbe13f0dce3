// Hive files on disk: where they are, reading them, and changing them safely.
//
// Files: with ZUDARAVID_REGISTRY set (and not empty), "machine.reg" and "user.reg" in that
// folder; otherwise /etc/zudaravid/machine.reg and $XDG_CONFIG_HOME/zudaravid/user.reg
// (~/.config/zudaravid/user.reg when XDG_CONFIG_HOME is unset or not absolute). The paths are
// resolved from the environment at every call. A missing file is an empty hive.
//
// Reading takes no lock: a hive is only ever replaced whole by rename, so a reader sees the
// old or the new file. Changing takes an exclusive flock on "<hive>.lock" beside the hive,
// re-reads the hive (another process may have changed it), applies the change, writes
// "<hive>.tmp", fsyncs it, renames it over the hive and fsyncs the folder. The lock file is
// never removed (removing it would let two writers lock different files).
//
// A hive with a malformed line is never written: every change to it fails with ERROR_BADDB,
// so the file keeps all its other keys until a person repairs it.
#pragma once

#include <functional>
#include <string>

#include "platform/com/types.h"
#include "platform/registry/hive.h"

std::string HivePath(HiveKind kind);

// Reads the hive. ERROR_SUCCESS; ERROR_BADDB for a malformed file; ERROR_ACCESS_DENIED when it
// may not be read; ERROR_CANTREAD for other read failures. Sets the calling thread's hive
// error (LastHiveError) to the problem, or clears it.
LONG LoadHive(HiveKind kind, Hive* hive);

// Applies `change` to the current hive under the file lock and saves the result when `change`
// answers ERROR_SUCCESS and sets *changed. Answers the error of loading (as LoadHive), of the
// change, or of saving: ERROR_ACCESS_DENIED when the folder or files may not be written,
// ERROR_CANTWRITE for other write failures; the hive is then unchanged.
LONG ModifyHive(HiveKind kind, const std::function<LONG(Hive& hive, bool* changed)>& change);

// "file:line: what" or "file: what" for the last hive problem met by this thread; empty when
// its last hive access went well.
std::string LastHiveError();

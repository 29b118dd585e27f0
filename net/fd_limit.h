#pragma once
// The process's limit of open descriptors.
//
// A desktop session usually starts programs with a soft limit of 1024 open
// files, far below the hard limit. A server holds one descriptor per
// connection (two while it streams a file), so a burst of clients reaches
// 1024 quickly; the programs raise the soft limit to the hard one at start.

#include <cstdint>

// Raises the soft RLIMIT_NOFILE of the process to its hard limit (to the
// kernel's per-process maximum when the hard limit is unlimited). Returns the
// soft limit in force afterwards, or 0 when it could not be read.
std::uint64_t RaiseOpenFileLimit();

// The soft RLIMIT_NOFILE in force now; 0 when it could not be read.
std::uint64_t OpenFileLimit();

// The debug log in the shared log folder, and the millisecond clock its
// lines and the filter's waits use.
#pragma once

#include <atomic>
#include <cstddef>

#include "kv_types.h"

// Debug log, timing and helpers
constexpr const char *kLogFolder = "/tmp/cups";
constexpr size_t kLogLineMax = 2048;

void DbgMessage(const char *funcName, const char *szMsgFormat, ...) KV_PRINTF(2, 3);
// Set by programs that share the filter's code but not its trace (the stream
// inspector's --quiet): DbgMessage then writes nothing.
extern std::atomic<bool> gDbgMessageOff;
// The job number the log file's lines carry ("[Job N]"): set by job setup
// from the scheduler's arguments before any thread starts.
void SetDebugLogJob(int jobID);
void LogTime(const char *jobID, const char *message);
DWORD GetTickCount(void);

// Elapsed milliseconds between two GetTickCount values, across the wrap.
inline DWORD TickDiff(DWORD later, DWORD earlier) { return later - earlier; }

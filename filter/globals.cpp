// The process-wide values that are left (globals.h says who writes and reads
// each). One process runs one job, so they live for the whole process.
#include "globals.h"
#include "kv_types.h"
#include "status_monitor_library.h"

int gJobID = 0;
std::atomic<BOOL> gJbigThreadExit{FALSE};
std::atomic<BOOL> gSaveToFile{FALSE};
std::atomic<DWORD> count_bytes{0};
std::atomic<int> gOutputSize{0};
std::atomic<int> gMAX_THREAD{1};
cups_page_header2_t ginheader_bak;
FILE *stdoutPRN = nullptr;
void *lib_handle = nullptr;
StatusMonitorApi gStatusMonitor = {};
BOOL gRasterCut = FALSE;
uint64_t gRasterBytesRead = 0;

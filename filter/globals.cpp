// The process-wide values that are left (globals.h says who writes and reads
// each). One process runs one job, so they live for the whole process.
#include "debug_log.h"
#include "globals.h"
#include "kv_types.h"
#include "printer_stream.h"
#include "spool_file.h"
#include "status_monitor_library.h"

int gJobID = 0;
std::atomic<bool> gDbgMessageOff{false};
std::atomic<BOOL> gJbigThreadExit{FALSE};
std::atomic<BOOL> gSaveToFile{FALSE};
std::atomic<DWORD> count_bytes{0};
std::atomic<int> gOutputSize{0};
std::atomic<int> gMAX_THREAD{1};
cups_page_header2_t ginheader_bak;
FILE *stdoutPRN = nullptr;
void *lib_handle = nullptr;
StatusMonitorApi gStatusMonitor = {};
char gSpolFileName[260] = "";
FILE *gSpoolFileHandle = nullptr;
SpoolRecHeader gSpoolFileHeader = {0, 8};
SpoolPageHeader gSpoolPageHeader = {0};
sem_t mutex;
FILE *gPrinterStream = stdout;
BOOL gRasterCut = FALSE;
uint64_t gRasterBytesRead = 0;

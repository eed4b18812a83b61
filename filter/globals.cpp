// The process-wide values of the job. One process runs one job, so these live
// for the whole process; the flags that several threads share are atomics.
#include "debug_log.h"
#include "globals.h"
#include "kv_types.h"
#include "page_intake.h"
#include "printer_stream.h"
#include "settings.h"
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
int gJobResolution = 0;
QueuePaper gQueuePaper = {0, 0};
FILE *stdoutPRN = nullptr;
void *lib_handle = nullptr;
StatusMonitorApi gStatusMonitor = {};
char gSpolFileName[260] = "";
FILE *gSpoolFileHandle = nullptr;
SpoolRecHeader gSpoolFileHeader = {0, 8};
SpoolPageHeader gSpoolPageHeader = {0};
sem_t mutex;
char exePath[128] = "";
FilterSettings gSettings = {};
FILE *gPrinterStream = stdout;
BOOL gRasterCut = FALSE;
uint64_t gRasterBytesRead = 0;

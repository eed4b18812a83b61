// A stand-in for the printer's status-monitor library, for the tests only.
//
// It answers the six operations the filter calls with the filter's records,
// from a scenario file named by the environment variable KV_PRNCTL_SCENARIO,
// and appends one trace line per call to the scenario's trace file so that a
// test can see what the filter asked. Times in the scenario are milliseconds
// since the library was loaded (accounting delays: since the dialog request).
//
// Scenario lines, "key=value", '#' starts a comment line:
//   trace=PATH              trace file (appended)
//   printer=NAME|PORT       one entry of the printer list, in order (repeatable)
//   list_rc=N               result of GetPrinterList_s (0)
//   list_count=N            count reported instead of the number of entries
//   capability=B0,B1        the two capability bytes (C notation: 0x19,34)
//   capability_rc=N         result of SendPrinterControl (0)
//   status_port=TEXT        port of the shared record (default: the listed port)
//   model_id=N              modelID of the shared record
//   toner=N                 UsageRemain[USAGE_REMAIN_CARTRIDGE]
//   error=CODE@FROM-TO      error code present from FROM to TO ms (TO empty:
//                           never clears) (repeatable)
//   err_num=N               ErrNum reported instead of the number of codes
//   cancel_at_ms=N          CancelSignal 1 from N ms on
//   acc_id=TEXT, acc_pwd=TEXT            the user's answers
//   acc_id_delay_ms=N, acc_pwd_delay_ms=N  when they appear after the request
//   acc_unterminated=1      answers fill their whole field, without a zero
//                           when they are as long as the field or longer
//   psm_running=0|1         IsPSMRunning (1)
//   psm_stop_at_ms=N        IsPSMRunning says 0 from N ms on
//
// The build makes variants that export only some operations (KV_STANDIN_OPS,
// a bit per operation), so the filter's handling of missing operations can be
// tested against a real library.
#include "status_monitor_library.h"
#include "kv_types.h"
#include "printer_features.h"
#include "wait_periods.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#ifndef KV_STANDIN_OPS
#define KV_STANDIN_OPS 63
#endif
#ifndef KV_STANDIN_VARIANT
#define KV_STANDIN_VARIANT "full"
#endif

#define KV_OP_LIST 1
#define KV_OP_CONTROL 2
#define KV_OP_QUERY 4
#define KV_OP_RUNNING 8
#define KV_OP_MEMORY 16
#define KV_OP_MEMORY_EX 32

#define KV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kMaxPrinters = 100;
constexpr int kMaxErrors = 64;
constexpr long long kNever = -1;

struct StandinPrinter {
    char name[128];
    char port[128];
};

struct StandinError {
    int code;
    long long fromMs;
    long long toMs; // kNever: stays
};

struct Scenario {
    char trace[512];
    StandinPrinter printers[kMaxPrinters];
    int printerCount;
    int listRc;
    int listCount;
    BOOL hasListCount; // else the count is the number of entries
    BYTE capability[2];
    int capabilityRc;
    char statusPort[256];
    BOOL hasStatusPort;
    int modelId;
    long toner;
    StandinError errors[kMaxErrors];
    int errorCount;
    int errNum;
    BOOL hasErrNum;
    long long cancelAtMs;
    char accId[64];
    char accPwd[64];
    int accUnterminated;
    long long accIdDelayMs;
    long long accPwdDelayMs;
    int psmRunning;
    long long psmStopAtMs;
};

Scenario gScenario;
long long gLoadMs = 0;
pthread_once_t gScenarioOnce = PTHREAD_ONCE_INIT;
std::atomic<long long> gDialogRequestMs{kNever};
std::atomic<int> gStoredJobId{0};

long long NowMs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

long long SinceLoadMs(void)
{
    return NowMs() - gLoadMs;
}

void Copy(char *dst, size_t size, const char *src)
{
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

void Trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Trace(const char *fmt, ...)
{
    if (gScenario.trace[0] == '\0')
        return;
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof(line) - 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    size_t len = (size_t)n < sizeof(line) - 2 ? (size_t)n : sizeof(line) - 2;
    line[len++] = '\n';
    // One write per line: the two threads of the filter may call at once.
    int fd = open(gScenario.trace, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t w = write(fd, line, len);
    (void)w;
    close(fd);
}

void ParseLine(char *line)
{
    size_t len = strlen(line);
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r'))
        line[--len] = '\0';
    if (line[0] == '#' || line[0] == '\0')
        return;
    char *eq = strchr(line, '=');
    if (!eq)
        return;
    *eq = '\0';
    const char *key = line;
    char *value = eq + 1;
    Scenario &s = gScenario;

    if (strcmp(key, "trace") == 0) {
        Copy(s.trace, sizeof(s.trace), value);
    } else if (strcmp(key, "printer") == 0 && s.printerCount < kMaxPrinters) {
        StandinPrinter &p = s.printers[s.printerCount++];
        char *bar = strchr(value, '|');
        if (bar)
            *bar = '\0';
        Copy(p.name, sizeof(p.name), value);
        Copy(p.port, sizeof(p.port), bar ? bar + 1 : "");
    } else if (strcmp(key, "list_rc") == 0) {
        s.listRc = atoi(value);
    } else if (strcmp(key, "list_count") == 0) {
        s.listCount = atoi(value);
        s.hasListCount = TRUE;
    } else if (strcmp(key, "capability") == 0) {
        char *end = nullptr;
        s.capability[0] = (BYTE)strtol(value, &end, 0);
        if (end && *end == ',')
            s.capability[1] = (BYTE)strtol(end + 1, nullptr, 0);
    } else if (strcmp(key, "capability_rc") == 0) {
        s.capabilityRc = atoi(value);
    } else if (strcmp(key, "status_port") == 0) {
        Copy(s.statusPort, sizeof(s.statusPort), value);
        s.hasStatusPort = TRUE;
    } else if (strcmp(key, "model_id") == 0) {
        s.modelId = atoi(value);
    } else if (strcmp(key, "toner") == 0) {
        s.toner = atol(value);
    } else if (strcmp(key, "error") == 0 && s.errorCount < kMaxErrors) {
        StandinError &e = s.errors[s.errorCount++];
        char *end = nullptr;
        e.code = (int)strtol(value, &end, 10);
        e.fromMs = 0;
        e.toMs = kNever;
        if (end && *end == '@') {
            e.fromMs = strtoll(end + 1, &end, 10);
            if (end && *end == '-' && end[1] != '\0')
                e.toMs = strtoll(end + 1, nullptr, 10);
        }
    } else if (strcmp(key, "err_num") == 0) {
        s.errNum = atoi(value);
        s.hasErrNum = TRUE;
    } else if (strcmp(key, "cancel_at_ms") == 0) {
        s.cancelAtMs = atoll(value);
    } else if (strcmp(key, "acc_id") == 0) {
        Copy(s.accId, sizeof(s.accId), value);
    } else if (strcmp(key, "acc_pwd") == 0) {
        Copy(s.accPwd, sizeof(s.accPwd), value);
    } else if (strcmp(key, "acc_unterminated") == 0) {
        s.accUnterminated = atoi(value);
    } else if (strcmp(key, "acc_id_delay_ms") == 0) {
        s.accIdDelayMs = atoll(value);
    } else if (strcmp(key, "acc_pwd_delay_ms") == 0) {
        s.accPwdDelayMs = atoll(value);
    } else if (strcmp(key, "psm_running") == 0) {
        s.psmRunning = atoi(value);
    } else if (strcmp(key, "psm_stop_at_ms") == 0) {
        s.psmStopAtMs = atoll(value);
    }
}

void LoadScenario(void)
{
    memset(&gScenario, 0, sizeof(gScenario));
    gScenario.cancelAtMs = kNever;
    gScenario.psmRunning = 1;
    gScenario.psmStopAtMs = kNever;
    const char *path = getenv("KV_PRNCTL_SCENARIO");
    if (!path || !*path)
        return;
    FILE *f = fopen(path, "r");
    if (!f)
        return;
    char line[1024];
    while (fgets(line, sizeof(line), f))
        ParseLine(line);
    fclose(f);
}

void EnsureScenario(void)
{
    pthread_once(&gScenarioOnce, LoadScenario);
}

__attribute__((constructor)) void OnLoad(void)
{
    gLoadMs = NowMs();
    EnsureScenario();
    Trace("load variant=%s", KV_STANDIN_VARIANT);
}

[[maybe_unused]] const char *ListedPort(const char *name)
{
    const char *port = "";
    for (int i = 0; i < gScenario.printerCount; ++i) {
        if (strcmp(gScenario.printers[i].name, name) == 0)
            port = gScenario.printers[i].port;
    }
    return port;
}

// The printer's state now: error codes, toner, port.
[[maybe_unused]] void FillStatus(pErrorInfo *status, SuppliesInfo *supplies)
{
    long long t = SinceLoadMs();
    if (status) {
        memset(status, 0, sizeof(*status));
        int n = 0;
        for (int i = 0; i < gScenario.errorCount; ++i) {
            const StandinError &e = gScenario.errors[i];
            if (t >= e.fromMs && (e.toMs == kNever || t < e.toMs))
                status->code[n++] = e.code;
        }
        status->ErrNum = gScenario.hasErrNum ? gScenario.errNum : n;
    }
    if (supplies) {
        memset(supplies, 0, sizeof(*supplies));
        supplies->UsageRemain[USAGE_REMAIN_CARTRIDGE] = gScenario.toner;
    }
}

[[maybe_unused]] void FillSharedRecord(const char *printerName, SMCancelJobStruc *record)
{
    memset(record, 0, sizeof(*record));
    record->JobID = gStoredJobId.load();
    long long t = SinceLoadMs();
    record->CancelSignal = (gScenario.cancelAtMs != kNever && t >= gScenario.cancelAtMs) ? 1 : 0;
    SMPrinterInfo &info = record->PInfo;
    Copy(info.PrinterName, sizeof(info.PrinterName), printerName);
    Copy(info.Port, sizeof(info.Port), gScenario.hasStatusPort ? gScenario.statusPort : ListedPort(printerName));
    info.modelID = gScenario.modelId;
    FillStatus(&info.status, &info.supplies);
    info.status.CancelJob = record->CancelSignal;
}

} // namespace

KV_EXPORT const char *KvStandinVariant(void)
{
    return KV_STANDIN_VARIANT;
}

#if KV_STANDIN_OPS & KV_OP_LIST
KV_EXPORT int GetPrinterList_s(PrinterAttribute *list, int capacity, int *count)
{
    EnsureScenario();
    Trace("GetPrinterList_s capacity=%d", capacity);
    if (!list || !count)
        return -1;
    int n = gScenario.printerCount < capacity ? gScenario.printerCount : capacity;
    for (int i = 0; i < n; ++i) {
        memset(&list[i], 0, sizeof(list[i]));
        Copy(list[i].PrinterName, sizeof(list[i].PrinterName), gScenario.printers[i].name);
        Copy(list[i].PortName, sizeof(list[i].PortName), gScenario.printers[i].port);
    }
    *count = gScenario.hasListCount ? gScenario.listCount : n;
    return gScenario.listRc;
}
#endif

#if KV_STANDIN_OPS & KV_OP_CONTROL
KV_EXPORT int SendPrinterControl(PrinterAttribute *printer, int code, void *buffer, int size)
{
    EnsureScenario();
    Trace("SendPrinterControl printer=%.128s port=%.128s code=%d size=%d", printer ? printer->PrinterName : "",
          printer ? printer->PortName : "", code, size);
    if (!printer || !buffer)
        return -1;
    if (code == PRINT_QUERY_CAPABILITY && size == (int)sizeof(PrinterCapability)) {
        BYTE *cap = static_cast<BYTE *>(buffer);
        memset(cap, 0, (size_t)size);
        if (gScenario.capabilityRc == 0) {
            cap[0] = gScenario.capability[0];
            cap[1] = gScenario.capability[1];
        }
        return gScenario.capabilityRc;
    }
    return -1;
}
#endif

#if KV_STANDIN_OPS & KV_OP_QUERY
KV_EXPORT int QueryPrinterStatus(PrinterAttribute *printer, pErrorInfo *status, SuppliesInfo *supplies)
{
    EnsureScenario();
    Trace("QueryPrinterStatus printer=%.128s port=%.128s", printer ? printer->PrinterName : "",
          printer ? printer->PortName : "");
    FillStatus(status, supplies);
    return 0;
}
#endif

#if KV_STANDIN_OPS & KV_OP_RUNNING
KV_EXPORT int IsPSMRunning(void)
{
    EnsureScenario();
    int running = gScenario.psmRunning;
    if (gScenario.psmStopAtMs != kNever && SinceLoadMs() >= gScenario.psmStopAtMs)
        running = 0;
    Trace("IsPSMRunning -> %d", running);
    return running;
}
#endif

#if KV_STANDIN_OPS & KV_OP_MEMORY
KV_EXPORT int ReadWriteMemory(int write, int code, const char *printerName, SMCancelJobStruc *record)
{
    EnsureScenario();
    if (!printerName || !record) {
        Trace("ReadWriteMemory write=%d code=%d null argument", write, code);
        return -1;
    }
    Trace("ReadWriteMemory write=%d code=%d printer=%s JobID=%d CancelReady=%d", write, code, printerName,
          write ? record->JobID : 0, write ? record->CancelReady : 0);
    if (write == 0 && code == 0) {
        FillSharedRecord(printerName, record);
    } else if (write == 1 && code == 1) {
        gStoredJobId.store(record->JobID);
    }
    return 0;
}
#endif

#if KV_STANDIN_OPS & KV_OP_MEMORY_EX
KV_EXPORT int ReadWriteMemoryEx(int write, int code, const char *printerName, SMMemDataEx *record, int size)
{
    EnsureScenario();
    if (!printerName || !record) {
        Trace("ReadWriteMemoryEx write=%d code=%d null argument", write, code);
        return -1;
    }
    Trace("ReadWriteMemoryEx write=%d code=%d printer=%s JobID=%d AccDialogType=%d size=%d", write, code,
          printerName, write ? record->JobID : 0, write ? record->AccDialogType : 0, size);
    if (size != (int)sizeof(SMMemDataEx))
        return -1;
    if (write == 1 && code == 8) {
        gDialogRequestMs.store(NowMs());
    } else if (write == 0 && code == 0) {
        memset(record, 0, sizeof(*record));
        record->JobID = gStoredJobId.load();
        long long asked = gDialogRequestMs.load();
        if (asked != kNever) {
            long long t = NowMs() - asked;
            // A service may fill a field to its last byte and leave the
            // zero out.
            auto answer = [](char *field, size_t size, const char *text) {
                if (gScenario.accUnterminated)
                    memcpy(field, text, strnlen(text, size));
                else
                    Copy(field, size, text);
            };
            if (gScenario.accId[0] && t >= gScenario.accIdDelayMs)
                answer(record->AccID, sizeof(record->AccID), gScenario.accId);
            if (gScenario.accPwd[0] && t >= gScenario.accPwdDelayMs)
                answer(record->AccPwd, sizeof(record->AccPwd), gScenario.accPwd);
        }
    } else if (write == 1 && code == 1) {
        gStoredJobId.store(record->JobID);
    }
    return 0;
}
#endif

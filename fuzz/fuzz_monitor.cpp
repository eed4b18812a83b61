// Fuzz harness: the status-monitor library's answers, and among them the
// accounting prompt's, in a whole job. Both enter the filter the same way:
// through the operations of the library it loads. A stand-in library inside
// the harness answers every call with bytes of the input: the printer list,
// the capability block, the printer status and supplies, whether the
// monitor's service runs, the shared status record (also read by the status
// thread, which watches for a cancel made in the monitor) and the shared
// accounting record with the user's account name and password.
//
// Input:
//   byte 0   the job: bit 0 the A3 model's PPD (else the A4 model's), bit 1
//            abort on printer error (wait for it to clear), bits 2-3 the
//            accounting prompt's mode in the page header (0 none, 1 name,
//            2 name and password, 3 mode 7), bit 4 two pages instead of one
//   byte 1   which operations the library has (bit n: operation n in the
//            order of StatusMonitorApi)
//   byte 2   L: the length of the status thread's answers
//   L bytes  the status thread's answers
//   rest     the answers to the job's own calls, in the order it makes them
//
// An answer is a return value (one signed byte; counts take four bytes)
// and then the record: one byte n, then n patches of the record, each a
// 16-bit offset (little-endian, taken modulo the record's size), a length
// byte and that many bytes; what no patch covers stays zero. An exhausted
// input answers zero. When the job waits for an account name and the input
// has none left, the stand-in cancels the job as the scheduler would.
//
// The stand-in library is put in place of the dlopen of a real one (the
// harness is linked with --wrap for OpenStatusMonitorLibrary, dlsym and
// dlclose), the capability cache goes to the private folder (--wrap for
// BuildCapFileName), the filter's clock runs 200 times faster (--wrap for
// GetTickCount), so that a minute's wait for a printer error is a fraction
// of a second, and its polls are a few milliseconds (--wrap for
// SleepUnlessCancelled).
#include "fuzz_job.h"
#include "status_monitor_library.h"
#include "kv_types.h"
#include "printer_features.h"
#include "raster_options.h"
#include "job_cancel.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <vector>

namespace {

// A stream of answers taken from a part of the input.
struct Answers {
    const uint8_t *data = nullptr;
    size_t size = 0;
    size_t pos = 0;

    bool Empty() const { return pos >= size; }
    uint8_t Byte() { return pos < size ? data[pos++] : 0; }
    int Int32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= (uint32_t)Byte() << (8 * i);
        return (int)v;
    }
    int Return() { return (int)(int8_t)Byte(); }
    void Fill(void *record, size_t recordSize)
    {
        memset(record, 0, recordSize);
        BYTE *p = static_cast<BYTE *>(record);
        unsigned patches = Byte();
        for (unsigned i = 0; i < patches && !Empty(); ++i) {
            size_t offset = (size_t)(Byte() | (Byte() << 8)) % recordSize;
            size_t len = Byte();
            for (size_t k = 0; k < len; ++k) {
                uint8_t b = Byte();
                if (offset + k < recordSize)
                    p[offset + k] = b;
            }
        }
    }
};

std::mutex gLock;
Answers gMain;   // the job's own calls
Answers gThread; // the status thread's
pthread_t gMainThread;
BYTE gOperations = 0;

Answers &Stream()
{
    return pthread_equal(pthread_self(), gMainThread) ? gMain : gThread;
}

// The names the filter gets from the library: terminated, so that a reader
// that runs past the end shows up under the sanitizer.
void TouchName(const char *name)
{
    if (name && strlen(name) > 4096)
        abort();
}

int FakeGetPrinterList(PrinterAttribute *list, int capacity, int *count)
{
    std::lock_guard<std::mutex> hold(gLock);
    Answers &a = Stream();
    int rc = a.Return();
    *count = a.Int32();
    if (capacity > 0)
        a.Fill(list, (size_t)capacity * sizeof(PrinterAttribute));
    return rc;
}

int FakeSendPrinterControl(PrinterAttribute *printer, int, void *buffer, int size)
{
    std::lock_guard<std::mutex> hold(gLock);
    TouchName(printer ? printer->PrinterName : nullptr);
    Answers &a = Stream();
    int rc = a.Return();
    if (buffer && size > 0)
        a.Fill(buffer, (size_t)size);
    return rc;
}

int FakeQueryPrinterStatus(PrinterAttribute *printer, pErrorInfo *status, SuppliesInfo *supplies)
{
    std::lock_guard<std::mutex> hold(gLock);
    TouchName(printer ? printer->PrinterName : nullptr);
    Answers &a = Stream();
    int rc = a.Return();
    a.Fill(status, sizeof(*status));
    a.Fill(supplies, sizeof(*supplies));
    return rc;
}

int FakeIsPSMRunning(void)
{
    std::lock_guard<std::mutex> hold(gLock);
    Answers &a = Stream();
    // A service with nothing more to say has gone away.
    return a.Empty() ? 0 : a.Return();
}

int FakeReadWriteMemory(int write, int, const char *printerName, SMCancelJobStruc *record)
{
    std::lock_guard<std::mutex> hold(gLock);
    TouchName(printerName);
    if (write)
        return 0;
    Answers &a = Stream();
    int rc = a.Return();
    a.Fill(record, sizeof(*record));
    return rc;
}

int FakeReadWriteMemoryEx(int write, int, const char *printerName, SMMemDataEx *record, int size)
{
    if (size != (int)sizeof(SMMemDataEx))
        abort(); // the record's size is the library's
    bool cancel = false;
    int rc = 0;
    {
        std::lock_guard<std::mutex> hold(gLock);
        TouchName(printerName);
        if (write)
            return 0;
        Answers &a = Stream();
        // Nobody answers any more: the scheduler cancels the waiting job.
        cancel = a.Empty();
        rc = a.Return();
        a.Fill(record, sizeof(*record));
    }
    if (cancel)
        RaiseCancel();
    return rc;
}

// The stand-in library's handle: any address that is not a real one.
char gFakeLibrary;

} // namespace

namespace {

void *StandInOperation(const char *name)
{
    struct Entry {
        const char *name;
        void *fn;
    };
    static const Entry table[] = {
        {"GetPrinterList_s", (void *)&FakeGetPrinterList},   {"SendPrinterControl", (void *)&FakeSendPrinterControl},
        {"QueryPrinterStatus", (void *)&FakeQueryPrinterStatus}, {"IsPSMRunning", (void *)&FakeIsPSMRunning},
        {"ReadWriteMemory", (void *)&FakeReadWriteMemory},   {"ReadWriteMemoryEx", (void *)&FakeReadWriteMemoryEx},
    };
    for (size_t i = 0; i < sizeof(table) / sizeof(table[0]); ++i) {
        if (strcmp(name, table[i].name) == 0)
            return (gOperations & (1u << i)) ? table[i].fn : nullptr;
    }
    return nullptr;
}

} // namespace

// The sanitizer runtime looks up its own symbols with dlsym before it is
// ready: the wrapper itself must not be instrumented.
extern "C" void *__real_dlsym(void *, const char *);
extern "C" __attribute__((no_sanitize("address", "undefined"))) void *__wrap_dlsym(void *handle, const char *name)
{
    if (handle != &gFakeLibrary)
        return __real_dlsym(handle, name);
    return StandInOperation(name);
}

extern "C" int __real_dlclose(void *);
extern "C" int __wrap_dlclose(void *handle)
{
    return handle == &gFakeLibrary ? 0 : __real_dlclose(handle);
}

// The filter asks for the library at its places; the stand-in is "found".
extern "C" void *__wrap__Z24OpenStatusMonitorLibraryPKPKci(const char *const *, int)
{
    return &gFakeLibrary;
}

// The capability cache of the queue, in the private folder instead of /tmp.
extern "C" void __real__Z16BuildCapFileNamePcmPKci(char *out, size_t outSize, const char *queue, int IgnorePSM);
extern "C" void __wrap__Z16BuildCapFileNamePcmPKci(char *out, size_t outSize, const char *queue, int IgnorePSM)
{
    char name[256];
    __real__Z16BuildCapFileNamePcmPKci(name, sizeof(name), queue, IgnorePSM);
    const char *base = strrchr(name, '/');
    snprintf(out, outSize, "%s/%s", kvfuzz::PrivateDir().c_str(), base ? base + 1 : name);
}

// The status check's and the prompt's polls wait a few milliseconds (the
// same code runs, as for Sleep in every job harness).
extern "C" BOOL __real__Z20SleepUnlessCancelledijPKSt6atomicIiE(int target, DWORD msec,
                                                                 const std::atomic<BOOL> *stop);
extern "C" BOOL __wrap__Z20SleepUnlessCancelledijPKSt6atomicIiE(int target, DWORD msec,
                                                                 const std::atomic<BOOL> *stop)
{
    return __real__Z20SleepUnlessCancelledijPKSt6atomicIiE(target, msec < 3 ? msec : 3, stop);
}

extern "C" DWORD __real__Z12GetTickCountv(void);
extern "C" DWORD __wrap__Z12GetTickCountv(void)
{
    return __real__Z12GetTickCountv() * 200u;
}

namespace {

std::vector<uint8_t> gRasters[2][4]; // [pages - 1][accounting mode]

template <unsigned Mode> void SetAuthMode(cups_page_header2_t *h)
{
    h->cupsInteger[kRasterAuthMode] = Mode;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    kvfuzz::Init();
    void (*edits[4])(cups_page_header2_t *) = {SetAuthMode<0>, SetAuthMode<1>, SetAuthMode<2>, SetAuthMode<7>};
    for (unsigned pages = 1; pages <= 2; ++pages) {
        for (unsigned mode = 0; mode < 4; ++mode)
            gRasters[pages - 1][mode] = kvfuzz::SmallPageRaster(pages, edits[mode]);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return -1;
    const uint8_t job = data[0];
    const size_t threadPart = data[2] < size - 3 ? data[2] : size - 3;
    {
        std::lock_guard<std::mutex> hold(gLock);
        gOperations = data[1];
        gMainThread = pthread_self();
        gThread = Answers{data + 3, threadPart, 0};
        gMain = Answers{data + 3 + threadPart, size - 3 - threadPart, 0};
    }
    // A capability cache of an earlier input is not this one's.
    std::string cache = kvfuzz::PrivateDir() + "/kvfuzz.dat";
    unlink(cache.c_str());

    kvfuzz::JobInput in;
    in.ppdPath = std::string(KV_PPD_BUILD_DIR) + ((job & 1) ? "/kestrel-kv-t3200.ppd" : "/kestrel-kv-m600.ppd");
    in.overrideFeature = true;
    in.driverFeature = (job & 1) ? (DF_CHIP_B | DF_A3) : 0;
    if (job & 2)
        in.driverFeature |= DF_ABORT_ON_ERROR;
    const std::vector<uint8_t> &raster = gRasters[(job >> 4) & 1][(job >> 2) & 3];
    in.raster = raster.data();
    in.rasterSize = raster.size();
    kvfuzz::CheckHeaderLines(kvfuzz::RunJob(in).stream);
    return 0;
}

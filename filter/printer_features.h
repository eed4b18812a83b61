// The feature word of the PPD (DriverFeature), the capability bytes the
// printer reports, the labels the start-up log prints for them, and the
// printer's name and capability records as the status-monitor library and
// the capability cache exchange them.
#pragma once

#include <cstddef>

#include "kv_types.h"

// DriverFeature: the PPD's 32-bit feature word
constexpr DWORD DF_DISABLE_COMPRESS = 0x00000001;
constexpr DWORD DF_BORDER_FILTER = 0x00000008;
constexpr DWORD DF_TICKET_FILE = 0x00000010;
constexpr DWORD DF_TICKET_FIXED = 0x00000020;
constexpr DWORD DF_ABORT_ON_ERROR = 0x00000040;
constexpr DWORD DF_DISCONNECT_DETECT = 0x00000080;
constexpr DWORD DF_NO_STATUS_MONITOR = 0x00000100;
constexpr DWORD DF_CHIP_B = 0x01000000;
constexpr DWORD DF_A3 = 0x02000000;
constexpr DWORD DF_TREDIX = 0x04000000;

// Capability bytes reported by the printer (PrinterCapability.Feature).
constexpr BYTE CAP0_JBIG = 0x01;
constexpr BYTE CAP0_STORAGE_JOB = 0x02;
constexpr BYTE CAP0_QTY = 0x04;
constexpr BYTE CAP0_LSU = 0x08;
constexpr BYTE CAP0_CHECKSUM = 0x10;
constexpr BYTE CAP0_IMPR = 0x20;
constexpr BYTE CAP0_RAW_DATA = 0x40;
constexpr BYTE CAP0_TWO_BIT_600 = 0x80;
constexpr BYTE CAP1_SSL = 0x01;
constexpr BYTE CAP1_SW_TONERSAVE = 0x02;
constexpr BYTE CAP1_RET_600 = 0x04;
constexpr BYTE CAP1_ACCOUNTING = 0x08;
constexpr BYTE CAP1_S3 = 0x10;
constexpr BYTE CAP1_1200 = 0x20;
constexpr BYTE CAP1_DISABLE_AUTO = 0x40;

// A bit and the label the start-up log prints for it ("label" with %d).
struct BitLabel {
    DWORD bit;
    const char *label;
};

// In the order the start-up log lists them.
constexpr BitLabel kDriverFeatureLabels[] = {
    {DF_DISABLE_COMPRESS, "Disable Compress = %d"},
    {DF_BORDER_FILTER, "Border filter = %d"},
    {DF_TICKET_FILE, "ZDR Mode 0 = %d"},
    {DF_TICKET_FIXED, "ZDR Mode 1 = %d"},
    {DF_ABORT_ON_ERROR, "Abort job when error = %d"},
    {DF_DISCONNECT_DETECT, "Disconnection detect = %d"},
    {DF_NO_STATUS_MONITOR, "Disable status monitor = %d"},
    {DF_CHIP_B, "Q7X Chip = %d"},
    {DF_A3, "A3 = %d"},
    {DF_TREDIX, "Tredix = %d"},
};

constexpr BitLabel kCapability0Labels[] = {
    {CAP0_JBIG, "Jbig = %d"},
    {CAP0_STORAGE_JOB, "storage job = %d"},
    {CAP0_QTY, "QTY = %d"},
    {CAP0_LSU, "LSU = %d"},
    {CAP0_CHECKSUM, "Checksum = %d"},
    {CAP0_IMPR, "IMPR = %d"},
    {CAP0_RAW_DATA, "raw data = %d"},
    {CAP0_TWO_BIT_600, "two bit 600 = %d"},
};

constexpr BitLabel kCapability1Labels[] = {
    {CAP1_SSL, "SSL = %d"},
    {CAP1_SW_TONERSAVE, "SW tonersave = %d"},
    {CAP1_RET_600, "600 RET = %d"},
    {CAP1_ACCOUNTING, "Accounting = %d"},
    {CAP1_S3, "S3 = %d"},
    {CAP1_1200, "1200*1200 = %d"},
    {CAP1_DISABLE_AUTO, "Disable auto = %d"},
};

// The printer's name and port and its capability block, as the status-monitor
// library and the capability cache exchange them (the library's other records
// are in status_monitor_library.h). Little-endian, no gaps; texts are
// zero-terminated.
#pragma pack(push, 1)

struct PrinterCapability {
    BYTE Feature[2];
    BYTE reserved[1024];
};

struct PrinterAttribute {
    char PrinterName[128];
    char PortName[128];
    BYTE reserved[1024];
};

#pragma pack(pop)

static_assert(sizeof(PrinterCapability) == 1026);
static_assert(sizeof(PrinterAttribute) == 1280);
static_assert(offsetof(PrinterAttribute, PortName) == 128);

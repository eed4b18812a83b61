// What a controller generation means for the job stream: the JBIG profile,
// the checksum word, the page header's method byte, the back-side turn and
// the screen rule. One row per generation; the feature word's generation bit
// picks the row. A new generation that uses one of the checksum kinds below
// is one new row here (the filter and the stream inspector both read the
// row); a new kind of checksum word also needs its function in the filter
// and its check in the inspector, which refuses a kind it has no check for.
#pragma once

#include "job_info.h"
#include "kv_types.h"
#include "page_checksum.h"
#include "printer_features.h"

// How a generation's checksum word is made.
enum ChecksumKind {
    CHECKSUM_SAMPLED_BYTES, // a sum of sampled bytes of the page
    CHECKSUM_CORNER_BYTES,  // the four corner bytes, replaced by a marker in the page data
};

struct ControllerProfile {
    DWORD dwFeatureBit;           // DriverFeature bit that selects the row; 0 on the last row
    const char *name;             // "first generation", "second generation"
    int jbigOptions;              // JBIG option word, also the job header's "JBIG,00,%2d" value
    BOOL bKeepBih;                // the 20-byte BIH stays in front of the page data
    DWORD (*Checksum)(JobInfo *); // the page's checksum word
    ChecksumKind checksumKind;    // what that word holds
    BYTE methodPlain;             // page header CompMethod, JBIG without checksum word
    BYTE methodChecksum;          // page header CompMethod, JBIG with checksum word
    BOOL bTurnBackSides;          // long-edge duplex back sides are turned by the filter
                                  // unless the printer takes the IMPR command
    BOOL bLsuScreen;              // an LSU printer gets its own 212 lpi screen
    BOOL bA3TakesImpr;            // on the A3 engine the printer always takes IMPR
    const char *szPlainMethodName;    // the inspector's name of methodPlain
    const char *szChecksumMethodName; // the inspector's name of methodChecksum
};

// Newest generation first; the last row (bit 0) is the first generation and
// applies when no generation bit is set.
constexpr ControllerProfile kControllerProfiles[] = {
    {DF_CHIP_B, "second generation", 64, TRUE, DataPatternChkSum_new, CHECKSUM_CORNER_BYTES, 2, 4, TRUE, TRUE, TRUE,
     "JBIG with BIH", "JBIG with BIH, second-generation checksum word"},
    {0, "first generation", 8, FALSE, DataPatternChkSum, CHECKSUM_SAMPLED_BYTES, 1, 3, FALSE, FALSE, FALSE, "JBIG without BIH",
     "JBIG without BIH, first-generation checksum word"},
};

// The profile of the controller generation the feature word names.
constexpr const ControllerProfile &ControllerProfileOf(DWORD DriverFeature)
{
    for (const ControllerProfile &p : kControllerProfiles) {
        if (p.dwFeatureBit == 0 || (DriverFeature & p.dwFeatureBit) != 0)
            return p;
    }
    return kControllerProfiles[sizeof(kControllerProfiles) / sizeof(kControllerProfiles[0]) - 1];
}

// The profile whose page header method byte is `method` (with or without the
// checksum word); null for a raw page (0) or an unknown byte.
constexpr const ControllerProfile *ControllerProfileOfMethod(BYTE method)
{
    for (const ControllerProfile &p : kControllerProfiles) {
        if (method != 0 && (p.methodPlain == method || p.methodChecksum == method))
            return &p;
    }
    return nullptr;
}

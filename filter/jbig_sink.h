// The JBIG encoder's output sink: where Tolvin_JBIGCompression has JBIG-KIT
// deliver the encoded stream. Only the compression module and its test use
// it; the rest of the filter calls Tolvin_JBIGCompression (jbig_page.h).
#pragma once

#include "kv_types.h"

#include <cstddef>

// The encoder's output sink context. JBIG-KIT hands its callback one user
// pointer, so the sink's values travel together in this record.
struct JbigSink {
    BYTE *usr_buf;              // start of the caller's output buffer
    unsigned long usr_capacity; // bytes usr_buf holds; nothing is stored past them
    unsigned long *usr_len;     // bytes kept so far (the caller's TotalOutLen)
    unsigned long *usr_count;   // chunks delivered so far (the caller's OutJBGDataTimes)
    long usr_rmheader;          // non-zero: the first chunk (the BIH) is not kept
};
// JBIG-KIT output callback; `outBuf` is the library's user pointer, a JbigSink.
void OutJBIGData(unsigned char *start, size_t len, void *outBuf);

// JBIG coding of a 1-bit page.
#pragma once

#include "kv_types.h"

// Encodes a 1-bit page (1 = black, lines of ceil(width/8) bytes) as one JBIG
// stripe into `outbuf`, which holds `outCapacity` bytes. Returns the length of
// the kept stream; when it exceeds `outCapacity`, only the first `outCapacity`
// bytes were stored and the caller must retry with a larger buffer.
long Tolvin_JBIGCompression(unsigned long width, unsigned long height, BYTE *inbuf, BYTE *outbuf,
                            unsigned long outCapacity, unsigned long *TotalOutLen,
                            unsigned long *OutJBGDataTimes, int order, int options, long RemoveHeader);

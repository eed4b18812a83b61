// JBIG page compression: encodes one whole 1-bit page held in memory as a
// single-stripe JBIG (ITU-T T.82) stream, driven through JBIG-KIT the way its
// pbmtojbg tool does (init, layers, options, out, free). The encoder's output
// lands directly in the caller's buffer; the first controller generation gets
// the stream without its 20-byte image header (BIH).
#include "jbig_sink.h"
#include "debug_log.h"
#include "jbig_page.h"
#include "kv_types.h"

#include <cstring>

// JBIG-KIT's header declares C functions without C++ linkage.
extern "C" {
#include <jbig.h>
}

namespace {

const char kCompressTag[] = "Tolvin_JBIGCompression";

} // namespace

// One chunk of the encoder's stream. The chunk is stored at the current kept
// length; the length then advances by the chunk's size, except for the first
// chunk (the BIH) when the header is to be dropped: it is stored but not
// counted, so the next chunk overwrites it. Bytes that would land at or past
// the buffer's capacity are not stored, but the length keeps counting so that
// the caller learns how large the stream is.
void OutJBIGData(unsigned char *start, size_t len, void *outBuf)
{
    JbigSink *sink = static_cast<JbigSink *>(outBuf);
    if (!sink || !sink->usr_len || !sink->usr_count)
        return;

    unsigned long kept = *sink->usr_len;
    if (sink->usr_buf && start && kept < sink->usr_capacity) {
        unsigned long room = sink->usr_capacity - kept;
        size_t copy = len < room ? len : (size_t)room;
        memcpy(sink->usr_buf + kept, start, copy);
    }

    *sink->usr_count += 1;
    if (!(sink->usr_rmheader != 0 && *sink->usr_count == 1))
        *sink->usr_len = kept + (unsigned long)len;
}

long Tolvin_JBIGCompression(unsigned long width, unsigned long height, BYTE *inbuf, BYTE *outbuf,
                            unsigned long outCapacity, unsigned long *TotalOutLen,
                            unsigned long *OutJBGDataTimes, int order, int options, long RemoveHeader)
{
    DWORD dwStart = GetTickCount();
    long rc = 0;

    DbgMessage(kCompressTag, "In, width = %lu, height = %lu, order = %d, options = %d, RemoveHeader = %ld", width,
               height, order, options, RemoveHeader);

    if (width == 0 || height == 0) {
        // JBIG-KIT refuses an empty image; such a page has no data to send.
        DbgMessage(kCompressTag, "empty page %lu x %lu, nothing encoded", width, height);
    } else if (!inbuf || !outbuf || !TotalOutLen || !OutJBGDataTimes) {
        DbgMessage(kCompressTag, "missing buffer or counter, nothing encoded");
    } else {
        JbigSink sink = {outbuf, outCapacity, TotalOutLen, OutJBGDataTimes, RemoveHeader};
        unsigned char *bitmaps[1] = {inbuf};
        struct jbg_enc_state encoder;

        jbg_enc_init(&encoder, width, height, 1, bitmaps, OutJBIGData, &sink);
        // Setting the layer count resets the stripe height, so the options,
        // which set the stripe to the whole page, must come after it.
        jbg_enc_layers(&encoder, 0);
        jbg_enc_options(&encoder, order, options, height, 0, 0);
        jbg_enc_out(&encoder);
        jbg_enc_free(&encoder);

        rc = (long)*TotalOutLen;
        DbgMessage(kCompressTag, "chunks = %lu, length = %lu", *OutJBGDataTimes, *TotalOutLen);
        if (*TotalOutLen > outCapacity)
            DbgMessage(kCompressTag, "stream of %lu bytes does not fit in %lu bytes", *TotalOutLen, outCapacity);
    }

    DbgMessage(kCompressTag, "Out, using %f sec, rc = %ld", TickDiff(GetTickCount(), dwStart) / 1000.0, rc);
    return rc;
}

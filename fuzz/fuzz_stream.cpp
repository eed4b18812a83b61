// Fuzz harness: the stream inspector's parser (the library behind
// kvgdi-inspect and the tests). The input is a job stream; pages are
// decrypted with a fixed key and IV.
#include "kvgdi_stream.h"
#include "kv_types.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    KvgdiParseOptions options;
    options.key = "FuzzPageKey0123X";
    options.iv = "FuzzPageIv456789";
    KvgdiStream stream;
    BOOL ok = KvgdiParseStream(data, size, &options, &stream);
    // The outcome and the pages agree with what the reader promises.
    if (ok != stream.bOk || (!ok && stream.errorOffset > size))
        abort();
    for (const KvgdiPage &page : stream.pages) {
        if (page.offset + page.blockSize > size)
            abort();
    }
    for (const std::string &line : stream.headerLines)
        (void)KvgdiPrintable(line);
    return 0;
}

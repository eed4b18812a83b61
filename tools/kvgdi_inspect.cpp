// kvgdi-inspect: reads a printer job stream made by the filter and prints its
// job header, every page block with all page header fields, the decoded data
// size and the checksum verdict, and the trailer. Optionally writes every
// page as an image. Exit status: 0 when the stream is well formed, every
// checksum holds and every page has the size of its paper code (the
// printable area at the job's resolution, turned when the code says so, two
// planes stacked on a red and black page); 1 when it is malformed, a checksum
// fails or a page does not fit its paper code; 2 on a usage or file error.
#include "kvgdi_stream.h"
#include "debug_log.h"
#include "kv_types.h"
#include "page_header.h"
#include "settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Usage(FILE *fp)
{
    fprintf(fp,
            "usage: kvgdi-inspect [--settings FILE] [--out-dir DIR] [--quiet] [FILE | -]\n"
            "       kvgdi-inspect --help\n"
            "Decodes and checks a printer job stream written by rastertopwg2.\n"
            "  FILE              job stream to read; standard input when missing or \"-\"\n"
            "  --settings FILE   settings file with PageKey and PageIv for encrypted pages\n"
            "                    (default: $RASTERTOPWG2_SETTINGS, else the installed one)\n"
            "  --out-dir DIR     write page-NNN.pbm (1-bit) or page-NNN.pgm (2-bit) per page;\n"
            "                    two-plane pages give page-NNN-black.pbm and page-NNN-red.pbm\n"
            "  --quiet           print only the result line (and errors), no trace lines\n"
            "  -h, --help        print this text\n"
            "Exit status: 0 well formed, 1 malformed, bad checksum or page not fitting its\n"
            "paper, 2 usage or file error.\n");
}

void PrintHeader(const KvgdiStream &s)
{
    if (!s.bHasHeader) {
        printf("job header: none\n");
        return;
    }
    printf("job header: %zu bytes\n", s.headerSize);
    // The reset sequence's three lines, then the zero block, then the PJL lines.
    for (size_t i = 0; i < s.headerLines.size(); ++i) {
        printf("  %s\n", KvgdiPrintable(s.headerLines[i]).c_str());
        if (i == 2)
            printf("  (512 zero bytes)\n");
    }
    if (!s.jcl.empty())
        printf("JCL at offset %zu: %zu bytes: %s\n", s.jclOffset, s.jcl.size(), KvgdiPrintable(s.jcl).c_str());
}

void PrintPage(const KvgdiPage &page, int number)
{
    const KvgdiPageHeader &h = page.header;
    printf("page %d at offset %zu: block of %zu bytes\n", number, page.offset, page.blockSize);
    printf("  idf: %.3s\n", (const char *)h.idf);
    printf("  page_width: %u\n", h.page_width);
    printf("  page_height: %u\n", h.page_height);
    printf("  datasize: %u\n", h.datasize);
    printf("  compsize: %u\n", h.compsize);
    printf("  blackDots: %u\n", h.blackDots);
    printf("  paper_type: %u\n", h.paper_type);
    printf("  MediaType: %u\n", h.MediaType);
    printf("  MediaPosition: %u\n", h.MediaPosition);
    printf("  OutBin: %u\n", h.OutBin);
    printf("  Bits: %u\n", h.Bits);
    printf("  Colors: %u\n", h.Colors);
    printf("  ColorMode: %u\n", h.ColorMode);
    printf("  CompMethod: %u (%s)\n", h.CompMethod, KvgdiCompMethodName(h.CompMethod));
    if (page.bEncrypted)
        printf("  data: %zu bytes: length word and %u bytes of AES-128-CBC ciphertext of %u bytes\n",
               page.blockSize - PAGE_BLOCK_PREFIX, page.cipherLen, h.compsize);
    else
        printf("  data: %u bytes\n", h.compsize);
    if (h.CompMethod != 0)
        printf("  JBIG: %u bytes%s, options %u\n", page.jbigLen, page.bFullBie ? " with BIH" : ", BIH rebuilt",
               page.bihOptions);
    printf("  decoded: %u x %u bits, %zu bytes, %u black dots%s\n", page.bitWidth, page.lines, page.bitmap.size(),
           page.blackDotsCounted, page.blackDotsCounted == h.blackDots ? "" : " (differs from blackDots)");
    printf("  size: %s%s\n", page.bSizeFits ? "fits " : "DOES NOT FIT ", page.sizeNote.c_str());
    switch (page.checksum) {
    case KVS_CHECKSUM_NONE:
        printf("  checksum: none\n");
        break;
    case KVS_CHECKSUM_OK:
    case KVS_CHECKSUM_BAD: {
        const char *verdict = page.checksum == KVS_CHECKSUM_OK ? "OK" : "BAD";
        if (h.CompMethod == 3)
            printf("  checksum: %s (word %u, sum over the page %u)\n", verdict, page.checksumWord,
                   page.checksumComputed);
        else
            printf("  checksum: %s (word 0x%08X, corners as sent %02X %02X %02X %02X, restored)\n", verdict,
                   page.checksumWord, page.cornersDecoded[0], page.cornersDecoded[1], page.cornersDecoded[2],
                   page.cornersDecoded[3]);
        break;
    }
    }
}

void PrintTrailer(const KvgdiStream &s)
{
    if (!s.bHasTrailer)
        return;
    printf("trailer at offset %zu%s%s:\n", s.trailerOffset, s.bCancelled ? ", cancelled job" : "",
           s.bAlignment ? ", with alignment line" : "");
    for (const std::string &line : s.trailerLines)
        printf("  %s\n", KvgdiPrintable(line).c_str());
}

} // namespace

namespace {

// The command line.
struct InspectArgs {
    const char *settingsPath = nullptr;
    const char *outDir = nullptr;
    const char *input = "-";
    bool quiet = false;
};

// Reads the command line; returns -1 to go on, else the exit status.
int ParseArgs(int argc, char *argv[], InspectArgs *args)
{
    bool haveInput = false;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (strcmp(a, "--settings") == 0 && i + 1 < argc) {
            args->settingsPath = argv[++i];
        } else if (strcmp(a, "--out-dir") == 0 && i + 1 < argc) {
            args->outDir = argv[++i];
        } else if (strcmp(a, "--quiet") == 0) {
            args->quiet = true;
        } else if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            Usage(stdout);
            return 0;
        } else if ((a[0] != '-' || strcmp(a, "-") == 0) && !haveInput) {
            args->input = a;
            haveInput = true;
        } else {
            Usage(stderr);
            return 2;
        }
    }
    return -1;
}

// The page key and IV from the settings file named, or the one the
// environment names. FALSE when a named file cannot be read.
bool ReadPageKey(const char *settingsPath, FilterSettings *settings, KvgdiParseOptions *options)
{
    if (settingsPath) {
        if (!LoadFilterSettings(settingsPath, settings)) {
            fprintf(stderr, "kvgdi-inspect: cannot read settings file %s\n", settingsPath);
            return false;
        }
    } else {
        LoadFilterSettingsFromEnvironment(settings);
    }
    if (settings->bPageKey) {
        options->key = settings->PageKey;
        options->iv = settings->PageIv;
    }
    return true;
}

// Writes each page's images into outDir; returns 0, or 2 when one cannot be
// written.
int WriteImages(KvgdiStream *stream, const char *outDir, bool quiet)
{
    std::string error;
    for (size_t i = 0; i < stream->pages.size(); ++i) {
        std::vector<std::string> written;
        if (!KvgdiWritePageImages(&stream->pages[i], (int)i + 1, outDir, &written, &error)) {
            fprintf(stderr, "kvgdi-inspect: %s\n", error.c_str());
            return 2;
        }
        if (!quiet)
            for (const std::string &path : written)
                printf("wrote %s\n", path.c_str());
    }
    return 0;
}

// The result line, and the exit status: 1 for a malformed stream, a bad
// checksum or a page that does not fit its paper code, else `status`.
int ReportResult(const KvgdiStream &stream, const char *input, int status)
{
    int badChecksums = 0;
    for (const KvgdiPage &page : stream.pages)
        if (page.checksum == KVS_CHECKSUM_BAD)
            ++badChecksums;

    if (!stream.bOk) {
        printf("result: malformed stream at offset %zu: %s (%zu pages read before)\n", stream.errorOffset,
               stream.error.c_str(), stream.pages.size());
        fprintf(stderr, "kvgdi-inspect: %s: offset %zu: %s\n", input, stream.errorOffset, stream.error.c_str());
        return 1;
    }
    if (badChecksums || stream.misfitPages) {
        printf("result: %zu pages", stream.pages.size());
        if (badChecksums)
            printf(", %d with a bad checksum", badChecksums);
        if (stream.misfitPages)
            printf(", %zu whose size does not fit the paper code", stream.misfitPages);
        printf("\n");
        for (size_t i = 0; i < stream.pages.size(); ++i)
            if (!stream.pages[i].bSizeFits)
                fprintf(stderr, "kvgdi-inspect: %s: page %zu does not fit its paper: %s\n", input, i + 1,
                        stream.pages[i].sizeNote.c_str());
        return 1;
    }
    if (status == 0)
        printf("result: OK, %zu pages%s\n", stream.pages.size(), stream.bCancelled ? ", cancelled job" : "");
    return status;
}

} // namespace

int main(int argc, char *argv[])
{
    InspectArgs args;
    const int argsStatus = ParseArgs(argc, argv, &args);
    if (argsStatus >= 0)
        return argsStatus;
    // The settings reader and the decoder share the filter's code, whose
    // trace lines ("DEBUG: ...") are for the scheduler's log, not for a
    // quiet run.
    if (args.quiet)
        gDbgMessageOff = true;

    FilterSettings settings;
    KvgdiParseOptions options;
    if (!ReadPageKey(args.settingsPath, &settings, &options))
        return 2;

    std::vector<BYTE> data;
    std::string error;
    if (!KvgdiReadFile(args.input, &data, &error)) {
        fprintf(stderr, "kvgdi-inspect: %s\n", error.c_str());
        return 2;
    }

    KvgdiStream stream;
    KvgdiParseStream(data.data(), data.size(), &options, &stream);
    explicit_bzero(&settings, sizeof(settings));

    if (!args.quiet) {
        printf("stream: %s, %zu bytes\n", strcmp(args.input, "-") == 0 ? "(standard input)" : args.input,
               data.size());
        PrintHeader(stream);
        for (size_t i = 0; i < stream.pages.size(); ++i)
            PrintPage(stream.pages[i], (int)i + 1);
        PrintTrailer(stream);
    }

    const int status = args.outDir ? WriteImages(&stream, args.outDir, args.quiet) : 0;
    return ReportResult(stream, args.input, status);
}

// Reading a KVGDI job stream: the PJL job header, an optional JCL string, the
// page blocks ("\033E", a 32-byte page header, the page data) and the PJL
// trailer. Every page is decrypted and decoded back to its bitmap and its
// checksum word is checked, independently of the filter's own code paths.
//
// The reader never trusts a length before it has checked that the stream
// holds the bytes, and never sizes a buffer beyond what the stream can hold
// or beyond KVS_MAX_PAGE_BYTES for a decoded page.
#pragma once

#include "kv_types.h"
#include "paper_table.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Largest decoded page accepted: a 1200-dpi A3 page of two 2-bit planes holds
// about 140 MB.
constexpr uint64_t KVS_MAX_PAGE_BYTES = 512ull << 20;
// Longest job header text (the filter builds it in 2048 bytes).
constexpr size_t KVS_MAX_HEADER_TEXT = 64 * 1024;

// The page header as it travels (all fields as read).
struct KvgdiPageHeader {
    BYTE idf[4];
    DWORD page_width; // pixels
    DWORD page_height; // lines, both planes of a two-plane page
    DWORD datasize;
    DWORD compsize;
    DWORD blackDots;
    BYTE paper_type;
    BYTE MediaType;
    BYTE MediaPosition;
    BYTE OutBin;
    BYTE Bits;
    BYTE Colors;
    BYTE ColorMode;
    BYTE CompMethod;
};

enum KvgdiChecksumVerdict {
    KVS_CHECKSUM_NONE = 0, // the page carries no checksum word
    KVS_CHECKSUM_OK = 1,
    KVS_CHECKSUM_BAD = 2,
};

struct KvgdiPage {
    size_t offset = 0;     // of the "\033E" that opens the block
    size_t dataOffset = 0; // first byte after the page header
    size_t blockSize = 0;  // 34 + the data bytes the block takes in the stream
    KvgdiPageHeader header = {};
    BOOL bEncrypted = FALSE;
    DWORD cipherLen = 0;  // L of an encrypted block
    DWORD jbigLen = 0;    // JBIG bytes of the plaintext (0 for raw data)
    BOOL bFullBie = FALSE; // the data carried its own 20-byte BIH
    BYTE bihOptions = 0;   // options byte of the BIH that was decoded
    // Checksum word (CompMethod 3 and 4).
    KvgdiChecksumVerdict checksum = KVS_CHECKSUM_NONE;
    DWORD checksumWord = 0;     // as carried after the JBIG data
    DWORD checksumComputed = 0; // first generation: the sum over the decoded page
    BYTE cornersDecoded[4] = {}; // second generation: corner bytes as decoded
    // Decoded page: `lines` lines of `bytesPerLine` bytes, 1 or 2 bits per
    // pixel as `header.Bits` says, 1 = black; two-plane pages hold the black
    // plane then the red plane. Second-generation corners are restored from
    // the checksum word.
    DWORD bitWidth = 0; // page_width x Bits
    DWORD bytesPerLine = 0;
    DWORD lines = 0;
    DWORD blackDotsCounted = 0; // set bits of the decoded page (before restoring corners for CompMethod 4)
    std::vector<BYTE> bitmap;
    // Whether the page's size fits its paper code at the job's resolution
    // (KvgdiCheckPageSize); `sizeNote` says what was checked, or why it
    // does not fit.
    BOOL bSizeFits = FALSE;
    std::string sizeNote;
};

struct KvgdiStream {
    BOOL bHasHeader = FALSE;
    size_t headerSize = 0;                // bytes from the start through the ENTER LANGUAGE line
    std::vector<std::string> headerLines; // raw text lines without CR LF; the zero block as an empty line is not listed
    BOOL bEncryption = FALSE;             // "@PJL SET ENCRYPTION = SSL" seen
    DWORD resolution = 0;                 // of the "@PJL SET RESOLUTION=" line; 0 when there is none
    size_t misfitPages = 0;               // pages whose size does not fit their paper code
    size_t jclOffset = 0;
    std::string jcl;                      // bytes between the header and the first page block
    std::vector<KvgdiPage> pages;
    BOOL bHasTrailer = FALSE;
    size_t trailerOffset = 0;
    std::vector<std::string> trailerLines; // raw lines without CR LF
    BOOL bCancelled = FALSE;               // the trailer carries the cancel lines
    BOOL bAlignment = FALSE;               // the trailer carries the 512-byte alignment line
    // Outcome: bOk FALSE means the stream is malformed at errorOffset.
    BOOL bOk = FALSE;
    size_t errorOffset = 0;
    std::string error;
};

struct KvgdiParseOptions {
    const char *key = nullptr; // 16 characters, for encrypted pages
    const char *iv = nullptr;  // 16 characters
};

// Parses a whole job stream held in memory. Returns stream->bOk; on failure
// the pages before the fault are kept and the error names its offset.
BOOL KvgdiParseStream(const BYTE *data, size_t size, const KvgdiParseOptions *options, KvgdiStream *stream);

// Reads the page header of the block that starts at `block` ("\033E", then
// "GDI\0" and the rest of the 32-byte page header) into `header`, the fields
// as they travel and unchecked. FALSE when fewer than PAGE_BLOCK_PREFIX bytes
// are left or the block does not begin so.
BOOL KvgdiReadPageHeader(const BYTE *block, size_t size, KvgdiPageHeader *header);

// Whether a page of `header` fits its paper code at `resolution` dots per
// inch. A paper of the printer's table (code without bit 0x80) is printed on
// its printable area, the paper less 12 points on every side, in pixels at
// the resolution rounded up to a multiple of 32; with bit 0x80 (the codes the
// A3 engine takes turned) the width and height change places; a two-plane
// page (Colors 2) holds two such planes one below the other. The custom code
// 96 has no fixed size: its planes must only have widths and heights that
// are multiples of 32. `note` says what the page should be, or what is wrong.
BOOL KvgdiCheckPageSize(const KvgdiPageHeader &header, DWORD resolution, std::string *note);

// Reads a whole file, or standard input for "-".
BOOL KvgdiReadFile(const char *path, std::vector<BYTE> *data, std::string *error);

// Writes a page's images into `dir`: page-NNN.pbm (P4, 1 = black) for 1-bit
// pages, page-NNN.pgm (P5) for 2-bit pages, and for two-plane pages one image
// per plane (page-NNN-black, page-NNN-red). `number` counts from 1.
BOOL KvgdiWritePageImages(const KvgdiPage *page, int number, const char *dir, std::vector<std::string> *written,
                          std::string *error);

// Text with ESC and other control bytes shown as <ESC>, <00>, ...
std::string KvgdiPrintable(const std::string &raw);

// Short description of a CompMethod value.
const char *KvgdiCompMethodName(BYTE method);

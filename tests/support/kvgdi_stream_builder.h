// Builds KVGDI job streams for the tests from the stream's documented format,
// with JBIG-KIT's encoder and OpenSSL's AES used directly (not the filter's
// code), and runs the kvgdi-inspect program.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kvtest {

using Bytes = std::vector<uint8_t>;

// A complete JBIG BIE of a 1-bit image (lines of ceil(width/8) bytes): one
// plane, one layer, one stripe of `height` lines, MX 0, the given options.
Bytes JbigEncodeBie(const Bytes &bitmap, unsigned long width, unsigned long height, int options);

// Decodes a BIE with JBIG-KIT; false when it does not decode completely.
bool JbigDecodeBie(const Bytes &bie, Bytes *bitmap, unsigned long *width, unsigned long *height);

// AES-128-CBC with PKCS#7 padding through OpenSSL.
Bytes OpenSslEncrypt(const Bytes &plain, const std::string &key, const std::string &iv);
bool OpenSslDecrypt(const Bytes &cipher, const std::string &key, const std::string &iv, Bytes *plain,
                    bool removePadding = true);

// The documented page checksums, computed over a page of `lines` lines of
// `bytesPerLine` bytes. The second-generation one marks the corners (0xAA)
// in `page` and returns the word of the original corners.
uint32_t FirstGenerationChecksum(const Bytes &page, uint32_t bytesPerLine, uint32_t lines);
uint32_t SecondGenerationChecksum(Bytes *page, uint32_t bytesPerLine, uint32_t lines);

void AppendLE32(Bytes *out, uint32_t v);
void AppendText(Bytes *out, const std::string &text);

// One page as the filter would send it.
struct PageInput {
    uint32_t width = 64;   // pixels
    uint32_t height = 32;  // lines, both planes of a two-plane page
    uint8_t bits = 1;      // 1 or 2 bits per pixel
    uint8_t colors = 1;    // 2: black plane then red plane
    uint8_t colorMode = 0;
    uint8_t compMethod = 1; // 0 raw, 1/3 JBIG without BIH, 2/4 with BIH, 3/4 with checksum word
    uint8_t paperType = 96; // custom size: only a 32-pixel alignment to fit
    uint8_t mediaType = 8;
    uint8_t mediaPosition = 1;
    Bytes bitmap;           // the finished page: height lines of ceil(width*bits/8) bytes, 1 = black
    uint32_t blackDots = 0xFFFFFFFF; // 0xFFFFFFFF: count the bits of `bitmap`
};

uint32_t BytesPerLine(const PageInput &page);
// A pseudo-random page (seeded), or a structured one (stripes and a frame).
Bytes RandomBitmap(uint32_t bytesPerLine, uint32_t lines, uint32_t seed, int blackPercent = 50);
Bytes PatternBitmap(uint32_t bytesPerLine, uint32_t lines);

// "\033E", the 32-byte page header and the page data; with a key, the data is
// the 32-bit length and the ciphertext of what it would otherwise be.
Bytes BuildPageBlock(const PageInput &page, const std::string &key = "", const std::string &iv = "");

// Job header: reset sequence, 512 zero bytes, UEL, the filter's usual lines
// (among them "@PJL SET RESOLUTION=600") and the PJL lines given (each
// without CR LF), ending with the ENTER LANGUAGE line.
Bytes BuildJobHeader(bool encryption, const std::vector<std::string> &extraLines = {});
Bytes BuildTrailer(bool cancelled, bool alignment);

// A whole stream: header, optional JCL bytes, the page blocks, trailer.
Bytes BuildStream(const std::vector<PageInput> &pages, const std::string &key = "", const std::string &iv = "",
                  const std::string &jcl = "");

struct ProgramResult {
    int exitCode = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs a program with the given arguments (argv[0] is the program) and only
// the given environment, standard input from `stdinPath` (empty: /dev/null).
ProgramResult RunProgram(const std::string &program, const std::vector<std::string> &args,
                         const std::map<std::string, std::string> &env, const std::string &stdinPath = "");

} // namespace kvtest

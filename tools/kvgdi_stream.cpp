// Reader of KVGDI job streams; see kvgdi_stream.h. The decoder and the
// checksum checks are written here from the stream's format, apart from the
// filter's functions, so that the tool can judge the filter's output. What a
// page header method byte means (BIH kept, option word, which checksum word)
// comes from the controller profiles, whose values a unit test pins, and the
// papers of the paper codes from the printer's paper table, whose rows a unit
// test checks against libcups' media sizes and the documented codes.
#include "kvgdi_stream.h"

#include "controller_profile.h"
#include "kv_types.h"
#include "page_header.h"
#include "paper_table.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <array>

// JBIG-KIT's header declares C functions without C++ linkage.
extern "C" {
#include <jbig.h>
}
#include <openssl/evp.h>

namespace {

const char kDrvCancelStr[] = "\033E\033%-12345X@PJL CANCEL\r\n@PJL EOJ\r\n\033%-12345X";
const char kUELStr[] = "\033%-12345X";
const char kEndOfJobStr[] = "\033E\033%-12345X@PJL\r\n";
const char kDrvCancelStr2[] = "\033E\033%-12345X@PJL HOST_CANCEL\r\n@PJL CANCEL\r\n@PJL EOJ\r\n\033%-12345X";
const char kAlignmentLine[] = "@PJL COMMENT DATA ALIGNMENT 512\r\n";
const char kTimeoutPrefix[] = "@PJL SET TIMEOUT=";
const char kHostCancelLine[] = "@PJL HOST_CANCEL\r\n";
const char kEojLine[] = "@PJL EOJ\r\n";
const char kEnterLanguage[] = "@PJL ENTER LANGUAGE=KVGDI";
const char kEncryptionLine[] = "@PJL SET ENCRYPTION = SSL";
const char kResolutionPrefix[] = "@PJL SET RESOLUTION=";
const BYTE kBlockStart[6] = {0x1B, 'E', 'G', 'D', 'I', 0};
const BYTE kTrailerStart[11] = {0x1B, 'E', 0x1B, '%', '-', '1', '2', '3', '4', '5', 'X'};

constexpr size_t kZeroBlock = 512;
constexpr size_t kBihSize = 20;

// Offsets of the page header's fields within the block (after "\033E").
constexpr size_t kOffWidth = 2 + 4;
constexpr size_t kOffHeight = 2 + 8;
constexpr size_t kOffDatasize = 2 + 12;
constexpr size_t kOffCompsize = 2 + 16;
constexpr size_t kOffBits = 2 + 28;
constexpr size_t kOffColors = 2 + 29;
constexpr size_t kOffCompMethod = 2 + 31;

// Set bits of a byte, for the dot count.
constexpr std::array<BYTE, 256> MakeBitCounts()
{
    std::array<BYTE, 256> t{};
    for (int v = 0; v < 256; ++v) {
        int n = 0;
        for (int b = v; b; b >>= 1)
            n += b & 1;
        t[v] = (BYTE)n;
    }
    return t;
}
constexpr std::array<BYTE, 256> kBitCounts = MakeBitCounts();

bool Fail(KvgdiStream *stream, size_t offset, const char *fmt, ...) KV_PRINTF(3, 4);
bool Fail(KvgdiStream *stream, size_t offset, const char *fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    stream->bOk = FALSE;
    stream->errorOffset = offset;
    stream->error = text;
    return false;
}

bool HasAt(const BYTE *data, size_t size, size_t pos, const void *lit, size_t n)
{
    return pos <= size && size - pos >= n && memcmp(data + pos, lit, n) == 0;
}

// The bytes left from `pos` are a proper start of `lit`: the stream was cut.
bool IsCutPrefix(const BYTE *data, size_t size, size_t pos, const void *lit, size_t n)
{
    return pos <= size && size - pos < n && memcmp(data + pos, lit, size - pos) == 0;
}

size_t Find(const BYTE *data, size_t size, size_t from, const BYTE *pattern, size_t n)
{
    if (from > size || size - from < n)
        return SIZE_MAX;
    const void *hit = memmem(data + from, size - from, pattern, n);
    return hit ? (size_t)((const BYTE *)hit - data) : SIZE_MAX;
}

void SplitLines(const char *text, size_t len, std::vector<std::string> *lines)
{
    size_t start = 0;
    while (start < len) {
        const char *crlf = (const char *)memmem(text + start, len - start, "\r\n", 2);
        size_t end = crlf ? (size_t)(crlf - text) : len;
        lines->emplace_back(text + start, end - start);
        start = crlf ? end + 2 : len;
    }
}

// A JCL string is PJL text: printable characters, line ends, tabs, ESC.
bool IsJclText(const BYTE *p, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        BYTE c = p[i];
        if (!((c >= 0x20 && c < 0x7F) || c == '\r' || c == '\n' || c == '\t' || c == 0x1B))
            return false;
    }
    return true;
}

DWORD BE32(const BYTE *p)
{
    return ((DWORD)p[0] << 24) | ((DWORD)p[1] << 16) | ((DWORD)p[2] << 8) | (DWORD)p[3];
}

// ---------------------------------------------------------------------------
// Job header
// ---------------------------------------------------------------------------
bool ParseHeader(const BYTE *data, size_t size, KvgdiStream *stream, size_t *pos)
{
    const size_t resetLen = sizeof(kDrvCancelStr) - 1;
    if (!HasAt(data, size, 0, kDrvCancelStr, resetLen)) {
        if (IsCutPrefix(data, size, 0, kDrvCancelStr, resetLen))
            return Fail(stream, size, "stream ends inside the job header's reset sequence");
        return Fail(stream, 0, "stream begins neither with the job header's reset sequence nor with the job trailer");
    }
    SplitLines(kDrvCancelStr, resetLen, &stream->headerLines);

    size_t p = resetLen;
    for (size_t i = 0; i < kZeroBlock; ++i, ++p) {
        if (p >= size)
            return Fail(stream, size, "stream ends inside the job header's %zu zero bytes", kZeroBlock);
        if (data[p] != 0)
            return Fail(stream, p, "byte 0x%02X inside the job header's %zu zero bytes", data[p], kZeroBlock);
    }

    const size_t uelLen = sizeof(kUELStr) - 1;
    if (!HasAt(data, size, p, kUELStr, uelLen)) {
        if (IsCutPrefix(data, size, p, kUELStr, uelLen))
            return Fail(stream, size, "stream ends inside the job header's UEL");
        return Fail(stream, p, "job header lacks the UEL after its zero bytes");
    }

    const size_t textStart = p;
    bool first = true;
    for (;;) {
        if (p - textStart > KVS_MAX_HEADER_TEXT)
            return Fail(stream, p, "job header text longer than %zu bytes", KVS_MAX_HEADER_TEXT);
        size_t limit = size - p;
        if (limit > KVS_MAX_HEADER_TEXT + 2)
            limit = KVS_MAX_HEADER_TEXT + 2;
        const BYTE *crlf = (const BYTE *)memmem(data + p, limit, "\r\n", 2);
        if (!crlf) {
            if (limit == size - p)
                return Fail(stream, size, "stream ends before \"%s\"", kEnterLanguage);
            return Fail(stream, p, "job header line longer than %zu bytes", KVS_MAX_HEADER_TEXT);
        }
        size_t end = (size_t)(crlf - data);
        std::string line((const char *)data + p, end - p);
        const char *pjl = line.c_str();
        if (first)
            pjl += uelLen; // the first line follows the UEL directly
        if (strncmp(pjl, "@PJL", 4) != 0)
            return Fail(stream, p, "job header line does not begin with @PJL");
        stream->headerLines.push_back(line);
        first = false;
        p = end + 2;
        if (line == kEncryptionLine)
            stream->bEncryption = TRUE;
        if (line.compare(0, sizeof(kResolutionPrefix) - 1, kResolutionPrefix) == 0) {
            // The resolution every page of the job is printed at.
            const char *digits = line.c_str() + sizeof(kResolutionPrefix) - 1;
            char *end = nullptr;
            errno = 0;
            const unsigned long dpi = strtoul(digits, &end, 10);
            stream->resolution = (end != digits && *end == 0 && errno == 0 && dpi > 0 && dpi <= 100000)
                                     ? (DWORD)dpi
                                     : 0;
        }
        if (line == kEnterLanguage)
            break;
    }

    stream->bHasHeader = TRUE;
    stream->headerSize = p;
    *pos = p;
    return true;
}

// ---------------------------------------------------------------------------
// Job trailer
// ---------------------------------------------------------------------------
bool ExpectText(const BYTE *data, size_t size, size_t *p, const char *lit, KvgdiStream *stream)
{
    size_t n = strlen(lit);
    if (HasAt(data, size, *p, lit, n)) {
        SplitLines(lit, n, &stream->trailerLines);
        *p += n;
        return true;
    }
    if (IsCutPrefix(data, size, *p, lit, n))
        return Fail(stream, size, "stream ends inside the job trailer");
    std::string shown = KvgdiPrintable(std::string(lit, n < 40 ? n : 40));
    return Fail(stream, *p, "job trailer: expected \"%s\"", shown.c_str());
}

bool ParseTrailer(const BYTE *data, size_t size, KvgdiStream *stream, size_t pos)
{
    stream->trailerOffset = pos;
    size_t p = pos;
    if (!ExpectText(data, size, &p, kEndOfJobStr, stream))
        return false;

    if (HasAt(data, size, p, kAlignmentLine, sizeof(kAlignmentLine) - 1)) {
        stream->bAlignment = TRUE;
        if (!ExpectText(data, size, &p, kAlignmentLine, stream))
            return false;
    }

    // "@PJL SET TIMEOUT=<n>\r\n"
    const size_t prefixLen = sizeof(kTimeoutPrefix) - 1;
    if (!HasAt(data, size, p, kTimeoutPrefix, prefixLen)) {
        if (IsCutPrefix(data, size, p, kTimeoutPrefix, prefixLen))
            return Fail(stream, size, "stream ends inside the job trailer");
        return Fail(stream, p, "job trailer: expected \"%s\"", kTimeoutPrefix);
    }
    size_t q = p + prefixLen;
    while (q < size && q - p < 32 && data[q] >= '0' && data[q] <= '9')
        ++q;
    if (q == p + prefixLen)
        return Fail(stream, q, "job trailer: timeout without a number");
    if (!HasAt(data, size, q, "\r\n", 2))
        return Fail(stream, q >= size ? size : q, "job trailer: timeout line does not end with CR LF");
    stream->trailerLines.emplace_back((const char *)data + p, q - p);
    p = q + 2;

    if (HasAt(data, size, p, kHostCancelLine, sizeof(kHostCancelLine) - 1)) {
        stream->bCancelled = TRUE;
        if (!ExpectText(data, size, &p, kHostCancelLine, stream))
            return false;
    }
    if (!ExpectText(data, size, &p, kEojLine, stream) || !ExpectText(data, size, &p, kUELStr, stream))
        return false;
    if (stream->bCancelled && !ExpectText(data, size, &p, kDrvCancelStr2, stream))
        return false;
    if (p != size)
        return Fail(stream, p, "%zu bytes after the job trailer", size - p);
    stream->bHasTrailer = TRUE;
    return true;
}

// ---------------------------------------------------------------------------
// Page data
// ---------------------------------------------------------------------------
// AES-128-CBC with PKCS#7 padding, through libcrypto.
bool DecryptPage(const BYTE *cipher, size_t len, const char *key, const char *iv, std::vector<BYTE> *plain)
{
    bool ok = false;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    plain->assign(len + 16, 0);
    int n1 = 0, n2 = 0;
    if (ctx && len <= (size_t)INT_MAX - 16 &&
        EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, (const unsigned char *)key,
                           (const unsigned char *)iv) == 1 &&
        EVP_DecryptUpdate(ctx, plain->data(), &n1, cipher, (int)len) == 1 &&
        EVP_DecryptFinal_ex(ctx, plain->data() + n1, &n2) == 1) {
        plain->resize((size_t)n1 + (size_t)n2);
        ok = true;
    }
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        plain->clear();
    return ok;
}

// The BIH the page's data is decoded with: the data's own one, checked
// against the page header, or for a generation that omits it the one the
// encoder wrote: one plane, one layer, a single stripe, no AT movement, the
// generation's option word (8, TPBON, for the first generation). Sets *sde to
// the data after it.
bool TakeBih(const BYTE *jbig, size_t len, const ControllerProfile &profile, DWORD bitWidth, DWORD lines,
             BYTE bih[kBihSize], const BYTE **sde, size_t *sdeLen, std::string *why, size_t *where)
{
    char text[256];
    if (profile.bKeepBih) {
        if (len < kBihSize) {
            snprintf(text, sizeof(text), "JBIG data of %zu bytes is shorter than its %zu-byte BIH", len, kBihSize);
            *why = text;
            return false;
        }
        memcpy(bih, jbig, kBihSize);
        *sde = jbig + kBihSize;
        *sdeLen = len - kBihSize;
        if (bih[0] != 0 || bih[1] != 0 || bih[2] != 1) {
            snprintf(text, sizeof(text), "BIH has DL %u, D %u, P %u instead of 0, 0, 1", bih[0], bih[1], bih[2]);
            *why = text;
            return false;
        }
        if (BE32(bih + 4) != bitWidth || BE32(bih + 8) != lines) {
            snprintf(text, sizeof(text), "BIH says %u x %u, the page header %u x %u", BE32(bih + 4), BE32(bih + 8),
                     bitWidth, lines);
            *where = 4;
            *why = text;
            return false;
        }
    } else {
        for (int i = 0; i < 4; ++i) {
            bih[4 + i] = (BYTE)(bitWidth >> (24 - 8 * i));
            bih[8 + i] = (BYTE)(lines >> (24 - 8 * i));
            bih[12 + i] = (BYTE)(lines >> (24 - 8 * i));
        }
        bih[19] = (BYTE)profile.jbigOptions;
    }
    return true;
}

// Feeds the stripe data to a decoder that took the BIH and keeps the image
// when it is exactly the page. `base` is where the stripe data starts in the
// page's JBIG data, so that *where points into that data.
bool DecodeStripeData(struct jbg_dec_state *dec, const BYTE *sde, size_t sdeLen, size_t len, size_t base,
                      DWORD bitWidth, DWORD lines, KvgdiPage *page, std::string *why, size_t *where)
{
    char text[256];
    size_t cnt = 0;
    // The decoder only reads its input.
    int rc = sdeLen ? jbg_dec_in(dec, const_cast<BYTE *>(sde), sdeLen, &cnt) : JBG_EAGAIN;
    if (rc == JBG_EAGAIN) {
        *where = len;
        *why = "JBIG data ends before the page is complete";
    } else if (rc != JBG_EOK) {
        *where = base + cnt;
        snprintf(text, sizeof(text), "bad JBIG data: %s", jbg_strerror(rc));
        *why = text;
    } else if (cnt != sdeLen) {
        *where = base + cnt;
        snprintf(text, sizeof(text), "%zu bytes after the end of the JBIG image", sdeLen - cnt);
        *why = text;
    } else {
        const unsigned char *image = jbg_dec_getimage(dec, 0);
        uint64_t expect = (uint64_t)((bitWidth + 7) / 8) * lines;
        if (!image || jbg_dec_getwidth(dec) != bitWidth || jbg_dec_getheight(dec) != lines ||
            jbg_dec_getsize(dec) != expect) {
            *where = len;
            *why = "decoded JBIG image does not have the page's size";
        } else {
            page->bitmap.assign(image, image + expect);
            return true;
        }
    }
    return false;
}

// Decodes one JBIG image of bitWidth x lines into the page's bitmap: its BIH
// first, then its stripe data. On failure *why says what is wrong and *where
// the offset in the JBIG data where it was found.
bool DecodeJbig(const BYTE *jbig, size_t len, const ControllerProfile &profile, DWORD bitWidth, DWORD lines, KvgdiPage *page,
                std::string *why, size_t *where)
{
    char text[256];
    BYTE bih[kBihSize] = {0, 0, 1, 0};
    const BYTE *sde = jbig;
    size_t sdeLen = len;

    *where = 0;
    if (!TakeBih(jbig, len, profile, bitWidth, lines, bih, &sde, &sdeLen, why, where))
        return false;
    page->bihOptions = bih[19];

    bool ok = false;
    struct jbg_dec_state dec;
    jbg_dec_init(&dec);
    // The page header's size is the only size the decoder may allocate for.
    jbg_dec_maxsize(&dec, bitWidth, lines);
    size_t cnt = 0;
    int rc = jbg_dec_in(&dec, bih, kBihSize, &cnt);
    if (rc == JBG_EAGAIN && cnt == kBihSize) {
        const size_t base = profile.bKeepBih ? kBihSize : 0;
        ok = DecodeStripeData(&dec, sde, sdeLen, len, base, bitWidth, lines, page, why, where);
    } else {
        snprintf(text, sizeof(text), "JBIG decoder refused the BIH: %s", jbg_strerror(rc));
        *why = text;
    }
    jbg_dec_free(&dec);
    return ok;
}

// Sampled bytes (first generation): one byte in every 32 lines, the column
// stepping one byte per sampled line, plus the last byte of the page.
void CheckSampledBytes(KvgdiPage *page)
{
    const uint64_t bpl = page->bitWidth / 8;
    DWORD sum = 0;
    if (bpl != 0) {
        for (uint64_t i = 0; i < page->lines; i += 32)
            sum += page->bitmap[i * bpl + i % bpl];
        sum += page->bitmap[page->bitmap.size() - 1];
    }
    page->checksumComputed = sum;
    page->checksum = sum == page->checksumWord ? KVS_CHECKSUM_OK : KVS_CHECKSUM_BAD;
}

// Corner bytes (second generation): the four corner bytes travel as 0xAA and
// the word holds their original values (first line's first and last byte,
// last line's first and last byte, most significant first). Restoring in
// reverse order keeps the first reading of a corner that two positions share.
void CheckCornerBytes(KvgdiPage *page)
{
    const uint64_t bpl = page->bitWidth / 8;
    if (bpl == 0) {
        // A page narrower than one byte has no corners; its word is the marker.
        page->checksum = page->checksumWord == 0xAABBCCDDu ? KVS_CHECKSUM_OK : KVS_CHECKSUM_BAD;
        return;
    }
    const uint64_t h = page->lines;
    const uint64_t corner[4] = {0, bpl - 1, (h - 1) * bpl, h * bpl - 1};
    bool marked = true;
    for (int i = 0; i < 4; ++i) {
        page->cornersDecoded[i] = page->bitmap[corner[i]];
        marked = marked && page->cornersDecoded[i] == 0xAA;
    }
    page->checksum = marked ? KVS_CHECKSUM_OK : KVS_CHECKSUM_BAD;
    for (int i = 3; i >= 0; --i)
        page->bitmap[corner[i]] = (BYTE)(page->checksumWord >> (24 - 8 * i));
}

// The page header's fields: known values, a page within the inspector's
// bound, and a datasize that matches the page.
bool CheckPageHeader(const BYTE *data, size_t size, size_t pos, KvgdiStream *stream, KvgdiPage *pageOut)
{
    KvgdiPage &page = *pageOut;
    KvgdiPageHeader &ph = page.header;
    if (!KvgdiReadPageHeader(data + pos, size - pos, &ph))
        return Fail(stream, pos + 2, "page header does not begin with \"GDI\"");

    if (ph.Bits != 1 && ph.Bits != 2)
        return Fail(stream, pos + kOffBits, "Bits is %u, not 1 or 2", ph.Bits);
    if (ph.Colors != 1 && ph.Colors != 2)
        return Fail(stream, pos + kOffColors, "Colors is %u, not 1 or 2", ph.Colors);
    if (ph.CompMethod != 0 && !ControllerProfileOfMethod(ph.CompMethod))
        return Fail(stream, pos + kOffCompMethod, "unknown CompMethod %u", ph.CompMethod);
    if (ph.page_width == 0 || ph.page_height == 0)
        return Fail(stream, pos + kOffWidth, "empty page %u x %u", ph.page_width, ph.page_height);
    if (ph.Colors == 2 && ph.page_height % 2 != 0)
        return Fail(stream, pos + kOffHeight, "two-plane page with an odd line count %u", ph.page_height);
    const uint64_t bitWidth = (uint64_t)ph.page_width * ph.Bits;
    const uint64_t bpl = (bitWidth + 7) / 8;
    const uint64_t pageBytes = bpl * ph.page_height;
    if (bitWidth > UINT32_MAX || pageBytes > KVS_MAX_PAGE_BYTES)
        return Fail(stream, pos + kOffWidth, "page of %u x %u pixels at %u bits is larger than %llu bytes",
                    ph.page_width, ph.page_height, ph.Bits, (unsigned long long)KVS_MAX_PAGE_BYTES);
    if (ph.datasize != pageBytes)
        return Fail(stream, pos + kOffDatasize, "datasize %u differs from %llu bytes of a %u x %u page at %u bits",
                    ph.datasize, (unsigned long long)pageBytes, ph.page_width, ph.page_height, ph.Bits);
    page.bitWidth = (DWORD)bitWidth;
    page.bytesPerLine = (DWORD)bpl;
    page.lines = ph.page_height;

    return true;
}

// The plaintext of the page data: in the stream, or decrypted. Sets the
// page's block size and *plain; `decrypted` holds a decrypted page.
bool ReadPlainData(const BYTE *data, size_t size, size_t pos, const KvgdiParseOptions *options, KvgdiStream *stream,
                   KvgdiPage *pageOut, std::vector<BYTE> &decrypted, const BYTE **plainOut)
{
    KvgdiPage &page = *pageOut;
    const KvgdiPageHeader &ph = page.header;
    page.dataOffset = pos + PAGE_BLOCK_PREFIX;
    const size_t left = size - page.dataOffset;
    const BYTE *plain = data + page.dataOffset;
    if (stream->bEncryption) {
        page.bEncrypted = TRUE;
        if (!options || !options->key || !options->iv || strlen(options->key) != 16 || strlen(options->iv) != 16)
            return Fail(stream, page.dataOffset, "encrypted page, but no 16-character key and IV were given");
        if (left < 4)
            return Fail(stream, size, "stream ends inside the encrypted block's length word");
        page.cipherLen = GetLE32(plain);
        if (page.cipherLen == 0 || page.cipherLen % 16 != 0)
            return Fail(stream, page.dataOffset, "ciphertext length %u is not a positive multiple of 16",
                        page.cipherLen);
        if (page.cipherLen > left - 4)
            return Fail(stream, page.dataOffset, "ciphertext of %u bytes runs past the end of the stream (%zu left)",
                        page.cipherLen, left - 4);
        if ((uint64_t)page.cipherLen != ((uint64_t)ph.compsize / 16 + 1) * 16)
            return Fail(stream, page.dataOffset, "ciphertext length %u does not match compsize %u", page.cipherLen,
                        ph.compsize);
        if (!DecryptPage(plain + 4, page.cipherLen, options->key, options->iv, &decrypted))
            return Fail(stream, page.dataOffset + 4, "page data does not decrypt: wrong key or IV, or damaged data");
        if (decrypted.size() != ph.compsize)
            return Fail(stream, page.dataOffset + 4, "decrypted page data has %zu bytes, compsize says %u",
                        decrypted.size(), ph.compsize);
        plain = decrypted.data();
        page.blockSize = PAGE_BLOCK_PREFIX + 4 + (size_t)page.cipherLen;
    } else {
        if (ph.compsize > left)
            return Fail(stream, page.dataOffset, "page data of %u bytes runs past the end of the stream (%zu left)",
                        ph.compsize, left);
        page.blockSize = PAGE_BLOCK_PREFIX + (size_t)ph.compsize;
    }

    *plainOut = plain;
    return true;
}

// The page's pixels: a raw page as it is, a JBIG page decoded and its
// checksum word checked by the kind of word its controller generation
// writes.
bool DecodePageData(const BYTE *plain, size_t pos, KvgdiStream *stream, KvgdiPage *pageOut)
{
    KvgdiPage &page = *pageOut;
    const KvgdiPageHeader &ph = page.header;
    const size_t plainOffset = page.dataOffset; // where plaintext offsets point in the stream
    if (ph.CompMethod == 0) {
        if (ph.compsize != ph.datasize)
            return Fail(stream, pos + kOffCompsize, "raw page: compsize %u differs from datasize %u", ph.compsize,
                        ph.datasize);
        page.bitmap.assign(plain, plain + ph.compsize);
    } else {
        const ControllerProfile &profile = *ControllerProfileOfMethod(ph.CompMethod);
        const bool withChecksum = ph.CompMethod == profile.methodChecksum;
        if (withChecksum && ph.compsize < 4)
            return Fail(stream, pos + kOffCompsize, "compsize %u leaves no room for the checksum word", ph.compsize);
        page.jbigLen = ph.compsize - (withChecksum ? 4 : 0);
        page.bFullBie = profile.bKeepBih ? TRUE : FALSE;
        std::string why;
        size_t where = 0;
        if (!DecodeJbig(plain, page.jbigLen, profile, page.bitWidth, page.lines, &page, &why, &where))
            return Fail(stream, page.bEncrypted ? plainOffset + 4 : plainOffset + where, "%s", why.c_str());
        if (withChecksum) {
            page.checksumWord = GetLE32(plain + page.jbigLen);
            switch (profile.checksumKind) {
            case CHECKSUM_SAMPLED_BYTES:
                CheckSampledBytes(&page);
                break;
            case CHECKSUM_CORNER_BYTES:
                CheckCornerBytes(&page);
                break;
            default:
                return Fail(stream, pos + kOffCompMethod, "no check for the checksum word of the %s",
                            profile.name);
            }
        }
    }

    return true;
}

bool ParsePage(const BYTE *data, size_t size, size_t pos, const KvgdiParseOptions *options, KvgdiStream *stream,
               size_t *next)
{
    KvgdiPage page;
    page.offset = pos;
    if (size - pos < PAGE_BLOCK_PREFIX)
        return Fail(stream, pos, "page block cut short: %zu of %u header bytes", size - pos, PAGE_BLOCK_PREFIX);
    if (!CheckPageHeader(data, size, pos, stream, &page))
        return false;
    std::vector<BYTE> decrypted;
    const BYTE *plain = nullptr;
    if (!ReadPlainData(data, size, pos, options, stream, &page, decrypted, &plain))
        return false;
    if (!DecodePageData(plain, pos, stream, &page))
        return false;

    DWORD dots = 0;
    for (BYTE b : page.bitmap)
        dots += kBitCounts[b];
    page.blackDotsCounted = dots;

    page.bSizeFits = KvgdiCheckPageSize(page.header, stream->resolution, &page.sizeNote);
    if (!page.bSizeFits)
        ++stream->misfitPages;

    stream->pages.push_back(std::move(page));
    *next = pos + stream->pages.back().blockSize;
    return true;
}

bool WriteImageFile(const std::string &path, const std::string &head, const BYTE *bytes, size_t len,
                    std::string *error)
{
    FILE *fp = fopen(path.c_str(), "wb");
    if (!fp) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    bool ok = fwrite(head.data(), 1, head.size(), fp) == head.size() && (len == 0 || fwrite(bytes, 1, len, fp) == len);
    if (fclose(fp) != 0)
        ok = false;
    if (!ok)
        *error = path + ": write failed";
    return ok;
}

// Gray values of the four pixels of a 2-bit byte: 0 is white, 2 (what a
// black 1-bit pixel becomes) and 3 are black, 1 is mid-gray.
struct GrayQuad {
    BYTE v[4];
};
constexpr std::array<GrayQuad, 256> MakeGrayQuads()
{
    constexpr BYTE level[4] = {255, 128, 0, 0};
    std::array<GrayQuad, 256> t{};
    for (int b = 0; b < 256; ++b)
        for (int i = 0; i < 4; ++i)
            t[b].v[i] = level[(b >> (6 - 2 * i)) & 3];
    return t;
}
constexpr std::array<GrayQuad, 256> kGrayQuads = MakeGrayQuads();

// The printer's papers (kPaperTable, filter/paper_table.h) by code: the A3
// engine takes some of them turned by 90 degrees (bit 0x80 of the code).
constexpr BYTE kCustomPaper = PAPER_CODE_CUSTOM;
constexpr BYTE kTurnBit = PAPER_CODE_TURNED;

// The printable extent of a paper side: 12 points off each end, in pixels
// at `dpi` rounded to the nearest (as libcups sizes a raster of the imageable
// area), then rounded up to a multiple of 32.
uint64_t PrintableExtent(DWORD points, DWORD dpi)
{
    const uint64_t px = points > 24 ? ((uint64_t)(points - 24) * dpi + 36) / 72 : 0;
    return (px + 31) / 32 * 32;
}

} // namespace

BOOL KvgdiParseStream(const BYTE *data, size_t size, const KvgdiParseOptions *options, KvgdiStream *stream)
{
    *stream = KvgdiStream();
    size_t pos = 0;
    bool ok = true;

    if (!data || size == 0) {
        ok = Fail(stream, 0, "empty stream");
    } else if (HasAt(data, size, 0, kEndOfJobStr, sizeof(kEndOfJobStr) - 1)) {
        // A job without pages is only the trailer.
    } else if (IsCutPrefix(data, size, 0, kEndOfJobStr, sizeof(kEndOfJobStr) - 1) &&
               !IsCutPrefix(data, size, 0, kDrvCancelStr, sizeof(kDrvCancelStr) - 1)) {
        ok = Fail(stream, size, "stream ends inside the job trailer");
    } else if ((ok = ParseHeader(data, size, stream, &pos))) {
        // Whatever lies between the header and the first page block or the
        // trailer is the PPD's JCL string.
        size_t page = Find(data, size, pos, kBlockStart, sizeof(kBlockStart));
        size_t trailer = Find(data, size, pos, (const BYTE *)kEndOfJobStr, sizeof(kEndOfJobStr) - 1);
        size_t next = page < trailer ? page : trailer;
        if (next == SIZE_MAX) {
            ok = Fail(stream, size, "stream ends without a page block or the job trailer");
        } else if (IsJclText(data + pos, next - pos)) {
            stream->jclOffset = pos;
            stream->jcl.assign((const char *)data + pos, next - pos);
            // The printer ends a PJL command at its line end only: without
            // one the string's last command takes in the block that follows.
            if (next > pos && data[next - 1] != '\n')
                ok = Fail(stream, next, "the JCL string at offset %zu does not end with a line end", pos);
            pos = next;
        }
        // Otherwise the bytes are no JCL string: the page loop reports them
        // (a damaged page block, or garbage) at their own offset.
    }

    while (ok) {
        if (pos >= size) {
            ok = Fail(stream, size, "stream ends without the job trailer");
        } else if (HasAt(data, size, pos, kTrailerStart, sizeof(kTrailerStart)) ||
                   IsCutPrefix(data, size, pos, kTrailerStart, sizeof(kTrailerStart))) {
            ok = ParseTrailer(data, size, stream, pos);
            break;
        } else if (!HasAt(data, size, pos, "\033E", 2)) {
            ok = Fail(stream, pos, "expected a page block or the job trailer, found byte 0x%02X", data[pos]);
        } else {
            ok = ParsePage(data, size, pos, options, stream, &pos);
        }
    }

    stream->bOk = ok ? TRUE : FALSE;
    return stream->bOk;
}

BOOL KvgdiCheckPageSize(const KvgdiPageHeader &h, DWORD resolution, std::string *note)
{
    char text[256];
    const DWORD planes = h.Colors == 2 ? 2 : 1;
    const DWORD width = h.page_width;
    const DWORD planeLines = h.page_height / planes;
    const char *planeWord = planes == 2 ? " a plane" : "";
    BOOL fits = FALSE;

    if (h.page_height % planes != 0) {
        snprintf(text, sizeof(text), "%u lines do not make two planes", h.page_height);
    } else if (h.paper_type == kCustomPaper) {
        // A custom size: only the 32-pixel alignment can be checked.
        fits = width % 32 == 0 && planeLines % 32 == 0 && width > 0 && planeLines > 0;
        snprintf(text, sizeof(text), "custom paper: %u x %u%s%s", width, planeLines, planeWord,
                 fits ? ", multiples of 32" : ", not multiples of 32");
    } else {
        const BYTE code = (BYTE)(h.paper_type & ~kTurnBit);
        const bool turned = (h.paper_type & kTurnBit) != 0;
        const PrinterPaper *paper = PrinterPaperOfCode(code);
        if (!paper) {
            snprintf(text, sizeof(text), "unknown paper code %u", h.paper_type);
        } else if (turned && !paper->turnedOnA3) {
            snprintf(text, sizeof(text), "paper code %u: %s is never sent turned", h.paper_type, paper->name);
        } else if (resolution == 0) {
            snprintf(text, sizeof(text), "paper code %u (%s): the job header has no RESOLUTION line to check against",
                     h.paper_type, paper->name);
        } else {
            uint64_t wantW = PrintableExtent(paper->w, resolution);
            uint64_t wantH = PrintableExtent(paper->h, resolution);
            if (turned) {
                const uint64_t t = wantW;
                wantW = wantH;
                wantH = t;
            }
            fits = width == wantW && planeLines == wantH;
            const int n = snprintf(text, sizeof(text), "paper code %u (%s%s) at %u dpi: %llu x %llu%s",
                                   h.paper_type, paper->name, turned ? ", turned" : "", resolution,
                                   (unsigned long long)wantW, (unsigned long long)wantH, planeWord);
            if (!fits && n > 0 && (size_t)n < sizeof(text))
                snprintf(text + n, sizeof(text) - (size_t)n, ", but the page is %u x %u%s", width, planeLines,
                         planeWord);
        }
    }
    if (note)
        *note = text;
    return fits;
}

BOOL KvgdiReadFile(const char *path, std::vector<BYTE> *data, std::string *error)
{
    data->clear();
    bool useStdin = path && strcmp(path, "-") == 0;
    FILE *fp = useStdin ? stdin : (path ? fopen(path, "rb") : nullptr);
    if (!fp) {
        *error = std::string(path ? path : "(none)") + ": " + strerror(errno);
        return FALSE;
    }
    BYTE chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), fp)) > 0)
        data->insert(data->end(), chunk, chunk + n);
    bool ok = !ferror(fp);
    if (!useStdin)
        fclose(fp);
    if (!ok)
        *error = std::string(path) + ": read error";
    return ok ? TRUE : FALSE;
}

BOOL KvgdiWritePageImages(const KvgdiPage *page, int number, const char *dir, std::vector<std::string> *written,
                          std::string *error)
{
    const KvgdiPageHeader &ph = page->header;
    const DWORD planes = ph.Colors == 2 ? 2 : 1;
    const DWORD planeLines = page->lines / planes;
    const uint64_t planeBytes = (uint64_t)page->bytesPerLine * planeLines;
    if (page->bitmap.size() < planeBytes * planes || planeLines == 0) {
        *error = "page has no decoded image";
        return FALSE;
    }
    static const char *const kPlaneNames[2] = {"black", "red"};
    for (DWORD plane = 0; plane < planes; ++plane) {
        char name[64];
        const char *ext = ph.Bits == 2 ? "pgm" : "pbm";
        if (planes == 1)
            snprintf(name, sizeof(name), "page-%03d.%s", number, ext);
        else
            snprintf(name, sizeof(name), "page-%03d-%s.%s", number, kPlaneNames[plane], ext);
        std::string path = std::string(dir) + "/" + name;
        const BYTE *src = page->bitmap.data() + plane * planeBytes;
        char head[64];
        bool ok;
        if (ph.Bits == 1) {
            snprintf(head, sizeof(head), "P4\n%u %u\n", page->bitWidth, planeLines);
            ok = WriteImageFile(path, head, src, (size_t)planeBytes, error);
        } else {
            const DWORD width = ph.page_width;
            std::vector<BYTE> gray((size_t)width * planeLines);
            BYTE *out = gray.data();
            for (DWORD y = 0; y < planeLines; ++y) {
                const BYTE *line = src + (size_t)y * page->bytesPerLine;
                DWORD x = 0;
                for (DWORD i = 0; x + 4 <= width; ++i, x += 4, out += 4)
                    memcpy(out, kGrayQuads[line[i]].v, 4);
                if (x < width) {
                    memcpy(out, kGrayQuads[line[x / 4]].v, width - x);
                    out += width - x;
                }
            }
            snprintf(head, sizeof(head), "P5\n%u %u\n255\n", width, planeLines);
            ok = WriteImageFile(path, head, gray.data(), gray.size(), error);
        }
        if (!ok)
            return FALSE;
        if (written)
            written->push_back(path);
    }
    return TRUE;
}

std::string KvgdiPrintable(const std::string &raw)
{
    std::string out;
    for (unsigned char c : raw) {
        if (c == 0x1B) {
            out += "<ESC>";
        } else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            snprintf(hex, sizeof(hex), "<%02X>", c);
            out += hex;
        } else {
            out += (char)c;
        }
    }
    return out;
}

const char *KvgdiCompMethodName(BYTE method)
{
    if (method == 0)
        return "raw page";
    const ControllerProfile *profile = ControllerProfileOfMethod(method);
    if (!profile)
        return "unknown";
    return method == profile->methodChecksum ? profile->szChecksumMethodName : profile->szPlainMethodName;
}

BOOL KvgdiReadPageHeader(const BYTE *block, size_t size, KvgdiPageHeader *header)
{
    if (size < PAGE_BLOCK_PREFIX || memcmp(block, kBlockStart, sizeof(kBlockStart)) != 0)
        return FALSE;
    const BYTE *h = block + 2;
    memcpy(header->idf, h, 4);
    header->page_width = GetLE32(h + 4);
    header->page_height = GetLE32(h + 8);
    header->datasize = GetLE32(h + 12);
    header->compsize = GetLE32(h + 16);
    header->blackDots = GetLE32(h + 20);
    header->paper_type = h[24];
    header->MediaType = h[25];
    header->MediaPosition = h[26];
    header->OutBin = h[27];
    header->Bits = h[28];
    header->Colors = h[29];
    header->ColorMode = h[30];
    header->CompMethod = h[31];
    return TRUE;
}

// ImageCompress: turns a finished 1-bit page (1 = black) into the page's
// output block, the unit that goes to the printer or into the spool file:
//
//   0   "\033E"
//   2   32-byte page header (filled by the output thread just before sending)
//   34  page data: JBIG data [+ checksum word] or the raw page, optionally
//       framed as a 32-bit ciphertext length followed by the ciphertext.
//
// The block is allocated for the raw page plus the prefix plus room for the
// checksum word and the encryption framing, so that neither ever writes past
// it. JBIG data larger than the raw page (a noise-like page) does not fit in
// that; the encoder then reports the size it needed, and the block is
// allocated again at that size and the page encoded a second time.
#include "aes.h"
#include "debug_log.h"
#include "jbig_page.h"
#include "job_info.h"
#include "kv_types.h"
#include "page_checksum.h"
#include "page_compress.h"
#include "page_header.h"
#include "printer_features.h"
#include "settings.h"
#include "toner_save.h"
#include "controller_profile.h"
#include "aes_cipher.h"

#include <cstdlib>
#include <cstring>

namespace {

// Room behind the page data: the checksum word (4 bytes) and the encryption
// framing (4-byte length plus 1 to 16 bytes of padding).
constexpr uint64_t kBlockTailroom = 4 + 4 + 16;
// Nothing larger than this is ever built: the slot's size fields are DWORDs
// and the encryption takes an int length.
constexpr uint64_t kMaxBlockBytes = 0x7FFFFFFFull;

BYTE *AllocBlock(uint64_t dataCapacity)
{
    uint64_t total = PAGE_BLOCK_PREFIX + dataCapacity + kBlockTailroom;
    if (total > kMaxBlockBytes)
        return nullptr;
    return (BYTE *)malloc((size_t)total);
}

// Reports once per process that encrypted page data cannot be produced.
void ReportMissingPageKey(const FilterSettings &settings)
{
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true))
        ReportPageKeyProblem(&settings);
}

} // namespace

namespace {

const char *const kCompressTag = "ImageCompress";

// JBIG-encodes the page straight into the block's data part. A page whose
// JBIG data is larger than the raw page gets a larger block and is encoded
// again (the encoder is deterministic, so the second pass fits). Returns the
// data length, or 0 on failure (the block may then be gone: *block null).
DWORD JbigIntoBlock(const JobInfo *lpJob, BYTE *page, const ControllerProfile &profile, BYTE **block,
                    uint64_t *dataCapacity)
{
    const char *const kTag = kCompressTag;
    unsigned long TotalOutLen = 0;
    unsigned long OutJBGDataTimes = 0;
    const int options = profile.jbigOptions;
    const long removeHeader = profile.bKeepBih ? 0 : 1;
    long jbigLen = Tolvin_JBIGCompression(lpJob->page_width, lpJob->page_height, page,
                                          *block + PAGE_BLOCK_PREFIX, (unsigned long)*dataCapacity, &TotalOutLen,
                                          &OutJBGDataTimes, 0, options, removeHeader);
    if (jbigLen > 0 && (uint64_t)jbigLen > *dataCapacity) {
        DbgMessage(kTag, "JBIG data %ld bytes exceeds %llu, grow block", jbigLen,
                   (unsigned long long)*dataCapacity);
        free(*block);
        *dataCapacity = (uint64_t)jbigLen;
        *block = AllocBlock(*dataCapacity);
        if (!*block) {
            DbgMessage(kTag, "alloc block of %llu bytes fail!", (unsigned long long)*dataCapacity);
            return 0;
        }
        memset(*block, 0, PAGE_BLOCK_PREFIX);
        TotalOutLen = 0;
        OutJBGDataTimes = 0;
        jbigLen = Tolvin_JBIGCompression(lpJob->page_width, lpJob->page_height, page,
                                         *block + PAGE_BLOCK_PREFIX, (unsigned long)*dataCapacity, &TotalOutLen,
                                         &OutJBGDataTimes, 0, options, removeHeader);
    }
    DbgMessage(kTag, "option = %d", options);
    if (jbigLen <= 0 || (uint64_t)jbigLen > *dataCapacity) {
        DbgMessage(kTag, "JBIG compression fail, len = %ld", jbigLen);
        return 0;
    }
    return (DWORD)jbigLen;
}

// Encrypts the block's data in place: a 32-bit ciphertext length, then the
// ciphertext. A printer that expects encrypted pages never gets one in the
// clear: without a page key the page is not sent.
BOOL EncryptBlock(JobInfo *lpJob, BYTE *block, uint64_t dataCapacity)
{
    const char *const kTag = kCompressTag;
    // A slot filled outside a job (no record) has no key either.
    static const FilterSettings kNoSettings = {};
    const FilterSettings &settings = lpJob->config ? lpJob->config->settings : kNoSettings;
    if (!settings.bPageKey) {
        ReportMissingPageKey(settings);
        DbgMessage(kTag, "no page key configured, page not sent");
        return FALSE;
    }
    BYTE *cipher = nullptr;
    int cipherLen = 0;
    BOOL bOk = TRUE;
    int rc = EncryptionAES(block + PAGE_BLOCK_PREFIX, (int)lpJob->outLen, settings.PageKey, settings.PageIv,
                           &cipher, &cipherLen);
    DbgMessage(kTag, "out AES data len = %d", cipherLen);
    if (rc != AES_OK || cipherLen <= 0 || (uint64_t)cipherLen + 4 > dataCapacity + kBlockTailroom) {
        DbgMessage(kTag, "EncryptionAES fail, rc = %d", rc);
        bOk = FALSE;
    } else {
        PutLE32(block + PAGE_BLOCK_PREFIX, (DWORD)cipherLen);
        memcpy(block + PAGE_BLOCK_PREFIX + 4, cipher, (size_t)cipherLen);
        lpJob->outLen = (DWORD)cipherLen + 4;
    }
    free(cipher);
    return bOk;
}

// The block's data: the raw page, or its JBIG data. The block may grow (and
// is gone, *block null, when it could not).
BOOL FillBlockData(JobInfo *lpJob, BYTE *page, uint64_t rawSize, BOOL bCompressOff, const ControllerProfile &profile,
                   BYTE **block, uint64_t *dataCapacity)
{
    if (bCompressOff) {
        memcpy(*block + PAGE_BLOCK_PREFIX, page, (size_t)rawSize);
        lpJob->outLen = (DWORD)rawSize;
        return TRUE;
    }
    if ((uint64_t)lpJob->linebyte != ((uint64_t)lpJob->page_width + 7) / 8) {
        // The encoder reads lines of exactly ceil(width / 8) bytes.
        DbgMessage(kCompressTag, "linebyte %d does not match page_width %d", (int)lpJob->linebyte,
                   (int)lpJob->page_width);
        return FALSE;
    }
    const DWORD jbigLen = JbigIntoBlock(lpJob, page, profile, block, dataCapacity);
    if (jbigLen == 0)
        return FALSE;
    lpJob->outLen = jbigLen;
    return TRUE;
}

// Works on the page as it will print, before the block's data replaces it:
// toner saving done by the filter (a 2-bit page was thinned before its
// packing), the page's black dots and, for a printer that checks pages, the
// checksum word (the second generation marks the corner bytes). Returns the
// checksum word, 0 without one.
DWORD PreparePrintedPage(JobInfo *lpJob, BYTE *page, uint64_t rawSize, BOOL bChecksum,
                         const ControllerProfile &profile)
{
    const char *const kTag = kCompressTag;
    DWORD checksum = 0;

    // 4. Toner saving.
    if (IsTonerSavedByFilter(lpJob) && !IsTwoBitPage(lpJob)) {
        DbgMessage(kTag, "apply toner saving");
        Prnt_SimulateTonerSaving(lpJob);
    }

    // 5. Black dots of the page as it will print.
    lpJob->blackDots = Prnt_CountBlackDots(page, (DWORD)rawSize);

    // 6.
    DbgMessage(kTag, "outsize %d", (int)(PAGE_BLOCK_PREFIX + rawSize));
    DbgMessage(kTag, "start");
    DbgMessage(kTag, "page_width %d", (int)lpJob->page_width);
    DbgMessage(kTag, "page_height %d", (int)lpJob->page_height);

    // 7. Checksum word.
    if (bChecksum) {
        checksum = profile.Checksum(lpJob);
        DbgMessage(kTag, "checksum = %d", (int)checksum);
    }
    return checksum;
}

// Puts the checksum word behind the block's data (compressed data only has
// one) and records the compressed size, which the page header announces.
void FinishCompressedData(JobInfo *lpJob, BYTE *block, BOOL bChecksum, DWORD checksum, DWORD tick)
{
    const char *const kTag = kCompressTag;
    // 10./11.
    DbgMessage(kTag, "CompressSize = %d", (int)lpJob->outLen);
    if (bChecksum) {
        PutLE32(block + PAGE_BLOCK_PREFIX + lpJob->outLen, checksum);
        lpJob->outLen += 4;
    }
    // 12.
    lpJob->CompressSize = lpJob->outLen;
    DbgMessage(kTag, "compress using = %f", TickDiff(GetTickCount(), tick) / 1000.0);
    DbgMessage(kTag, "CompressSize = %d", (int)lpJob->CompressSize);
}

// Puts the finished block in the slot in place of the page image, which is
// freed: from here on the slot's buffer is what goes to the printer.
void HandOverBlock(JobInfo *lpJob, BYTE *page, BYTE *block)
{
    const char *const kTag = kCompressTag;
    // 14./15./16.
    DbgMessage(kTag, "page data outsize = %d", (int)(lpJob->outLen + PAGE_BLOCK_PREFIX));
    block[0] = 0x1B;
    block[1] = 0x45;
    free(page);
    lpJob->lpbuf.store(block, std::memory_order_release);
    DbgMessage(kTag, "out compress data len = %d", (int)lpJob->outLen);
}

// Drops the block of a page that could not be made. The slot keeps its page
// image; the caller marks the page failed.
void DropBlock(JobInfo *lpJob, BYTE *block)
{
    free(block);
    lpJob->outLen = 0;
    lpJob->CompressSize = 0;
    DbgMessage(kCompressTag, "Out, rc = 0");
}

} // namespace

BOOL ImageCompress(JobInfo *lpJob)
{
    static const char *const kTag = "ImageCompress";
    BOOL bOk = TRUE;
    BYTE *page = lpJob ? lpJob->lpbuf.load(std::memory_order_acquire) : nullptr;
    BYTE *block = nullptr;
    uint64_t rawSize = 0;
    uint64_t dataCapacity = 0;

    if (!page || lpJob->linebyte == 0 || lpJob->page_height == 0 || lpJob->page_width == 0) {
        DbgMessage(kTag, "Argument Incorrect");
        return FALSE;
    }

    // 1. The block: prefix, the raw page's size, and the tail room.
    rawSize = (uint64_t)lpJob->linebyte * lpJob->page_height;
    dataCapacity = rawSize;
    block = AllocBlock(dataCapacity);
    if (!block) {
        DbgMessage(kTag, "alloc block of %llu bytes fail!",
                   (unsigned long long)(PAGE_BLOCK_PREFIX + dataCapacity + kBlockTailroom));
        return FALSE;
    }
    memset(block, 0, PAGE_BLOCK_PREFIX);

    // 2. Counters.
    lpJob->outLen = 0;
    lpJob->CompressSize = 0;
    lpJob->blackDots = 0;

    // 3. Compression is off for raw-data printers or when the PPD says so.
    const BOOL bCompressOff =
        ((lpJob->DriverFeature & DF_DISABLE_COMPRESS) || (lpJob->Feature[0] & CAP0_RAW_DATA)) ? TRUE : FALSE;
    const ControllerProfile &profile = ControllerProfileOf(lpJob->DriverFeature);
    const BOOL bChecksum = (!bCompressOff && (lpJob->Feature[0] & CAP0_CHECKSUM)) ? TRUE : FALSE;

    // 4. to 7. Toner saving, black dots and checksum word.
    const DWORD checksum = PreparePrintedPage(lpJob, page, rawSize, bChecksum, profile);

    // 8./9. Raw copy or JBIG straight into the block.
    DWORD tick = GetTickCount();
    bOk = FillBlockData(lpJob, page, rawSize, bCompressOff, profile, &block, &dataCapacity);
    if (bOk)
        FinishCompressedData(lpJob, block, bChecksum, checksum, tick);

    // 13. Encryption.
    if (bOk && (lpJob->Feature[1] & CAP1_SSL))
        bOk = EncryptBlock(lpJob, block, dataCapacity);

    if (bOk)
        HandOverBlock(lpJob, page, block);
    else
        DropBlock(lpJob, block);
    return bOk;
}

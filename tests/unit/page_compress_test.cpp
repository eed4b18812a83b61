// The page output block: raw copy, JBIG for either controller generation
// (decoded again with JBIG-KIT's decoder), checksum word, toner saving and
// dot count wiring, the block growing for JBIG data larger than the page,
// and the encryption framing (decrypted with the system's libcrypto).
#include "pipeline_harness.h"
#include "test_noise.h"
#include "job_info.h"
#include "kv_types.h"
#include "page_compress.h"
#include "page_header.h"
#include "printer_features.h"
#include "slot_handover.h"
#include "win_helpers.h"
#include "job_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>

extern "C" {
#include <jbig.h>
}

using namespace kvtest;

namespace {

// Both strings are exactly 16 characters, the AES-128 key size and the CBC block size. Decrypt
// hands them to libcrypto without a length, so a shorter one would be read past its end.
constexpr char kKey[] = "KestrelMapTileQJ";
constexpr char kIv[] = "GondolaRiverMoPZ";

// A page with a few solid shapes: compresses well.
std::vector<uint8_t> Shapes(DWORD width, DWORD height)
{
    DWORD bpl = width / 8;
    std::vector<uint8_t> v((size_t)bpl * height, 0);
    for (DWORD y = 4; y < height / 2; ++y)
        for (DWORD x = 1; x < bpl / 2; ++x)
            v[(size_t)y * bpl + x] = 0xFF;
    for (DWORD y = height / 2; y < height; y += 3)
        v[(size_t)y * bpl + bpl - 1] = 0x5A;
    return v;
}

// The job record the slots point to: its settings hold the page key.
JobConfig gCompressConfig = {};

// Owns the page through job.lpbuf. A successful ImageCompress leaves the finished output block
// there instead of the raw page, and the destructor frees whichever buffer the pointer then holds.
struct Slot {
    JobInfo job;
    Slot(const std::vector<uint8_t> &page, DWORD width, DWORD height, DWORD driverFeature, BYTE cap0, BYTE cap1)
    {
        // Must come before the assignments below, which fill in the initialised record.
        SlotInit(&job, 0);
        job.config = &gCompressConfig;
        job.inheader = MakeHeader(width, height, 8, 600, 120, 120);
        // Allocated with malloc because the buffer is released with free.
        BYTE *buf = (BYTE *)malloc(page.size());
        memcpy(buf, page.data(), page.size());
        job.lpbuf.store(buf);
        job.page_width = width;
        job.page_height = height;
        job.linebyte = width / 8;
        // Taken from the vector and not from height times linebyte, so a test can change the
        // geometry afterwards while this still tells the true buffer size.
        job.pagesize = (DWORD)page.size();
        job.DriverFeature = driverFeature;
        job.Feature[0] = cap0;
        job.Feature[1] = cap1;
        job.SCALE1200 = 1;
    }
    ~Slot() { free(job.lpbuf.load()); }
    const BYTE *Block() const { return job.lpbuf.load(); }
    // Valid only after ImageCompress has succeeded: before that the buffer is the bare page with
    // no prefix to skip. outLen counts the bytes after the prefix, so a raw 64 x 32 page gives
    // 256.
    std::vector<uint8_t> Data() const
    {
        return std::vector<uint8_t>(Block() + PAGE_BLOCK_PREFIX, Block() + PAGE_BLOCK_PREFIX + job.outLen);
    }
};

// Appends the most significant byte first, as the JBIG header stores its sizes: 128 becomes 00 00
// 00 80. The checksum word and the ciphertext length use the opposite order and are read with
// GetLE32.
void PutBE32(std::vector<uint8_t> &v, DWORD x)
{
    v.push_back((uint8_t)(x >> 24));
    v.push_back((uint8_t)(x >> 16));
    v.push_back((uint8_t)(x >> 8));
    v.push_back((uint8_t)x);
}

// The 20-byte image header of a one-stripe page.
std::vector<uint8_t> Bih(DWORD width, DWORD height, uint8_t options)
{
    std::vector<uint8_t> v = {0, 0, 1, 0};
    PutBE32(v, width);
    PutBE32(v, height);
    // The third size is the number of lines per stripe; making it equal to the height is what
    // gives a single stripe.
    PutBE32(v, height);
    // The options byte has to match the way the data was encoded, because the decoder sets itself
    // up from it. The tests use 64 for the second generation and 8 for the first.
    v.insert(v.end(), {0, 0, 0, options});
    return v;
}

// Decodes a complete JBIG image; empty on any decoder error.
std::vector<uint8_t> DecodeJbig(const std::vector<uint8_t> &bie, unsigned long *width, unsigned long *height)
{
    struct jbg_dec_state dec;
    jbg_dec_init(&dec);
    size_t used = 0;
    // jbg_dec_in takes a non-const pointer, so it works on a copy.
    std::vector<uint8_t> copy = bie;
    int rc = jbg_dec_in(&dec, copy.data(), copy.size(), &used);
    std::vector<uint8_t> out;
    // Data that ends too early returns a different code than JBG_EOK, so a truncated stream also
    // gives an empty result. Width and height are then left untouched, which is why callers start
    // them at 0.
    if (rc == JBG_EOK) {
        *width = jbg_dec_getwidth(&dec);
        *height = jbg_dec_getheight(&dec);
        const unsigned char *img = jbg_dec_getimage(&dec, 0);
        // The image memory belongs to the decoder, so it is copied out before jbg_dec_free.
        out.assign(img, img + jbg_dec_getsize(&dec));
    }
    jbg_dec_free(&dec);
    return out;
}

// AES-128-CBC with PKCS#7 padding, from the system's libcrypto.
bool Decrypt(const std::vector<uint8_t> &cipher, std::vector<uint8_t> *plain)
{
    // Loaded at run time, so the test needs neither OpenSSL headers nor linking against it. If the
    // library cannot be loaded the function returns false, and the calling test fails instead of
    // being skipped.
    void *lib = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return false;
    using CtxNew = void *(*)();
    using CtxFree = void (*)(void *);
    using Cipher = const void *(*)();
    using Init = int (*)(void *, const void *, void *, const unsigned char *, const unsigned char *);
    using Update = int (*)(void *, unsigned char *, int *, const unsigned char *, int);
    using Final = int (*)(void *, unsigned char *, int *);
    auto ctxNew = (CtxNew)dlsym(lib, "EVP_CIPHER_CTX_new");
    auto ctxFree = (CtxFree)dlsym(lib, "EVP_CIPHER_CTX_free");
    auto aes = (Cipher)dlsym(lib, "EVP_aes_128_cbc");
    auto init = (Init)dlsym(lib, "EVP_DecryptInit_ex");
    auto update = (Update)dlsym(lib, "EVP_DecryptUpdate");
    auto final = (Final)dlsym(lib, "EVP_DecryptFinal_ex");
    bool ok = ctxNew && ctxFree && aes && init && update && final;
    if (ok) {
        void *ctx = ctxNew();
        // EVP_DecryptUpdate may write up to one block more than its input, hence the 16 spare
        // bytes.
        plain->assign(cipher.size() + 16, 0);
        int n1 = 0, n2 = 0;
        // The steps stop at the first failure. Update holds back the last block until Final has
        // checked and removed the padding: 272 bytes of ciphertext give n1 = 256 and n2 = 0 when
        // the last block is all padding.
        ok = init(ctx, aes(), nullptr, (const unsigned char *)kKey, (const unsigned char *)kIv) == 1 &&
             update(ctx, plain->data(), &n1, cipher.data(), (int)cipher.size()) == 1 &&
             final(ctx, plain->data() + n1, &n2) == 1;
        plain->resize(ok ? (size_t)(n1 + n2) : 0);
        ctxFree(ctx);
    }
    // The function pointers become invalid here, so the context has to be freed first.
    dlclose(lib);
    return ok;
}

class PageCompressTest : public ::testing::Test {
protected:
    // Runs before each test and sets the key again, because the configuration is a global and
    // NoKeyMeansNoPage switches bPageKey off.
    void SetUp() override
    {
        CopyText(gCompressConfig.settings.PageKey, sizeof(gCompressConfig.settings.PageKey), kKey);
        CopyText(gCompressConfig.settings.PageIv, sizeof(gCompressConfig.settings.PageIv), kIv);
        gCompressConfig.settings.bPageKey = TRUE;
    }
    PipelineGlobals globals_;
};

// Raw page data: compression off by the feature word or by the printer.
TEST_F(PageCompressTest, RawCopyCarriesThePageAndNoChecksumWord)
{
    struct Case {
        const char *name;
        DWORD feature;
        BYTE cap0;
    } cases[] = {
        {"DF_DISABLE_COMPRESS", DF_DISABLE_COMPRESS, 0},
        {"CAP0_RAW_DATA", 0, CAP0_RAW_DATA},
        {"raw with CAP0_CHECKSUM, first generation", DF_DISABLE_COMPRESS, CAP0_CHECKSUM},
        {"raw with CAP0_CHECKSUM, second generation", DF_DISABLE_COMPRESS | DF_CHIP_B, CAP0_CHECKSUM},
    };
    for (const Case &c : cases) {
        const std::vector<uint8_t> page = NoiseBytes(8 * 32, 3);
        Slot slot(page, 64, 32, c.feature, c.cap0, 0);
        ASSERT_TRUE(ImageCompress(&slot.job)) << c.name;
        // 8 bytes by 32 lines is 256. The length stays 256 in the CAP0_CHECKSUM cases too, which
        // shows that no 4-byte word was appended.
        EXPECT_EQ(slot.job.outLen, 256u) << c.name;
        EXPECT_EQ(slot.job.CompressSize, 256u) << c.name;
        EXPECT_EQ(slot.job.blackDots, CountSetBits(page)) << c.name;
        EXPECT_EQ(slot.Block()[0], 0x1B);
        EXPECT_EQ(slot.Block()[1], 0x45);
        EXPECT_EQ(slot.Data(), page) << c.name << ": the corners are not marked either";
    }
}

TEST_F(PageCompressTest, SecondGenerationGetsTheWholeJbigImage)
{
    const std::vector<uint8_t> page = Shapes(128, 64);
    Slot slot(page, 128, 64, DF_CHIP_B, 0, 0);
    ASSERT_TRUE(ImageCompress(&slot.job));
    std::vector<uint8_t> data = slot.Data();
    // 20 header bytes plus the two bytes of the end marker; the accesses below rely on this
    // minimum.
    ASSERT_GT(data.size(), 22u);
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 20), Bih(128, 64, 64));
    EXPECT_EQ(data[data.size() - 2], 0xFF);
    EXPECT_EQ(data[data.size() - 1], 0x02);
    EXPECT_EQ(slot.job.CompressSize, slot.job.outLen);
    EXPECT_EQ(slot.job.blackDots, CountSetBits(page));
    unsigned long w = 0, h = 0;
    EXPECT_EQ(DecodeJbig(data, &w, &h), page);
    EXPECT_EQ(w, 128u);
    EXPECT_EQ(h, 64u);
}

TEST_F(PageCompressTest, FirstGenerationGetsTheDataWithoutImageHeader)
{
    const std::vector<uint8_t> page = Shapes(128, 64);
    Slot slot(page, 128, 64, 0, 0, 0);
    ASSERT_TRUE(ImageCompress(&slot.job));
    std::vector<uint8_t> data = slot.Data();
    ASSERT_GT(data.size(), 2u);
    EXPECT_EQ(data[data.size() - 2], 0xFF);
    EXPECT_EQ(data[data.size() - 1], 0x02);
    // The decoder cannot start without an image header, so the test builds the one that this
    // generation's data leaves out and puts it in front.
    std::vector<uint8_t> bie = Bih(128, 64, 8);
    bie.insert(bie.end(), data.begin(), data.end());
    unsigned long w = 0, h = 0;
    EXPECT_EQ(DecodeJbig(bie, &w, &h), page);
}

// Second generation: the four corner bytes travel in the checksum word
// (first corner in the most significant byte, the word stored LSB first),
// and the page is compressed with 0xAA in the corners.
TEST_F(PageCompressTest, SecondGenerationChecksumWordAndMarkedCorners)
{
    std::vector<uint8_t> page = Shapes(128, 64);
    const DWORD bpl = 16;
    page[0] = 0x11;
    page[bpl - 1] = 0x22;
    page[63 * bpl] = 0x33;
    page[64 * bpl - 1] = 0x44;
    Slot slot(page, 128, 64, DF_CHIP_B, CAP0_CHECKSUM, 0);
    ASSERT_TRUE(ImageCompress(&slot.job));
    std::vector<uint8_t> data = slot.Data();
    ASSERT_GT(data.size(), 4u);
    // The corners form the word 0x11223344, which LSB first is 44 33 22 11.
    EXPECT_EQ(std::vector<uint8_t>(data.end() - 4, data.end()), (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(slot.job.CompressSize, slot.job.outLen);

    std::vector<uint8_t> marked = page;
    marked[0] = marked[bpl - 1] = marked[63 * bpl] = marked[64 * bpl - 1] = 0xAA;
    unsigned long w = 0, h = 0;
    EXPECT_EQ(DecodeJbig(std::vector<uint8_t>(data.begin(), data.end() - 4), &w, &h), marked);
}

// First generation: the sum of one byte in every 32 lines (the column
// stepping one byte per line) and the last byte, after the data.
TEST_F(PageCompressTest, FirstGenerationChecksumWord)
{
    std::vector<uint8_t> page = NoiseBytes(16 * 64, 9);
    const DWORD expected = (DWORD)page[0] + page[32 * 16 + (32 % 16)] + page[64 * 16 - 1];
    Slot slot(page, 128, 64, 0, CAP0_CHECKSUM, 0);
    ASSERT_TRUE(ImageCompress(&slot.job));
    std::vector<uint8_t> data = slot.Data();
    ASSERT_GT(data.size(), 4u);
    EXPECT_EQ(GetLE32(data.data() + data.size() - 4), expected);
    std::vector<uint8_t> bie = Bih(128, 64, 8);
    bie.insert(bie.end(), data.begin(), data.end() - 4);
    unsigned long w = 0, h = 0;
    // Compared with the unchanged page: unlike the second generation, this checksum marks no
    // corners.
    EXPECT_EQ(DecodeJbig(bie, &w, &h), page);
}

// Random pixels do not compress: the JBIG data is larger than the raw page,
// the block grows to hold it, and the whole stream is there.
TEST_F(PageCompressTest, NoisePageGrowsTheBlock)
{
    for (DWORD feature : {(DWORD)DF_CHIP_B, (DWORD)0}) {
        const std::vector<uint8_t> page = NoiseBytes(32 * 256, 5);
        Slot slot(page, 256, 256, feature, CAP0_CHECKSUM, 0);
        ASSERT_TRUE(ImageCompress(&slot.job)) << feature;
        EXPECT_GT(slot.job.outLen, 32u * 256u) << "JBIG of noise is larger than the page";
        std::vector<uint8_t> data = slot.Data();
        // The feature word doubles as the generation flag. Second-generation data brings its own
        // header, so nothing is put in front of it.
        std::vector<uint8_t> bie = feature ? std::vector<uint8_t>() : Bih(256, 256, 8);
        bie.insert(bie.end(), data.begin(), data.end() - 4);
        std::vector<uint8_t> expected = page;
        if (feature) {
            // With 32 bytes a line and 256 lines the corners are at offsets 0, 31, 8160 and 8191.
            expected[0] = expected[31] = expected[255 * 32] = expected[256 * 32 - 1] = 0xAA;
        }
        unsigned long w = 0, h = 0;
        EXPECT_EQ(DecodeJbig(bie, &w, &h), expected) << feature;
    }
}

// Encrypted: a 32-bit ciphertext length L, then L bytes; the page header's
// size (CompressSize) is the plaintext's.
TEST_F(PageCompressTest, EncryptedRawPage)
{
    const std::vector<uint8_t> page = NoiseBytes(8 * 32, 11);
    Slot slot(page, 64, 32, DF_DISABLE_COMPRESS, 0, CAP1_SSL);
    ASSERT_TRUE(ImageCompress(&slot.job));
    EXPECT_EQ(slot.job.CompressSize, 256u);
    EXPECT_EQ(slot.job.outLen, 4u + 272u) << "256 bytes and a full pad block";
    std::vector<uint8_t> data = slot.Data();
    // The length word does not count itself, so outLen is 4 more: 276.
    EXPECT_EQ(GetLE32(data.data()), 272u);
    std::vector<uint8_t> plain;
    ASSERT_TRUE(Decrypt(std::vector<uint8_t>(data.begin() + 4, data.end()), &plain));
    EXPECT_EQ(plain, page);
}

TEST_F(PageCompressTest, EncryptedNoisePageWithChecksumFitsItsBlock)
{
    const std::vector<uint8_t> page = NoiseBytes(32 * 256, 21);
    Slot slot(page, 256, 256, DF_CHIP_B, CAP0_CHECKSUM, CAP1_SSL);
    ASSERT_TRUE(ImageCompress(&slot.job));
    const DWORD plainLen = slot.job.CompressSize;
    EXPECT_GT(plainLen, 32u * 256u);
    std::vector<uint8_t> data = slot.Data();
    const DWORD L = GetLE32(data.data());
    EXPECT_EQ(L % 16, 0u);
    // PKCS#7 adds 1 to 16 bytes, never none, so the ciphertext is strictly longer than the
    // plaintext: 8200 bytes would become 8208, and 8192 would also become 8208.
    EXPECT_GT(L, plainLen);
    EXPECT_LE(L, plainLen + 16);
    EXPECT_EQ(slot.job.outLen, L + 4);
    std::vector<uint8_t> plain;
    ASSERT_TRUE(Decrypt(std::vector<uint8_t>(data.begin() + 4, data.end()), &plain));
    ASSERT_EQ(plain.size(), plainLen);
    unsigned long w = 0, h = 0;
    std::vector<uint8_t> expected = page;
    expected[0] = expected[31] = expected[255 * 32] = expected[256 * 32 - 1] = 0xAA;
    // The checksum word is encrypted along with the image, so it is cut off only after decryption.
    EXPECT_EQ(DecodeJbig(std::vector<uint8_t>(plain.begin(), plain.end() - 4), &w, &h), expected);
}

TEST_F(PageCompressTest, NoKeyMeansNoPage)
{
    gCompressConfig.settings.bPageKey = FALSE;
    const std::vector<uint8_t> page = NoiseBytes(8 * 32, 2);
    Slot slot(page, 64, 32, DF_DISABLE_COMPRESS, 0, CAP1_SSL);
    const BYTE *before = slot.job.lpbuf.load();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ImageCompress(&slot.job));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(slot.job.lpbuf.load(), before) << "the slot keeps its page image";
    EXPECT_EQ(slot.job.outLen, 0u);
    EXPECT_NE(err.find("ERROR: "), std::string::npos) << err;
}

// Toner saving by the filter at 600 dpi thins 0xFF to 0x99; the dot count
// is taken after it.
TEST_F(PageCompressTest, TonerSavingBeforeTheDotCount)
{
    for (unsigned tonerSave : {1u, 0u}) {
        const std::vector<uint8_t> page(8 * 32, 0xFF);
        Slot slot(page, 64, 32, DF_DISABLE_COMPRESS, 0, CAP1_SW_TONERSAVE);
        // The printer capability is set in both rounds, so the job's own setting alone decides
        // whether the page is thinned.
        slot.job.inheader.cupsInteger[0] = tonerSave;
        ASSERT_TRUE(ImageCompress(&slot.job));
        EXPECT_EQ(slot.Data(), std::vector<uint8_t>(256, tonerSave ? 0x99 : 0xFF));
        // 0x99 has four bits set and 0xFF has eight, so a count taken before the thinning would
        // give 2048 instead of 1024.
        EXPECT_EQ(slot.job.blackDots, tonerSave ? 256u * 4 : 256u * 8);
    }
}

TEST_F(PageCompressTest, UnusablePagesAreRefused)
{
    {
        Slot slot(std::vector<uint8_t>(64, 0), 64, 8, 0, 0, 0);
        slot.job.page_height = 0;
        EXPECT_FALSE(ImageCompress(&slot.job));
    }
    {
        // Lines longer than the width says: the encoder would misread them.
        Slot slot(std::vector<uint8_t>(16 * 8, 0), 64, 8, 0, 0, 0);
        // The buffer really holds 16 bytes for each of the 8 lines, so the refusal comes from the
        // mismatch with the width of 64 pixels (8 bytes) and not from a short buffer.
        slot.job.linebyte = 16;
        const BYTE *before = slot.job.lpbuf.load();
        EXPECT_FALSE(ImageCompress(&slot.job));
        EXPECT_EQ(slot.job.lpbuf.load(), before);
    }
    {
        // Uses a bare JobInfo because Slot always allocates a page. The sizes agree with each
        // other, leaving the absent page buffer as the reason to refuse.
        JobInfo empty;
        SlotInit(&empty, 0);
        empty.page_width = 64;
        empty.page_height = 8;
        empty.linebyte = 8;
        EXPECT_FALSE(ImageCompress(&empty));
    }
}

} // namespace

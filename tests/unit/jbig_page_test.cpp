// JBIG page compression: the encoded page must decode with JBIG-KIT's own
// decoder to the page that went in, carry the documented image header (or
// none), and never write past the caller's buffer.
#include "jbig_sink.h"

#include "kvgdi_stream_builder.h"
#include "jbig_page.h"
#include "kv_types.h"

#include <gtest/gtest.h>

#include <cstring>

extern "C" {
#include <jbig.h>
}

using kvtest::Bytes;

namespace {

constexpr size_t kGuard = 4096;
constexpr BYTE kGuardByte = 0xCD;

// Bits past the width in the last byte of a line carry no pixels: compare
// pages with them cleared.
Bytes ClearPadding(Bytes page, uint32_t width, uint32_t height)
{
    uint32_t bpl = (width + 7) / 8;
    if (width % 8)
        for (uint32_t y = 0; y < height; ++y)
            page[(size_t)y * bpl + bpl - 1] &= (uint8_t)(0xFF << (8 - width % 8));
    return page;
}

struct EncodeResult {
    long rc = 0;
    unsigned long total = 0;
    unsigned long times = 0;
    Bytes data;        // the rc bytes kept (at most the capacity)
    bool guardIntact = true;
};

// Encodes through the adapter into a buffer of `capacity` bytes followed by
// a guard area that must stay untouched.
EncodeResult Encode(const Bytes &page, unsigned long width, unsigned long height, int options, long removeHeader,
                    unsigned long capacity, unsigned long startTimes = 0)
{
    EncodeResult r;
    Bytes in = page;
    Bytes out(capacity + kGuard, kGuardByte);
    r.times = startTimes;
    r.rc = Tolvin_JBIGCompression(width, height, in.data(), out.data(), capacity, &r.total, &r.times, 0, options,
                                  removeHeader);
    for (size_t i = capacity; i < out.size(); ++i)
        if (out[i] != kGuardByte)
            r.guardIntact = false;
    size_t kept = (size_t)std::min<unsigned long>((unsigned long)std::max<long>(r.rc, 0), capacity);
    r.data.assign(out.begin(), out.begin() + kept);
    // JBIG-KIT clears the unused bits at the end of each line; the pixels
    // themselves must stay as they were.
    EXPECT_EQ(ClearPadding(in, width, height), ClearPadding(page, width, height)) << "the page was changed";
    return r;
}

unsigned long Roomy(const Bytes &page) { return page.size() * 2 + 1024; }

// The 20-byte BIH the first generation omits: DL 0, D 0, P 1, XD, YD,
// L0 = YD, MX 0, MY 0, order 0, options 8.
Bytes RebuiltBih(uint32_t width, uint32_t height)
{
    Bytes bih = {0, 0, 1, 0};
    for (uint32_t v : {width, height, height})
        for (int i = 3; i >= 0; --i)
            bih.push_back((uint8_t)(v >> (8 * i)));
    bih.insert(bih.end(), {0, 0, 0, 8});
    return bih;
}

// Decodes a BIE with JBIG-KIT, either all at once or one byte per call.
bool Decode(const Bytes &bie, bool byteByByte, Bytes *image, unsigned long *w, unsigned long *h)
{
    struct jbg_dec_state dec;
    jbg_dec_init(&dec);
    Bytes copy = bie;
    int rc = JBG_EAGAIN;
    size_t cnt = 0;
    if (byteByByte) {
        for (size_t i = 0; i < copy.size() && rc == JBG_EAGAIN; ++i)
            rc = jbg_dec_in(&dec, copy.data() + i, 1, &cnt);
    } else {
        rc = jbg_dec_in(&dec, copy.data(), copy.size(), &cnt);
        if (rc == JBG_EOK && cnt != copy.size())
            rc = -1;
    }
    bool ok = rc == JBG_EOK;
    if (ok) {
        *w = jbg_dec_getwidth(&dec);
        *h = jbg_dec_getheight(&dec);
        const unsigned char *img = jbg_dec_getimage(&dec, 0);
        image->assign(img, img + jbg_dec_getsize(&dec));
    }
    jbg_dec_free(&dec);
    return ok;
}

uint32_t BE32(const Bytes &b, size_t at)
{
    return ((uint32_t)b[at] << 24) | ((uint32_t)b[at + 1] << 16) | ((uint32_t)b[at + 2] << 8) | b[at + 3];
}

struct PageCase {
    const char *name;
    uint32_t width, height;
    int kind; // 0 random, 1 pattern, 2 white, 3 black, 4 sparse random
};

const PageCase kPages[] = {
    {"random 64x32", 64, 32, 0},      {"random 256x97", 256, 97, 0},  {"pattern 512x300", 512, 300, 1},
    {"white 128x64", 128, 64, 2},     {"black 96x40", 96, 40, 3},     {"sparse 1024x512", 1024, 512, 4},
    {"odd width 61x17", 61, 17, 0},   {"one pixel 1x1", 1, 1, 3},     {"one line 800x1", 800, 1, 1},
};

Bytes MakePage(const PageCase &c)
{
    uint32_t bpl = (c.width + 7) / 8;
    switch (c.kind) {
    case 0:
        return kvtest::RandomBitmap(bpl, c.height, c.width * 7919 + c.height);
    case 1:
        return kvtest::PatternBitmap(bpl, c.height);
    case 2:
        return Bytes((size_t)bpl * c.height, 0x00);
    case 3:
        return Bytes((size_t)bpl * c.height, 0xFF);
    default:
        return kvtest::RandomBitmap(bpl, c.height, 42, 3);
    }
}

} // namespace

// Second generation: the full BIE, which JBIG-KIT decodes to the page.
TEST(JbigPage, FullBieRoundTrip)
{
    for (const PageCase &c : kPages) {
        SCOPED_TRACE(c.name);
        Bytes page = MakePage(c);
        EncodeResult r = Encode(page, c.width, c.height, JBG_LRLTWO, 0, Roomy(page));
        ASSERT_GT(r.rc, 20);
        EXPECT_EQ((unsigned long)r.rc, r.total);
        EXPECT_TRUE(r.guardIntact);

        // BIH as sent: DL 0, D 0, P 1, reserved 0, XD, YD, L0 = YD, MX, MY, order, options.
        const Bytes &d = r.data;
        EXPECT_EQ(d[0], 0);
        EXPECT_EQ(d[1], 0);
        EXPECT_EQ(d[2], 1);
        EXPECT_EQ(d[3], 0);
        EXPECT_EQ(BE32(d, 4), c.width);
        EXPECT_EQ(BE32(d, 8), c.height);
        EXPECT_EQ(BE32(d, 12), c.height) << "one stripe: L0 = YD";
        EXPECT_EQ(d[16], 0);
        EXPECT_EQ(d[17], 0);
        EXPECT_EQ(d[18], 0);
        EXPECT_EQ(d[19], 0x40);
        EXPECT_EQ(d[d.size() - 2], 0xFF);
        EXPECT_EQ(d[d.size() - 1], 0x02);

        for (bool byteByByte : {false, true}) {
            Bytes image;
            unsigned long w = 0, h = 0;
            ASSERT_TRUE(Decode(r.data, byteByByte, &image, &w, &h)) << "byte by byte " << byteByByte;
            EXPECT_EQ(w, c.width);
            EXPECT_EQ(h, c.height);
            EXPECT_EQ(ClearPadding(image, c.width, c.height), ClearPadding(page, c.width, c.height));
        }
    }
}

// First generation: the BIH is dropped; rebuilt from the page size it makes
// the stream decodable again.
TEST(JbigPage, HeaderRemovedRoundTrip)
{
    for (const PageCase &c : kPages) {
        SCOPED_TRACE(c.name);
        Bytes page = MakePage(c);
        EncodeResult kept = Encode(page, c.width, c.height, JBG_TPBON, 0, Roomy(page));
        EncodeResult cut = Encode(page, c.width, c.height, JBG_TPBON, 1, Roomy(page));
        EXPECT_TRUE(cut.guardIntact);
        ASSERT_EQ(cut.rc + 20, kept.rc);
        EXPECT_EQ((unsigned long)cut.rc, cut.total);
        EXPECT_TRUE(std::equal(cut.data.begin(), cut.data.end(), kept.data.begin() + 20))
            << "the kept data must begin with the first byte after the BIH";
        EXPECT_GE(cut.times, 2u) << "the dropped header chunk counts too";
        EXPECT_EQ(cut.data[cut.data.size() - 2], 0xFF);
        EXPECT_EQ(cut.data[cut.data.size() - 1], 0x02);

        Bytes bie = RebuiltBih(c.width, c.height);
        EXPECT_TRUE(std::equal(bie.begin(), bie.end(), kept.data.begin())) << "the BIH the encoder sent";
        bie.insert(bie.end(), cut.data.begin(), cut.data.end());
        for (bool byteByByte : {false, true}) {
            Bytes image;
            unsigned long w = 0, h = 0;
            ASSERT_TRUE(Decode(bie, byteByByte, &image, &w, &h)) << "byte by byte " << byteByByte;
            EXPECT_EQ(w, c.width);
            EXPECT_EQ(h, c.height);
            EXPECT_EQ(ClearPadding(image, c.width, c.height), ClearPadding(page, c.width, c.height));
        }
    }
}

// Header removal works off the chunk counter starting at 0: a counter that
// was not reset keeps the BIH.
TEST(JbigPage, CounterNotResetKeepsHeader)
{
    Bytes page = kvtest::PatternBitmap(8, 64);
    EncodeResult full = Encode(page, 64, 64, JBG_TPBON, 0, Roomy(page));
    EncodeResult stale = Encode(page, 64, 64, JBG_TPBON, 1, Roomy(page), 5);
    EXPECT_EQ(stale.data, full.data);
    EXPECT_EQ(stale.times, full.times + 5);
}

// A page whose data does not fit: nothing lands past the capacity, and the
// result tells the full size so the caller can grow its buffer and retry.
TEST(JbigPage, CapacityOverflowNeverWritesPast)
{
    const uint32_t width = 512, height = 256;
    Bytes noise = kvtest::RandomBitmap(width / 8, height, 99);
    EncodeResult roomy = Encode(noise, width, height, JBG_LRLTWO, 0, Roomy(noise));
    ASSERT_TRUE(roomy.guardIntact);
    ASSERT_GT(roomy.rc, 8000) << "random pixels barely compress";

    struct Case {
        int options;
        long removeHeader;
        unsigned long capacity;
    };
    const Case cases[] = {
        {JBG_LRLTWO, 0, 1000}, {JBG_LRLTWO, 0, 0}, {JBG_LRLTWO, 0, 19}, {JBG_TPBON, 1, 10},
        {JBG_TPBON, 1, 1000},  {JBG_LRLTWO, 0, (unsigned long)roomy.rc - 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "options " << c.options << ", capacity " << c.capacity);
        EncodeResult full = Encode(noise, width, height, c.options, c.removeHeader, Roomy(noise));
        EncodeResult small = Encode(noise, width, height, c.options, c.removeHeader, c.capacity);
        EXPECT_TRUE(small.guardIntact);
        EXPECT_EQ(small.rc, full.rc) << "the result is the whole stream's length";
        EXPECT_GT((unsigned long)small.rc, c.capacity);
        // What fits is the start of the kept stream (a dropped header that
        // was stored is overwritten by the data after it).
        ASSERT_EQ(small.data.size(), c.capacity);
        EXPECT_TRUE(std::equal(small.data.begin(), small.data.end(), full.data.begin()));
    }

    // Exactly enough room: the whole stream and nothing more.
    EncodeResult exact = Encode(noise, width, height, JBG_LRLTWO, 0, (unsigned long)roomy.rc);
    EXPECT_TRUE(exact.guardIntact);
    EXPECT_EQ(exact.data, roomy.data);
}

// Pages without pixels never reach the encoder.
TEST(JbigPage, EmptyPageEncodesNothing)
{
    Bytes page(64, 0xFF);
    const unsigned long sizes[][2] = {{0, 8}, {64, 0}, {0, 0}};
    for (const auto &s : sizes) {
        EncodeResult r = Encode(page, s[0], s[1], JBG_LRLTWO, 0, 256);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.total, 0u);
        EXPECT_EQ(r.times, 0u);
        EXPECT_TRUE(r.guardIntact);
    }
    unsigned long total = 0, times = 0;
    BYTE out[16];
    EXPECT_EQ(Tolvin_JBIGCompression(8, 8, nullptr, out, sizeof(out), &total, &times, 0, 64, 0), 0);
    EXPECT_EQ(Tolvin_JBIGCompression(8, 8, page.data(), out, sizeof(out), nullptr, &times, 0, 64, 0), 0);
}

// The sink on its own, with chunks of our choosing.
TEST(JbigPage, SinkKeepsCountsAndCapacity)
{
    BYTE buf[12 + 8];
    memset(buf, kGuardByte, sizeof(buf));
    unsigned long len = 0, count = 0;
    JbigSink sink = {buf, 12, &len, &count, 1};
    BYTE header[5] = {1, 2, 3, 4, 5};
    BYTE chunkA[4] = {0xA0, 0xA1, 0xA2, 0xA3};
    BYTE chunkB[10] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9};

    OutJBIGData(header, sizeof(header), &sink);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(len, 0u) << "the dropped header is not counted";
    EXPECT_EQ(buf[0], 1) << "but it is copied";

    OutJBIGData(chunkA, sizeof(chunkA), &sink);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(memcmp(buf, chunkA, 4), 0) << "the next chunk overwrites the header";
    EXPECT_EQ(buf[4], 5) << "header bytes past the chunk stay";

    OutJBIGData(chunkB, sizeof(chunkB), &sink);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(len, 14u) << "the length counts what did not fit";
    EXPECT_EQ(memcmp(buf + 4, chunkB, 8), 0) << "the part that fits is stored";
    for (size_t i = 12; i < sizeof(buf); ++i)
        EXPECT_EQ(buf[i], kGuardByte) << "byte " << i;

    OutJBIGData(chunkA, sizeof(chunkA), &sink);
    EXPECT_EQ(len, 18u);
    for (size_t i = 12; i < sizeof(buf); ++i)
        EXPECT_EQ(buf[i], kGuardByte) << "byte " << i;
}

// Writes the seed corpora of the fuzz harnesses into fuzz/corpus/ with the
// tests' own writers: rasters from the test helpers (libcups), the shipped
// PPDs and the helpers' PPD text, tickets as the ticket tool writes them,
// job streams from the stream builder and from the filter itself (the
// raster seeds run through a whole job in this process), and the answers of
// the status-monitor library and the scheduler, environments and tickets
// for the harnesses that run a whole job on them.
//
//   ninja -C build kv_fuzz_seeds && ./build/fuzz/kv_fuzz_seeds
#include "fuzz_job.h"
#include "kvgdi_stream_builder.h"
#include "status_monitor_library.h"
#include "test_support.h"
#include "kv_types.h"
#include "printer_features.h"
#include "raster_options.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

using kvtest::RasterPage;

namespace {

// The path is absolute or relative just as KV_SOURCE_DIR is, and the closing slash matters: Save
// appends the harness folder straight to it.
const std::string kCorpus = std::string(KV_SOURCE_DIR) + "/fuzz/corpus/";

// Puts a seed at <corpus>/<harness>/seed-<name>. Two seeds of one harness with the same name would
// share one path, so a new seed needs a name not yet used in its folder.
void Save(const std::string &harness, const std::string &name, const std::vector<uint8_t> &bytes)
{
    kvtest::WriteFileBytes(kCorpus + harness + "/seed-" + name, bytes);
}

// Marks of a gray or colour page: a frame, a black bar and a gray ramp (a red
// square on colour pages), so that every step of the pipeline has ink to move.
RasterPage MarkedPage(const cups_page_header2_t &h)
{
    // The page starts as all 0xFF bytes. In a colour space where high values are light that is
    // white paper, so the loop below only has to put down the marks.
    RasterPage page = kvtest::MakeUniformPage(h, 0xFF);
    const unsigned W = h.cupsWidth, H = h.cupsHeight, bpp = h.cupsBitsPerPixel;
    const unsigned bpl = h.cupsBytesPerLine;
    // In the K space a high value is ink, in the others used here it is light. One-bit K pages are
    // therefore cleared to zero first, while 8-bit K pages need no clearing because the loop
    // writes each of their pixels.
    const bool k = HeaderNumber(h.cupsColorSpace) == CUPS_CSPACE_K;
    if (bpp == 1 && k)
        std::fill(page.pixels.begin(), page.pixels.end(), 0x00);
    for (unsigned y = 0; y < H; ++y) {
        uint8_t *row = page.pixels.data() + (size_t)y * bpl;
        for (unsigned x = 0; x < W; ++x) {
            // Written as x + 2 >= W rather than x >= W - 2, as the unsigned subtraction would wrap
            // on a page narrower than two pixels.
            bool frame = x < 2 || y < 2 || x + 2 >= W || y + 2 >= H;
            // On a 300 x 300 page the bar covers rows 76 to 99 and columns 38 to 261. The bar, the
            // square and the ramp lie in separate bands of rows, so they never overlap each other.
            bool bar = y > H / 4 && y < H / 3 && x > W / 8 && x < W * 7 / 8;
            bool square = x > W / 2 && x < W * 3 / 4 && y > H / 2 && y < H * 3 / 4;
            // The gray value grows from left to right: at x = 150 of W = 300 it is 38250 / 300 =
            // 127.
            unsigned ramp = (x * 255) / (W ? W : 1);
            bool inRamp = y > H * 3 / 4 && y < H * 7 / 8;
            if (bpp == 1) {
                // One bit cannot hold a gray, so the ramp band becomes a diagonal pattern with a
                // third of its pixels inked.
                if (frame || bar || (inRamp && (x + y) % 3 == 0)) {
                    // The leftmost pixel is the highest bit of its byte: x = 10 gives byte 1 and
                    // the mask 0x20. Ink sets the bit in the K space and clears it otherwise.
                    uint8_t bit = (uint8_t)(0x80 >> (x % 8));
                    if (k)
                        row[x / 8] |= bit;
                    else
                        row[x / 8] &= (uint8_t)~bit;
                }
            } else if (bpp == 8) {
                // v is a lightness, 0 for black. The K space wants the amount of ink instead, so
                // the bar's 0 is stored as 255 there.
                uint8_t v = frame || bar ? 0 : inRamp ? (uint8_t)ramp : 255;
                row[x] = k ? (uint8_t)(255 - v) : v;
            } else {
                // This branch takes the remaining depths and writes three bytes per pixel, so it
                // needs 24 or 32 bits. A page of another depth must be made without MarkedPage, as
                // the 16-bit seed is.
                unsigned n = bpp / 8;
                uint8_t *p = row + (size_t)x * n;
                if (frame || bar)
                    memset(p, 0, 3);
                else if (square)
                    p[0] = 255, p[1] = 0, p[2] = 0;
                else if (inRamp)
                    memset(p, (int)ramp, 3);
                // The fourth byte stays at full white under the marks too, so a mark on an RGBW
                // page shows in the first three bytes alone.
                if (n == 4)
                    p[3] = 255;
            }
        }
    }
    return page;
}

// A raster stream as the producers write it, compressed (libcups' v2 RLE),
// or uncompressed with the test helpers' writer.
std::vector<uint8_t> RasterBytes(const std::vector<RasterPage> &pages, bool compressed, long truncateAfter = 0)
{
    // The same scratch file serves for all rasters. That works because its bytes are read back
    // before the function returns.
    std::string path = kvfuzz::PrivateDir() + "/seed.ras";
    if (!compressed) {
        if (!kvtest::WriteRaster(path, pages, truncateAfter))
            abort();
        return kvtest::ReadFileBytes(path);
    }
    // O_TRUNC is needed because the path is used again: without it a short raster would keep the
    // tail of a longer one written before.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    cups_raster_t *ras = cupsRasterOpen(fd, CUPS_RASTER_WRITE_COMPRESSED);
    if (!ras)
        abort();
    for (const RasterPage &p : pages) {
        // cupsRasterWriteHeader2 takes a pointer to a header it may change, so it gets a copy and
        // the caller's page stays as it was.
        cups_page_header2_t h = p.header;
        cupsRasterWriteHeader2(ras, &h);
        cupsRasterWritePixels(ras, const_cast<uint8_t *>(p.pixels.data()), (unsigned)p.pixels.size());
    }
    // cupsRasterClose leaves the descriptor open, so it is closed separately, after the raster
    // handle that uses it.
    cupsRasterClose(ras);
    close(fd);
    std::vector<uint8_t> bytes = kvtest::ReadFileBytes(path);
    // Zero means the whole stream, and a limit at or beyond the end changes nothing.
    if (truncateAfter > 0 && (size_t)truncateAfter < bytes.size())
        bytes.resize((size_t)truncateAfter);
    return bytes;
}

// The control bytes and the raster are kept apart because they are used in two ways: WithControl
// joins them for the corpus file, while main hands the bare raster to RunJob and turns the bytes
// into job settings.
struct RasterSeed {
    std::string name;
    uint8_t cap0, cap1, feature, flags;
    std::vector<uint8_t> raster;
};

// The layout is cap0, cap1, feature and flags at offsets 0 to 3, then the raster from offset 4. A
// change of this order changes what the stored bytes mean to the harness that reads them.
std::vector<uint8_t> WithControl(const RasterSeed &s)
{
    std::vector<uint8_t> out(4 + s.raster.size());
    out[0] = s.cap0;
    out[1] = s.cap1;
    out[2] = s.feature;
    out[3] = s.flags;
    std::copy(s.raster.begin(), s.raster.end(), out.begin() + 4);
    return out;
}

// Width and height are in pixels, so the resolution decides the paper size: 300 pixels at 600 dpi
// are 300 * 72 / 600 = 36 points, and so are 150 pixels at 300 dpi.
cups_page_header2_t Header(unsigned w, unsigned h, unsigned bpp, unsigned dpi, float pw = 0, float ph = 0)
{
    return kvtest::MakeHeader(w, h, bpp, dpi, pw, ph);
}

// In the feature byte main decodes 0x01 (no compression), 0x10 (chip B), 0x20 (A3 and its PPD) and
// 0x40 (Tredix), and in the flags bit 0 (collate). The feature bits 0x02, 0x04 and 0x08 that some
// seeds set go into the corpus file but do not change the job main runs.
std::vector<RasterSeed> RasterSeeds()
{
    std::vector<RasterSeed> seeds;
    // 36 x 36 points: the printable area (12 points from every edge) holds ink.
    auto gray600 = Header(300, 300, 8, 600);
    seeds.push_back({"gray-600", CAP0_JBIG, 0, 0, 0, RasterBytes({MarkedPage(gray600)}, true)});
    seeds.push_back({"gray-600-uncompressed-stream", CAP0_JBIG, 0, 0, 0,
                     RasterBytes({MarkedPage(Header(120, 120, 8, 300))}, false)});
    seeds.push_back({"gray-200-raw-data", CAP0_RAW_DATA, 0, 0x01, 0,
                     RasterBytes({MarkedPage(Header(100, 100, 8, 200))}, true)});

    auto k1 = Header(304, 300, 1, 600);
    seeds.push_back({"bilevel-k-600", CAP0_JBIG, 0, 0, 0, RasterBytes({MarkedPage(k1)}, true)});
    // 150 one-bit pixels do not fill whole bytes: 18 bytes hold 144 of them and the last 6 share a
    // partly used one. The 304 pixels of the page above fill exactly 38 bytes.
    auto w1 = Header(150, 150, 1, 300);
    kvtest::SetHeaderNumber(w1.cupsColorSpace, CUPS_CSPACE_W);
    seeds.push_back({"bilevel-w-300-expanded", CAP0_JBIG, 0, 0, 0, RasterBytes({MarkedPage(w1)}, true)});

    auto k8 = Header(150, 150, 8, 300);
    kvtest::SetHeaderNumber(k8.cupsColorSpace, CUPS_CSPACE_K);
    seeds.push_back({"gray-k-300", CAP0_JBIG | CAP0_CHECKSUM, 0, 0x10, 0, RasterBytes({MarkedPage(k8)}, true)});

    auto rgb = Header(150, 150, 24, 300);
    rgb.cupsInteger[kRasterColorMode] = 1; // red and black planes
    rgb.cupsInteger[kRasterColorLevel] = 32;
    seeds.push_back({"rgb-red-black-a3", CAP0_JBIG, 0, 0x20, 0, RasterBytes({MarkedPage(rgb)}, true)});
    auto rgbw = Header(150, 150, 32, 300);
    kvtest::SetHeaderNumber(rgbw.cupsColorSpace, CUPS_CSPACE_RGBW);
    seeds.push_back({"rgbw-gray", CAP0_JBIG, 0, 0, 0, RasterBytes({MarkedPage(rgbw)}, true)});

    // Options of the header: toner saving by the filter, negative, mirror,
    // edge filter, two-bit output, user scale, zero-edge shrink.
    auto opts = Header(150, 150, 8, 300);
    opts.cupsInteger[kRasterTonerSave] = 1;
    opts.cupsInteger[kRasterInvert] = 1;
    opts.cupsInteger[kRasterMirror] = 1;
    opts.cupsInteger[kRasterQualityMode] = 1;
    seeds.push_back({"toner-negative-mirror-edge", CAP0_JBIG, CAP1_SW_TONERSAVE, 0x02, 0,
                     RasterBytes({MarkedPage(opts)}, true)});
    auto fine = Header(300, 300, 8, 600);
    fine.cupsInteger[kRasterResolutionMode] = 2;
    fine.cupsInteger[kRasterScaling] = 80;
    seeds.push_back({"two-bit-scaled", CAP0_JBIG | CAP0_TWO_BIT_600, 0, 0, 0, RasterBytes({MarkedPage(fine)}, true)});
    auto zero = Header(150, 150, 8, 300);
    zero.cupsInteger[kRasterZeroEdge] = 1;
    seeds.push_back({"zero-edge", CAP0_JBIG, 0, 0, 0, RasterBytes({MarkedPage(zero)}, true)});
    auto hi = Header(600, 600, 8, 1200);
    seeds.push_back({"gray-1200", CAP0_JBIG, CAP1_1200, 0, 0, RasterBytes({MarkedPage(hi)}, true)});

    // Duplex with three pages (spooled, blank back side at the end), and
    // collated copies; page 2 of another size.
    auto dup = Header(150, 150, 8, 300);
    kvtest::SetHeaderNumber(dup.Duplex, 1);
    dup.NumCopies = 2;
    // 180 rows at 300 dpi are 43.2 points against the 36 of the other pages, so the size changes
    // in the middle of a duplex job. Duplex and copies are set as on the first page, which leaves
    // the size as the intended difference.
    auto dup2 = Header(150, 180, 8, 300);
    dup2.Duplex = dup.Duplex;
    dup2.NumCopies = 2;
    seeds.push_back({"duplex-collated-sizes", CAP0_JBIG, 0, 0x20, 0x01,
                     RasterBytes({MarkedPage(dup), MarkedPage(dup2), MarkedPage(dup)}, true)});
    // The same pages and flags as the seed before, without the A3 bit, so that the other model's
    // PPD is used.
    seeds.push_back({"duplex-collated-m600", CAP0_JBIG, 0, 0, 0x01,
                     RasterBytes({MarkedPage(dup), MarkedPage(dup2), MarkedPage(dup)}, true)});
    // Encrypted pages, checksum words, the other job header and fixed ticket.
    seeds.push_back({"encrypted-checksum-chipb", CAP0_JBIG | CAP0_CHECKSUM | CAP0_QTY, CAP1_SSL, 0x10 | 0x08, 0,
                     RasterBytes({MarkedPage(Header(150, 150, 8, 300))}, true)});
    seeds.push_back({"second-header", CAP0_JBIG | CAP0_IMPR, CAP1_ACCOUNTING, 0x40 | 0x04, 0,
                     RasterBytes({MarkedPage(Header(150, 150, 8, 300))}, true)});
    // A landscape page on the A3 model (turned).
    seeds.push_back({"landscape-a3", CAP0_JBIG, 0, 0x30, 0,
                     RasterBytes({MarkedPage(Header(180, 120, 8, 300))}, true)});
    // A stream that ends inside the second page.
    auto cut = Header(150, 150, 8, 300);
    // Left uncompressed so that the two equal pages take about half of the stream each. A cut at
    // three quarters then falls near the middle of the second page, which a compressed stream
    // would not promise.
    std::vector<uint8_t> whole = RasterBytes({MarkedPage(cut), MarkedPage(cut)}, false);
    seeds.push_back({"ends-in-page-2", CAP0_JBIG, 0, 0, 0,
                     std::vector<uint8_t>(whole.begin(), whole.begin() + (long)(whole.size() * 3 / 4))});
    // A header the filter refuses (16 bits per colour).
    auto deep = Header(40, 40, 8, 300);
    // The three fields are changed together to keep the header consistent: 40 pixels of 16 bits
    // are 640 bits, or 80 bytes a line. The depth is then what stands out, not a wrong line
    // length.
    deep.cupsBitsPerColor = 16;
    deep.cupsBitsPerPixel = 16;
    deep.cupsBytesPerLine = 80;
    seeds.push_back({"refused-16-bit", CAP0_JBIG, 0, 0, 0,
                     RasterBytes({kvtest::MakeUniformPage(deep, 0xFF)}, true)});
    return seeds;
}

// Reads from the build folder, not the source tree, so the PPDs have to be built before this
// program runs.
std::string ShippedPpd(const char *name)
{
    return kvtest::ReadFileText(std::string(KV_PPD_BUILD_DIR) + "/" + name);
}

// Copies by the string's length, so zero bytes inside it survive. The job arguments and the
// control bytes of value 0 rely on that.
std::vector<uint8_t> Text(const std::string &s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Answers of the stand-in status-monitor library (see fuzz_monitor.cpp):
// a return byte, a 32-bit count, and records written as patches.
struct Bytes {
    std::vector<uint8_t> b;
    // Keeps the low eight bits, so a return value of -1 is stored as 0xFF and -2 as 0xFE. The
    // result refers to the object itself; a chain begun on a temporary must be copied or used
    // within the same expression.
    Bytes &Byte(int v)
    {
        b.push_back((uint8_t)v);
        return *this;
    }
    // Lowest byte first, whatever the machine's own order: 1000 becomes E8 03 00 00. The cast to
    // unsigned makes the shifts of a negative value plain bit moves.
    Bytes &Int(int32_t v)
    {
        for (int i = 0; i < 4; ++i)
            b.push_back((uint8_t)((uint32_t)v >> (8 * i)));
        return *this;
    }
    // Adds no length and no terminator; where a reader needs either, the caller supplies it, as
    // Record and Z do.
    Bytes &Raw(const std::string &s)
    {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Bytes &Add(const Bytes &o)
    {
        b.insert(b.end(), o.b.begin(), o.b.end());
        return *this;
    }
};

// The offset counts from the start of the record, and the bytes are put there as they stand, so a
// text needs its own terminating zero.
struct Patch {
    unsigned offset;
    std::string bytes;
};

// Writes a patch count, then for each patch the offset (low byte, high byte), a length byte and
// the bytes. {128, Z("usb")} becomes 80 00 04 'u' 's' 'b' 00. The one-byte and two-byte fields
// limit a record to 255 patches of at most 255 bytes, at offsets up to 65535. An empty list gives
// a single zero byte.
Bytes Record(const std::vector<Patch> &patches)
{
    Bytes r;
    r.Byte((int)patches.size());
    for (const Patch &p : patches) {
        r.Byte((int)(p.offset & 0xFF)).Byte((int)(p.offset >> 8)).Byte((int)p.bytes.size()).Raw(p.bytes);
    }
    return r;
}

// Returns a string so that it fits Patch::bytes and can be joined: Le32(1) + Le32(4011) fills two
// neighbouring 32-bit fields with one patch.
std::string Le32(int32_t v)
{
    Bytes b;
    b.Int(v);
    return std::string(b.b.begin(), b.b.end());
}

// Negative values keep their two's complement form: -5 is FB followed by seven FF bytes.
std::string Le64(int64_t v)
{
    std::string s;
    for (int i = 0; i < 8; ++i)
        s.push_back((char)(uint8_t)((uint64_t)v >> (8 * i)));
    return s;
}

// The zero is built with a count because the literal "\0" would turn into an empty string.
std::string Z(const std::string &s)
{
    return s + std::string(1, '\0');
}

void MonitorSeeds()
{
    // The printer list is patched as one block of memory, so the fields of its second entry lie at
    // PA plus their offset within an entry.
    const unsigned PA = sizeof(PrinterAttribute);
    // The printer information is nested in the larger structure; a field's offset within
    // SMPrinterInfo has to be added to this one.
    const unsigned pinfo = offsetof(SMCancelJobStruc, PInfo);
    const int all = 0x3F;
    auto seed = [](const char *name, int job, int ops, const Bytes &thread, const Bytes &main) {
        Bytes in;
        // The thread's answers are preceded by their length, which splits them from the main
        // answers. It is a single byte, so they must stay within 255 bytes; the four cancels below
        // take 36.
        in.Byte(job).Byte(ops).Byte((int)thread.b.size()).Add(thread).Add(main);
        Save("monitor", name, in.b);
    };
    // The printer list holds another printer and the queue (a usb port).
    Bytes list = Bytes().Byte(0).Int(2).Add(Record({{0, Z("other")},
                                                      {128, Z("socket://10.0.0.9")},
                                                      {PA, Z("kvfuzz")},
                                                      {PA + 128, Z("usb://Kestrel/KV?serial=1")}}));
    Bytes running = Bytes().Byte(1);
    Bytes cap = Bytes().Byte(0).Add(Record({{0, std::string("\x11\x08", 2)}}));
    Bytes ok = Bytes().Byte(0).Add(Record(
        {{pinfo + (unsigned)offsetof(SMPrinterInfo, Port), Z("usb://Kestrel")},
         {pinfo + (unsigned)offsetof(SMPrinterInfo, supplies) + 8 * USAGE_REMAIN_CARTRIDGE, Le64(55)}}));
    Bytes error = Bytes().Byte(0).Add(
        Record({{pinfo + (unsigned)offsetof(SMPrinterInfo, Port), Z("usb://x")},
                {pinfo + (unsigned)offsetof(SMPrinterInfo, status), Le32(1) + Le32(4011)}}));
    seed("plain", 0x00, all, Bytes(), Bytes().Add(list).Add(running).Add(cap).Add(ok));
    // The error is answered twice before the good status, so the job meets an error that goes
    // away.
    seed("error-cleared", 0x02, all, Bytes(), Bytes().Add(list).Add(running).Add(cap).Add(error).Add(error).Add(ok));
    // Through QueryPrinterStatus: an error that never clears (and a notice).
    Bytes query = Bytes().Byte(0).Add(Record({{0, Le32(3) + Le32(PRINTER_STATUS_NOT_AN_ERROR) + Le32(7) + Le32(9)}}))
                      .Add(Record({{8 * USAGE_REMAIN_CARTRIDGE, Le64(-5)}}));
    Bytes queries;
    for (int i = 0; i < 6; ++i)
        queries.Add(query);
    seed("error-stays", 0x03, 0x0F, Bytes(), Bytes().Add(list).Add(running).Add(cap).Add(queries));
    const unsigned accId = offsetof(SMMemDataEx, AccID), accPwd = offsetof(SMMemDataEx, AccPwd);
    seed("account-name", 0x04, all, Bytes(),
         Bytes().Add(list).Add(running).Add(cap).Add(running).Byte(0).Add(Record({{accId, Z("alice")}})).Add(ok));
    // The first account record has no patches and so brings no name; the name and the password
    // come with a second answer.
    seed("account-password", 0x09, all, Bytes(),
         Bytes().Add(list).Add(running).Add(cap).Add(running).Byte(0).Add(Record({})).Add(running).Byte(0)
             .Add(Record({{accId, Z("bob")}, {accPwd, Z("secret-pw")}}))
             .Add(ok));
    // Fields without their terminating zero.
    seed("unterminated", 0x08, all, Bytes(),
         Bytes().Byte(0).Int(1).Add(Record({{0, std::string(128, 'N')}, {128, "usb" + std::string(125, 'U')}}))
             .Add(running).Add(cap).Add(running).Byte(0)
             .Add(Record({{accId, std::string(29, 'A') + std::string(29, 'P')}})));
    // The count says 1000 printers, but the record that follows is empty and the return value is
    // -1.
    seed("list-count-out-of-range", 0x14, all, Bytes(),
         Bytes().Byte(-1).Int(1000).Add(Record({})).Byte(0).Byte(-1).Add(Record({})));
    // A cancel made in the monitor, seen by the status thread.
    Bytes cancels;
    for (int i = 0; i < 4; ++i)
        cancels.Byte(0).Add(Record({{offsetof(SMCancelJobStruc, CancelSignal), Le32(1)}}));
    seed("monitor-cancel", 0x10, all, cancels, Bytes().Add(list).Add(running).Add(cap).Add(ok).Add(ok));
    seed("capability-fails", 0x01, 0x02, Bytes(), Bytes().Byte(-2).Add(Record({})));
}

// Answers of the scheduler (see fuzz_scheduler.cpp): a control byte, then
// destination and job lines.
void SchedulerSeeds()
{
    // The control byte goes in through a counted string, so that a value of 0 is stored as a byte
    // and does not end the text.
    auto seed = [](const char *name, int control, const std::string &lines) {
        Save("scheduler", name, Text(std::string(1, (char)control) + lines));
    };
    seed("uri-and-location", 0x00,
         "D other\nO device-uri=socket://10.0.0.9\nD *\nO device-uri=usb://Kestrel/KV?serial=1\n"
         "O printer-location=Room 4.12\n-\nD *\nO printer-location=Room 4.12\n");
    seed("login-in-uri-tredix", 0x04,
         "D *\nO device-uri=ipp://user:pw@host/ipp/print\nO printer-location=Floor 2 \xe2\x80\x94 Copy room\n-\n"
         "D *\nO printer-location=Floor 2 \xe2\x80\x94 Copy room\n");
    seed("pending-after-two-pages", 0x0A, "J 1 3\nJ * 5\n=\nJ * 3\n=\n");
    seed("pending-at-start", 0x0B, "J * 5\n=\nJ 9 3\nJ * 3\n=\n");
    seed("long-location-line-ends", 0x05,
         "D *\nO printer-location=" + std::string(300, 'L') +
             "\n-\nD *\nO printer-location=Hall\\x0d\\x0a@PJL SET COPIES=99\n");
    // The doubled backslashes store the escapes as text, \x0d as four characters. A real line feed
    // here would split the seed line in two.
    seed("line-end-in-uri", 0x00,
         "D *\nO device-uri=socket://ad\\x22min:pw@host\\x0d\\x0a@PJL SET COPIES=9\nD *\n"
         "O device-uri=usb://second\n-\n");
    seed("nameless-and-file-backend", 0x00,
         "D\nO device-uri=usb://a\nD *\nO device-uri=file:///tmp/SaveFileBackend\n-\n");
    seed("job-list-fails", 0x02, "!\n=\n!\n");
    seed("long-uri", 0x01, "D *\nD *\nO device-uri=" + std::string(400, 'u') + "\n");
}

// Environments (see fuzz_env.cpp).
void EnvSeeds()
{
    auto seed = [](const char *name, const std::string &lines) { Save("env", name, Text(lines)); };
    seed("a4", "PPD=@a4.ppd\n");
    seed("a3-scheduler-variables",
         "PPD=@a3.ppd\nRASTERTOPWG2_SETTINGS=@bad.conf\nPRINTER=kvfuzz\nDEVICE_URI=usb://Kestrel/KV?serial=1\n"
         "CONTENT_TYPE=application/vnd.cups-raster\nFINAL_CONTENT_TYPE=printer/kestrel\nCHARSET=utf-8\n"
         "LANG=de_DE.UTF-8\nTZ=Europe/Berlin\n");
    seed("link-and-empty", "PPD=@link.ppd\nRASTERTOPWG2_SETTINGS=@empty\n");
    seed("folders", "PPD=@folder\nRASTERTOPWG2_SETTINGS=@folder\n");
    seed("empty-values", "PPD=\nRASTERTOPWG2_SETTINGS=\n");
    seed("missing", "PPD=@missing.ppd\n-RASTERTOPWG2_SETTINGS\n");
    seed("cups-folders",
         "PPD=@empty\nTMPDIR=@folder\nHOME=@folder\nCUPS_SERVERROOT=@folder\nCUPS_DATADIR=@empty\n"
         "CUPS_CACHEDIR=@folder\n");
    seed("ppd-as-settings", "PPD=@a4.ppd\nRASTERTOPWG2_SETTINGS=@a4.ppd\nLC_ALL=C\nTZ=" + std::string(300, 'X') + "\n");
    seed("relative",
         "PPD=relative.ppd\nRASTERTOPWG2_SETTINGS=@settings.conf\nPRINTER_INFO=Kestrel\nPRINTER_LOCATION=Room 1\n"
         "USER=\nCUPS_USER=lp\nLPDEST=kvfuzz\n");
}

// Tickets on their way into the job header (see fuzz_ticket_job.cpp).
void TicketJobSeeds()
{
    // The control byte is the one fuzz_ticket_job.cpp takes apart: 0x12, for example, is the fixed
    // ticket codes (bit 1) with two pages (bit 4), and 0x0C is a short-edge duplex page (bits 2
    // and 3).
    auto seed = [](const char *name, int control, const std::string &ticket) {
        Save("ticket_job", name, Text(std::string(1, (char)control) + ticket));
    };
    const std::string full = "{\"AUTHCODE\":\"A1B2C3\",\"USERNAME\":\"alice\",\"ACCTPASS\":\"pw-1234\",\"DUPLEX\":"
                             "\"ON\",\"DUPLEXTYPE\":\"BOOKLET\",\"NOTIFYURL\":\"https://notify.example/job\","
                             "\"CHECKAUTHCODEURL\":\"https://check.example/auth\"}";
    seed("all-keys", 0x00, full);
    std::string calendar = full;
    // The 7 is the length of BOOKLET. The word has to stay in the full ticket, since replace
    // throws when find reports no match.
    calendar.replace(calendar.find("BOOKLET"), 7, "CALENDAR");
    seed("all-keys-a3-calendar", 0x01, calendar);
    seed("duplex-off-two-pages-fixed", 0x12, "{\"DUPLEX\":\"OFF\",\"USERNAME\":\"bob\"}");
    seed("duplex-unknown", 0x04, "{\"DUPLEX\":\"maybe\",\"DUPLEXTYPE\":\"SIDEWAYS\"}");
    // 0x24 sets bits 2 and 5. Bit 5 wins in the harness: it picks the raster with two collated
    // copies, which is a duplex one in any case.
    seed("duplex-copies", 0x24, "{\"DUPLEX\":\"1\",\"DUPLEXTYPE\":\"CALENDAR\"}");
    seed("duplex-no-short-edge", 0x0C, "{\"DUPLEX\":\"NO\"}");
    // The line ends inside the user name are real CR and LF bytes, so the ticket carries a text
    // that would start a new line in the job header if it were copied unchanged.
    seed("line-ends-and-quotes", 0x10,
         "{\"USERNAME\":\"a\r\n@PJL SET COPIES=9\r\n\",\"ACCTPASS\":\"\\\"quoted\\\"\",\"NOTIFYURL\":\"" +
             std::string(600, 'u') + "\"}");
    seed("empty", 0x00, "");
    seed("long-duplex-type", 0x30, "{\"DUPLEXTYPE\":\"" + std::string(200, 'T') + "\r\n@PJL X\"}");
}

} // namespace

int main()
{
    // Has to come first: RasterSeeds already writes its scratch file into the private folder.
    kvfuzz::Init();

    // Raster seeds, and the streams the filter makes of them.
    int streams = 0;
    for (const RasterSeed &s : RasterSeeds()) {
        std::vector<uint8_t> input = WithControl(s);
        Save("raster", s.name, input);
        kvfuzz::JobInput in;
        // Bit 0x20 chooses the PPD here and DF_A3 below, so the model and the feature word agree.
        in.ppdPath = std::string(KV_PPD_BUILD_DIR) + "/" +
                     ((s.feature & 0x20) ? "kestrel-kv-t3200.ppd" : "kestrel-kv-m600.ppd");
        in.overrideFeature = true;
        in.driverFeature = DF_NO_STATUS_MONITOR | ((s.feature & 0x20) ? DF_A3 : 0) |
                           ((s.feature & 0x10) ? DF_CHIP_B : 0) | ((s.feature & 0x40) ? DF_TREDIX : 0) |
                           ((s.feature & 0x01) ? DF_DISABLE_COMPRESS : 0);
        in.overrideCapability = true;
        in.capability[0] = s.cap0;
        in.capability[1] = s.cap1;
        in.options = (s.flags & 1) ? "Collate=true" : "";
        // The job input only points at the seed's bytes; the seed has to outlive RunJob, which the
        // loop over the returned list ensures.
        in.raster = s.raster.data();
        in.rasterSize = s.raster.size();
        kvfuzz::JobOutput out = kvfuzz::RunJob(in);
        // Keeps the first eight streams under 64 KiB, so the order in RasterSeeds decides which
        // ones become stream seeds. The limit applies to these streams only; the raster seed is
        // already saved.
        if (out.stream.size() < 64 * 1024 && streams < 8) {
            Save("stream", "filter-" + s.name, out.stream);
            ++streams;
        }
    }

    // Streams from the builder: every compression method, two-bit and
    // two-plane pages, encryption and a JCL string.
    using kvtest::PageInput;
    std::vector<PageInput> pages;
    // One page per method, in order, so that pages[1] and pages[4] below are the pages of methods
    // 1 and 4.
    for (uint8_t method = 0; method <= 4; ++method) {
        PageInput p;
        p.compMethod = method;
        p.bitmap = kvtest::PatternBitmap(kvtest::BytesPerLine(p), p.height);
        pages.push_back(p);
    }
    Save("stream", "builder-methods", kvtest::BuildStream(pages));
    PageInput two;
    two.bits = 2;
    two.compMethod = 3;
    // The bitmap is made after the bit depth is set, because the line length is worked out from
    // the page. The same holds for the two-plane page below.
    two.bitmap = kvtest::RandomBitmap(kvtest::BytesPerLine(two), two.height, 7, 30);
    PageInput planes;
    planes.colors = 2;
    planes.colorMode = 1;
    planes.height = 64;
    planes.compMethod = 4;
    planes.bitmap = kvtest::PatternBitmap(kvtest::BytesPerLine(planes), planes.height);
    Save("stream", "builder-two-bit-two-plane", kvtest::BuildStream({two, planes}, "", "", "@PJL SET X=1\r\n"));
    Save("stream", "builder-encrypted", kvtest::BuildStream({pages[1], pages[4]}, kvfuzz::kPageKey, kvfuzz::kPageIv));

    // PPD seeds: the option string, a newline, the PPD text.
    Save("ppd", "m600-no-options", Text("\n" + ShippedPpd("kestrel-kv-m600.ppd")));
    Save("ppd", "t3200-options",
         Text("Collate=true number-up=2 sides=two-sided-long-edge media=A3 Density=6 ColorModel=RedBlack\n" +
              ShippedPpd("kestrel-kv-t3200.ppd")));
    Save("ppd", "helper-ppd-tredix",
         Text("copies=2 'job-name=a b' PageSize=A5\n" +
              kvtest::MakePpdText({"*DriverFeature: \"67109120\"", "*DriverVersion: \"9.9\"",
                                   "*MaxMediaWidth: \"612\"", "*MaxMediaHeight: \"1008\"", "*Toolfd: \"X\""})));
    Save("ppd", "helper-ppd-jcl-ticket",
         Text("Collate=True\n" + kvtest::MakePpdText({"*DriverFeature: \"304\"", "*JCLBegin: \"<1B>%-12345X@PJL<0A>\"",
                                                       "*MaxMediaWidth: \"10\"", "*MaxMediaHeight: \"abc\""})));
    // A JCL begin string without a line end at its end, before the first page.
    Save("ppd", "helper-ppd-jcl-unended",
         Text("\n" + kvtest::MakePpdText({"*DriverFeature: \"0\"", "*JCLBegin: \"<1B>%-12345X@PJL JOB NAME=x\""})));

    // Tickets as the ticket tool writes them.
    Save("ticket", "all-keys",
         Text("{\"AUTHCODE\":\"A1\",\"USERNAME\":\"u\",\"ACCTPASS\":\"p\",\"DUPLEX\":\"ON\",\"DUPLEXTYPE\":"
              "\"CALENDAR\",\"NOTIFYURL\":\"http://n/x\",\"CHECKAUTHCODEURL\":\"http://c/y\"}\n"));
    // Differs from the seed above in its white space, a key in small letters and a bare true in
    // place of a quoted value.
    Save("ticket", "spaced", Text("{\n  \"authcode\": \"12345\",\n  \"DUPLEX\": true,\n  \"USERNAME\": \"bob\"\n}\n"));
    Save("ticket", "unterminated", Text("{\"AUTHCODE\": \"12345"));

    // Job arguments: PPD choice byte, then user, title, copies and options
    // separated by zero bytes.
    auto args = [](char ppd, const std::vector<std::string> &fields) {
        // Zero bytes stand between the fields, with none after the last. An empty options field,
        // as in "plain", therefore leaves the separator as the seed's last byte.
        std::string s(1, ppd);
        for (size_t i = 0; i < fields.size(); ++i)
            s += (i ? std::string(1, '\0') : std::string()) + fields[i];
        return Text(s);
    };
    Save("args", "plain", args(0, {"alice", "Quarterly report", "1", ""}));
    Save("args", "a3-options",
         args(1, {"bob", "chart.pdf", "3",
                  "Collate=true sides=two-sided-long-edge media=A3 ColorModel=RedBlack Density=7"}));
    Save("args", "odd-text",
         args(0, {"\xc3\xa9l\xc3\xa8ve \"x\"", "title with 'quotes' / slashes \\ and\ttabs", "-2",
                  "job-name='a b' number-up=4 PageSize=Custom.300x400"}));
    // 20 times 17 characters give an option string of 340.
    std::string slots;
    for (int i = 0; i < 20; ++i)
        slots += "InputSlot=Manual ";
    Save("args", "long", args(1, {std::string(300, 'u'), std::string(400, 't'), "99999", slots}));

    // Settings files: the shipped one, and lines the reader must take apart.
    Save("settings", "shipped", Text(kvtest::ReadFileText(std::string(KV_SOURCE_DIR) + "/config/settings.conf")));
    // Blanks and tabs stand around names and values and the lines end in CR LF, yet the key and
    // the IV are 16 characters once trimmed.
    Save("settings", "spaced-crlf",
         Text("  TicketAuthCode = A1 \r\n\tTicketOrderNo\t=\tB2\r\nPageKey=0123456789abcdef\r\n"
              "PageIv = fedcba9876543210 \r\nPageSlots = 4\r\n"));
    // The key has 5 characters and the IV 17, on either side of the 16 that fuzz_settings.cpp
    // accepts in a field that is set. The other lines repeat a name, leave out a name, a value or
    // the equals sign, or run very long.
    Save("settings", "odd-values",
         Text("PageKey=short\nPageIv=0123456789abcdef0\nPageSlots=31\nPageSlots=0x4\nPageSlots=\n=x\nnoequals\n"
              "# comment=1\nTicketAuthCode=\n" +
              std::string(600, 'L') + "=long line\nTicketOrderNo=" + std::string(100, 'N') + "\n"));

    // These four only build bytes and save them; they run no job and may be called in any order.
    MonitorSeeds();
    SchedulerSeeds();
    EnvSeeds();
    TicketJobSeeds();
    return 0;
}

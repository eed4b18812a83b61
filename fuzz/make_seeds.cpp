// Writes the seed corpora of the fuzz harnesses into fuzz/corpus/ with the
// tests' own writers: rasters from the test helpers (libcups), the shipped
// PPDs and the helpers' PPD text, tickets as the ticket tool writes them,
// and job streams from the stream builder and from the filter itself (the
// raster seeds run through a whole job in this process).
//
//   ninja -C build kv_fuzz_seeds && ./build/fuzz/kv_fuzz_seeds
#include "fuzz_job.h"
#include "kvgdi_stream_builder.h"
#include "test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

using kvtest::RasterPage;

namespace {

const std::string kCorpus = std::string(KV_SOURCE_DIR) + "/fuzz/corpus/";

void Save(const std::string &harness, const std::string &name, const std::vector<uint8_t> &bytes)
{
    kvtest::WriteFileBytes(kCorpus + harness + "/seed-" + name, bytes);
}

// Marks of a gray or colour page: a frame, a black bar and a gray ramp (a red
// square on colour pages), so that every step of the pipeline has ink to move.
RasterPage MarkedPage(const cups_page_header2_t &h)
{
    RasterPage page = kvtest::MakeUniformPage(h, 0xFF);
    const unsigned W = h.cupsWidth, H = h.cupsHeight, bpp = h.cupsBitsPerPixel;
    const unsigned bpl = h.cupsBytesPerLine;
    const bool k = HeaderNumber(h.cupsColorSpace) == CUPS_CSPACE_K;
    if (bpp == 1 && k)
        std::fill(page.pixels.begin(), page.pixels.end(), 0x00);
    for (unsigned y = 0; y < H; ++y) {
        uint8_t *row = page.pixels.data() + (size_t)y * bpl;
        for (unsigned x = 0; x < W; ++x) {
            bool frame = x < 2 || y < 2 || x + 2 >= W || y + 2 >= H;
            bool bar = y > H / 4 && y < H / 3 && x > W / 8 && x < W * 7 / 8;
            bool square = x > W / 2 && x < W * 3 / 4 && y > H / 2 && y < H * 3 / 4;
            unsigned ramp = (x * 255) / (W ? W : 1);
            bool inRamp = y > H * 3 / 4 && y < H * 7 / 8;
            if (bpp == 1) {
                if (frame || bar || (inRamp && (x + y) % 3 == 0)) {
                    uint8_t bit = (uint8_t)(0x80 >> (x % 8));
                    if (k)
                        row[x / 8] |= bit;
                    else
                        row[x / 8] &= (uint8_t)~bit;
                }
            } else if (bpp == 8) {
                uint8_t v = frame || bar ? 0 : inRamp ? (uint8_t)ramp : 255;
                row[x] = k ? (uint8_t)(255 - v) : v;
            } else {
                unsigned n = bpp / 8;
                uint8_t *p = row + (size_t)x * n;
                if (frame || bar)
                    memset(p, 0, 3);
                else if (square)
                    p[0] = 255, p[1] = 0, p[2] = 0;
                else if (inRamp)
                    memset(p, (int)ramp, 3);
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
    std::string path = kvfuzz::PrivateDir() + "/seed.ras";
    if (!compressed) {
        if (!kvtest::WriteRaster(path, pages, truncateAfter))
            abort();
        return kvtest::ReadFileBytes(path);
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    cups_raster_t *ras = cupsRasterOpen(fd, CUPS_RASTER_WRITE_COMPRESSED);
    if (!ras)
        abort();
    for (const RasterPage &p : pages) {
        cups_page_header2_t h = p.header;
        cupsRasterWriteHeader2(ras, &h);
        cupsRasterWritePixels(ras, const_cast<uint8_t *>(p.pixels.data()), (unsigned)p.pixels.size());
    }
    cupsRasterClose(ras);
    close(fd);
    std::vector<uint8_t> bytes = kvtest::ReadFileBytes(path);
    if (truncateAfter > 0 && (size_t)truncateAfter < bytes.size())
        bytes.resize((size_t)truncateAfter);
    return bytes;
}

struct RasterSeed {
    std::string name;
    uint8_t cap0, cap1, feature, flags;
    std::vector<uint8_t> raster;
};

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

cups_page_header2_t Header(unsigned w, unsigned h, unsigned bpp, unsigned dpi, float pw = 0, float ph = 0)
{
    return kvtest::MakeHeader(w, h, bpp, dpi, pw, ph);
}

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
    auto dup2 = Header(150, 180, 8, 300);
    dup2.Duplex = dup.Duplex;
    dup2.NumCopies = 2;
    seeds.push_back({"duplex-collated-sizes", CAP0_JBIG, 0, 0x20, 0x01,
                     RasterBytes({MarkedPage(dup), MarkedPage(dup2), MarkedPage(dup)}, true)});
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
    std::vector<uint8_t> whole = RasterBytes({MarkedPage(cut), MarkedPage(cut)}, false);
    seeds.push_back({"ends-in-page-2", CAP0_JBIG, 0, 0, 0,
                     std::vector<uint8_t>(whole.begin(), whole.begin() + (long)(whole.size() * 3 / 4))});
    // A header the filter refuses (16 bits per colour).
    auto deep = Header(40, 40, 8, 300);
    deep.cupsBitsPerColor = 16;
    deep.cupsBitsPerPixel = 16;
    deep.cupsBytesPerLine = 80;
    seeds.push_back({"refused-16-bit", CAP0_JBIG, 0, 0, 0,
                     RasterBytes({kvtest::MakeUniformPage(deep, 0xFF)}, true)});
    return seeds;
}

std::string ShippedPpd(const char *name)
{
    return kvtest::ReadFileText(std::string(KV_SOURCE_DIR) + "/ppd/" + name);
}

std::vector<uint8_t> Text(const std::string &s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

} // namespace

int main()
{
    kvfuzz::Init();

    // Raster seeds, and the streams the filter makes of them.
    int streams = 0;
    for (const RasterSeed &s : RasterSeeds()) {
        std::vector<uint8_t> input = WithControl(s);
        Save("raster", s.name, input);
        kvfuzz::JobInput in;
        in.ppdPath = std::string(KV_SOURCE_DIR) + "/ppd/" +
                     ((s.feature & 0x20) ? "kestrel-kv-t3200.ppd" : "kestrel-kv-m600.ppd");
        in.overrideFeature = true;
        in.driverFeature = DF_NO_STATUS_MONITOR | ((s.feature & 0x20) ? DF_A3 : 0) |
                           ((s.feature & 0x10) ? DF_CHIP_B : 0) | ((s.feature & 0x40) ? DF_TREDIX : 0) |
                           ((s.feature & 0x01) ? DF_DISABLE_COMPRESS : 0);
        in.overrideCapability = true;
        in.capability[0] = s.cap0;
        in.capability[1] = s.cap1;
        in.options = (s.flags & 1) ? "Collate=true" : "";
        in.raster = s.raster.data();
        in.rasterSize = s.raster.size();
        kvfuzz::JobOutput out = kvfuzz::RunJob(in);
        if (out.stream.size() < 64 * 1024 && streams < 8) {
            Save("stream", "filter-" + s.name, out.stream);
            ++streams;
        }
    }

    // Streams from the builder: every compression method, two-bit and
    // two-plane pages, encryption and a JCL string.
    using kvtest::PageInput;
    std::vector<PageInput> pages;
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
    Save("ticket", "spaced", Text("{\n  \"authcode\": \"12345\",\n  \"DUPLEX\": true,\n  \"USERNAME\": \"bob\"\n}\n"));
    Save("ticket", "unterminated", Text("{\"AUTHCODE\": \"12345"));

    // Job arguments: PPD choice byte, then user, title, copies and options
    // separated by zero bytes.
    auto args = [](char ppd, const std::vector<std::string> &fields) {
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
    std::string slots;
    for (int i = 0; i < 20; ++i)
        slots += "InputSlot=Manual ";
    Save("args", "long", args(1, {std::string(300, 'u'), std::string(400, 't'), "99999", slots}));

    // Settings files: the shipped one, and lines the reader must take apart.
    Save("settings", "shipped", Text(kvtest::ReadFileText(std::string(KV_SOURCE_DIR) + "/config/settings.conf")));
    Save("settings", "spaced-crlf",
         Text("  TicketAuthCode = A1 \r\n\tTicketOrderNo\t=\tB2\r\nPageKey=0123456789abcdef\r\n"
              "PageIv = fedcba9876543210 \r\nPageSlots = 4\r\n"));
    Save("settings", "odd-values",
         Text("PageKey=short\nPageIv=0123456789abcdef0\nPageSlots=31\nPageSlots=0x4\nPageSlots=\n=x\nnoequals\n"
              "# comment=1\nTicketAuthCode=\n" +
              std::string(600, 'L') + "=long line\nTicketOrderNo=" + std::string(100, 'N') + "\n"));
    return 0;
}

// Hostile and broken input on the built filter, run as the scheduler runs it:
// raster headers written byte for byte (so that no writer tidies them up),
// streams that end early, absurd copies, PPDs and job texts. Whatever comes
// in, the job ends cleanly: a job stream that splits into whole page blocks
// and ends with the trailer, a clear line for the user when a page cannot be
// printed, and exit status 0 for a job that printed, 1 for one that could not
// print all its pages. Under the sanitizer build the same runs show that
// nothing is read or written out of bounds.
#include "driver_checks.h"
#include "job_control.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <unistd.h>

using namespace kvtest;

namespace {

// One page of a raw raster stream: the header exactly as given, then `data`.
struct RawPage {
    cups_page_header2_t header;
    std::vector<uint8_t> data;
};

// A 1-inch square page at 600 dpi, 8-bit gray: white with a black box.
RawPage SquarePage()
{
    RawPage p;
    p.header = MakeHeader(600, 600, 8, 600, 72, 72);
    p.data.assign(600 * 600, 0xFF);
    for (unsigned y = 200; y < 400; ++y)
        memset(&p.data[(size_t)y * 600 + 200], 0, 200);
    return p;
}

// The stream as libcups' uncompressed writer lays it out: the sync word, then
// per page the header record in the machine's byte order and the pixels.
std::vector<uint8_t> RawStream(const std::vector<RawPage> &pages)
{
    static_assert(sizeof(cups_page_header2_t) == 1796);
    const uint32_t sync = 0x52615333; // "RaS3" as a number in the machine's order
    std::vector<uint8_t> s(4);
    memcpy(s.data(), &sync, 4);
    for (const RawPage &p : pages) {
        const uint8_t *h = reinterpret_cast<const uint8_t *>(&p.header);
        s.insert(s.end(), h, h + sizeof(p.header));
        s.insert(s.end(), p.data.begin(), p.data.end());
    }
    return s;
}

void SetFormat(cups_page_header2_t &h, unsigned bpc, unsigned bpp, cups_cspace_t cs, unsigned colors)
{
    h.cupsBitsPerColor = bpc;
    h.cupsBitsPerPixel = bpp;
    h.cupsColorSpace = cs;
    h.cupsNumColors = colors;
    h.cupsBytesPerLine = (unsigned)(((uint64_t)h.cupsWidth * bpp + 7) / 8);
}

struct Job {
    RunResult r;
    KvgdiStream stream;
};

class BadInput : public ::testing::Test {
protected:
    void SetUp() override { WriteFileText(ppd_, MakePpdText({"*DriverFeature: \"0\""})); }

    Job RunBytes(const std::vector<uint8_t> &raster, RunOptions o = {})
    {
        const std::string path = dir_.File("job.ras");
        WriteFileBytes(path, raster);
        if (o.args.empty())
            o.args = FilterArgs("kvbad", "901");
        o.args.push_back(path);
        if (!o.env.count("PPD"))
            o.env["PPD"] = ppd_;
        for (const auto &kv : FilterSanitizerEnv())
            o.env.insert(kv);
        if (o.timeoutSeconds == RunOptions{}.timeoutSeconds)
            o.timeoutSeconds = 120;
        Job j;
        j.r = RunFilter(o);
        j.stream = DecodeJob(j.r.out);
        return j;
    }

    TempDir dir_;
    std::string ppd_ = dir_.File("printer.ppd");
};

// A clean end: the exit status of a job that printed (0) or failed (1) (a
// crash or a sanitizer report gives another) and a stream of whole page
// blocks closed by the trailer.
void ExpectCleanEnd(const Job &j, const std::string &what, int exitCode = 0)
{
    EXPECT_EQ(j.r.exitCode, exitCode) << what << "\n"
                                      << j.r.err.substr(j.r.err.size() > 6000 ? j.r.err.size() - 6000 : 0);
    EXPECT_TRUE(j.stream.bOk) << what << ": " << j.stream.error;
    EXPECT_TRUE(j.stream.bHasTrailer) << what;
}

enum class Outcome {
    Refused,   // "ERROR: Unsupported raster page 2: ...", the job is cancelled
    Prints,    // the page prints
    EndsThere, // libcups refuses the header: page 1 prints, then an ERROR line, and the job fails
};

struct HeaderCase {
    const char *name;
    std::function<void(RawPage &)> change;
    Outcome outcome;
    const char *reason; // text of the refusal's reason
};

const HeaderCase kHeaderCases[] = {
    {"bytes per line less than width x depth", [](RawPage &p) { p.header.cupsBytesPerLine = 300; },
     Outcome::Refused, "cupsBytesPerLine"},
    {"bytes per line huge", [](RawPage &p) { p.header.cupsBytesPerLine = 0x7FFFFFF0u; }, Outcome::Refused,
     "cupsBytesPerLine"},
    {"width 0",
     [](RawPage &p) {
         p.header.cupsWidth = 0;
         p.header.cupsBytesPerLine = 0;
     },
     Outcome::EndsThere, ""},
    {"height 0", [](RawPage &p) { p.header.cupsHeight = 0; }, Outcome::EndsThere, ""},
    {"width 2^31-1",
     [](RawPage &p) {
         p.header.cupsWidth = 0x7FFFFFFFu;
         p.header.cupsBytesPerLine = 0x7FFFFFFFu;
     },
     Outcome::Refused, "cupsWidth"},
    {"height 2^31-1", [](RawPage &p) { p.header.cupsHeight = 0x7FFFFFFFu; }, Outcome::Refused, "cupsHeight"},
    {"3 bits per pixel", [](RawPage &p) { SetFormat(p.header, 1, 3, CUPS_CSPACE_RGB, 3); }, Outcome::Refused,
     "cupsBitsPerPixel"},
    {"16 bits per pixel", [](RawPage &p) { SetFormat(p.header, 16, 16, CUPS_CSPACE_W, 1); }, Outcome::Refused,
     "cupsBitsPerColor"},
    {"48 bits per pixel", [](RawPage &p) { SetFormat(p.header, 16, 48, CUPS_CSPACE_RGB, 3); }, Outcome::Refused,
     "cupsBitsPerColor"},
    {"240 bits per pixel", [](RawPage &p) { SetFormat(p.header, 16, 240, CUPS_CSPACE_DEVICEF, 15); },
     Outcome::Refused, "cupsBitsPerColor"},
    {"colour in planar order",
     [](RawPage &p) {
         SetFormat(p.header, 8, 8, CUPS_CSPACE_RGB, 3);
         p.header.cupsColorOrder = CUPS_ORDER_PLANAR;
     },
     Outcome::Refused, "cupsColor"},
    {"colour in banded order",
     [](RawPage &p) {
         SetFormat(p.header, 8, 8, CUPS_CSPACE_RGB, 3);
         p.header.cupsColorOrder = CUPS_ORDER_BANDED;
         p.header.cupsBytesPerLine = 1800;
     },
     Outcome::Refused, "cupsColor"},
    {"gray in banded order", [](RawPage &p) { p.header.cupsColorOrder = CUPS_ORDER_BANDED; }, Outcome::Prints, ""},
    {"resolution 0", [](RawPage &p) { p.header.HWResolution[0] = p.header.HWResolution[1] = 0; },
     Outcome::Refused, "HWResolution"},
    {"resolution 99999", [](RawPage &p) { p.header.HWResolution[0] = p.header.HWResolution[1] = 99999; },
     Outcome::Refused, "HWResolution"},
    {"text fields without their terminating zero",
     [](RawPage &p) {
         cups_page_header2_t &h = p.header;
         for (char *field : {h.MediaClass, h.MediaColor, h.MediaType, h.OutputType})
             memset(field, 'Z', 64);
         memset(h.cupsMarkerType, 'M', sizeof(h.cupsMarkerType));
         memset(h.cupsRenderingIntent, 'R', sizeof(h.cupsRenderingIntent));
         memset(h.cupsPageSizeName, 'P', sizeof(h.cupsPageSizeName));
         for (auto &text : h.cupsString)
             memset(text, 'S', sizeof(text));
     },
     Outcome::Prints, ""},
    // A 9-point page is smaller than its own margins (12 points on each
    // side): it has no printable area, and its 1-inch raster is eight times
    // the page on each side, which no producer sizing the raster from the
    // page makes. Fitted to the first page's paper (a 48-point printable
    // area) such a page would have to grow 48-fold, to 3456 points a side:
    // far larger than the queue's largest paper (595 x 842 points). The page
    // is refused and the job fails.
    {"page size much smaller than the raster",
     [](RawPage &p) {
         p.header.PageSize[0] = p.header.PageSize[1] = 9;
         p.header.cupsPageSize[0] = p.header.cupsPageSize[1] = 9;
     },
     Outcome::Refused, "far larger than the queue's largest paper"},
    {"imaging box outside the raster",
     [](RawPage &p) {
         p.header.ImagingBoundingBox[0] = 0xFFFFF000u;
         p.header.ImagingBoundingBox[1] = 0xFFFFF000u;
         p.header.ImagingBoundingBox[2] = 99999;
         p.header.ImagingBoundingBox[3] = 99999;
         p.header.cupsImagingBBox[0] = -1e30f;
         p.header.cupsImagingBBox[2] = 1e30f;
         p.header.Margins[0] = p.header.Margins[1] = 0x7FFFFFFFu;
     },
     Outcome::Prints, ""},
};

TEST_F(BadInput, RasterHeaderTable)
{
    for (const HeaderCase &c : kHeaderCases) {
        // The damaged page comes second, after a good one.
        RawPage bad = SquarePage();
        c.change(bad);
        Job j = RunBytes(RawStream({SquarePage(), bad}));
        // A page refused, or one libcups cannot read, fails the job; it
        // prints what there is.
        ExpectCleanEnd(j, c.name, c.outcome == Outcome::Prints ? 0 : 1);
        if (c.outcome == Outcome::Prints) {
            EXPECT_EQ(j.stream.pages.size(), 2u) << c.name << "\n" << j.r.err.substr(0, 3000);
            EXPECT_EQ(CountOccurrences(j.r.err, "ERROR:"), 0u) << c.name;
        } else if (c.outcome == Outcome::EndsThere) {
            EXPECT_EQ(j.stream.pages.size(), 1u) << c.name;
            EXPECT_FALSE(j.stream.bCancelled) << c.name;
            // The header was there whole: the user is told that it could not
            // be read, not that the raster was cut.
            EXPECT_NE(j.r.err.find("ERROR: The raster header of page 2 cannot be read"), std::string::npos)
                << c.name << "\n" << j.r.err.substr(0, 3000);
            EXPECT_EQ(j.r.err.find("ends inside"), std::string::npos) << c.name;
        } else {
            // The job cannot print as asked: the printer is told to drop it.
            EXPECT_TRUE(j.stream.bCancelled) << c.name;
            const std::string refusal = "ERROR: Unsupported raster page 2: ";
            size_t at = j.r.err.find(refusal);
            ASSERT_NE(at, std::string::npos) << c.name << "\n" << j.r.err.substr(0, 3000);
            std::string line = j.r.err.substr(at, j.r.err.find('\n', at) - at);
            EXPECT_NE(line.find(c.reason), std::string::npos) << c.name << ": " << line;
        }
    }
}

// Streams that end early, pages that change size and depth, many tiny pages.
TEST_F(BadInput, StreamShapes)
{
    const std::vector<uint8_t> one = RawStream({SquarePage()});
    const size_t pageStart = 4 + sizeof(cups_page_header2_t);
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        size_t pages; // whole pages printed; SIZE_MAX: any number (only the clean end counts)
        int exitCode; // 1: the job could not print what the input holds
    };
    RawPage rgb;
    rgb.header = MakeHeader(300, 900, 24, 300, 72, 216);
    rgb.data.assign(300 * 900 * 3, 0x40);
    RawPage oneBit;
    oneBit.header = MakeHeader(1200, 200, 1, 1200, 72, 12);
    oneBit.data.assign(150 * 200, 0xF0);
    const Case cases[] = {
        {"only the sync word", std::vector<uint8_t>(one.begin(), one.begin() + 4), 0, 0},
        {"ends inside the first header", std::vector<uint8_t>(one.begin(), one.begin() + 500), 0, 1},
        {"ends inside the second header",
         [&] {
             // The first page whole, then 796 bytes of the second header.
             const std::vector<uint8_t> two = RawStream({SquarePage(), SquarePage()});
             return std::vector<uint8_t>(two.begin(), two.begin() + one.size() + 796);
         }(),
         1, 1},
        {"ends inside the first page", std::vector<uint8_t>(one.begin(), one.begin() + pageStart + 1000), SIZE_MAX,
         1},
        {"no sync word", std::vector<uint8_t>(2000, 0x5A), 0, 1},
        {"page 2 of another size and depth, page 3 of 1 bit at 1200 dpi",
         RawStream({SquarePage(), rgb, oneBit}), 3, 0},
    };
    for (const Case &c : cases) {
        Job j = RunBytes(c.bytes);
        ExpectCleanEnd(j, c.name, c.exitCode);
        // A failed job says why.
        EXPECT_EQ(j.r.err.find("ERROR: ") != std::string::npos, c.exitCode != 0) << c.name << "\n"
                                                                                 << j.r.err.substr(0, 3000);
        if (c.pages != SIZE_MAX) {
            EXPECT_EQ(j.stream.pages.size(), c.pages) << c.name;
        }
    }
}

// Copies: the header's NumCopies at both ends of its range, with and without
// collation, and copies arguments that are no number.
TEST_F(BadInput, AbsurdCopies)
{
    struct Case {
        const char *name;
        unsigned numCopies;
        const char *options;
        const char *copiesArg;
        const char *copiesLine; // the job header's copies line
    };
    const Case cases[] = {
        {"NumCopies 0", 0, "", "1", "@PJL SET COPIES=1\r\n"},
        {"NumCopies 2^32-1", 0xFFFFFFFFu, "", "1", nullptr},
        {"NumCopies 2^32-1 collated", 0xFFFFFFFFu, "Collate=true", "1", nullptr},
        {"copies argument -1", 1, "", "-1", "@PJL SET COPIES=1\r\n"},
        {"copies argument abc", 1, "", "abc", "@PJL SET COPIES=1\r\n"},
    };
    for (const Case &c : cases) {
        RawPage p = SquarePage();
        p.header.NumCopies = c.numCopies;
        if (strcmp(c.options, "Collate=true") == 0)
            SetHeaderNumber(p.header.Collate, 1);
        RunOptions o;
        o.args = FilterArgs("kvbad", "902", c.options, c.copiesArg);
        Job j = RunBytes(RawStream({p}), o);
        ExpectCleanEnd(j, c.name);
        std::string header(j.r.out.begin(), j.r.out.begin() + std::min<size_t>(j.r.out.size(), 4096));
        if (c.copiesLine) {
            EXPECT_NE(header.find(c.copiesLine), std::string::npos) << c.name << "\n" << header;
        }
        // Whatever the count, it is a number of copies the printer can take.
        EXPECT_EQ(header.find("COPIES=-"), std::string::npos) << c.name;
        EXPECT_EQ(header.find("COPIES=0\r"), std::string::npos) << c.name;
        EXPECT_LE(j.stream.pages.size(), 9999u) << c.name;
        EXPECT_GE(j.stream.pages.size(), 1u) << c.name;
    }
}

// The PPD: none, garbage, and attributes with absurd values.
TEST_F(BadInput, MissingGarbageAndAbsurdPpd)
{
    std::string garbage;
    for (unsigned i = 0; i < 5000; ++i)
        garbage += (char)((i * 7919u) % 251 + 1);
    const std::string longText(10000, 'L');
    struct Case {
        const char *name;
        std::string ppdText; // empty: the PPD variable names a missing file
    };
    const Case cases[] = {
        {"missing PPD", ""},
        {"garbage PPD", garbage},
        {"absurd attributes",
         MakePpdText({"*MaxMediaWidth: \"-1e30\"", "*MaxMediaHeight: \"nan\"", "*DriverFeature: \"99999999999999999\"",
                      "*DriverVersion: \"" + longText + "\"", "*Toolfd: \"../../../" + longText + "\""})},
        {"huge media size", MakePpdText({"*MaxMediaWidth: \"1e40\"", "*MaxMediaHeight: \"4294967296\""})},
    };
    for (const Case &c : cases) {
        const std::string ppd = dir_.File("case.ppd");
        unlink(ppd.c_str());
        if (!c.ppdText.empty())
            WriteFileText(ppd, c.ppdText);
        RunOptions o;
        o.env["PPD"] = ppd;
        Job j = RunBytes(RawStream({SquarePage()}), o);
        ExpectCleanEnd(j, c.name);
        EXPECT_LE(j.stream.pages.size(), 1u) << c.name;
    }
}

// Job texts from the submitter (title, user) with line breaks, ESC, the
// printer's universal exit sequence, quotes and 10000 characters: none of
// them can end a PJL line or the job early, and none can start a line of the
// filter protocol on standard error.
TEST_F(BadInput, HostileJobTexts)
{
    const std::string uel = "\033%-12345X";
    const std::string nasty = "a\r\n@PJL SET INJECTED=1\r\n" + uel + "@PJL ENTER LANGUAGE=PCL\n\"q\"'\033E\nATTR: x=1";
    struct Case {
        const char *name;
        std::string title, user;
    };
    const Case cases[] = {
        {"control characters in the title", nasty, "tester"},
        {"control characters in the user", "job", nasty},
        {"10000 characters", std::string(10000, 'T') + nasty, std::string(10000, 'U')},
    };
    // What a job of plain texts carries: the header's own exit sequences and
    // escape bytes (it opens with a cancel of any earlier job).
    RunOptions plain;
    plain.args = FilterArgs("kvbad", "903", "", "1", "job", "tester");
    Job base = RunBytes(RawStream({SquarePage()}), plain);
    ExpectCleanEnd(base, "plain texts");
    const std::string baseHeader(base.r.out.begin(),
                                 base.r.out.begin() + std::min(base.stream.headerSize, base.r.out.size()));
    ASSERT_GE(CountOccurrences(baseHeader, uel), 1u);
    for (const Case &c : cases) {
        RunOptions o;
        o.args = FilterArgs("kvbad", "903", "", "1", c.title, c.user);
        Job j = RunBytes(RawStream({SquarePage()}), o);
        ExpectCleanEnd(j, c.name);
        EXPECT_EQ(j.stream.pages.size(), 1u) << c.name;
        std::string header(j.r.out.begin(), j.r.out.begin() + std::min(j.stream.headerSize, j.r.out.size()));
        EXPECT_EQ(header.find("\n@PJL SET INJECTED"), std::string::npos) << c.name;
        EXPECT_EQ(header.find("\n@PJL ENTER LANGUAGE=PCL"), std::string::npos) << c.name;
        // No exit sequence and no escape byte beyond the header's own.
        EXPECT_EQ(CountOccurrences(header, uel), CountOccurrences(baseHeader, uel)) << c.name;
        EXPECT_EQ(CountOccurrences(header, "\033"), CountOccurrences(baseHeader, "\033"))
            << c.name << "\n" << KvgdiPrintable(header);
        EXPECT_EQ(CountOccurrences(header, "\r\n"), CountOccurrences(baseHeader, "\r\n")) << c.name;
        EXPECT_EQ(j.r.err.find("\nATTR: x=1"), std::string::npos) << c.name;
    }
}

} // namespace

namespace {

// Many tiny pages: every one is printed, in bounded time and memory. CI runs
// 300 of them; KV_TINY_PAGES=100000 runs the full count on demand.
TEST_F(BadInput, ManyTinyPages)
{
    const char *env = getenv("KV_TINY_PAGES");
    const unsigned count = env ? (unsigned)strtoul(env, nullptr, 10) : 300;
    RawPage tiny;
    tiny.header = MakeHeader(16, 16, 8, 600, 2, 2);
    tiny.data.assign(16 * 16, 0x00);
    std::vector<uint8_t> bytes = RawStream({tiny});
    const std::vector<uint8_t> one(bytes.begin() + 4, bytes.end());
    bytes.reserve(4 + one.size() * (size_t)count);
    for (unsigned i = 1; i < count; ++i)
        bytes.insert(bytes.end(), one.begin(), one.end());
    RunOptions o;
    o.timeoutSeconds = 120 + (int)(count / 20); // about 15 ms a page on a busy machine
    Job j = RunBytes(bytes, o);
    ExpectCleanEnd(j, "tiny pages");
    EXPECT_EQ(j.stream.pages.size(), count);
}

} // namespace

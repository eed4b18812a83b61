// kvgdi-inspect as a user runs it: on a file or standard input, with the key
// from a settings file or the environment, writing page images, and failing
// with the offset on malformed streams.
#include "kvgdi_stream_builder.h"
#include "test_support.h"
#include "job_control.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

using kvtest::Bytes;
using kvtest::PageInput;

namespace {

const char kKey[] = "KestrelMapTileQJ";
const char kIv[] = "GondolaRiverMoPZ";

struct Inspect {
    kvtest::TempDir dir;
    std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}};

    // A settings file nobody else reads, unless a test names another.
    Inspect() { env["RASTERTOPWG2_SETTINGS"] = dir.File("none.conf"); }

    std::string Write(const std::string &name, const Bytes &data)
    {
        std::string path = dir.File(name);
        kvtest::WriteFileBytes(path, data);
        return path;
    }

    std::string Settings(const std::string &key, const std::string &iv)
    {
        std::string path = dir.File("settings.conf");
        kvtest::WriteFileText(path, "# page data\nPageKey = " + key + "\nPageIv = " + iv + "\n");
        return path;
    }

    kvtest::ProgramResult Run(std::vector<std::string> args, const std::string &stdinPath = "")
    {
        args.insert(args.begin(), KV_INSPECT_BIN);
        return kvtest::RunProgram(KV_INSPECT_BIN, args, env, stdinPath);
    }
};

PageInput Page(uint8_t method, uint32_t seed)
{
    PageInput p;
    p.width = 128;
    p.height = 64;
    p.compMethod = method;
    p.bitmap = kvtest::RandomBitmap(16, 64, seed, 15);
    return p;
}

bool Has(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

} // namespace

// A good stream: every header line, every page header field, the verdicts,
// the trailer, exit status 0.
TEST(InspectTool, PrintsTheWholeStream)
{
    Inspect t;
    PageInput a = Page(3, 1);
    // A Letter page at the header's 600 dpi: 4928 x 6400 pixels.
    PageInput b = Page(4, 2);
    b.width = 4928;
    b.height = 6400;
    b.bitmap = kvtest::PatternBitmap(616, 6400);
    b.paperType = 15;
    b.mediaType = 17;
    b.mediaPosition = 2;
    std::string file = t.Write("job.prn", kvtest::BuildStream({a, b}));
    kvtest::ProgramResult r = t.Run({file});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    for (const char *line : {"<ESC>E<ESC>%-12345X@PJL CANCEL", "(512 zero bytes)", "<ESC>%-12345X@PJL",
                             "@PJL JOB NAME=\"12345\"", "@PJL ENTER LANGUAGE=KVGDI", "page 1 at offset",
                             "page 2 at offset", "  idf: GDI", "  page_width: 128", "  page_height: 64",
                             "  datasize: 1024", "  compsize: ", "  blackDots: ", "  paper_type: 15",
                             "  MediaType: 17", "  MediaPosition: 2", "  OutBin: 0", "  Bits: 1", "  Colors: 1",
                             "  size: fits custom paper: 128 x 64",
                             "  size: fits paper code 15 (Letter) at 600 dpi: 4928 x 6400",
                             "  ColorMode: 0", "  CompMethod: 3 (", "  CompMethod: 4 (", "checksum: OK (word",
                             "decoded: 128 x 64 bits, 1024 bytes", "trailer at offset", "@PJL SET TIMEOUT=5",
                             "@PJL EOJ", "result: OK, 2 pages"})
        EXPECT_TRUE(Has(r.out, line)) << "missing \"" << line << "\" in\n" << r.out;
    EXPECT_EQ(kvtest::CountOccurrences(r.out, "checksum: OK"), 2u);

    // The same from standard input, and the quiet summary.
    kvtest::ProgramResult fromStdin = t.Run({"-"}, file);
    EXPECT_EQ(fromStdin.exitCode, 0);
    EXPECT_TRUE(Has(fromStdin.out, "result: OK, 2 pages"));
    kvtest::ProgramResult quiet = t.Run({"--quiet", file});
    EXPECT_EQ(quiet.exitCode, 0);
    EXPECT_EQ(quiet.out, "result: OK, 2 pages\n");
    // Quiet means no trace lines either (the settings file is missing here,
    // which the shared settings reader would trace).
    EXPECT_EQ(quiet.err, "");
}

// A page whose size does not fit its paper code fails the run, though the
// stream parses: the black-and-red A4 page on the A3 engine with its planes
// side by side (13696 x 4768, Colors 2) next to the same page with its turned
// planes stacked (6848 x 9536).
TEST(InspectTool, PageThatDoesNotFitItsPaperFails)
{
    Inspect t;
    PageInput stacked;
    stacked.width = 6848;
    stacked.height = 9536;
    stacked.colors = 2;
    stacked.paperType = 2 + 128;
    stacked.bitmap = Bytes((size_t)856 * 9536, 0);
    PageInput sideBySide = stacked;
    sideBySide.width = 13696;
    sideBySide.height = 4768;

    kvtest::ProgramResult good = t.Run({t.Write("good.prn", kvtest::BuildStream({stacked}))});
    EXPECT_EQ(good.exitCode, 0) << good.out << good.err;
    EXPECT_TRUE(Has(good.out, "  size: fits paper code 130 (A4, turned) at 600 dpi: 6848 x 4768 a plane")) << good.out;
    EXPECT_TRUE(Has(good.out, "result: OK, 1 pages")) << good.out;

    kvtest::ProgramResult bad = t.Run({t.Write("bad.prn", kvtest::BuildStream({stacked, sideBySide}))});
    EXPECT_EQ(bad.exitCode, 1) << bad.out << bad.err;
    EXPECT_TRUE(Has(bad.out, "  size: DOES NOT FIT paper code 130 (A4, turned) at 600 dpi: 6848 x 4768 a plane, "
                             "but the page is 13696 x 2384 a plane"))
        << bad.out;
    EXPECT_TRUE(Has(bad.out, "result: 2 pages, 1 whose size does not fit the paper code")) << bad.out;
    EXPECT_TRUE(Has(bad.err, "page 2 does not fit its paper")) << bad.err;
    EXPECT_FALSE(Has(bad.err, "page 1 does not fit")) << bad.err;
}

// Encrypted pages need the key: from --settings, or the environment.
TEST(InspectTool, EncryptedPagesWithSettings)
{
    Inspect t;
    std::string file = t.Write("job.prn", kvtest::BuildStream({Page(1, 3), Page(2, 4)}, kKey, kIv));
    std::string settings = t.Settings(kKey, kIv);

    kvtest::ProgramResult withFile = t.Run({"--settings", settings, file});
    EXPECT_EQ(withFile.exitCode, 0) << withFile.out << withFile.err;
    EXPECT_TRUE(Has(withFile.out, "AES-128-CBC ciphertext"));
    EXPECT_TRUE(Has(withFile.out, "result: OK, 2 pages"));
    EXPECT_FALSE(Has(withFile.out + withFile.err, kKey)) << "the key is never shown";

    t.env["RASTERTOPWG2_SETTINGS"] = settings;
    kvtest::ProgramResult withEnv = t.Run({file});
    EXPECT_EQ(withEnv.exitCode, 0) << withEnv.out << withEnv.err;

    // A wrong key, and no key at all.
    t.env["RASTERTOPWG2_SETTINGS"] = t.Settings("KestrelMapTileQX", kIv);
    kvtest::ProgramResult wrong = t.Run({file});
    EXPECT_EQ(wrong.exitCode, 1);
    EXPECT_TRUE(Has(wrong.out, "malformed stream at offset")) << wrong.out;
    EXPECT_TRUE(Has(wrong.err, "does not decrypt")) << wrong.err;

    t.env["RASTERTOPWG2_SETTINGS"] = t.dir.File("missing.conf");
    kvtest::ProgramResult none = t.Run({file});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_TRUE(Has(none.err, "key")) << none.err;

    kvtest::ProgramResult badPath = t.Run({"--settings", t.dir.File("missing.conf"), file});
    EXPECT_EQ(badPath.exitCode, 2);
}

// Malformed streams: exit status 1 and the offset of the fault.
TEST(InspectTool, MalformedStreamsFail)
{
    Inspect t;
    Bytes good = kvtest::BuildStream({Page(1, 5)});
    const size_t page = kvtest::BuildJobHeader(false).size();
    struct Case {
        const char *name;
        Bytes data;
        size_t offset;
    };
    Bytes truncated(good.begin(), good.begin() + (long)page + 100);
    Bytes badMethod = good;
    badMethod[page + 33] = 9;
    Bytes garbage(300, 0x5A);
    const Case cases[] = {
        {"truncated", truncated, page + 34}, // the page data that is not all there
        {"bad CompMethod", badMethod, page + 33},
        {"garbage", garbage, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = t.Write("bad.prn", c.data);
        kvtest::ProgramResult r = t.Run({file});
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_TRUE(Has(r.out, "result: malformed stream at offset " + std::to_string(c.offset) + ":")) << r.out;
        EXPECT_TRUE(Has(r.err, "offset " + std::to_string(c.offset))) << r.err;
    }

    // A bad checksum is reported and fails the run, though the stream parses.
    Bytes badSum = kvtest::BuildStream({Page(3, 6)});
    size_t word = badSum.size() - kvtest::BuildTrailer(false, false).size() - 4;
    badSum[word] ^= 0x01;
    kvtest::ProgramResult r = t.Run({t.Write("sum.prn", badSum)});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Has(r.out, "checksum: BAD"));
    EXPECT_TRUE(Has(r.out, "1 with a bad checksum"));

    // Usage errors.
    EXPECT_EQ(t.Run({"--bogus"}).exitCode, 2);
    EXPECT_EQ(t.Run({t.dir.File("no-such-file")}).exitCode, 2);
}

// --out-dir writes a PBM per page that netpbm-style readers take as is.
TEST(InspectTool, WritesPagesToOutDir)
{
    Inspect t;
    PageInput a = Page(2, 7);
    PageInput b = Page(0, 8);
    std::string file = t.Write("job.prn", kvtest::BuildStream({a, b}));
    std::string out = t.dir.File("pages");
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    kvtest::ProgramResult r = t.Run({"--out-dir", out, file});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "wrote " + out + "/page-001.pbm"));
    for (int i = 0; i < 2; ++i) {
        Bytes want = {'P', '4', '\n', '1', '2', '8', ' ', '6', '4', '\n'};
        const Bytes &bits = i == 0 ? a.bitmap : b.bitmap;
        want.insert(want.end(), bits.begin(), bits.end());
        EXPECT_EQ(kvtest::ReadFileBytes(out + (i == 0 ? "/page-001.pbm" : "/page-002.pbm")), want);
    }
}

// The filter's own output, for a printer that asks for checksum words and
// encrypted pages, in both controller generations: the tool decrypts,
// decodes and checks every page.
TEST(InspectTool, ReadsTheFiltersOwnOutput)
{
    Inspect t;
    // 2 x 2 inches at 600 dpi, dark gray with black lines.
    const unsigned px = 1200;
    kvtest::RasterPage page = kvtest::MakeUniformPage(kvtest::MakeHeader(px, px, 8, 600, 144, 144), 0x60);
    for (unsigned y = 0; y < px; y += 50)
        for (unsigned x = 0; x < px; ++x)
            page.pixels[(size_t)y * px + x] = 0;
    std::string raster = t.dir.File("job.ras");
    ASSERT_TRUE(kvtest::WriteRaster(raster, {page, page}));
    const std::string settings = std::string(KV_SOURCE_DIR) + "/config/settings.conf";

    struct Case {
        const char *feature;
        const char *method;
    };
    for (const Case &c : {Case{"0", "CompMethod: 3 ("}, Case{"16777216", "CompMethod: 4 ("}}) {
        SCOPED_TRACE(c.feature);
        // The printer's capability bytes, as the filter's cache keeps them
        // for a queue: checksum word (byte 0, 0x10) and encryption (byte 1, 0x01).
        const std::string queue = "kvinspect" + std::to_string(getpid()) + "_" + c.feature;
        const std::string capFile = "/tmp/" + queue + ".dat";
        Bytes cap(1026, 0);
        cap[0] = 0x10;
        cap[1] = 0x01;
        kvtest::WriteFileBytes(capFile, cap);
        std::string ppd = t.dir.File("printer.ppd");
        kvtest::WriteFileText(ppd, kvtest::MakePpdText({std::string("*DriverFeature: \"") + c.feature + "\""}));

        kvtest::RunOptions o;
        o.args = kvtest::FilterArgs(queue, "31", "");
        o.args.push_back(raster);
        o.env["PPD"] = ppd;
        o.env["RASTERTOPWG2_SETTINGS"] = settings;
        kvtest::RunResult job = kvtest::RunFilter(o);
        unlink(capFile.c_str());
        ASSERT_EQ(job.exitCode, 0) << job.err;

        kvtest::ProgramResult r = t.Run({"--settings", settings, t.Write("job.prn", job.out)});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(Has(r.out, "@PJL SET ENCRYPTION = SSL"));
        EXPECT_EQ(kvtest::CountOccurrences(r.out, c.method), 2u) << r.out;
        EXPECT_EQ(kvtest::CountOccurrences(r.out, "checksum: OK"), 2u) << r.out;
        EXPECT_EQ(kvtest::CountOccurrences(r.out, "AES-128-CBC ciphertext"), 2u);
        EXPECT_FALSE(Has(r.out, "differs from blackDots")) << r.out;
        EXPECT_TRUE(Has(r.out, "result: OK, 2 pages"));
    }
}

// Sizes claimed by a damaged page header are checked against the bytes the
// stream holds before anything is allocated: under a 300 MB address-space
// limit the tool still reports the fault instead of dying. (Sanitizer
// builds reserve far more address space, so they skip the limit.)
TEST(InspectTool, LargeClaimsNeedNoMemory)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "address-space limit does not apply to sanitizer builds";
#endif
    Inspect t;
    const size_t page = kvtest::BuildJobHeader(false).size();
    const size_t pageEnc = kvtest::BuildJobHeader(true).size();
    Bytes compsize = kvtest::BuildStream({Page(1, 9)});
    for (int i = 0; i < 4; ++i)
        compsize[page + 18 + i] = 0xFF; // compsize 4 GiB - 1
    Bytes cipher = kvtest::BuildStream({Page(1, 9)}, kKey, kIv);
    for (int i = 0; i < 4; ++i)
        cipher[pageEnc + 34 + i] = i == 0 ? 0xF0 : 0xFF; // ciphertext of 4 GiB - 16
    std::string settings = t.Settings(kKey, kIv);
    for (const Bytes *s : {&compsize, &cipher}) {
        std::string file = t.Write("big.prn", *s);
        kvtest::ProgramResult r = kvtest::RunProgram(
            "/bin/sh", {"sh", "-c", "ulimit -v 307200 && exec \"$0\" --settings \"$1\" \"$2\"", KV_INSPECT_BIN,
                        settings, file},
            t.env);
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_TRUE(Has(r.out, "runs past the end of the stream")) << r.out;
    }
}

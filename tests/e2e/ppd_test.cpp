// The shipped PPD files, as the build generates them from their templates
// and the paper table: cupstestppd accepts them with the built filter in
// place, they carry the attributes the filter reads, offer exactly the paper
// sizes of the printer's paper table, and every choice of every option fills
// the raster header field the filter reads, with a raster the filter accepts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <cstring>
#include <ftw.h>
#include <map>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <cups/ppd.h>
#include <cups/pwg.h>
#include <cups/raster.h>

#include "external_tools.h"
#include "installed_options.h"
#include "kv_types.h"
#include "page_intake.h"
#include "printer_features.h"
#include "test_papers.h"
#include "test_support.h"
#include "job_config.h"

using namespace kvtest;

// This program marks options with libcups itself: keep libcups' own leaks of
// its PPD cache out of the leak check (see tests/support/libcups-leaks.supp),
// with the full unwinding that shows their libcups frames. Only sanitizer
// builds call these.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:_ppdCacheCreateWithPPD\n";
}
extern "C" const char *__asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}

namespace {

const std::string kPpdDir = std::string(KV_PPD_BUILD_DIR);

// What each shipped PPD stands for.
struct ShippedPpd {
    const char *file;
    unsigned model;        // bit for the per-model rows of the choice table
    DWORD driverFeature;   // the feature word it must carry
    float maxWidth;        // largest paper, points
    float maxHeight;
};
constexpr unsigned kA4Mono = 1, kA3Red = 2;
const ShippedPpd kShipped[] = {
    {"kestrel-kv-m600.ppd", kA4Mono, 0, 612, 1008},
    {"kestrel-kv-t3200.ppd", kA3Red, DF_CHIP_B | DF_A3, 842, 1224},
};

// Sizes every model offers.
const char *const kRequiredSizes[] = {"A4", "Letter", "Legal", "A5", "B5", "A6"};

const ShippedPpd *Describe(const std::string &path)
{
    for (const ShippedPpd &p : kShipped)
        if (path == kPpdDir + "/" + p.file)
            return &p;
    return nullptr;
}

// The raster header fields an option choice sets.
enum Field {
    kCompression,
    kInt0,
    kInt1,
    kInt2,
    kInt3,
    kInt4,
    kInt5,
    kInt6,
    kInt7,
    kInt8,
    kInt10,
    kInt11,
    kMediaType,
    kMediaPosition,
    kDuplex,
    kTumble,
    kResolution,
    kColorSpace,
    kBitsPerPixel,
    kCollate,
};

unsigned FieldValue(const cups_page_header2_t &h, Field f)
{
    switch (f) {
    case kCompression: return h.cupsCompression;
    case kInt0: return h.cupsInteger[0];
    case kInt1: return h.cupsInteger[1];
    case kInt2: return h.cupsInteger[2];
    case kInt3: return h.cupsInteger[3];
    case kInt4: return h.cupsInteger[4];
    case kInt5: return h.cupsInteger[5];
    case kInt6: return h.cupsInteger[6];
    case kInt7: return h.cupsInteger[7];
    case kInt8: return h.cupsInteger[8];
    case kInt10: return h.cupsInteger[10];
    case kInt11: return h.cupsInteger[11];
    case kMediaType: return h.cupsMediaType;
    case kMediaPosition: return h.MediaPosition;
    case kDuplex: return h.Duplex;
    case kTumble: return h.Tumble;
    case kResolution: return h.HWResolution[0] == h.HWResolution[1] ? h.HWResolution[0] : 0;
    case kColorSpace: return h.cupsColorSpace;
    case kBitsPerPixel: return h.cupsBitsPerPixel;
    case kCollate: return h.Collate;
    }
    return ~0u;
}

struct ChoiceEffect {
    std::string option, choice;
    unsigned models; // which PPDs offer this choice
    Field field;
    unsigned value;
};

// Every choice of the shipped PPDs and the header field it must set: the
// density travels in cupsCompression (choice n = value n - 1), the media type
// in cupsMediaType in the order of the printer's media table, the tray in
// MediaPosition (250 = automatic choice), the other options in cupsInteger[n].
std::vector<ChoiceEffect> ChoiceTable()
{
    const unsigned all = kA4Mono | kA3Red;
    std::vector<ChoiceEffect> t = {
        {"TonerSave", "False", all, kInt0, 0},        {"TonerSave", "True", all, kInt0, 1},
        {"NegativeImage", "False", all, kInt1, 0},    {"NegativeImage", "True", all, kInt1, 1},
        {"MirrorImage", "False", all, kInt2, 0},      {"MirrorImage", "True", all, kInt2, 1},
        {"ZeroEdge", "False", all, kInt3, 0},         {"ZeroEdge", "True", all, kInt3, 1},
        {"ColorModel", "Gray", all, kInt4, 0},        {"ColorModel", "Gray", all, kColorSpace, CUPS_CSPACE_W},
        {"ColorModel", "Gray", all, kBitsPerPixel, 8},
        {"ColorModel", "RedBlack", kA3Red, kInt4, 1}, {"ColorModel", "RedBlack", kA3Red, kColorSpace, CUPS_CSPACE_RGB},
        {"ColorModel", "RedBlack", kA3Red, kBitsPerPixel, 24},
        {"OutputMode", "Standard", all, kInt8, 0},    {"OutputMode", "Fine", all, kInt8, 2},
        {"EdgeEnhance", "False", all, kInt10, 0},     {"EdgeEnhance", "True", all, kInt10, 1},
        {"JobAccounting", "Off", all, kInt11, 0},     {"JobAccounting", "Account", all, kInt11, 1},
        {"JobAccounting", "AccountPassword", all, kInt11, 2},
        {"InputSlot", "Auto", all, kMediaPosition, 250}, {"InputSlot", "Tray1", all, kMediaPosition, 1},
        {"InputSlot", "Tray2", kA3Red, kMediaPosition, 2}, {"InputSlot", "Manual", all, kMediaPosition, 3},
        {"Duplex", "None", all, kDuplex, 0},
        {"Duplex", "DuplexNoTumble", all, kDuplex, 1}, {"Duplex", "DuplexNoTumble", all, kTumble, 0},
        {"Duplex", "DuplexTumble", all, kDuplex, 1},   {"Duplex", "DuplexTumble", all, kTumble, 1},
        {"Resolution", "600dpi", all, kResolution, 600}, {"Resolution", "1200dpi", all, kResolution, 1200},
        {"Collate", "False", all, kCollate, 0},       {"Collate", "True", all, kCollate, 1},
    };
    for (unsigned d = 1; d <= 10; ++d)
        t.push_back({"Density", std::to_string(d), all, kCompression, d - 1});
    const char *const media[] = {"Plain", "Cardstock", "Thick", "Laser", "Bond",
                                 "Transparency", "Thin", "Envelope", "Postcard", "Auto"};
    for (unsigned i = 0; i < 10; ++i)
        t.push_back({"MediaType", media[i], all, kMediaType, i});
    for (unsigned v : {0u, 16u, 32u, 64u, 96u})
        t.push_back({"RedMargin", std::to_string(v), kA3Red, kInt5, v});
    for (unsigned v : {60u, 120u, 300u, 600u, 900u})
        t.push_back({"PrinterTimeout", std::to_string(v), all, kInt6, v});
    for (unsigned v : {25u, 50u, 75u, 90u, 100u, 125u, 150u, 200u})
        t.push_back({"PageScale", std::to_string(v), all, kInt7, v});
    return t;
}

// The installable options (the Installable Options group), which say what
// the printer can do, and the capability bit each choice stands for.
struct InstalledChoice {
    const char *option, *choice;
    int byteIndex;
    BYTE bit;
};
const InstalledChoice kInstalledChoices[] = {
    {"Engine1200dpi", "True", 1, 0x20},   {"FineMode", "Smoothing", 1, 0x04}, {"FineMode", "TwoBit", 0, 0x80},
    {"PageEncryption", "True", 1, 0x01},  {"PageChecksum", "True", 0, 0x10},  {"AccountingSupport", "True", 1, 0x08},
};

bool IsInstallableOption(const std::string &keyword)
{
    for (const InstalledChoice &c : kInstalledChoices)
        if (keyword == c.option)
            return true;
    return false;
}

std::vector<std::string> ShippedPpds()
{
    return FilesWithSuffix(kPpdDir, ".ppd");
}

std::string Attr(ppd_file_t *ppd, const char *name)
{
    ppd_attr_t *a = ppdFindAttr(ppd, name, nullptr);
    return a && a->value ? a->value : "";
}

} // namespace

TEST(ShippedPpd, EveryFileIsDescribedHere)
{
    std::vector<std::string> files = ShippedPpds();
    ASSERT_EQ(files.size(), sizeof(kShipped) / sizeof(kShipped[0])) << "the PPD folder holds other files than the known models";
    for (const std::string &f : files)
        EXPECT_NE(Describe(f), nullptr) << f << " is not described in this test";
}

// cupstestppd checks the files as CUPS will use them, including that the
// filter named by cupsFilter2 is installed: a private root holds CUPS's filter
// folder with the built filter in it.
TEST(ShippedPpd, CupstestppdPassesWithTheFilterInstalled)
{
    if (!ProgramAvailable("cupstestppd"))
        GTEST_FAIL() << "cupstestppd is not installed (package cups-client; scripts/setup.sh installs it)";
    TempDir withFilter, withoutFilter;
    const std::string serverBin = CupsServerBin();
    for (const TempDir *root : {&withFilter, &withoutFilter}) {
        std::string dir = root->path();
        size_t pos = 1;
        std::string filterDir = serverBin + "/filter";
        while (pos != std::string::npos) {
            pos = filterDir.find('/', pos + 1);
            mkdir((dir + filterDir.substr(0, pos)).c_str(), 0755);
        }
    }
    ASSERT_EQ(symlink(KV_FILTER_BIN, (withFilter.path() + serverBin + "/filter/rastertopwg2").c_str()), 0);

    for (const std::string &ppd : ShippedPpds()) {
        SCOPED_TRACE(ppd);
        CommandResult r = RunCommand({"cupstestppd", "-R", withFilter.path(), "-W", "all", ppd});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(": PASS"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
        // Clean: no warning either (size names CUPS does not map to standard
        // media names, for instance, reach IPP clients as custom sizes).
        EXPECT_EQ(r.out.find("WARN"), std::string::npos) << r.out;

        // The same check without the filter fails: the filter check is live.
        CommandResult missing = RunCommand({"cupstestppd", "-R", withoutFilter.path(), "-W", "translations", ppd});
        EXPECT_NE(missing.exitCode, 0) << missing.out;
        EXPECT_NE(missing.out.find("rastertopwg2"), std::string::npos) << missing.out;
    }
}

TEST(ShippedPpd, CarriesTheAttributesTheFilterReads)
{
    for (const std::string &path : ShippedPpds()) {
        SCOPED_TRACE(path);
        const ShippedPpd *want = Describe(path);
        ASSERT_NE(want, nullptr);
        ppd_file_t *ppd = ppdOpenFile(path.c_str());
        ASSERT_NE(ppd, nullptr) << ppdErrorString(ppdLastError(nullptr));

        EXPECT_FLOAT_EQ((float)atof(Attr(ppd, "MaxMediaWidth").c_str()), want->maxWidth);
        EXPECT_FLOAT_EQ((float)atof(Attr(ppd, "MaxMediaHeight").c_str()), want->maxHeight);
        const std::string version = Attr(ppd, "DriverVersion");
        EXPECT_FALSE(version.empty());
        EXPECT_LT(version.size(), 128u);
        const std::string toolfd = Attr(ppd, "Toolfd");
        EXPECT_FALSE(toolfd.empty());
        EXPECT_LT(toolfd.size(), 128u);
        // A folder name that is put into a library path: one plain component.
        EXPECT_EQ(toolfd.find('/'), std::string::npos);
        EXPECT_NE(toolfd, "..");
        // The feature word is read with atoi: decimal digits only.
        const std::string feature = Attr(ppd, "DriverFeature");
        ASSERT_FALSE(feature.empty());
        EXPECT_EQ(feature.find_first_not_of("0123456789"), std::string::npos) << feature;
        EXPECT_EQ((DWORD)strtoul(feature.c_str(), nullptr, 10), want->driverFeature);

        // One cupsFilter2 line: CUPS raster into the filter.
        int filters = 0;
        for (ppd_attr_t *a = ppdFindAttr(ppd, "cupsFilter2", nullptr); a; a = ppdFindNextAttr(ppd, "cupsFilter2", nullptr)) {
            ++filters;
            char src[256] = "", dst[256] = "", program[256] = "";
            int cost = -1;
            ASSERT_EQ(sscanf(a->value, "%255s%255s%d%255s", src, dst, &cost, program), 4) << a->value;
            EXPECT_STREQ(src, "application/vnd.cups-raster");
            EXPECT_STREQ(program, "rastertopwg2");
            EXPECT_NE(strchr(dst, '/'), nullptr) << dst;
        }
        EXPECT_EQ(filters, 1);
        EXPECT_EQ(ppdFindAttr(ppd, "cupsFilter", nullptr), nullptr) << "cupsFilter lines are ignored next to cupsFilter2";
        // The filter writes its own PJL job header; a JCL string from the
        // PPD would land between that header and the first page.
        EXPECT_EQ(ppd->jcl_begin, nullptr);
        ppdClose(ppd);
    }
}

// Every offered size is a row of the paper table with its exact point size
// (the filter matches whole points), the printable area leaves 12 points on
// every side, and every row that fits the model is offered.
TEST(ShippedPpd, OffersThePaperTableSizes)
{
    for (const std::string &path : ShippedPpds()) {
        SCOPED_TRACE(path);
        const ShippedPpd *want = Describe(path);
        ASSERT_NE(want, nullptr);
        ppd_file_t *ppd = ppdOpenFile(path.c_str());
        ASSERT_NE(ppd, nullptr);
        float widest = 0, longest = 0;
        for (int i = 0; i < ppd->num_sizes; ++i) {
            const ppd_size_t &s = ppd->sizes[i];
            if (strcmp(s.name, "Custom") == 0)
                continue; // the custom size, checked below
            SCOPED_TRACE(s.name);
            const TestPaper *row = nullptr;
            for (const TestPaper &p : kTestPapers)
                if (strcmp(PpdSizeName(p), s.name) == 0)
                    row = &p;
            ASSERT_NE(row, nullptr) << "not a paper-table size name";
            EXPECT_EQ(s.width, (float)row->w);
            EXPECT_EQ(s.length, (float)row->h);
            EXPECT_EQ(s.left, 12.0f);
            EXPECT_EQ(s.bottom, 12.0f);
            EXPECT_EQ(s.right, (float)row->w - 12);
            EXPECT_EQ(s.top, (float)row->h - 12);
            // IPP clients get the media name CUPS maps the PPD name to: a
            // standard or self-describing name, never a custom size.
            pwg_media_t *media = pwgMediaForPPD(s.name);
            ASSERT_NE(media, nullptr) << "CUPS knows no media for this name";
            EXPECT_NE(std::string(media->pwg).rfind("custom_", 0), 0u) << media->pwg;
            // Its size within a point (the table keeps whole points).
            EXPECT_NEAR(media->width, row->w * 2540.0 / 72.0, 36.0) << media->pwg;
            EXPECT_NEAR(media->length, row->h * 2540.0 / 72.0, 36.0) << media->pwg;
            widest = std::max(widest, s.width);
            longest = std::max(longest, s.length);
        }
        // The largest paper is what the filter's size limits say.
        EXPECT_EQ(widest, want->maxWidth);
        EXPECT_EQ(longest, want->maxHeight);
        for (const TestPaper &p : kTestPapers) {
            const bool fits = p.w <= want->maxWidth && p.h <= want->maxHeight;
            EXPECT_EQ(ppdPageSize(ppd, PpdSizeName(p)) != nullptr, fits) << p.name;
        }
        for (const char *name : kRequiredSizes)
            EXPECT_NE(ppdPageSize(ppd, name), nullptr) << name;
        // Custom sizes up to the largest paper.
        EXPECT_TRUE(ppd->variable_sizes);
        EXPECT_EQ(ppd->custom_max[0], want->maxWidth);
        EXPECT_EQ(ppd->custom_max[1], want->maxHeight);
        ppdClose(ppd);
    }
}

// Interprets each choice's page-device code the way CUPS's raster producers
// do (cupsRasterInterpretPPD) and checks the header field it sets, and that
// the resulting raster format is one the filter accepts.
TEST(ShippedPpd, EveryChoiceFillsItsHeaderField)
{
    const std::vector<ChoiceEffect> table = ChoiceTable();
    for (const std::string &path : ShippedPpds()) {
        SCOPED_TRACE(path);
        const ShippedPpd *want = Describe(path);
        ASSERT_NE(want, nullptr);
        ppd_file_t *ppd = ppdOpenFile(path.c_str());
        ASSERT_NE(ppd, nullptr);

        // The defaults: 8-bit gray at 600 dpi, neutral density, automatic
        // tray, plain paper, simplex, no scaling, 300 s timeout.
        ppdMarkDefaults(ppd);
        cups_page_header2_t h;
        ASSERT_EQ(cupsRasterInterpretPPD(&h, ppd, 0, nullptr, nullptr), 0) << cupsRasterErrorString();
        EXPECT_EQ(h.cupsBitsPerColor, 8u);
        EXPECT_EQ(h.cupsBitsPerPixel, 8u);
        EXPECT_EQ(h.cupsColorSpace, (unsigned)CUPS_CSPACE_W);
        EXPECT_EQ(h.cupsColorOrder, (unsigned)CUPS_ORDER_CHUNKED);
        EXPECT_EQ(h.HWResolution[0], 600u);
        EXPECT_EQ(h.cupsCompression, 2u) << "density 3 is the neutral curve";
        EXPECT_EQ(h.MediaPosition, 250u);
        EXPECT_EQ(h.cupsMediaType, 0u);
        EXPECT_EQ(h.Duplex, 0u);
        EXPECT_EQ(h.cupsInteger[6], 300u);
        EXPECT_EQ(h.cupsInteger[7], 100u);
        EXPECT_EQ(h.PageSize[0], 595u);
        EXPECT_EQ(h.PageSize[1], 842u);

        // Marking uses the option list's cursor: take the names first.
        std::vector<std::pair<std::string, std::string>> choices;
        for (ppd_option_t *o = ppdFirstOption(ppd); o; o = ppdNextOption(ppd))
            for (int c = 0; c < o->num_choices; ++c)
                choices.emplace_back(o->keyword, o->choices[c].choice);
        ASSERT_GT(choices.size(), 40u);
        for (const auto &[keyword, choice] : choices) {
            if (keyword == "PageSize" || keyword == "PageRegion")
                continue;
            if (IsInstallableOption(keyword)) {
                // What the printer has installed changes no page: the choice
                // carries no code, and the header stays that of the defaults.
                SCOPED_TRACE(keyword + "=" + choice);
                ppd_choice_t *c = ppdFindChoice(ppdFindOption(ppd, keyword.c_str()), choice.c_str());
                ASSERT_NE(c, nullptr);
                EXPECT_STREQ(c->code ? c->code : "", "");
                cups_page_header2_t defaults, marked;
                ppdMarkDefaults(ppd);
                ASSERT_EQ(cupsRasterInterpretPPD(&defaults, ppd, 0, nullptr, nullptr), 0);
                ppdMarkOption(ppd, keyword.c_str(), choice.c_str());
                ASSERT_EQ(cupsRasterInterpretPPD(&marked, ppd, 0, nullptr, nullptr), 0);
                EXPECT_EQ(memcmp(&defaults, &marked, sizeof(defaults)), 0);
                continue;
            }
            {
                SCOPED_TRACE(keyword + "=" + choice);
                ppdMarkDefaults(ppd);
                ppdMarkOption(ppd, keyword.c_str(), choice.c_str());
                ASSERT_EQ(cupsRasterInterpretPPD(&h, ppd, 0, nullptr, nullptr), 0) << cupsRasterErrorString();
                int checked = 0;
                for (const ChoiceEffect &e : table) {
                    if (e.option != keyword || e.choice != choice)
                        continue;
                    EXPECT_NE(e.models & want->model, 0u) << "offered by a model that should not have it";
                    EXPECT_EQ(FieldValue(h, e.field), e.value) << "field " << e.field;
                    ++checked;
                }
                EXPECT_GT(checked, 0) << "a choice this test does not know";
                char reason[256];
                EXPECT_TRUE(ValidateRasterHeader(&h, QueuePaper{0, 0}, reason, sizeof(reason))) << reason;
            }
        }
        // And every choice the table expects for this model is offered.
        for (const ChoiceEffect &e : table) {
            if (e.models & want->model) {
                EXPECT_NE(ppdFindChoice(ppdFindOption(ppd, e.option.c_str()), e.choice.c_str()), nullptr)
                    << e.option << "=" << e.choice;
            }
        }
        ppdClose(ppd);
    }
}

// The filter reads the job's collation from the option "Collate"; CUPS's
// sides and media keywords reach the PPD's Duplex and PageSize options.
TEST(ShippedPpd, IppOptionsMarkTheirChoices)
{
    for (const std::string &path : ShippedPpds()) {
        SCOPED_TRACE(path);
        ppd_file_t *ppd = ppdOpenFile(path.c_str());
        ASSERT_NE(ppd, nullptr);
        struct Case {
            const char *options;
            const char *option, *choice;
        } const cases[] = {
            {"sides=two-sided-long-edge", "Duplex", "DuplexNoTumble"},
            {"sides=two-sided-short-edge", "Duplex", "DuplexTumble"},
            {"sides=one-sided", "Duplex", "None"},
            {"media=iso_a5_148x210mm", "PageSize", "A5"},
            {"media=na_letter_8.5x11in", "PageSize", "Letter"},
            {"media=A6", "PageSize", "A6"},
            {"collate=true", "Collate", "True"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.options);
            ppdMarkDefaults(ppd);
            cups_option_t *options = nullptr;
            int n = cupsParseOptions(c.options, 0, &options);
            cupsMarkOptions(ppd, n, options);
            cupsFreeOptions(n, options);
            ppd_choice_t *marked = ppdFindMarkedChoice(ppd, c.option);
            ASSERT_NE(marked, nullptr);
            EXPECT_STREQ(marked->choice, c.choice);
        }
        ppdClose(ppd);
    }
}

namespace {

// The settings files an installation tree holds (.../rastertopwg2/settings.conf*).
std::vector<std::string> g_found;
int CollectSettings(const char *path, const struct stat *, int type, struct FTW *)
{
    const std::string p = path;
    if (type == FTW_F && p.find("/rastertopwg2/settings.conf") != std::string::npos)
        g_found.push_back(p);
    return 0;
}

std::vector<std::string> InstalledSettings(const std::string &root)
{
    g_found.clear();
    nftw(root.c_str(), CollectSettings, 16, FTW_PHYS);
    std::sort(g_found.begin(), g_found.end());
    return g_found;
}

} // namespace

// The install rules of the driver's data, run into a staging folder
// (DESTDIR): the PPDs land where CUPS looks for models, the settings file is
// readable by root and the group lp only, and a settings file the
// administrator edited survives a reinstall.
TEST(ShippedPpd, InstallPutsPpdsAndSettingsInPlace)
{
    TempDir stage;
    const std::string script = std::string(KV_BINARY_DIR) + "/ppd/cmake_install.cmake";
    ASSERT_TRUE(FileExists(script)) << script;
    CommandOptions how;
    how.env["DESTDIR"] = stage.path();
    CommandResult r = RunCommand({"cmake", "-P", script}, how);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

    CommandResult dataDir = RunCommand({"cups-config", "--datadir"});
    std::string data = dataDir.out;
    while (!data.empty() && data.back() == '\n')
        data.pop_back();
    ASSERT_FALSE(data.empty());
    for (const std::string &ppd : ShippedPpds()) {
        const std::string name = ppd.substr(ppd.rfind('/') + 1);
        const std::string installed = stage.path() + data + "/model/kestrel/" + name;
        ASSERT_TRUE(FileExists(installed)) << installed;
        EXPECT_EQ(ReadFileText(installed), ReadFileText(ppd));
    }

    std::vector<std::string> settings = InstalledSettings(stage.path());
    ASSERT_EQ(settings.size(), 1u);
    const std::string conf = settings[0];
    EXPECT_EQ(ReadFileText(conf), ReadFileText(std::string(KV_SOURCE_DIR) + "/config/settings.conf"));
    struct stat st;
    ASSERT_EQ(stat(conf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    struct group *lp = getgrnam("lp");
    if (lp && geteuid() == 0) {
        EXPECT_EQ(st.st_gid, lp->gr_gid) << "the scheduler's filters run with the group lp";
    }

    // An edited file stays; the shipped one goes next to it.
    WriteFileText(conf, ReadFileText(conf) + "PageKey=0123456789abcdef\n");
    const std::string edited = ReadFileText(conf);
    r = RunCommand({"cmake", "-P", script}, how);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(ReadFileText(conf), edited);
    settings = InstalledSettings(stage.path());
    ASSERT_EQ(settings.size(), 2u);
    EXPECT_EQ(settings[1], conf + ".default");
    EXPECT_EQ(ReadFileText(settings[1]), ReadFileText(std::string(KV_SOURCE_DIR) + "/config/settings.conf"));
    ASSERT_EQ(stat(settings[1].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

namespace {

// The group each option of a PPD is in.
std::map<std::string, std::string> GroupOfOptions(ppd_file_t *ppd)
{
    std::map<std::string, std::string> groups;
    for (int g = 0; g < ppd->num_groups; ++g)
        for (int o = 0; o < ppd->groups[g].num_options; ++o)
            groups[ppd->groups[g].options[o].keyword] = ppd->groups[g].name;
    return groups;
}

} // namespace

// The options read as a driver's: the user's options first (General, then
// the print quality), the administrator's settings under Printer Setup, and
// what the printer has installed under Installable Options, where the CUPS
// web interface and lpadmin -o offer them to the administrator only.
TEST(ShippedPpd, OptionsAreGroupedForUsersAndAdministrators)
{
    for (const std::string &path : ShippedPpds()) {
        SCOPED_TRACE(path);
        ppd_file_t *ppd = ppdOpenFile(path.c_str());
        ASSERT_NE(ppd, nullptr);
        std::map<std::string, std::string> groups = GroupOfOptions(ppd);
        ASSERT_GT(ppd->num_groups, 0);
        EXPECT_STREQ(ppd->groups[0].name, "General") << "the user's first list";
        for (const char *general : {"PageSize", "InputSlot", "MediaType", "Duplex"})
            EXPECT_EQ(groups[general], "General") << general;
        for (const char *quality : {"Resolution", "OutputMode", "Density", "TonerSave"})
            EXPECT_EQ(groups[quality], "Quality") << quality;
        for (const char *setup : {"PrinterTimeout", "JobAccounting"})
            EXPECT_EQ(groups[setup], "PrinterSetup") << setup;
        if (ppdFindOption(ppd, "RedMargin")) {
            EXPECT_EQ(groups["RedMargin"], "PrinterSetup");
        }
        for (const InstalledChoice &c : kInstalledChoices)
            EXPECT_EQ(groups[c.option], "InstallableOptions") << c.option;
        const ppd_group_t *installable = nullptr;
        for (int g = 0; g < ppd->num_groups; ++g)
            if (strcmp(ppd->groups[g].name, "InstallableOptions") == 0)
                installable = &ppd->groups[g];
        ASSERT_NE(installable, nullptr);
        EXPECT_STREQ(installable->text, "Installable Options");

        // Black and red is called that, on both the option and in the list
        // IPP clients show; nothing says "Color" to the user.
        ppd_option_t *colors = ppdFindOption(ppd, "ColorModel");
        ASSERT_NE(colors, nullptr);
        EXPECT_EQ(std::string(colors->text).find("Color"), std::string::npos) << colors->text;
        for (int i = 0; i < colors->num_choices; ++i)
            EXPECT_EQ(std::string(colors->choices[i].text).find("Color"), std::string::npos) << colors->choices[i].text;
        if (ppd_choice_t *red = ppdFindChoice(colors, "RedBlack")) {
            EXPECT_STREQ(red->text, "Black and Red");
        }
        ppdClose(ppd);
    }
}

// Each installable choice, stored as the queue's default the way
// `lpadmin -o Option=Value` stores it, stands for its capability bit and no
// other; the shipped defaults claim nothing.
TEST(ShippedPpd, InstallableChoicesGiveTheirCapabilityBits)
{
    for (const std::string &path : ShippedPpds()) {
        SCOPED_TRACE(path);
        ppd_file_t *ppd = ppdOpenFile(path.c_str());
        ASSERT_NE(ppd, nullptr);
        PrinterCapability cap = {};
        EXPECT_TRUE(CapabilityFromInstalledOptions(ppd, &cap));
        EXPECT_EQ(cap.Feature[0], 0) << "shipped defaults";
        EXPECT_EQ(cap.Feature[1], 0) << "shipped defaults";
        for (const InstalledChoice &c : kInstalledChoices) {
            SCOPED_TRACE(std::string(c.option) + "=" + c.choice);
            ppd_option_t *option = ppdFindOption(ppd, c.option);
            ASSERT_NE(option, nullptr);
            ASSERT_NE(ppdFindChoice(option, c.choice), nullptr);
            char saved[PPD_MAX_NAME];
            memcpy(saved, option->defchoice, sizeof(saved));
            snprintf(option->defchoice, sizeof(option->defchoice), "%s", c.choice);
            PrinterCapability got = {};
            EXPECT_TRUE(CapabilityFromInstalledOptions(ppd, &got));
            BYTE want[2] = {0, 0};
            want[c.byteIndex] = c.bit;
            EXPECT_EQ(got.Feature[0], want[0]);
            EXPECT_EQ(got.Feature[1], want[1]);
            // A job's own marking of the option claims nothing.
            memcpy(option->defchoice, saved, sizeof(saved));
            ppdMarkOption(ppd, c.option, c.choice);
            PrinterCapability marked = {};
            CapabilityFromInstalledOptions(ppd, &marked);
            EXPECT_EQ(marked.Feature[0], 0);
            EXPECT_EQ(marked.Feature[1], 0);
            ppdMarkDefaults(ppd);
        }
        ppdClose(ppd);
    }
}

// Paper sizes the queue offers, the printer's paper codes, and the engine
// media codes.
#include "kv_types.h"
#include "paper_table.h"
#include "printer_features.h"

#include "test_papers.h"
#include "test_support.h"
#include "job_config.h"
#include "job_info.h"

#include <gtest/gtest.h>

#include <cups/pwg.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>

namespace {

using kvtest::kTestPapers;
using kvtest::TestPaper;

cups_page_header2_t PageOfSize(unsigned w, unsigned h)
{
    cups_page_header2_t header = {};
    header.PageSize[0] = w;
    header.PageSize[1] = h;
    return header;
}

// The test PPD without the sizes named in `drop`.
std::string PpdWithout(const std::vector<std::string> &drop)
{
    std::istringstream in(kvtest::MakePpdText({}));
    std::string out, line;
    while (std::getline(in, line)) {
        bool keep = true;
        for (const std::string &name : drop) {
            if (line.find(" " + name + ":") != std::string::npos || line.find(" " + name + "/") != std::string::npos)
                keep = false;
        }
        if (keep)
            out += line + "\n";
    }
    return out;
}

// Opens a PPD written from `text`, builds the job's paper list from it and
// closes it.
void BuildFromPpd(const std::string &text, JobConfig *config)
{
    kvtest::TempDir dir;
    std::string path = dir.File("queue.ppd");
    kvtest::WriteFileText(path, text);
    ppd_file_t *ppd = ppdOpenFile(path.c_str());
    ASSERT_NE(ppd, nullptr) << "test PPD does not open";
    BuildPaperList(ppd, config);
    ppdClose(ppd);
}

class PaperTable : public ::testing::Test {
protected:
    // Every test starts with a job record that offers no size.
    void SetUp() override { BuildPaperList(nullptr, &config_); }
    JobConfig config_ = {};
};

} // namespace

namespace {

// The printer's papers as its documentation gives them, stated here apart
// from the paper table: the paper code, whether the A3 engine takes the paper
// turned, the paper's standard media name (libcups' media table gives its
// size; the two sizes without a standard name carry it in a self-describing
// name), and the whole-point size the printer uses for it.
struct PaperFact {
    const char *name;
    int code;
    bool turnedOnA3;
    const char *pwg;
    unsigned w, h;
};
const PaperFact kPaperFacts[] = {
    {"Letter", 15, true, "na_letter_8.5x11in", 612, 792},
    {"Legal", 16, false, "na_legal_8.5x14in", 612, 1008},
    {"Tabloid", 30, false, "na_ledger_11x17in", 792, 1224},
    {"A3", 1, false, "iso_a3_297x420mm", 842, 1191},
    {"A4", 2, true, "iso_a4_210x297mm", 595, 842},
    {"A5", 3, true, "iso_a5_148x210mm", 420, 595},
    {"B4", 11, false, "jis_b4_257x364mm", 729, 1032},
    {"B5", 12, true, "jis_b5_182x257mm", 516, 729},
    {"B6", 13, false, "jis_b6_128x182mm", 363, 516},
    {"A6", 4, false, "iso_a6_105x148mm", 297, 420},
    {"Legal13", 17, false, "na_foolscap_8.5x13in", 612, 936},
    {"Postcard", 28, true, "jpn_hagaki_100x148mm", 284, 419},
    {"Statement", 14, true, "na_invoice_5.5x8.5in", 396, 612},
    {"8K", 31, false, "om_8k_267.05x390.17mm", 757, 1106},
    {"16K", 32, true, "om_16k_195.09x267.05mm", 553, 757},
};

const PaperFact *FactOf(const char *name)
{
    for (const PaperFact &f : kPaperFacts)
        if (strcmp(f.name, name) == 0)
            return &f;
    return nullptr;
}

double Points(int hundredthsOfMm)
{
    return hundredthsOfMm * 72.0 / 2540.0;
}

} // namespace

// Each row of the printer's paper table against the facts above: its code,
// its turn on the A3 engine, its whole-point size (within a point of the
// standard size libcups gives), and a PPD name that CUPS maps to a media of
// that size. Every paper of the facts has a row, and the filter's paper list
// holds the table's rows in order.
TEST_F(PaperTable, RowsHoldTheDocumentedSizesAndCodes)
{
    ASSERT_EQ(sizeof(kPaperFacts) / sizeof(kPaperFacts[0]), sizeof(kPaperTable) / sizeof(kPaperTable[0]));
    for (const PaperFact &f : kPaperFacts) {
        bool found = false;
        for (const PrinterPaper &p : kPaperTable)
            found = found || strcmp(p.name, f.name) == 0;
        EXPECT_TRUE(found) << f.name << " has no row";
    }
    for (int i = 0; i < PAPER_FORMAT_COUNT; ++i) {
        const PrinterPaper &p = kPaperTable[i];
        SCOPED_TRACE(p.name);
        const PaperFact *f = FactOf(p.name);
        ASSERT_NE(f, nullptr) << "a paper the printer does not have";
        EXPECT_EQ(p.code, f->code);
        EXPECT_EQ(p.turnedOnA3, f->turnedOnA3);
        EXPECT_EQ(p.w, f->w);
        EXPECT_EQ(p.h, f->h);

        // libcups returns the media of a self-describing name in a buffer
        // that its next look-up overwrites: keep the size.
        const pwg_media_t *standard = pwgMediaForPWG(f->pwg);
        ASSERT_NE(standard, nullptr) << f->pwg;
        const int width = standard->width, length = standard->length;
        EXPECT_LT(std::fabs(p.w - Points(width)), 1.0) << f->pwg;
        EXPECT_LT(std::fabs(p.h - Points(length)), 1.0) << f->pwg;
        // The PPD's size name reaches IPP clients as the media of that size,
        // never as a custom size.
        const pwg_media_t *ppd = pwgMediaForPPD(PpdSizeName(p));
        ASSERT_NE(ppd, nullptr) << PpdSizeName(p);
        EXPECT_EQ(ppd->width, width) << PpdSizeName(p);
        EXPECT_EQ(ppd->length, length) << PpdSizeName(p);
        EXPECT_NE(std::string(ppd->pwg).rfind("custom_", 0), 0u) << ppd->pwg;
        EXPECT_NE(p.ppdText, nullptr);

        EXPECT_STREQ(gPaperFormat[i].paper_name, p.name);
        EXPECT_EQ((unsigned)gPaperFormat[i].w, p.w);
        EXPECT_EQ((unsigned)gPaperFormat[i].h, p.h);
        EXPECT_EQ(gPaperFormat[i].paper_type, p.code);
    }
}

// The stream inspector looks a paper up by its code: every code names its
// paper, other codes none.
TEST(PaperCodes, EveryCodeNamesOnePaper)
{
    for (const PaperFact &f : kPaperFacts) {
        const PrinterPaper *p = PrinterPaperOfCode(f.code);
        ASSERT_NE(p, nullptr) << f.name;
        EXPECT_STREQ(p->name, f.name);
    }
    EXPECT_EQ(PrinterPaperOfCode(PAPER_CODE_CUSTOM), nullptr);
    EXPECT_EQ(PrinterPaperOfCode(0), nullptr);
    EXPECT_EQ(PrinterPaperOfCode(2 | PAPER_CODE_TURNED), nullptr);
}

TEST_F(PaperTable, WithoutPpdEverySizeIsCustom)
{
    for (const TestPaper &p : kTestPapers) {
        cups_page_header2_t header = PageOfSize(p.w, p.h);
        EXPECT_EQ(GetPaperSizeCode(&header, 0, &config_), PAPER_CODE_CUSTOM) << p.name;
        EXPECT_EQ(GetPaperSizeCode(&header, DF_A3, &config_), PAPER_CODE_CUSTOM) << p.name << " on A3";
    }
    for (const PAPERFORMAT &row : config_.paperFormat)
        EXPECT_EQ(row.enable, 0) << row.paper_name;
}

TEST_F(PaperTable, OfferedSizesGiveTheirCodesAndA3TurnsTheSmallOnes)
{
    BuildFromPpd(kvtest::MakePpdText({}), &config_);
    for (const TestPaper &p : kTestPapers) {
        cups_page_header2_t header = PageOfSize(p.w, p.h);
        EXPECT_EQ(GetPaperSizeCode(&header, 0, &config_), p.code) << p.name;
        int onA3 = p.turnedOnA3 ? p.code + 128 : p.code;
        EXPECT_EQ(GetPaperSizeCode(&header, DF_A3, &config_), onA3) << p.name << " on an A3 printer";
        EXPECT_EQ(GetPaperSizeCode(&header, 1, &config_), onA3) << p.name << " any non-zero PrinterA3";
    }
}

TEST_F(PaperTable, OnlyExactSizesMatch)
{
    BuildFromPpd(kvtest::MakePpdText({}), &config_);
    struct Case {
        const char *name;
        unsigned w, h;
    };
    const Case cases[] = {
        {"landscape Letter", 792, 612}, {"Letter one point wider", 613, 792}, {"A4 one point short", 595, 841},
        {"zero size", 0, 0},            {"huge", 100000, 100000},
    };
    for (const Case &c : cases) {
        cups_page_header2_t header = PageOfSize(c.w, c.h);
        EXPECT_EQ(GetPaperSizeCode(&header, 0, &config_), PAPER_CODE_CUSTOM) << c.name;
        EXPECT_EQ(GetPaperSizeCode(&header, DF_A3, &config_), PAPER_CODE_CUSTOM) << c.name << " on A3";
    }
}

TEST_F(PaperTable, SizesThePpdDoesNotOfferAreCustom)
{
    BuildFromPpd(PpdWithout({"Letter", "B5"}), &config_);
    cups_page_header2_t letter = PageOfSize(612, 792);
    cups_page_header2_t b5 = PageOfSize(516, 729);
    cups_page_header2_t a4 = PageOfSize(595, 842);
    EXPECT_EQ(GetPaperSizeCode(&letter, 0, &config_), PAPER_CODE_CUSTOM);
    EXPECT_EQ(GetPaperSizeCode(&letter, DF_A3, &config_), PAPER_CODE_CUSTOM);
    EXPECT_EQ(GetPaperSizeCode(&b5, 0, &config_), PAPER_CODE_CUSTOM);
    EXPECT_EQ(GetPaperSizeCode(&a4, 0, &config_), 2);
    for (int i = 0; i < PAPER_FORMAT_COUNT; ++i) {
        bool dropped = std::string(kTestPapers[i].name) == "Letter" || std::string(kTestPapers[i].name) == "B5";
        EXPECT_EQ(config_.paperFormat[i].enable, dropped ? 0 : 1) << kTestPapers[i].name;
    }
}

// The shipped PPDs name three papers as CUPS maps them to standard media
// names (FanFoldGermanLegal) or as dimension names (no standard name exists
// for these two sizes): the pages keep their paper codes.
TEST_F(PaperTable, PapersNamedByTheirStandardNamesKeepTheirCodes)
{
    std::string text = kvtest::MakePpdText({});
    for (const TestPaper &p : kTestPapers) {
        if (!p.ppdName)
            continue;
        for (size_t at = 0; (at = text.find(std::string(" ") + p.name + ":", at)) != std::string::npos;)
            text.replace(at + 1, strlen(p.name), p.ppdName);
    }
    ASSERT_EQ(text.find(" Legal13:"), std::string::npos);
    BuildFromPpd(text, &config_);
    struct Case {
        unsigned w, h;
        int code, codeOnA3;
    };
    const Case cases[] = {{612, 936, 17, 17}, {757, 1106, 31, 31}, {553, 757, 32, 32 + 128}};
    for (const Case &c : cases) {
        cups_page_header2_t header = PageOfSize(c.w, c.h);
        EXPECT_EQ(GetPaperSizeCode(&header, 0, &config_), c.code) << c.w << " x " << c.h;
        EXPECT_EQ(GetPaperSizeCode(&header, DF_A3, &config_), c.codeOnA3) << c.w << " x " << c.h << " on A3";
    }
}

TEST_F(PaperTable, RebuildingForgetsTheSizesOfAnEarlierPpd)
{
    BuildFromPpd(kvtest::MakePpdText({}), &config_);
    BuildFromPpd(PpdWithout({"A4"}), &config_);
    cups_page_header2_t a4 = PageOfSize(595, 842);
    EXPECT_EQ(GetPaperSizeCode(&a4, 0, &config_), PAPER_CODE_CUSTOM);
    BuildPaperList(nullptr, &config_);
    cups_page_header2_t letter = PageOfSize(612, 792);
    EXPECT_EQ(GetPaperSizeCode(&letter, 0, &config_), PAPER_CODE_CUSTOM);
}

// The paper code a page is sent with: the A3 engine takes pages of different
// sizes in one job and gets each page's own code (turned where it takes the
// paper turned); the other printers print the whole job on the paper of the
// job's reference page, never turned.
TEST_F(PaperTable, TheA3EngineGetsEachPagesOwnPaperTheOthersTheReferencePages)
{
    BuildFromPpd(kvtest::MakePpdText({}), &config_);
    struct Case {
        const char *name;
        DWORD feature;
        unsigned w, h;       // the page
        unsigned refW, refH; // the job's reference page
        int code;
    };
    static const Case cases[] = {
        {"Letter page, A4 reference", 0, 612, 792, 595, 842, 2},
        {"A4 page, Letter reference", 0, 595, 842, 612, 792, 15},
        {"custom page, A4 reference", DF_CHIP_B, 700, 700, 595, 842, 2},
        {"A4 page, custom reference", 0, 595, 842, 700, 700, PAPER_CODE_CUSTOM},
        {"A3 engine: Letter page, A4 reference", DF_A3, 612, 792, 595, 842, 15 + 0x80},
        {"A3 engine: A3 page, A4 reference", DF_A3, 842, 1191, 595, 842, 1},
        {"A3 engine: custom page, A4 reference", DF_A3 | DF_CHIP_B, 700, 700, 595, 842, PAPER_CODE_CUSTOM},
    };
    // The job record with the PPD's papers.
    JobConfig &config = config_;
    for (const Case &c : cases) {
        config.referencePage = PageOfSize(c.refW, c.refH);
        const cups_page_header2_t page = PageOfSize(c.w, c.h);
        EXPECT_EQ(PagePaperCode(page, c.feature, &config), c.code) << c.name;
        const cups_page_header2_t *deciding = &PaperDecidingPage(page, c.feature, &config);
        EXPECT_EQ(deciding, (c.feature & DF_A3) ? &page : &config.referencePage) << c.name;
        // Outside a job (no record) every page is its own reference.
        EXPECT_EQ(&PaperDecidingPage(page, c.feature, nullptr), &page) << c.name;
    }
}

TEST(MediaTypeTable, EngineCodesPerMediaChoice)
{
    // cupsMediaType 0..9: plain, card stock, thick, laser, bond,
    // transparency, thin, envelope, postcard, automatic.
    const short expected[MEDIA_TYPE_COUNT] = {8, 1, 17, 20, 10, 2, 19, 3, 5, 0};
    for (int i = 0; i < MEDIA_TYPE_COUNT; ++i)
        EXPECT_EQ(MediaType[i], expected[i]) << "cupsMediaType " << i;
}

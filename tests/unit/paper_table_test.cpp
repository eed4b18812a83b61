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

// Opens a PPD written from `text`, builds the paper list from it and closes it.
void BuildFromPpd(const std::string &text)
{
    kvtest::TempDir dir;
    std::string path = dir.File("queue.ppd");
    kvtest::WriteFileText(path, text);
    ppd_file_t *ppd = ppdOpenFile(path.c_str());
    ASSERT_NE(ppd, nullptr) << "test PPD does not open";
    BuildPaperList(ppd);
    ppdClose(ppd);
}

class PaperTable : public ::testing::Test {
protected:
    // The table is process-wide: every test starts with no size enabled.
    void SetUp() override { BuildPaperList(nullptr); }
    void TearDown() override { BuildPaperList(nullptr); }
};

} // namespace

TEST_F(PaperTable, RowsHoldTheDocumentedSizesAndCodes)
{
    ASSERT_EQ(PAPER_FORMAT_COUNT, (int)(sizeof(kTestPapers) / sizeof(kTestPapers[0])));
    for (int i = 0; i < PAPER_FORMAT_COUNT; ++i) {
        EXPECT_STREQ(gPaperFormat[i].paper_name, kTestPapers[i].name) << "row " << i;
        EXPECT_EQ((unsigned)gPaperFormat[i].w, kTestPapers[i].w) << kTestPapers[i].name;
        EXPECT_EQ((unsigned)gPaperFormat[i].h, kTestPapers[i].h) << kTestPapers[i].name;
        EXPECT_EQ(gPaperFormat[i].paper_type, kTestPapers[i].code) << kTestPapers[i].name;
    }
}

TEST_F(PaperTable, WithoutPpdEverySizeIsCustom)
{
    for (const TestPaper &p : kTestPapers) {
        cups_page_header2_t header = PageOfSize(p.w, p.h);
        EXPECT_EQ(GetPaperSizeCode(&header, 0), PAPER_CODE_CUSTOM) << p.name;
        EXPECT_EQ(GetPaperSizeCode(&header, DF_A3), PAPER_CODE_CUSTOM) << p.name << " on A3";
    }
    for (const PAPERFORMAT &row : gPaperFormat)
        EXPECT_EQ(row.enable, 0) << row.paper_name;
}

TEST_F(PaperTable, OfferedSizesGiveTheirCodesAndA3TurnsTheSmallOnes)
{
    BuildFromPpd(kvtest::MakePpdText({}));
    for (const TestPaper &p : kTestPapers) {
        cups_page_header2_t header = PageOfSize(p.w, p.h);
        EXPECT_EQ(GetPaperSizeCode(&header, 0), p.code) << p.name;
        int onA3 = p.turnedOnA3 ? p.code + 128 : p.code;
        EXPECT_EQ(GetPaperSizeCode(&header, DF_A3), onA3) << p.name << " on an A3 printer";
        EXPECT_EQ(GetPaperSizeCode(&header, 1), onA3) << p.name << " any non-zero PrinterA3";
    }
}

TEST_F(PaperTable, OnlyExactSizesMatch)
{
    BuildFromPpd(kvtest::MakePpdText({}));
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
        EXPECT_EQ(GetPaperSizeCode(&header, 0), PAPER_CODE_CUSTOM) << c.name;
        EXPECT_EQ(GetPaperSizeCode(&header, DF_A3), PAPER_CODE_CUSTOM) << c.name << " on A3";
    }
}

TEST_F(PaperTable, SizesThePpdDoesNotOfferAreCustom)
{
    BuildFromPpd(PpdWithout({"Letter", "B5"}));
    cups_page_header2_t letter = PageOfSize(612, 792);
    cups_page_header2_t b5 = PageOfSize(516, 729);
    cups_page_header2_t a4 = PageOfSize(595, 842);
    EXPECT_EQ(GetPaperSizeCode(&letter, 0), PAPER_CODE_CUSTOM);
    EXPECT_EQ(GetPaperSizeCode(&letter, DF_A3), PAPER_CODE_CUSTOM);
    EXPECT_EQ(GetPaperSizeCode(&b5, 0), PAPER_CODE_CUSTOM);
    EXPECT_EQ(GetPaperSizeCode(&a4, 0), 2);
    for (int i = 0; i < PAPER_FORMAT_COUNT; ++i) {
        bool dropped = std::string(kTestPapers[i].name) == "Letter" || std::string(kTestPapers[i].name) == "B5";
        EXPECT_EQ(gPaperFormat[i].enable, dropped ? 0 : 1) << kTestPapers[i].name;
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
    BuildFromPpd(text);
    struct Case {
        unsigned w, h;
        int code, codeOnA3;
    };
    const Case cases[] = {{612, 936, 17, 17}, {757, 1106, 31, 31}, {553, 757, 32, 32 + 128}};
    for (const Case &c : cases) {
        cups_page_header2_t header = PageOfSize(c.w, c.h);
        EXPECT_EQ(GetPaperSizeCode(&header, 0), c.code) << c.w << " x " << c.h;
        EXPECT_EQ(GetPaperSizeCode(&header, DF_A3), c.codeOnA3) << c.w << " x " << c.h << " on A3";
    }
}

TEST_F(PaperTable, RebuildingForgetsTheSizesOfAnEarlierPpd)
{
    BuildFromPpd(kvtest::MakePpdText({}));
    BuildFromPpd(PpdWithout({"A4"}));
    cups_page_header2_t a4 = PageOfSize(595, 842);
    EXPECT_EQ(GetPaperSizeCode(&a4, 0), PAPER_CODE_CUSTOM);
    BuildPaperList(nullptr);
    cups_page_header2_t letter = PageOfSize(612, 792);
    EXPECT_EQ(GetPaperSizeCode(&letter, 0), PAPER_CODE_CUSTOM);
}

// The paper code a page is sent with: the A3 engine takes pages of different
// sizes in one job and gets each page's own code (turned where it takes the
// paper turned); the other printers print the whole job on the paper of the
// job's reference page, never turned.
TEST_F(PaperTable, TheA3EngineGetsEachPagesOwnPaperTheOthersTheReferencePages)
{
    BuildFromPpd(kvtest::MakePpdText({}));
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
    JobConfig config = {};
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

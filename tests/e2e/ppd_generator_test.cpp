// The PPD generator (ppd/ppdgen.cpp) on small templates: it copies the
// template, drops its @@ lines, puts the papers that fit the model's largest
// paper where the four paper lists stand, each after its default, and refuses
// a template it cannot make a whole PPD of, leaving no output behind. The
// shipped PPDs it makes are checked by ppd_test.cpp.
#include <gtest/gtest.h>

#include <string>

#include "external_tools.h"
#include "test_support.h"

using namespace kvtest;

namespace {

// A template of the generator's form with the largest paper `w` x `h`.
std::string Template(const std::string &w, const std::string &h, const std::string &defaultPaper)
{
    return "@@# a note on the template\n"
           "@@default-paper " + defaultPaper + "\n"
           "*PPD-Adobe: \"4.3\"\n"
           "*MaxMediaWidth: \"" + w + "\"\n"
           "*MaxMediaHeight: \"" + h + "\"\n"
           "@@ImageableArea\n"
           "@@PaperDimension\n"
           "*OpenUI *PageSize/Paper Size: PickOne\n"
           "@@PageSize\n"
           "*CloseUI: *PageSize\n"
           "*OpenUI *PageRegion/Paper Size: PickOne\n"
           "@@PageRegion\n"
           "*CloseUI: *PageRegion\n"
           "*% End\n";
}

CommandResult Generate(const TempDir &dir, const std::string &templateText)
{
    WriteFileText(dir.File("model.ppd.in"), templateText);
    return RunCommand({KV_PPDGEN_BIN, dir.File("model.ppd.in"), dir.File("model.ppd")});
}

} // namespace

// A model whose largest paper is B6 (JIS) offers the papers no larger: B6
// itself (the limit is inclusive), A6 and the postcard, in the table's order,
// with the printable area 12 points in from every edge. Sizes from the
// printer's documentation: B6 363 x 516, A6 297 x 420, Postcard 284 x 419.
TEST(PpdGenerator, WritesThePapersThatFitInPlaceOfTheLists)
{
    TempDir dir;
    CommandResult r = Generate(dir, Template("363", "516", "A6"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFileText(dir.File("model.ppd")),
              "*PPD-Adobe: \"4.3\"\n"
              "*MaxMediaWidth: \"363\"\n"
              "*MaxMediaHeight: \"516\"\n"
              "*DefaultImageableArea: A6\n"
              "*ImageableArea B6/B6 (JIS): \"12 12 351 504\"\n"
              "*ImageableArea A6/A6: \"12 12 285 408\"\n"
              "*ImageableArea Postcard/Postcard: \"12 12 272 407\"\n"
              "*DefaultPaperDimension: A6\n"
              "*PaperDimension B6/B6 (JIS): \"363 516\"\n"
              "*PaperDimension A6/A6: \"297 420\"\n"
              "*PaperDimension Postcard/Postcard: \"284 419\"\n"
              "*OpenUI *PageSize/Paper Size: PickOne\n"
              "*DefaultPageSize: A6\n"
              "*PageSize B6/B6 (JIS): \"<</PageSize[363 516]/ImagingBBox null>>setpagedevice\"\n"
              "*PageSize A6/A6: \"<</PageSize[297 420]/ImagingBBox null>>setpagedevice\"\n"
              "*PageSize Postcard/Postcard: \"<</PageSize[284 419]/ImagingBBox null>>setpagedevice\"\n"
              "*CloseUI: *PageSize\n"
              "*OpenUI *PageRegion/Paper Size: PickOne\n"
              "*DefaultPageRegion: A6\n"
              "*PageRegion B6/B6 (JIS): \"<</PageSize[363 516]/ImagingBBox null>>setpagedevice\"\n"
              "*PageRegion A6/A6: \"<</PageSize[297 420]/ImagingBBox null>>setpagedevice\"\n"
              "*PageRegion Postcard/Postcard: \"<</PageSize[284 419]/ImagingBBox null>>setpagedevice\"\n"
              "*CloseUI: *PageRegion\n"
              "*% End\n");

    // One point less in width leaves B6 out.
    r = Generate(dir, Template("362", "516", "A6"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string narrower = ReadFileText(dir.File("model.ppd"));
    EXPECT_EQ(narrower.find("B6"), std::string::npos) << narrower;
    EXPECT_NE(narrower.find("*PageSize A6/A6:"), std::string::npos) << narrower;
}

// A paper the PPD names apart from the printer's name is the default by
// either name, and is written with the PPD's name and text.
TEST(PpdGenerator, PapersCarryThePpdsNameAndText)
{
    TempDir dir;
    for (const char *name : {"Legal13", "FanFoldGermanLegal"}) {
        SCOPED_TRACE(name);
        CommandResult r = Generate(dir, Template("612", "1008", name));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string ppd = ReadFileText(dir.File("model.ppd"));
        EXPECT_NE(ppd.find("*DefaultPageSize: FanFoldGermanLegal\n"), std::string::npos) << ppd;
        EXPECT_NE(ppd.find("*PaperDimension FanFoldGermanLegal/Folio (8.5 x 13 in): \"612 936\"\n"),
                  std::string::npos)
            << ppd;
        EXPECT_NE(ppd.find("*PageSize 195.09x267.05mm/16K: \"<</PageSize[553 757]/ImagingBBox null>>setpagedevice\"\n"),
                  std::string::npos)
            << ppd;
        EXPECT_EQ(ppd.find("Legal13"), std::string::npos) << ppd;
    }
}

// Templates the generator cannot make a whole PPD of: it says why, exits
// with 1 and writes nothing.
TEST(PpdGenerator, RefusesIncompleteTemplates)
{
    const std::string good = Template("612", "1008", "A4");
    auto without = [&](const std::string &line) {
        std::string t = good;
        t.erase(t.find(line), line.size());
        return t;
    };
    struct Case {
        const char *what;
        std::string text;
        const char *message;
    };
    const Case cases[] = {
        {"no PageRegion list", without("@@PageRegion\n"), "no @@PageRegion line"},
        {"a list twice", good + "@@PageSize\n", "a second @@PageSize"},
        {"no default", without("@@default-paper A4\n"), "no @@default-paper"},
        {"a default the model lacks", Template("612", "1008", "A3"), "A3 is not a paper of this model"},
        {"a paper nobody has", Template("612", "1008", "Quarto"), "Quarto is not a paper of this model"},
        {"no largest paper", without("*MaxMediaHeight: \"1008\"\n"), "MaxMediaHeight"},
        {"an unknown directive", good + "@@PageSizes\n", "unknown template line"},
        {"a size written by hand", good + "*PageSize Folio/Folio: \"<</PageSize[612 936]>>setpagedevice\"\n",
         "PageSize line of its own"},
        {"a default written by hand", good + "*DefaultImageableArea: A4\n", "ImageableArea line of its own"},
        {"CR line ends", "*PPD-Adobe: \"4.3\"\r\n" + good, "CR"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        CommandResult r = Generate(dir, c.text);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(FileExists(dir.File("model.ppd")));
        EXPECT_FALSE(FileExists(dir.File("model.ppd.tmp")));
    }

    // A good template gives a PPD, so the cases above fail for their fault.
    TempDir dir;
    CommandResult r = Generate(dir, good);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(FileExists(dir.File("model.ppd")));

    // Usage and file errors.
    EXPECT_EQ(RunCommand({KV_PPDGEN_BIN, dir.File("model.ppd.in")}).exitCode, 2);
    r = RunCommand({KV_PPDGEN_BIN, dir.File("missing.ppd.in"), dir.File("out.ppd")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(FileExists(dir.File("out.ppd")));
}

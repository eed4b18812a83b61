// The printer's paper table as the tests know it, written down here once and
// independently of the filter's own table (tests/unit/paper_table_test.cpp
// checks the filter's table against it): name (the PPD's PageSize), size in
// points, paper code, and whether the A3 engine takes the paper turned (its
// code then carries bit 0x80). In the printer's order.
#pragma once

#include <cstdlib>
#include <cstring>

namespace kvtest {

struct TestPaper {
    const char *name;
    unsigned w, h; // points
    int code;
    bool turnedOnA3;
    // The PPD's PageSize name where it is not the printer's: the name CUPS
    // maps to the standard media name (or, without one, the dimension name
    // cupstestppd asks for), so that IPP clients see no custom size.
    const char *ppdName = nullptr;
};

inline const char *PpdSizeName(const TestPaper &p)
{
    return p.ppdName ? p.ppdName : p.name;
}

inline constexpr TestPaper kTestPapers[] = {
    {"Letter", 612, 792, 15, true},    {"Legal", 612, 1008, 16, false},  {"Tabloid", 792, 1224, 30, false},
    {"A3", 842, 1191, 1, false},       {"A4", 595, 842, 2, true},        {"A5", 420, 595, 3, true},
    {"B4", 729, 1032, 11, false},      {"B5", 516, 729, 12, true},       {"B6", 363, 516, 13, false},
    {"A6", 297, 420, 4, false},        {"Legal13", 612, 936, 17, false, "FanFoldGermanLegal"}, {"Postcard", 284, 419, 28, true},
    {"Statement", 396, 612, 14, true}, {"8K", 757, 1106, 31, false, "267.05x390.17mm"},     {"16K", 553, 757, 32, true, "195.09x267.05mm"},
};

// The row of a paper by name; a name that is not in the table is a mistake
// in the test, which stops here.
inline const TestPaper &TestPaperNamed(const char *name)
{
    for (const TestPaper &p : kTestPapers)
        if (strcmp(p.name, name) == 0)
            return p;
    abort();
}

} // namespace kvtest

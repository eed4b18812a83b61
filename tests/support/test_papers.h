// The printer's papers as the tests use them: the filter's own table
// (kPaperTable in filter/paper_table.h), whose rows tests/unit/paper_table_test.cpp
// checks against facts stated apart from it (libcups' media sizes and the
// printer's paper codes).
#pragma once

#include "paper_table.h"

#include <cstdlib>
#include <cstring>

namespace kvtest {

using TestPaper = PrinterPaper;
inline constexpr const auto &kTestPapers = kPaperTable;
using ::PpdSizeName;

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

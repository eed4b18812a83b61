// rastertopwg2: the CUPS filter's entry. The job itself runs in the core
// library (RunFilter), which the tests link as well.
#include "job_control.h"

int main(int argc, char *argv[])
{
    return RunFilter(argc, argv);
}

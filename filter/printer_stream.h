// The printer stream the job is written to.
#pragma once

#include <cstdio>

// The filter's printer stream on `fd` (standard output): its writes wait for
// room and for the job's cancel together, so a printer that takes no data
// cannot hold up a cancelled job. nullptr when it cannot be made.
FILE *OpenPrinterStream(int fd);

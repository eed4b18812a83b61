// The PJL job trailer.
#pragma once

#include <cups/raster.h>

#include "kv_types.h"

struct JobShared;

// Writes the trailer to the job's stream; `cancel` asks the printer to drop
// the job.

BOOL PJL_WriteCloseJobCmd(cups_page_header2_t *inheader, int cancel, JobShared *shared);

// The PJL job trailer.
#pragma once

#include <cups/raster.h>

#include "kv_types.h"

BOOL PJL_WriteCloseJobCmd(cups_page_header2_t *inheader, int cancel);

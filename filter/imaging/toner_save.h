// Toner saving done by the filter.
#pragma once

#include "job_info.h"

void Prnt_SimulateTonerSaving(JobInfo *lpJob);

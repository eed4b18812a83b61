// The output thread.
#pragma once

// The output thread (param: the job's shared record, job_shared.h). Its
// name is older than its work: it JBIG-codes only the two-plane pages (the
// image threads code the others) and its real task is sending every page,
// in page order, to the printer stream or the spool file; output_thread.cpp
// says how.
void *JbigThread(void *param);

// A page slot for the tests of the image steps: a JobInfo that owns a
// malloc'd page buffer (freed with the slot), and a guard that puts the
// process-wide paper table, the test job record and the cancel flag back as
// a test found them.
#pragma once

#include "job_config.h"
#include "job_info.h"
#include "kv_types.h"
#include "paper_table.h"
#include "test_noise.h"
#include "cancel_flag.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kvtest {

// The job record the tests' slots point to, as a job's slots point to the
// job's: its referencePage is the job's reference page (the paper of every
// page on the printers without the A3 engine). No page key, no queue paper.
inline JobConfig &TestJobConfig()
{
    static JobConfig config = [] {
        JobConfig c = {};
        // The paper table with no size offered, as for a queue without a PPD.
        BuildPaperList(nullptr, &c);
        return c;
    }();
    return config;
}

struct PageSlot {
    JobInfo job{};

    PageSlot() { job.config = &TestJobConfig(); }
    ~PageSlot() { free(job.lpbuf.load()); }
    PageSlot(const PageSlot &) = delete;
    PageSlot &operator=(const PageSlot &) = delete;

    // Installs a copy of `bytes` as the page: `width` pixels, `height` lines
    // of `linebyte` bytes (bytes.size() must be linebyte * height).
    void SetPage(const std::vector<uint8_t> &bytes, DWORD width, DWORD height, DWORD linebyte)
    {
        free(job.lpbuf.load());
        BYTE *buf = static_cast<BYTE *>(malloc(bytes.empty() ? 1 : bytes.size()));
        if (!bytes.empty())
            memcpy(buf, bytes.data(), bytes.size());
        job.lpbuf.store(buf);
        job.page_width = width;
        job.page_height = height;
        job.linebyte = linebyte;
        job.pagesize = (DWORD)bytes.size();
    }

    BYTE *Buffer() const { return job.lpbuf.load(); }

    // The image now in the slot: linebyte * page_height bytes.
    std::vector<uint8_t> Bytes() const
    {
        const BYTE *b = job.lpbuf.load();
        size_t n = (size_t)job.linebyte * job.page_height;
        return b ? std::vector<uint8_t>(b, b + n) : std::vector<uint8_t>();
    }
};

// Saves and restores the cancel flag and the test job record the image
// steps read; on entry the record offers no paper size.
struct GlobalsGuard {
    JobConfig config;
    int cancel;

    GlobalsGuard()
    {
        config = TestJobConfig();
        cancel = gCancelJob.load();
        BuildPaperList(nullptr, &TestJobConfig());
        gCancelJob.store(0);
    }
    ~GlobalsGuard()
    {
        TestJobConfig() = config;
        gCancelJob.store(cancel);
    }
    GlobalsGuard(const GlobalsGuard &) = delete;
    GlobalsGuard &operator=(const GlobalsGuard &) = delete;

    // Marks the paper table row called `name` as offered by the test job's
    // queue.
    static void Enable(const char *name)
    {
        for (PAPERFORMAT &row : TestJobConfig().paperFormat)
            if (strcmp(row.paper_name, name) == 0)
                row.enable = 1;
    }
};

// Pixel x of a 1-bit line, most significant bit first.
inline int BitAt(const uint8_t *line, uint64_t x)
{
    return (line[x >> 3] >> (7 - (x & 7))) & 1;
}

inline void SetBit(uint8_t *line, uint64_t x, int v)
{
    if (v)
        line[x >> 3] = (uint8_t)(line[x >> 3] | (0x80u >> (x & 7)));
    else
        line[x >> 3] = (uint8_t)(line[x >> 3] & ~(0x80u >> (x & 7)));
}

} // namespace kvtest

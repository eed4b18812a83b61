// Fuzz harness: the scheduler's answers in a whole job. The filter asks the
// scheduler for its destinations (the queue's device URI at job setup, its
// printer-location at the job header) and for the queue's jobs (whether its
// own job is pending: at setup, and after every second page when the PPD
// asks to watch for a lost printer connection). The harness is linked with
// --wrap for cupsGetDests and cupsGetJobs, which answer from the input as
// libcups would hand the answers over (arrays the filter frees with
// cupsFreeDests and cupsFreeJobs).
//
// Input: one control byte, then lines.
//   control  bit 0 the A3 model's PPD (else the A4 model's), bit 1 watch for
//            a lost connection, bit 2 the second job header (the one with
//            the printer's location), bit 3 four pages (else one)
//   D name   a destination of that name ("*": the job's queue; "D" alone: a
//            destination without a name)
//   O n=v    an option of the last destination (device-uri,
//            printer-location, ...)
//   -        end of this destination list (the next question gets the next)
//   J id st  a job: its id ("*": the filter's own job) and its state
//   !        the job question fails (-1)
//   =        end of this job list
// In names and values "\xHH" stands for the byte HH (a line end, say).
// Questions beyond the answers in the input get empty lists.
#include "fuzz_job.h"
#include "printer_features.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" char *_cupsStrAlloc(const char *s);

namespace {

struct Option {
    std::string name, value;
};
struct Dest {
    bool hasName = true;
    std::string name;
    std::vector<Option> options;
};
struct JobEntry {
    int id = 0;
    int state = 0;
};
struct JobAnswer {
    bool fails = false;
    std::vector<JobEntry> jobs;
};

std::vector<std::vector<Dest>> gDestAnswers;
std::vector<JobAnswer> gJobAnswers;
size_t gDestNext = 0;
size_t gJobNext = 0;
const char kQueue[] = "kvfuzz"; // the queue of kvfuzz::RunJob

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "\xHH" to its byte; a zero byte would end the text, so it stays written.
std::string Unescape(const std::string &in)
{
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '\\' && i + 3 < in.size() && in[i + 1] == 'x' && HexDigit(in[i + 2]) >= 0 &&
            HexDigit(in[i + 3]) >= 0 && (HexDigit(in[i + 2]) | HexDigit(in[i + 3])) != 0) {
            out.push_back((char)(HexDigit(in[i + 2]) * 16 + HexDigit(in[i + 3])));
            i += 3;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

void Parse(const uint8_t *data, size_t size)
{
    gDestAnswers.assign(1, {});
    gJobAnswers.assign(1, {});
    gDestNext = gJobNext = 0;
    std::string text((const char *)data, size);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty())
            continue;
        std::string rest = Unescape(line.size() > 2 ? line.substr(2) : "");
        switch (line[0]) {
        case 'D': {
            Dest d;
            d.hasName = line.size() > 1;
            d.name = rest == "*" ? kQueue : rest;
            gDestAnswers.back().push_back(d);
            break;
        }
        case 'O': {
            if (gDestAnswers.back().empty())
                gDestAnswers.back().push_back(Dest{true, kQueue, {}});
            size_t eq = rest.find('=');
            Option o{rest.substr(0, eq), eq == std::string::npos ? "" : rest.substr(eq + 1)};
            gDestAnswers.back().back().options.push_back(o);
            break;
        }
        case '-':
            gDestAnswers.emplace_back();
            break;
        case 'J': {
            JobEntry j;
            char *after = nullptr;
            const char *p = rest.c_str();
            if (*p == '*') {
                j.id = atoi(kvfuzz::JobIdText());
                ++p;
            } else {
                j.id = (int)strtol(p, &after, 10);
                p = after;
            }
            j.state = (int)strtol(p, nullptr, 10);
            gJobAnswers.back().jobs.push_back(j);
            break;
        }
        case '!':
            gJobAnswers.back().fails = true;
            break;
        case '=':
            gJobAnswers.emplace_back();
            break;
        default:
            break;
        }
    }
}

} // namespace

extern "C" int __wrap_cupsGetDests(cups_dest_t **dests)
{
    *dests = nullptr;
    if (gDestNext >= gDestAnswers.size())
        return 0;
    const std::vector<Dest> &answer = gDestAnswers[gDestNext++];
    if (answer.empty())
        return 0;
    cups_dest_t *list = (cups_dest_t *)calloc(answer.size(), sizeof(cups_dest_t));
    if (!list)
        return 0;
    for (size_t i = 0; i < answer.size(); ++i) {
        list[i].name = answer[i].hasName ? _cupsStrAlloc(answer[i].name.c_str()) : nullptr;
        list[i].num_options = (int)answer[i].options.size();
        list[i].options = answer[i].options.empty()
                              ? nullptr
                              : (cups_option_t *)calloc(answer[i].options.size(), sizeof(cups_option_t));
        for (size_t k = 0; list[i].options && k < answer[i].options.size(); ++k) {
            list[i].options[k].name = _cupsStrAlloc(answer[i].options[k].name.c_str());
            list[i].options[k].value = _cupsStrAlloc(answer[i].options[k].value.c_str());
        }
        if (!list[i].options)
            list[i].num_options = 0;
    }
    *dests = list;
    return (int)answer.size();
}

extern "C" int __wrap_cupsGetJobs(cups_job_t **jobs, const char *name, int, int)
{
    *jobs = nullptr;
    if (name && strlen(name) > 4096)
        abort();
    if (gJobNext >= gJobAnswers.size())
        return 0;
    const JobAnswer &answer = gJobAnswers[gJobNext++];
    if (answer.fails)
        return -1;
    if (answer.jobs.empty())
        return 0;
    cups_job_t *list = (cups_job_t *)calloc(answer.jobs.size(), sizeof(cups_job_t));
    if (!list)
        return 0;
    for (size_t i = 0; i < answer.jobs.size(); ++i) {
        list[i].id = answer.jobs[i].id;
        list[i].state = (ipp_jstate_t)answer.jobs[i].state;
    }
    *jobs = list;
    return (int)answer.jobs.size();
}

namespace {

std::vector<uint8_t> gRaster[2];

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    kvfuzz::Init();
    gRaster[0] = kvfuzz::SmallPageRaster(1);
    gRaster[1] = kvfuzz::SmallPageRaster(4);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return -1;
    const uint8_t control = data[0];
    Parse(data + 1, size - 1);
    kvfuzz::JobInput in;
    in.ppdPath =
        std::string(KV_PPD_BUILD_DIR) + ((control & 1) ? "/kestrel-kv-t3200.ppd" : "/kestrel-kv-m600.ppd");
    in.overrideFeature = true;
    in.driverFeature = (control & 1) ? (DF_CHIP_B | DF_A3) : 0;
    if (control & 2)
        in.driverFeature |= DF_DISCONNECT_DETECT;
    if (control & 4)
        in.driverFeature |= DF_TREDIX;
    const std::vector<uint8_t> &raster = gRaster[(control >> 3) & 1];
    in.raster = raster.data();
    in.rasterSize = raster.size();
    kvfuzz::CheckHeaderLines(kvfuzz::RunJob(in).stream);
    return 0;
}

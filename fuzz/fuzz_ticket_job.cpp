// Fuzz harness: the values of the job ticket on their way into the job
// header, in a whole job. The PPD's feature word asks for a ticket; the
// filter makes the ticket file, starts the ticket tool, reads what it wrote
// and puts the values (authorization code, user, account password, duplex,
// duplex type, notification URLs) into the job header, and the ticket's
// duplex decides the sheets. The harness is linked with --wrap for
// posix_spawn: the ticket tool is never started, a stand-in writes the
// input into the ticket file the filter made (as the tool would) and
// reports that the tool could not be started, which the filter takes as
// any other tool's end.
//
// Input: one control byte, then the ticket file's contents.
//   control  bit 0 the A3 model's PPD (else the A4 model's), bit 1 the fixed
//            ticket codes of the settings as well, bit 2 a duplex page
//            (long edge; bit 3 with it: short edge), bit 4 two pages, bit 5
//            two copies, collated
#include "fuzz_job.h"
#include "printer_features.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char kTicketTool[] = "/opt/Quorl/ATM";
const char kTitle[] = "kvfuzz-ticket";
const uint8_t *gTicket = nullptr;
size_t gTicketSize = 0;
std::vector<uint8_t> gRasters[2][4]; // [pages - 1][duplex]

template <unsigned Duplex> void SetDuplex(cups_page_header2_t *h)
{
    h->Duplex = Duplex ? CUPS_TRUE : CUPS_FALSE;
    h->Tumble = Duplex == 2 ? CUPS_TRUE : CUPS_FALSE;
    if (Duplex == 3) {
        h->NumCopies = 2;
        h->Collate = CUPS_TRUE;
    }
}

} // namespace

extern "C" int __real_posix_spawn(pid_t *, const char *, const posix_spawn_file_actions_t *,
                                  const posix_spawnattr_t *, char *const[], char *const[]);
extern "C" int __wrap_posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
                                  const posix_spawnattr_t *attr, char *const argv[], char *const envp[])
{
    if (strcmp(path, kTicketTool) != 0)
        return __real_posix_spawn(pid, path, actions, attr, argv, envp);
    // The tool's command line: -f <ticket file> -n <title>.
    if (!argv[1] || strcmp(argv[1], "-f") != 0 || !argv[2] || !argv[3] || strcmp(argv[3], "-n") != 0 || !argv[4])
        abort();
    int fd = open(argv[2], O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        size_t done = 0;
        while (done < gTicketSize) {
            ssize_t n = write(fd, gTicket + done, gTicketSize - done);
            if (n <= 0)
                break;
            done += (size_t)n;
        }
        close(fd);
    }
    return ENOENT;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The ticket file lies in /tmp, named for the title and the job: removed
    // with the private folder should a job be cut short.
    std::string ticket = std::string("/tmp/") + kTitle + "_job" + std::to_string((int)getpid()) + ".txt";
    kvfuzz::Init({ticket});
    void (*edits[4])(cups_page_header2_t *) = {SetDuplex<0>, SetDuplex<1>, SetDuplex<2>, SetDuplex<3>};
    for (unsigned pages = 1; pages <= 2; ++pages) {
        for (unsigned d = 0; d < 4; ++d)
            gRasters[pages - 1][d] = kvfuzz::SmallPageRaster(pages, edits[d]);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return -1;
    const uint8_t control = data[0];
    gTicket = data + 1;
    gTicketSize = size - 1;
    kvfuzz::JobInput in;
    in.ppdPath =
        std::string(KV_PPD_BUILD_DIR) + ((control & 1) ? "/kestrel-kv-t3200.ppd" : "/kestrel-kv-m600.ppd");
    in.title = kTitle;
    in.overrideFeature = true;
    in.driverFeature = ((control & 1) ? (DF_CHIP_B | DF_A3) : 0) | DF_TICKET_FILE;
    if (control & 2)
        in.driverFeature |= DF_TICKET_FIXED;
    in.clearFeature = 0;
    unsigned duplex = (control & 4) ? ((control & 8) ? 2 : 1) : 0;
    if (control & 0x20)
        duplex = 3;
    const std::vector<uint8_t> &raster = gRasters[(control >> 4) & 1][duplex];
    in.raster = raster.data();
    in.rasterSize = raster.size();
    kvfuzz::JobOutput out = kvfuzz::RunJob(in);
    kvfuzz::CheckHeaderLines(out.stream);
    return 0;
}

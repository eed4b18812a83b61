// A private CUPS scheduler for end-to-end tests: cupsd started in the
// foreground on its own configuration, spool, log and cache folders under a
// temporary folder, listening on a private unix socket only, with a
// ServerBin that holds links to everything of the system's CUPS folder plus
// extra filters (our filter). Print queues write into files (file: device
// URIs). The object stops the daemon and removes the folder when it goes.
#pragma once

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include "external_tools.h"

namespace kvtest {

struct CupsdJob {
    int id = 0;
    int state = 0; // IPP job state: 3 pending .. 9 completed; 0 unknown
    std::string stateName;
};

class PrivateCupsd {
public:
    PrivateCupsd() = default;
    ~PrivateCupsd();
    PrivateCupsd(const PrivateCupsd &) = delete;
    PrivateCupsd &operator=(const PrivateCupsd &) = delete;

    // Why a scheduler cannot run here (not root, no cupsd), or empty.
    static std::string Unavailable();

    // Starts cupsd with `filters` (name -> program) added to the filter
    // folder and `env` set for the filters (SetEnv). Returns false with the
    // reason when it does not come up.
    bool Start(const std::map<std::string, std::string> &filters, const std::map<std::string, std::string> &env,
               std::string *why);

    // Stops the daemon (SIGTERM, then SIGKILL) and removes the folder.
    void Stop();

    const std::string &Root() const { return root_; }
    const std::string &Socket() const { return socket_; }
    std::string File(const std::string &name) const { return root_ + "/" + name; }

    // Runs a CUPS client program (lpadmin, lp, lpstat ...) against this scheduler.
    CommandResult Client(const std::vector<std::string> &argv) const;

    // Adds a queue that writes every job into `outputFile`.
    bool AddQueue(const std::string &name, const std::string &ppd, const std::string &outputFile,
                  std::string *why) const;

    // Prints a file with `lp`, returning the job id (0 on failure).
    int Print(const std::string &queue, const std::string &file, const std::vector<std::string> &lpArgs,
              std::string *why) const;

    // Waits until the job has left the pending, held and processing states,
    // or `timeoutSeconds` pass, and returns its last known state.
    CupsdJob WaitForJob(const std::string &queue, int jobId, int timeoutSeconds) const;

    // The end of the scheduler's error log, for failure messages.
    std::string ErrorLogTail(size_t bytes = 6000) const;

private:
    std::string root_;
    std::string socket_;
    pid_t pid_ = -1;
};

} // namespace kvtest

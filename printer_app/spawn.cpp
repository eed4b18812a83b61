// Starting a helper process (the filter, ghostscript) with its standard
// descriptors set and a clean signal state.
#include "printer_app.h"

#include <csignal>
#include <spawn.h>

int KvSpawn(pid_t *pid, const char *program, bool searchPath, int in, int out, int err, char *const argv[],
            char *const envp[])
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    // The child starts with the default signal dispositions and an empty
    // mask, whatever the server's threads have set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    // A group of its own: a helper over its bound is ended with whatever it
    // started.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    int rc = searchPath ? posix_spawnp(pid, program, &actions, &attr, argv, envp)
                        : posix_spawn(pid, program, &actions, &attr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc == 0)
        KvLimitHelper(*pid);
    return rc;
}

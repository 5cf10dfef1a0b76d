/* native/sandbox.c - the private folder the agent keeps its files in (its
 * HOME, its graph memory's data directory and the second instance's),
 * removed when the agent ends; and the environment settings that point the
 * runtime there. (Declared in host.qo.) */
#define _GNU_SOURCE
#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qo_runtime.h"

static char _sandbox_root[4096];

static int sandbox_remove_entry(const char *path, const struct stat *st, int kind, struct FTW *at)
{
    (void)st, (void)at;
    return kind == FTW_DP ? rmdir(path) : unlink(path);
}

/* Removes the folder and everything in it; nothing once it is gone. */
void sandbox_remove(void)
{
    if (!_sandbox_root[0])
        return;
    nftw(_sandbox_root, sandbox_remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    _sandbox_root[0] = '\0';
}

/* A new folder of this user's alone, $TMPDIR/qo-agent-XXXXXX (/tmp without
 * TMPDIR), removed when the process exits; its path as a string that
 * lives as long as the process, or 0 when none can be made. */
qo_value sandbox_make(void)
{
    const char *tmp = getenv("TMPDIR");
    int n = snprintf(_sandbox_root, sizeof _sandbox_root, "%s/qo-agent-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (n < 0 || (size_t)n >= sizeof _sandbox_root || !mkdtemp(_sandbox_root)) {
        _sandbox_root[0] = '\0';
        return 0;
    }
    atexit(sandbox_remove);
    return (qo_value)(uintptr_t)_sandbox_root;
}

/* Sets the environment variable for this process and the processes it
 * starts; 1 on success. */
qo_value sandbox_setenv(qo_value name, qo_value value)
{
    return name && value && setenv((const char *)(uintptr_t)name, (const char *)(uintptr_t)value, 1) == 0;
}

/* The size of the regular file in bytes; -1 when there is none. */
qo_value sandbox_file_size(qo_value path)
{
    struct stat st;
    if (!path || stat((const char *)(uintptr_t)path, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return (qo_value)st.st_size;
}

/* native/instance.c - the second instance of the agent: this same program
 * started again as a child, which dies with the agent, however the agent
 * ends, and by itself after a bounded life. (Declared in host.qo.) */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "qo_runtime.h"

#define INSTANCE_ARGS_MAX 16

static pid_t _instance_pid;

/* Ends the child: SIGTERM, then SIGKILL after about three seconds; reaps it
 * and gives its wait status (-1 when there was none). */
qo_value instance_stop(void)
{
    pid_t pid = _instance_pid;
    if (pid <= 0)
        return -1;
    _instance_pid = 0;
    kill(pid, SIGTERM);
    int status = -1;
    for (int i = 0; i < 150; i++) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        nanosleep(&(struct timespec){0, 20 * 1000 * 1000}, NULL);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return status;
}

static void instance_stop_at_exit(void)
{
    instance_stop();
}

/* Starts this program again with the list of argument words; its standard
 * output goes to /dev/null, its standard error stays the agent's. The pid,
 * or 0 when it cannot start (or one runs already). */
qo_value instance_start(qo_value args)
{
    qo_value n = qo_list_len(args);
    if (_instance_pid > 0 || n > INSTANCE_ARGS_MAX)
        return 0;
    /* Everything the child needs is made before fork: between fork and exec
     * only async-signal-safe calls may run (the agent has threads). */
    char *argv[INSTANCE_ARGS_MAX + 2];
    argv[0] = "agent";
    for (qo_value i = 0; i < n; i++)
        argv[i + 1] = (char *)(uintptr_t)qo_list_get(args, i);
    argv[n + 1] = NULL;
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0)
        return 0;
    if (pid == 0) {
        /* Fork runs on the main thread, which lives as long as the agent. */
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0)
            dup2(null, STDOUT_FILENO);
        execv("/proc/self/exe", argv);
        _exit(127);
    }
    static int registered;
    if (!registered++)
        atexit(instance_stop_at_exit);
    _instance_pid = pid;
    return pid;
}

/* For the second instance itself: it ends after seconds at the latest,
 * even when nobody stops it. */
void instance_bound_life(qo_value seconds)
{
    alarm((unsigned)seconds);
}

/*
 * process.c - shell commands (waited for, captured, time-limited or
 * detached), process exit and id.
 *
 * Commands run as "/bin/sh -c command". The children are made with fork, so
 * between fork and exec they call only async-signal-safe functions: the
 * program may have other threads holding locks at the moment of the fork.
 */
#include "core_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define PROC_EXEC_LIMIT_MS 30000

int64_t _qo_mono_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Output already buffered by println must come before the command's own. */
static void proc_flush_console(void)
{
    fflush(stdout);
}

/* Starts the command with its standard output on out_fd (a close-on-exec
 * descriptor); with group set the child leads a process group of its own,
 * so that it and everything it starts can be stopped together. */
static pid_t proc_spawn(const char *command, int out_fd, int group)
{
    char *const argv[] = {"sh", "-c", (char *)command, NULL};
    proc_flush_console();
    pid_t pid = fork();
    if (pid == 0) {
        if (group)
            setpgid(0, 0);
        if (out_fd == 1)
            fcntl(1, F_SETFD, 0);
        else
            dup2(out_fd, 1);
        execve("/bin/sh", argv, environ);
        _exit(127);
    }
    if (pid > 0 && group)
        setpgid(pid, pid); /* whichever of the two runs first wins the race */
    return pid;
}

static void proc_reap(pid_t pid)
{
    while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
    }
}

/* Appends the command's output to t until end of file (returns 1) or until
 * deadline_ms passes with nothing left to read (returns 0); a deadline of
 * -1 waits for the end. The text takes each line piece, at most 4095 bytes
 * as a line reader sees it, only up to its first NUL. */
static int proc_read_output(int fd, jb_buf *t, int64_t deadline_ms)
{
    char buf[4096];
    size_t piece = 0;
    int dropping = 0;
    for (;;) {
        int wait_ms = -1;
        if (deadline_ms >= 0) {
            int64_t left = deadline_ms - _qo_mono_ms();
            wait_ms = left <= 0 ? 0 : left > 1000 ? 1000 : (int)left;
        }
        struct pollfd pfd = {fd, POLLIN, 0};
        int ready = poll(&pfd, 1, wait_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return 1;
        if (ready == 0) {
            if (wait_ms == 0)
                return 0;
            continue;
        }
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 1;
        size_t from = 0;
        for (size_t i = 0; i < (size_t)n; i++) {
            unsigned char c = (unsigned char)buf[i];
            if (c == 0 && !dropping) {
                jb_putn(t, buf + from, i - from);
                dropping = 1;
            }
            if (++piece == 4095 || c == '\n') {
                if (!dropping)
                    jb_putn(t, buf + from, i + 1 - from);
                from = i + 1;
                piece = 0;
                dropping = 0;
            } else if (dropping) {
                from = i + 1;
            }
        }
        if (!dropping)
            jb_putn(t, buf + from, (size_t)n - from);
    }
}

/* The capture behind exec_capture (limit_ms < 0: no limit) and exec. */
static char *proc_capture(const char *command, int64_t limit_ms)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return _qo_plain_empty();
    pid_t pid = proc_spawn(command, p[1], limit_ms >= 0);
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        return _qo_plain_empty();
    }
    jb_buf t;
    jb_init(&t);
    if (limit_ms < 0) {
        proc_read_output(p[0], &t, -1);
        close(p[0]);
        proc_reap(pid);
        return t.data;
    }
    int64_t deadline = _qo_mono_ms() + limit_ms;
    int ended = proc_read_output(p[0], &t, deadline);
    if (ended) {
        /* The output closed; the shell itself may still run on. */
        while (waitpid(pid, NULL, WNOHANG) == 0) {
            if (_qo_mono_ms() >= deadline) {
                ended = 0;
                break;
            }
            struct timespec nap = {0, 10 * 1000 * 1000};
            nanosleep(&nap, NULL);
        }
    }
    if (!ended) {
        if (kill(-pid, SIGKILL) != 0)
            kill(pid, SIGKILL);
        proc_reap(pid);
        proc_read_output(p[0], &t, 0); /* what was written before the stop */
    }
    close(p[0]);
    return t.data;
}

qo_value exec_command(qo_value command)
{
    if (!command)
        return -1;
    proc_flush_console();
    return system(QO_STR(command));
}

/* Plain heap string, always (also the "" for a null command). */
qo_value exec_capture(qo_value command)
{
    if (!command)
        return QO_WORD(_qo_plain_empty());
    return QO_WORD(proc_capture(QO_STR(command), -1));
}

char *_qo_exec_limited(const char *command, int64_t limit_ms)
{
    if (!command || !*command)
        return _qo_plain_empty();
    return proc_capture(command, limit_ms);
}

/* Plain heap string, always. */
qo_value exec(qo_value command)
{
    return QO_WORD(_qo_exec_limited(QO_STR(command), PROC_EXEC_LIMIT_MS));
}

/* Recorded string. The command runs in a session of its own with its
 * streams on /dev/null. It is started through an intermediate child that
 * exits at once, so the command is never our child and leaves no zombie;
 * its pid comes back through a pipe. */
qo_value exec_bg(qo_value command)
{
    if (!command || !*QO_STR(command))
        return QO_WORD(qo_strdup(""));
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return QO_WORD(qo_strdup(""));
    char *const argv[] = {"sh", "-c", (char *)QO_STR(command), NULL};
    proc_flush_console();
    pid_t mid = fork();
    if (mid == 0) {
        close(p[0]);
        setsid();
        pid_t pid = fork();
        if (pid == 0) {
            int nul = open("/dev/null", O_RDWR);
            if (nul >= 0) {
                dup2(nul, 0);
                dup2(nul, 1);
                dup2(nul, 2);
                if (nul > 2)
                    close(nul);
            }
            execve("/bin/sh", argv, environ);
            _exit(127);
        }
        ssize_t w = write(p[1], &pid, sizeof pid);
        _exit(w == (ssize_t)sizeof pid ? 0 : 1);
    }
    close(p[1]);
    if (mid < 0) {
        close(p[0]);
        return QO_WORD(qo_strdup(""));
    }
    pid_t pid = -1;
    ssize_t got;
    do
        got = read(p[0], &pid, sizeof pid);
    while (got < 0 && errno == EINTR);
    close(p[0]);
    proc_reap(mid);
    if (got != (ssize_t)sizeof pid || pid <= 0)
        return QO_WORD(qo_strdup(""));
    char num[16];
    snprintf(num, sizeof num, "%d", (int)pid);
    return QO_WORD(qo_strdup(num));
}

void exit_program(int status)
{
    exit(status);
}

qo_value getpid_now(void)
{
    return (qo_value)getpid();
}

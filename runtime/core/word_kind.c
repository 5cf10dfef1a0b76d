/*
 * word_kind.c - telling a string word from an integer word.
 *
 * The rule reads up to sixteen bytes at an arbitrary word, so the read goes
 * through the kernel (process_vm_readv on our own pid), which reports an
 * unreadable address instead of faulting. Words outside the canonical
 * user-space range are integers without any read.
 */
#include "core_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#define PROBE_LOW (1ull << 32)
/* The top of user space: 2^47 on x86-64; other 64-bit ABIs may map up to
 * 2^52 (the kernel still refuses what is not mapped). */
#if defined(__x86_64__)
#define PROBE_HIGH (1ull << 47)
#else
#define PROBE_HIGH (1ull << 56)
#endif

/* Fallback for kernels or sandboxes without process_vm_readv: a pipe write
 * copies from our memory and fails with EFAULT where it is unreadable.
 * A forked child must not share the pipe (the two processes would read each
 * other's bytes) nor inherit the lock held by a thread of its parent, so
 * fork takes the lock and the child starts over with no pipe. */
static pthread_mutex_t _probe_pipe_mu = PTHREAD_MUTEX_INITIALIZER;
static int _probe_pipe[2] = {-1, -1};
static pthread_once_t _probe_pipe_once = PTHREAD_ONCE_INIT;
static int _probe_pipe_atfork; /* the fork handlers are in place */

static void probe_pipe_lock(void) { pthread_mutex_lock(&_probe_pipe_mu); }
static void probe_pipe_unlock(void) { pthread_mutex_unlock(&_probe_pipe_mu); }

static void probe_pipe_forget(void)
{
    if (_probe_pipe[0] >= 0) {
        close(_probe_pipe[0]);
        close(_probe_pipe[1]);
    }
    _probe_pipe[0] = _probe_pipe[1] = -1;
    pthread_mutex_unlock(&_probe_pipe_mu);
}

static void probe_pipe_register(void)
{
    _probe_pipe_atfork = pthread_atfork(probe_pipe_lock, probe_pipe_unlock, probe_pipe_forget) == 0;
}

/* Without the fork handlers no pipe is made, and every word reads as no
 * string. */
static size_t probe_pipe_read(uint64_t addr, void *out, size_t n)
{
    size_t got = 0;
    pthread_once(&_probe_pipe_once, probe_pipe_register);
    pthread_mutex_lock(&_probe_pipe_mu);
    if (_probe_pipe[0] < 0 && (!_probe_pipe_atfork || pipe2(_probe_pipe, O_CLOEXEC | O_NONBLOCK) != 0))
        _probe_pipe[0] = _probe_pipe[1] = -1;
    if (_probe_pipe[0] >= 0) {
        /* One byte at a time: a partial copy across a page edge is then exact.
         * The raw system call, since the probe may read past the end of the
         * object at addr, as process_vm_readv does, and no sanitizer's write
         * wrapper may take that for a fault. */
        for (; got < n; got++) {
            if (syscall(SYS_write, _probe_pipe[1], (const void *)(uintptr_t)(addr + got), (size_t)1) != 1)
                break;
            if (read(_probe_pipe[0], (char *)out + got, 1) != 1)
                break;
        }
    }
    pthread_mutex_unlock(&_probe_pipe_mu);
    return got;
}

size_t _qo_probe_read(uint64_t addr, void *out, size_t n)
{
    static int no_vm_readv;
    if (addr < PROBE_LOW || addr >= PROBE_HIGH || n == 0 || n > 4096)
        return 0;
    if (__atomic_load_n(&no_vm_readv, __ATOMIC_RELAXED))
        return probe_pipe_read(addr, out, n);

    /* The kernel never splits one remote iovec, so cut at the page edge to
     * learn the readable prefix. */
    uint64_t page = 4096;
    uint64_t edge = (addr | (page - 1)) + 1;
    struct iovec local = {out, n};
    struct iovec remote[2];
    int parts = 1;
    remote[0].iov_base = (void *)(uintptr_t)addr;
    remote[0].iov_len = n;
    if (addr + n > edge) {
        remote[0].iov_len = (size_t)(edge - addr);
        remote[1].iov_base = (void *)(uintptr_t)edge;
        remote[1].iov_len = n - remote[0].iov_len;
        parts = 2;
    }
    ssize_t got = process_vm_readv(getpid(), &local, 1, remote, (unsigned long)parts, 0);
    if (got >= 0)
        return (size_t)got;
    if (errno == ENOSYS || errno == EPERM) {
        __atomic_store_n(&no_vm_readv, 1, __ATOMIC_RELAXED);
        return probe_pipe_read(addr, out, n);
    }
    return 0;
}

static int word_text_byte(unsigned char c)
{
    return (c >= 9 && c <= 13) || (c >= 32 && c <= 126) || c >= 128;
}

int qo_looks_like_str(qo_value word)
{
    uint64_t u = (uint64_t)word;
    if (u < PROBE_LOW || u >= PROBE_HIGH || _qo_is_container(word))
        return 0;
    unsigned char buf[16];
    size_t n = _qo_probe_read(u, buf, sizeof buf);
    for (size_t i = 0; i < n; i++) {
        if (buf[i] == 0)
            return 1;
        if (!word_text_byte(buf[i]))
            return 0;
    }
    /* Sixteen text bytes pass; a readable prefix that ends before any NUL
     * cannot be a string. */
    return n == sizeof buf;
}

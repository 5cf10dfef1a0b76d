/*
 * uuid.c - random version-4 UUID texts.
 *
 * The bytes come from the kernel's random source, never from the C
 * library's rand stream, which any code may reseed (srand(1) in a program
 * would otherwise repeat ids), and which threads and forked processes share.
 */
#include "core_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>

static int uuid_urandom(unsigned char *out, size_t n)
{
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, out + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    close(fd);
    return got == n;
}

void _qo_random_bytes(unsigned char *out, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(out + got, n - got, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    if (got == n || uuid_urandom(out, n))
        return;
    /* An id that might repeat is worse than no program. */
    static const char msg[] = "qo_runtime: no random source\n";
    ssize_t w = write(2, msg, sizeof msg - 1);
    (void)w;
    exit(1);
}

/* Recorded string: 36 characters, lower-case hex in groups 8-4-4-4-12. */
qo_value uuid_new(void)
{
    unsigned char b[16];
    _qo_random_bytes(b, sizeof b);
    b[6] = (unsigned char)(0x40 | (b[6] & 0x0F));
    b[8] = (unsigned char)(0x80 | (b[8] & 0x3F));
    char text[37];
    snprintf(text, sizeof text,
             "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
             b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return QO_WORD(qo_strdup(text));
}

qo_value uuid_v4(void) { return uuid_new(); }

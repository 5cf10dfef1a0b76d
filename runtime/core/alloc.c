/*
 * alloc.c - the one way the runtime ends the process when it cannot go on
 * (out of memory above all), and the plain heap copies every family makes
 * of strings it keeps.
 */
#include "core_internal.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

void _qo_fatal(const char *message)
{
    ssize_t w = write(2, message, strlen(message));
    (void)w;
    exit(1);
}

void _qo_oom(void)
{
    _qo_fatal("qo_runtime: out of memory\n");
}

void *_qo_xmalloc(size_t n)
{
    void *p = malloc(n ? n : 1);
    if (!p)
        _qo_oom();
    return p;
}

void *_qo_xrealloc(void *p, size_t n)
{
    void *q = realloc(p, n ? n : 1);
    if (!q)
        _qo_oom();
    return q;
}

size_t _qo_size_mul(size_t a, size_t b)
{
    size_t r;
    /* Sizes beyond PTRDIFF_MAX cannot be allocated or indexed: treat them as
     * the allocation failure they would become. */
    if (__builtin_mul_overflow(a, b, &r) || r > (size_t)PTRDIFF_MAX)
        _qo_oom();
    return r;
}

size_t _qo_size_add(size_t a, size_t b)
{
    size_t r;
    if (__builtin_add_overflow(a, b, &r) || r > (size_t)PTRDIFF_MAX)
        _qo_oom();
    return r;
}

char *_qo_plain_strndup_try(const char *p, size_t n)
{
    if (n >= (size_t)PTRDIFF_MAX)
        return NULL;
    char *c = malloc(n + 1);
    if (!c)
        return NULL;
    if (n)
        memcpy(c, p, n);
    c[n] = '\0';
    return c;
}

char *_qo_plain_strndup(const char *p, size_t n)
{
    char *c = _qo_plain_strndup_try(p, n);
    if (!c)
        _qo_oom();
    return c;
}

char *_qo_plain_strdup(const char *s)
{
    s = s ? s : "";
    return _qo_plain_strndup(s, strlen(s));
}

char *_qo_plain_empty(void)
{
    return _qo_plain_strndup("", 0);
}

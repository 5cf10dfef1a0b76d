/*
 * console.c - lines to standard output and from standard input.
 */
#include "core_internal.h"

#include <stdio.h>
#include <string.h>

qo_value println(qo_value s)
{
    /* A null s prints just the newline; a failed write skips it. */
    if (s && fputs(QO_STR(s), stdout) == EOF)
        return EOF;
    return putchar('\n');
}

qo_value print(qo_value s)
{
    return s ? fputs(QO_STR(s), stdout) : 0;
}

qo_value readline(void)
{
    char buf[4096];
    /* End of input reads like a blank line; lines beyond 4095 bytes, newline included, arrive over
       several calls. */
    if (!fgets(buf, sizeof buf, stdin))
        return QO_WORD(qo_strdup(""));
    size_t n = strlen(buf);
    if (n > 0 && buf[n - 1] == '\n')
        buf[n - 1] = '\0';
    return QO_WORD(qo_strdup(buf));
}

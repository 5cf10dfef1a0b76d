/*
 * files.c - whole-file reads and writes, directories.
 */
#include "core_internal.h"

__thread int64_t _tl_fs_read_len;
__thread const char *_tl_fs_read_buf;

void _qo_fs_read_clear(void)
{
    _tl_fs_read_len = 0;
    _tl_fs_read_buf = NULL;
}

/*
 * shell_word.cc - putting values into shell command texts.
 *
 * Manifests, import lines and file names are outside input: a value must
 * reach the shell as one word and never run anything. Ordinary paths are
 * left as they are, so the commands read exactly as a user would type them.
 */
#include "qob_internal.h"

#include <cstdlib>

static const char shw_plain[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+,:=@%~";

qo_value _qob_shell_word(qo_value v)
{
    /* Stripping the plain bytes from both ends leaves "" only when every
     * byte is plain. */
    if (str_len(v) > 0 && str_len(str_strip_chars(v, _qob_word(shw_plain))) == 0)
        return str_concat(v, 0);
    return _qob_cat("'", str_replace(v, _qob_word("'"), _qob_word("'\\''")), "'");
}

qo_value _qob_own(qo_value plain)
{
    qo_value r = str_concat(plain, 0);
    free((void *)(uintptr_t)plain);
    return r;
}

qo_value _qob_ask(qo_value command)
{
    qo_value plain = exec_capture(command);
    qo_value r = str_trim(plain);
    free((void *)(uintptr_t)plain);
    return r;
}

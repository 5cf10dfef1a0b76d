/*
 * clean.cc - the command behind "--clean": the generated ".c" and ".qoh"
 * files of the output folder go, the manifest's own C sources stay even
 * when they live there. The globs stay outside the quotes.
 */
#include "qob_internal.h"

qo_value _qob_clean_command(qo_value out, qo_value keep)
{
    qo_value o = _qob_shell_word(out);
    qo_value generated = _qob_cat(o, "/*.c ", o, "/*.qoh");
    if (qo_list_len(keep) == 0)
        return _qob_cat("rm -f ", generated);
    /* A C source may be named by another text than the glob's (./dist/x.c,
     * an absolute path), so the shell compares the files themselves. */
    qo_value kept = str_concat(0, 0);
    for (qo_value i = 0, n = qo_list_len(keep); i < n; i++)
        kept = _qob_cat(kept, " ", _qob_shell_word(qo_list_get(keep, i)));
    return _qob_cat("for f in ", generated, "; do for k in", kept,
                    "; do [ \"$f\" -ef \"$k\" ] && continue 2; done; rm -f \"$f\"; done");
}

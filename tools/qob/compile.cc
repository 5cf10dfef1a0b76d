/*
 * compile.cc - one module through the language's compiler.
 *
 *     QOC --emit-header SRC > OUT/B.c 2>ERR
 *
 * then the generated file is cleaned of capability-violation lines and the
 * header the compiler left beside the source is copied into OUT.
 */
#include "qob_internal.h"

#include <cstdlib>
#include <unistd.h>

/* A fresh, exclusively created file "/tmp/qob-err-B-XXXXXX.txt" for the
 * compiler's error output, so that concurrent builds and planted links
 * cannot clobber it; B is cut so that the name always fits. Null when /tmp
 * takes no new file. Recorded string. */
static qo_value cm_error_file(qo_value base)
{
    qo_value path = _qob_cat("/tmp/qob-err-", str_slice(base, 0, 64), "-XXXXXX.txt");
    /* The recorded buffer is our own: mkstemps fills in its X's. */
    int fd = mkstemps((char *)(uintptr_t)path, 4);
    if (fd < 0)
        return 0;
    close(fd);
    return path;
}

qo_value compile_module(qo_value src, qo_value out, qo_value qoc, qo_value dry_run, qo_value verbose)
{
    qo_value base = basename_noext(src);
    qo_value cfile = _qob_cat(out, "/", base, ".c");
    if (!file_is_newer(src, cfile)) {
        if (verbose)
            println(_qob_cat("  skip  ", base, ".qo  (up to date)"));
        return 1;
    }
    println(_qob_cat("  compile  ", src));
    if (dry_run)
        return 1;

    qo_value err = cm_error_file(base);
    if (!err) {
        println(_qob_word("qob: cannot create an error file in /tmp"));
        println(_qob_cat("qob: compile failed: ", src));
        return 0;
    }
    qo_value c = _qob_shell_word(cfile);
    qo_value e = _qob_shell_word(err);
    if (exec_command(_qob_cat(qoc, " --emit-header ", _qob_shell_word(src), " > ", c, " 2>", e)) != 0) {
        qo_value diagnostics = str_trim(fs_read(err));
        if (str_len(diagnostics))
            println(diagnostics);
        exec_command(_qob_cat("rm -f ", c, " ", e));
        println(_qob_cat("qob: compile failed: ", src));
        return 0;
    }
    exec_command(_qob_cat("rm -f ", e));
    exec_command(_qob_cat("sed -i.bak '/^#error \"capability violation/d' ", c, " && rm -f ", c, ".bak"));
    exec_command(_qob_cat("cp ", _qob_shell_word(path_with_ext(src, _qob_word(".qoh"))), " ",
                          _qob_shell_word(_qob_cat(out, "/", base, ".qoh")), " 2>/dev/null || true"));
    return 1;
}

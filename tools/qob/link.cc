/*
 * link.cc - the cc command that makes the program: the entry module's
 * generated C file, the manifest's C sources and the runtime's single
 * source, with libcurl, OpenSSL, liboqs, POSIX threads and libm.
 *
 * The include and library folders of OpenSSL and liboqs come from the
 * platform's package manager through shell expansions that give nothing
 * when the tool or the package is missing: brew where it exists, pkg-config
 * on Linux. pkg-config also looks in the toolchain's own lib/pkgconfig
 * beside the runtime folder, where an installed toolchain keeps the liboqs
 * layer it was built with when the system has no liboqs.
 *
 * On Linux the runtime comes from the cache as an object compiled once
 * (runtime_cache.cc) and the link compiles only the program's own files;
 * when the cache cannot serve, the one command compiles the runtime's
 * source as well.
 */
#include "qob_internal.h"

#include <cstdlib>

static const char lk_cc[] =
    "cc -O2 -DHAVE_CURL $(cc --version 2>&1 | grep -q clang && printf -- '-fbracket-depth=1024' || true)";
static const char lk_libs[] = "-lcurl -lssl -lcrypto -lpthread -lm";

static qo_value lk_brew(const char *package, const char *flags)
{
    return _qob_cat("$(brew --prefix ", package, " 2>/dev/null | xargs -I{} printf -- '", flags,
                    "' 2>/dev/null || true)");
}

/* The query's PKG_CONFIG_PATH prefix that puts the toolchain's own
 * lib/pkgconfig (beside the runtime folder rt_dir) first. */
static qo_value lk_own_pc_path(qo_value rt_dir)
{
    return _qob_cat("PKG_CONFIG_PATH=", rt_dir, "/../../lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH} ");
}

/* pc_path: "" or a "PKG_CONFIG_PATH=... " prefix for the query. */
static qo_value lk_pkg_config(qo_value pc_path, const char *what, const char *package)
{
    return _qob_cat("$(", pc_path, "pkg-config ", what, " ", package, " 2>/dev/null || true)");
}

/* The compiler and its options, as the link and the runtime's own compile
 * share them: every source they compile sees the same flags. */
static qo_value lk_compiler(qo_value rt, qo_value out, qo_value inc, qo_value ask)
{
    qo_value rt_dir = _qob_shell_word(dirname_of(rt));
    qo_value cflags;
    if (ask == _QOB_ASK_BREW)
        cflags = _qob_cat(lk_brew("openssl", "-I{}/include"), " ", lk_brew("liboqs", "-I{}/include"));
    else
        cflags = _qob_cat(lk_pkg_config(str_concat(0, 0), "--cflags", "openssl"), " ",
                          lk_pkg_config(lk_own_pc_path(rt_dir), "--cflags", "liboqs"));
    return _qob_cat(lk_cc, " ", cflags, " ", inc, " -I ", rt_dir, " -I ", _qob_shell_word(out));
}

/* The libraries and the link options. */
static qo_value lk_libraries(qo_value rt, qo_value ask)
{
    if (ask == _QOB_ASK_BREW)
        return _qob_cat(lk_brew("openssl", "-L{}/lib"), " ", lk_brew("liboqs", "-L{}/lib -loqs"), " ", lk_libs);
    return _qob_cat(lk_pkg_config(str_concat(0, 0), "--libs", "openssl"), " ",
                    lk_pkg_config(lk_own_pc_path(_qob_shell_word(dirname_of(rt))), "--libs", "liboqs"), " ", lk_libs,
                    " -rdynamic");
}

/* The link command with runtime (rt itself, or the object compiled from
 * it) in the runtime's place. */
static qo_value lk_command(qo_value files, qo_value prog, qo_value rt, qo_value runtime, qo_value out, qo_value inc,
                           qo_value ask)
{
    qo_value parts = qo_list_new(1, lk_compiler(rt, out, inc, ask));
    for (qo_value i = 0, n = qo_list_len(files); i < n; i++) {
        /* A manifest's C source must name a file, never pass cc an option
         * (-wrapper and -fplugin= run programs of their own). */
        qo_value f = qo_list_get(files, i);
        if (str_starts_with(f, _qob_word("-")))
            f = _qob_cat("./", f);
        parts = qo_list_append(parts, _qob_shell_word(f));
    }
    parts = qo_list_append(parts, _qob_shell_word(runtime));
    parts = qo_list_append(parts, lk_libraries(rt, ask));
    parts = qo_list_append(parts, _qob_cat("-o ", _qob_shell_word(prog)));
    qo_value command = _qob_own(str_join(parts, _qob_word(" ")));
    qo_release(parts);
    return command;
}

qo_value _qob_link_command(qo_value files, qo_value prog, qo_value rt, qo_value out, qo_value inc, qo_value ask)
{
    return lk_command(files, prog, rt, rt, out, inc, ask);
}

qo_value _qob_link_object_command(qo_value files, qo_value prog, qo_value rt, qo_value object, qo_value out,
                                  qo_value inc)
{
    return lk_command(files, prog, rt, object, out, inc, _QOB_ASK_PKG_CONFIG);
}

qo_value _qob_runtime_compile_command(qo_value rt, qo_value out, qo_value inc)
{
    return _qob_cat(lk_compiler(rt, out, inc, _QOB_ASK_PKG_CONFIG), " -c ", _qob_shell_word(rt));
}

qo_value link_binary(qo_value files, qo_value prog, qo_value rt, qo_value out, qo_value dry_run)
{
    qo_value decls = _qob_cat(out, "/qop-c-decls.h");
    qo_value d = _qob_shell_word(decls);
    qo_value inc = _qob_is(_qob_ask(_qob_cat("test -f ", d, " && echo yes || echo no")), "yes")
                       ? _qob_cat("-include ", d)
                       : str_concat(0, 0);
    println(_qob_cat("  link     ", prog));
    if (dry_run)
        return 1;
#if defined(__linux__)
    qo_value object = _qob_runtime_object(rt, out, inc);
    if (!object) {
        println(_qob_word("qob: link failed"));
        return 0;
    }
    qo_value command = str_len(object) ? _qob_link_object_command(files, prog, rt, object, out, inc)
                                       : _qob_link_command(files, prog, rt, out, inc, _QOB_ASK_PKG_CONFIG);
#else
    qo_value command = _qob_link_command(files, prog, rt, out, inc, _QOB_ASK_BREW);
#endif
    if (exec_command(command) == 0)
        return 1;
    println(_qob_word("qob: link failed"));
    return 0;
}

/*
 * driver.cc - qob's entry point: options, manifest, runtime source, import
 * walk, then one compile per out-of-date module and one link.
 *
 * The whole run is one request of the runtime's arena, so every recorded
 * string it makes is freed before the process ends.
 */
#include "qob_internal.h"

/* The runtime's C source: the --runtime value (a folder holding
 * "qo_runtime.c" stands for that file), else the one beside the folder of
 * the compiler found on PATH; "" when neither gives one. */
static qo_value drv_locate_runtime(qo_value rt, qo_value qoc)
{
    if (str_len(rt) == 0) {
        qo_value found = _qob_ask(_qob_cat("which ", qoc, " 2>/dev/null"));
        if (str_len(found) > 0)
            rt = _qob_cat(dirname_of(found), "/../qo-compiler/runtime/qo_runtime.c");
    }
    if (str_len(rt) == 0)
        return rt;
    qo_value r = _qob_shell_word(rt);
    if (_qob_is(_qob_ask(_qob_cat("test -d ", r, " && echo dir || echo file")), "dir") &&
        _qob_is(_qob_ask(_qob_cat("test -f ", _qob_shell_word(_qob_cat(rt, "/qo_runtime.c")),
                                  " && echo yes || echo no")),
                "yes"))
        rt = _qob_cat(rt, "/qo_runtime.c");
    return rt;
}

/* Prints message and gives the failure status. */
static int drv_fail(const char *message)
{
    println(_qob_word(message));
    return 1;
}

static int drv_build(void)
{
    qo_value argv = args();
    qo_value clean = flag_bool(argv, _qob_word("--clean"));
    qo_value dry_run = flag_bool(argv, _qob_word("--dry-run"));
    qo_value verbose = flag_bool(argv, _qob_word("--verbose"));
    qo_value out = flag_val(argv, _qob_word("--out"), _qob_word("dist"));
    qo_value qoc = flag_val(argv, _qob_word("--qoc"), _qob_word("qoc"));
    qo_value rt = flag_val(argv, _qob_word("--runtime"), _qob_word(""));
    /* An empty folder would turn the clean and compile commands into ones
     * on the file system's root. */
    if (str_len(out) == 0)
        return drv_fail("qob: --out= needs a directory");

    qo_value manifest = fs_read(_qob_word("manifest.qo"));
    if (str_len(manifest) == 0)
        return drv_fail("qob: no manifest.qo found in current directory");
    qo_value package = parse_manifest_name(manifest);
    qo_value entry = parse_manifest_entry(manifest);
    qo_value c_sources = parse_manifest_c_sources(manifest);
    if (str_len(entry) == 0)
        return drv_fail("qob: manifest.qo has no 'entry' declaration");
    println(_qob_cat("qob: building ", package, " (entry: ", entry, ")"));

    rt = drv_locate_runtime(rt, qoc);
    if (str_len(rt) == 0)
        return drv_fail("qob: cannot locate qo_runtime.c - use --runtime=PATH");

    exec_command(_qob_cat("mkdir -p ", _qob_shell_word(out)));
    if (clean) {
        println(_qob_cat("qob: cleaning ", out));
        if (!dry_run)
            exec_command(_qob_clean_command(out, c_sources));
    }

    qo_value walk = walk_imports(entry, qo_list_empty(), qo_list_empty());
    qo_value order = qo_map_get(walk, _qob_word("order"));
    qo_release(qo_map_get(walk, _qob_word("visited")));
    qo_release(walk);
    qo_value count = qo_list_len(order);
    println(_qob_cat("qob: ", native_int_to_str(count), " modules in build graph"));
    /* The walk leaves an unreadable module out, so an unreadable entry is
     * the only way the order cannot end with it. A stale generated file
     * must not be linked in its place. */
    if (count == 0 || !str_eq(qo_list_get(order, count - 1), entry)) {
        qo_release(order);
        println(_qob_cat("qob: cannot read entry module ", entry));
        return 1;
    }

    int ok = 1;
    for (qo_value i = 0; i < count && ok; i++)
        ok = compile_module(qo_list_get(order, i), out, qoc, dry_run, verbose) != 0;
    qo_release(order);
    if (!ok)
        return drv_fail("qob: build failed");

    qo_value files = qo_list_new(1, _qob_cat(out, "/", basename_noext(entry), ".c"));
    for (qo_value i = 0, n = qo_list_len(c_sources); i < n; i++)
        files = qo_list_append(files, qo_list_get(c_sources, i));
    qo_release(c_sources);
    qo_value prog = _qob_cat(out, "/", package);
    int linked = link_binary(files, prog, rt, out, dry_run) != 0;
    qo_release(files);
    if (!linked)
        return drv_fail("qob: link failed");
    println(_qob_cat("qob: done -> ", prog));
    return 0;
}

int main(int argc, char **argv)
{
    qo_runtime_init_args(argc, argv);
    qo_request_start();
    int status = drv_build();
    qo_request_end();
    return status;
}

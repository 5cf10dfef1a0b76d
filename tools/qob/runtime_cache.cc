/*
 * runtime_cache.cc - the runtime's single source compiled once into an
 * object kept in the user's cache, so that a link compiles only the
 * program's own files.
 *
 * The cache folder is $XDG_CACHE_HOME/qob, or $HOME/.cache/qob (only an
 * absolute path counts). An entry is named by everything its object was
 * compiled from, so a name never changes meaning once it is written:
 *
 *     runtime-K.deps    the files the last compile with K read, one a line
 *     runtime-K-D.o     the object
 *     runtime-K-D.err   what the compiler wrote to standard error
 *
 * K hashes the compiler (its path, version and target, and the variables
 * that choose its parts and headers) and its exact options after the
 * shell's expansions. D hashes the content of every file in the .deps
 * list: the compiler's own account of what it read, which is every source
 * of every family the single source includes, with no list kept here, and
 * the liboqs and system headers beside them. A new entry is made in a
 * private temporary folder of the cache and renamed into place, the object
 * before the list that leads to it, so that concurrent builds and an
 * interrupted compile never leave a broken object under a final name.
 *
 * Whenever the cache cannot serve (no such folder can be made, it is not
 * ours alone, a tool is missing, the compile fails, or a file it read
 * changed while it ran), the link falls back to the one command that
 * compiles the runtime's source itself, so a broken runtime reports
 * exactly as it always has. A compile that a signal ends stops the build
 * instead, as an interrupted link always did.
 */
#include "qob_internal.h"

#include <sys/wait.h>

/* The first 64 bytes of a sha256sum line when they are lowercase hex, else
 * "". Recorded string. */
static qo_value rc_hash(qo_value line)
{
    qo_value hex = str_slice(line, 0, 64);
    if (str_len(hex) == 64 && str_len(str_strip_chars(hex, _qob_word("0123456789abcdef"))) == 0)
        return hex;
    return str_concat(0, 0);
}

/* The command that prints the hash of the content of every file named in
 * the list file; it prints nothing when the list or one of its files
 * cannot be read. */
static qo_value rc_deps_hash_command(qo_value list)
{
    return _qob_cat("test -f ", list, " && d=$(xargs -d '\\n' -r sha256sum -- 2>/dev/null < ", list,
                    ") && printf '%s\\n' \"$d\" | sha256sum");
}

/* The command that prints the hash of the compiler and of the exact
 * options of compile (the command text up to the runtime's source). */
static qo_value rc_key_command(qo_value compile)
{
    return _qob_cat("{ printf '%s\\n' \"CPATH=${CPATH-}\" \"C_INCLUDE_PATH=${C_INCLUDE_PATH-}\" "
                    "\"GCC_EXEC_PREFIX=${GCC_EXEC_PREFIX-}\" \"COMPILER_PATH=${COMPILER_PATH-}\"; "
                    "command -v cc; cc --version; cc -dumpmachine; printf '%s\\n' ",
                    compile, "; } 2>&1 | sha256sum");
}

/* A wait status of a command that a signal ended (the shell reports a
 * child's signal as an exit status above 128): the user interrupted the
 * build, which must stop rather than start the compile again. */
static bool rc_stopped(qo_value status)
{
    int st = (int)status;
    return WIFSIGNALED(st) || (WIFEXITED(st) && WEXITSTATUS(st) > 128);
}

qo_value _qob_cache_dir(void)
{
    /* An unset, empty or relative XDG_CACHE_HOME is ignored, as the XDG
     * rules ask. */
    qo_value base = env(_qob_word("XDG_CACHE_HOME"));
    if (!str_starts_with(base, _qob_word("/"))) {
        qo_value home = env(_qob_word("HOME"));
        if (!str_starts_with(home, _qob_word("/")))
            return str_concat(0, 0);
        base = _qob_cat(home, "/.cache");
    }
    return _qob_cat(base, "/qob");
}

qo_value _qob_depfile_paths(qo_value text)
{
    qo_value paths = qo_list_empty();
    /* The compile names the rule's target "o". */
    if (!str_starts_with(text, _qob_word("o:")))
        return paths;
    const char *s = _qob_text(text);
    qo_value n = str_len(text);
    qo_value word = str_concat(0, 0);
    qo_value from = 2; /* the first byte of the word not yet copied into word */
    for (qo_value i = 2; i <= n; i++) {
        char c = i < n ? s[i] : '\n';
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            word = str_concat(word, str_slice(text, from, i));
            if (str_len(word))
                paths = qo_list_append(paths, word);
            word = str_concat(0, 0);
            from = i + 1;
        } else if (c == '$' && i + 1 < n && s[i + 1] == '$') {
            word = str_concat(word, str_slice(text, from, i + 1)); /* one "$" of the two */
            from = ++i + 1;
        } else if (c == '\\') {
            qo_value j = i;
            while (j < n && s[j] == '\\')
                j++;
            char next = j < n ? s[j] : '\0';
            /* Before a blank, 2m backslashes stand for m and the blank ends
             * the word, 2m+1 for m and the blank itself. Before "#", and
             * before a line end (a continuation), the last one escapes it.
             * Any other run of backslashes is part of the name. */
            qo_value kept, take_next;
            if (next == ' ' || next == '\t') {
                kept = (j - i) / 2;
                take_next = (j - i) % 2;
            } else if (next == '#') {
                kept = j - i - 1;
                take_next = 1;
            } else if (next == '\n' || next == '\r') {
                kept = j - i - 1;
                take_next = 0;
            } else {
                i = j - 1;
                continue;
            }
            word = _qob_cat(word, str_slice(text, from, i), str_repeat(_qob_word("\\"), kept),
                            str_slice(text, j, j + take_next));
            from = j + take_next;
            i = from - 1;
        }
    }
    return paths;
}

/* The path of one file of the entry stem-hash. Recorded string. */
static qo_value rc_entry(qo_value stem, qo_value hash, const char *ext)
{
    return _qob_cat(stem, "-", hash, ext);
}

/* Puts the object that the compile left in the temporary folder tmp into
 * the cache as the entry of stem; gives its path, or "" when it cannot. */
static qo_value rc_publish(qo_value tmp, qo_value stem)
{
    qo_value t = _qob_shell_word(tmp);
    if (exec_command(_qob_cat(": > ", t, "/end")) != 0)
        return str_concat(0, 0);
    qo_value paths = _qob_depfile_paths(fs_read(_qob_cat(tmp, "/o.d")));
    qo_value n = qo_list_len(paths);
    bool listed = n > 0;
    qo_value part = qo_list_empty();
    qo_value size = 0;
    for (qo_value i = 0; i < n && listed; i++) {
        qo_value word = _qob_shell_word(qo_list_get(paths, i));
        part = qo_list_append(part, word);
        size += str_len(word) + 1;
        /* One shell argument holds at most 128 KiB: the list goes in parts. */
        if (i + 1 == n || size > 65536) {
            listed = exec_command(_qob_cat("printf '%s\\n' ", _qob_own(str_join(part, _qob_word(" "))), " >> ", t,
                                           "/deps")) == 0;
            qo_release(part);
            part = qo_list_empty();
            size = 0;
        }
    }
    qo_release(part);
    qo_release(paths);
    /* A file changed while the compile ran (its time between the two marks;
     * a time ahead of the clock is no change) may not be what the object
     * was made from, and the entry would stand for its new content. */
    if (!listed || exec_command(_qob_cat("while IFS= read -r f; do if [ \"$f\" -nt ", t, "/start ] && [ ! \"$f\" -nt ",
                                         t, "/end ]; then exit 1; fi; done < ", t, "/deps")) != 0)
        return str_concat(0, 0);
    qo_value hash = rc_hash(_qob_ask(rc_deps_hash_command(_qob_cat(t, "/deps"))));
    if (!str_len(hash))
        return hash;
    qo_value object = rc_entry(stem, hash, ".o");
    qo_value e = _qob_shell_word(rc_entry(stem, hash, ".err"));
    /* The object goes in before the list that leads to it. */
    if (exec_command(_qob_cat("mv -f ", t, "/err ", e, " && mv -f ", t, "/o ", _qob_shell_word(object), " && mv -f ", t,
                              "/deps ", _qob_shell_word(_qob_cat(stem, ".deps")), " && cat ", e, " >&2")) != 0)
        return str_concat(0, 0);
    return object;
}

/* Compiles the runtime into a new entry of the cache folder dir, stem being
 * its "runtime-K" path; gives the object's path, "" when no entry could be
 * made, or null when a signal ended the compile. */
static qo_value rc_store(qo_value dir, qo_value stem, qo_value compile)
{
    qo_value q = _qob_shell_word(dir);
    /* The folders of compiles that were killed before they could clean up
     * go first. */
    qo_value tmp = _qob_ask(_qob_cat("find ", q, "/. -maxdepth 1 -name '.tmp-*' -mmin +60 -exec rm -rf {} + ",
                                     "2>/dev/null; t=$(mktemp -d ", q, "/.tmp-XXXXXXXX 2>/dev/null) && ",
                                     ": > \"$t/start\" && printf '%s\\n' \"$t\""));
    if (!str_len(tmp))
        return tmp;
    qo_value t = _qob_shell_word(tmp);
    qo_value status = exec_command(_qob_cat(compile, " -MD -MF ", t, "/o.d -MT o -o ", t, "/o 2>", t, "/err"));
    qo_value object = 0;
    if (status == 0)
        object = rc_publish(tmp, stem);
    else if (!rc_stopped(status))
        object = str_concat(0, 0); /* the one command shows the diagnostics */
    else
        exec_command(_qob_cat("cat ", t, "/err >&2"));
    exec_command(_qob_cat("rm -rf ", t));
    return object;
}

/* Whether rt is a file (anything else is left to the one command, which
 * reports it as it always has) and dir is, or now is, a folder of ours
 * alone: an object planted in it would run in every program linked with
 * it. A folder qob makes has mode 0700, and so has a parent it makes. */
static bool rc_ready(qo_value dir, qo_value rt)
{
    qo_value q = _qob_shell_word(dir);
    return _qob_is(_qob_ask(_qob_cat("test -f ", _qob_shell_word(rt), " || exit 0; test -d ", q, " || mkdir -p -m 700 ",
                                     _qob_shell_word(dirname_of(dir)), " ", q, " 2>/dev/null; test -d ", q,
                                     "/. && test -O ", q, "/. && test -w ", q, "/. && test -x ", q,
                                     "/. && test -z \"$(find ", q, "/. -maxdepth 0 -perm /022)\" && echo yes")),
                   "yes");
}

qo_value _qob_runtime_object(qo_value rt, qo_value out, qo_value inc)
{
    qo_value dir = _qob_cache_dir();
    if (!str_len(dir) || !rc_ready(dir, rt))
        return str_concat(0, 0);
    qo_value compile = _qob_runtime_compile_command(rt, out, inc);
    qo_value key = rc_hash(_qob_ask(rc_key_command(compile)));
    if (!str_len(key))
        return key;
    qo_value stem = _qob_cat(dir, "/runtime-", key);
    qo_value hash = rc_hash(_qob_ask(rc_deps_hash_command(_qob_shell_word(_qob_cat(stem, ".deps")))));
    if (str_len(hash) &&
        _qob_is(_qob_ask(_qob_cat("test -f ", _qob_shell_word(rc_entry(stem, hash, ".o")), " && cat ",
                                  _qob_shell_word(rc_entry(stem, hash, ".err")), " >&2 && echo yes")),
                "yes"))
        return rc_entry(stem, hash, ".o");
    return rc_store(dir, stem, compile);
}

/*
 * qob_internal.h - what qob's own files share: word and text helpers, the
 * shell-word rule, the pure command composers and the runtime's object
 * cache.
 */
#ifndef QOB_INTERNAL_H
#define QOB_INTERNAL_H

#include "qob.h"

#include <cstdint>

extern "C" {

/* v as one shell word: unchanged when it is non-empty and made only of
 * ASCII letters, digits and "/._-+,:=@%~"; otherwise single-quoted, with
 * every inner "'" written as '\''. Recorded string. */
qo_value _qob_shell_word(qo_value v);

/* A recorded copy of a plain heap string, which is freed. */
qo_value _qob_own(qo_value plain);

/* The trimmed standard output of a shell command. Recorded string. */
qo_value _qob_ask(qo_value command);

/* Where the link command asks for the include and library folders of
 * OpenSSL and liboqs. */
#define _QOB_ASK_BREW 0       /* brew --prefix */
#define _QOB_ASK_PKG_CONFIG 1 /* pkg-config, plus -rdynamic */

/* The one cc command that links the program: the compiler part (inc is ""
 * or the "-include" option), each file of files, rt, the library part and
 * "-o " prog. Recorded string. */
qo_value _qob_link_command(qo_value files, qo_value prog, qo_value rt, qo_value out, qo_value inc,
                           qo_value ask);

/* The same command with object, the runtime compiled from rt, in the place
 * of rt (the pkg-config form). Recorded string. */
qo_value _qob_link_object_command(qo_value files, qo_value prog, qo_value rt, qo_value object, qo_value out,
                                  qo_value inc);

/* The runtime's own compile, up to its source: the link command's compiler
 * part (pkg-config form) then "-c " rt. Recorded string. */
qo_value _qob_runtime_compile_command(qo_value rt, qo_value out, qo_value inc);

/* The cache folder: $XDG_CACHE_HOME/qob, else $HOME/.cache/qob, each only
 * when absolute; "" when neither is. Recorded string. */
qo_value _qob_cache_dir(void);

/* New list of the prerequisites of the rule "o:" that a compiler's
 * dependency output (make syntax) holds, unescaped; empty for any other
 * text. Recorded strings. */
qo_value _qob_depfile_paths(qo_value text);

/* The path of the runtime's object in the cache for this compile, compiled
 * and stored first when it is missing (its diagnostics are shown either
 * way); "" when the cache cannot serve, and the link must compile rt
 * itself; null when a signal ended the compile. Recorded string. */
qo_value _qob_runtime_object(qo_value rt, qo_value out, qo_value inc);

/* The command that removes the generated ".c" and ".qoh" files from out,
 * sparing every file that is one of keep (the manifest's C sources).
 * Recorded string. */
qo_value _qob_clean_command(qo_value out, qo_value keep);
}

/* A C string as a word, and back. */
inline qo_value _qob_word(qo_value w) { return w; }
inline qo_value _qob_word(const char *s) { return (qo_value)(uintptr_t)s; }
inline const char *_qob_text(qo_value w) { return w ? (const char *)(uintptr_t)w : ""; }

/* The parts (words or C strings) written one after another. Recorded. */
template <typename... T>
qo_value _qob_cat(T... parts)
{
    qo_value r = str_concat(0, 0);
    ((r = str_concat(r, _qob_word(parts))), ...);
    return r;
}

/* 1 when the word's text equals s. */
inline bool _qob_is(qo_value w, const char *s) { return str_eq(w, _qob_word(s)) != 0; }

#endif /* QOB_INTERNAL_H */

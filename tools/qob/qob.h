/*
 * qob.h - the build tool's exported functions.
 *
 * qob is a program of the language: every function takes and returns
 * qo_value words and stands only on the runtime core's public interface.
 * Every string result is a recorded string of the calling thread (qob runs
 * its whole build inside one request, so they are freed when it ends).
 */
#ifndef QOB_H
#define QOB_H

#include "qo_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- options ----------------------------------------------------------- */

/* 1 when some argument of the list equals word exactly, else 0. */
qo_value flag_bool(qo_value args, qo_value word);
/* The rest of the first argument that begins with name followed by "="
 * (possibly ""); def when no argument does. Recorded string or def. */
qo_value flag_val(qo_value args, qo_value name, qo_value def);

/* ---- manifest ---------------------------------------------------------- */

/* The first valid `entry "..."` value, else "". Recorded string. */
qo_value parse_manifest_entry(qo_value text);
/* The first valid `package "..."` value, else "out". Recorded string. */
qo_value parse_manifest_name(qo_value text);
/* New list of every valid `c_source "..."` value, in order (recorded). */
qo_value parse_manifest_c_sources(qo_value text);

/* ---- paths ------------------------------------------------------------- */

/* The text before the last "/", or "." when there is none. Recorded. */
qo_value dirname_of(qo_value path);
/* The text after the last "/" less a final ".qo". Recorded. */
qo_value basename_noext(qo_value path);
/* path less a final ".qo", then ext. Recorded. */
qo_value path_with_ext(qo_value path, qo_value ext);
/* 1 when cfile is missing or older than source (asked of the shell). */
qo_value file_is_newer(qo_value source, qo_value cfile);

/* ---- imports ----------------------------------------------------------- */

/* The module path that line imports from a module in dir, or "". Recorded. */
qo_value parse_import_path(qo_value line, qo_value dir);
/* Walks path depth-first; returns a new map {"visited", "order"} holding
 * the two lists carried on (the caller releases the map, not the lists). */
qo_value walk_imports(qo_value path, qo_value visited, qo_value order);

/* ---- compile and link -------------------------------------------------- */

/* 1 when the module is up to date, was compiled, or would be in a dry run;
 * 0 after a failed compile. */
qo_value compile_module(qo_value src, qo_value out, qo_value qoc, qo_value dry_run, qo_value verbose);
/* 1 when the link succeeded or the run is dry; 0 after a failed link. */
qo_value link_binary(qo_value files, qo_value prog, qo_value rt, qo_value out, qo_value dry_run);

#ifdef __cplusplus
}
#endif

#endif /* QOB_H */

/*
 * qo_runtime.c - the whole Qo runtime as one C source.
 *
 * qob compiles this file into every program, so each family's sources are
 * included here in dependency order. File-local names carry a family prefix
 * so that they cannot collide in this single translation unit.
 */

/* Before any system header: the runtime uses GNU and POSIX extensions
 * (RTLD_DEFAULT, MSG_NOSIGNAL, pipe2, process_vm_readv, ...). */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif

/* ---- core ---- */
#include "core/alloc.c"
#include "core/zone.c"
#include "core/list.c"
#include "core/map.c"
#include "core/arena.c"
#include "core/word_kind.c"
#include "core/str_build.c"
#include "core/str_search.c"
/* <core: split/format/join> */
/* </core: split/format/join> */
/* <core: numbers> */
/* </core: numbers> */
/* <core: system> */
#include "core/files.c"
/* </core: system> */
/* <core: state> */
/* </core: state> */
/* <core: json> */
/* </core: json> */

/* ---- http ---- */
/* <http: server> */
/* </http: server> */
/* <http: client> */
/* </http: client> */

/* ---- crypto ---- */
/* <crypto> */
/* </crypto> */

/* ---- time ---- */
/* <time> */
/* </time> */

/*
 * core_internal.h - what the runtime core shares with its own files and with
 * the other families. Nothing here is part of the public interface.
 */
#ifndef QO_CORE_INTERNAL_H
#define QO_CORE_INTERNAL_H

#include "../qo_runtime.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Word <-> pointer, the one place the casts live. */
#define QO_PTR(w) ((void *)(uintptr_t)(w))
#define QO_STR(w) ((const char *)(uintptr_t)(w))
#define QO_WORD(p) ((qo_value)(uintptr_t)(p))

/* A string argument, null read as "". */
static inline const char *_qo_sv(qo_value s) { return s ? QO_STR(s) : ""; }

/* ---- allocation failure ------------------------------------------------ */

/* Prints "qo_runtime: out of memory\n" and ends the process with status 1. */
__attribute__((noreturn)) void _qo_oom(void);
/* malloc/realloc that end the process on failure (and on a zero-size
 * request that would be ambiguous). */
void *_qo_xmalloc(size_t n);
void *_qo_xrealloc(void *p, size_t n);
/* a * b for sizes; ends the process when the product does not fit. */
size_t _qo_size_mul(size_t a, size_t b);
size_t _qo_size_add(size_t a, size_t b);

/* ---- containers -------------------------------------------------------- */

/* 1 when the word is a live list or map handle of this runtime. Never reads
 * memory outside the runtime's own container zone. */
int _qo_is_container(qo_value word);
/* The list or map at word, or null when the word is no such live handle. */
qo_list *_qo_as_list(qo_value word);
qo_map *_qo_as_map(qo_value word);
/* Zeroed header slot from the container zone, and its return. */
void *_qo_zone_alloc(void);
void _qo_zone_free(void *slot);
/* Number of live list and map headers (for leak checks in tests). */
int64_t _qo_zone_live(void);
/* Fresh list with room for n items (capacity max(n, 4) when n >= 5). */
qo_list *list_alloc(int64_t n);
/* Replace the value of the first equal key, or append the pair. */
qo_map *map_set_in_place(qo_map *map, const char *key, uint64_t value);

/* ---- request arena and string allocation ------------------------------- */

typedef struct qo_arena {
    char **items;
    int64_t count;
    int64_t capacity;
} qo_arena;
extern __thread qo_arena _tl_arena;
extern __thread int _tl_arena_active;

/* Records s in the thread's arena while it is active; returns s. */
char *qo_arena_record(char *s);
/* Recorded copy of s (null reads as ""); null when the copy fails. */
char *qo_strdup(const char *s);
/* Recorded buffer of n+1 bytes, first byte NUL; ends the process on failure. */
char *qo_strbuf(uint64_t n);
/* Recorded copy of n bytes of s plus a NUL; ends the process on failure. */
char *_qo_strndup_rec(const char *s, size_t n);

/* The common body of str_pad_left (left = 1) and str_pad_right. */
qo_value str_pad(qo_value s, qo_value width, qo_value pad, int left);

/* ---- words that may be strings ----------------------------------------- */

/* The rule that tells a string word from an integer word: at least 2^32,
 * not a container handle, and its first bytes (up to 16 or the NUL) are text
 * bytes (9-13, 32-126, 128-255). Never faults on an integer. */
int qo_looks_like_str(qo_value word);
/* Copies up to n readable bytes at addr into out without faulting; returns
 * how many could be read (0 when the address is unreadable). */
size_t _qo_probe_read(uint64_t addr, void *out, size_t n);

/* ---- files ------------------------------------------------------------- */

/* Byte count and address of the calling thread's last fs_read result; both
 * are set together by fs_read and cleared together by _qo_fs_read_clear. */
extern __thread int64_t _tl_fs_read_len;
extern __thread const char *_tl_fs_read_buf;
void _qo_fs_read_clear(void);

/* <core: split/format/join> */
/* </core: split/format/join> */
/* <core: numbers> */
/* </core: numbers> */
/* <core: system> */
/* </core: system> */
/* <core: state> */
/* </core: state> */
/* <core: json> */
/* </core: json> */

/* ---- byte classes (the C locale's, bytes >= 0x80 in no class) ----------- */

static inline int _qo_is_space(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }
static inline int _qo_is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
static inline int _qo_is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
static inline int _qo_is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
static inline int _qo_is_alpha(unsigned char c) { return _qo_is_upper(c) || _qo_is_lower(c); }
static inline int _qo_is_alnum(unsigned char c) { return _qo_is_alpha(c) || _qo_is_digit(c); }
static inline int _qo_is_punct(unsigned char c) { return c >= 33 && c <= 126 && !_qo_is_alnum(c); }

#ifdef __cplusplus
}
#endif

#endif /* QO_CORE_INTERNAL_H */

/*
 * core_internal.h - what the runtime core shares with its own files and with
 * the other families. Nothing here is part of the public interface.
 */
#ifndef QO_CORE_INTERNAL_H
#define QO_CORE_INTERNAL_H

#include "../qo_runtime.h"

#include <pthread.h>
#include <stdarg.h>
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

/* A double crosses the interface as its bit pattern. */
static inline qo_value _qo_double_bits(double d)
{
    qo_value w;
    __builtin_memcpy(&w, &d, sizeof w);
    return w;
}
static inline double _qo_bits_double(qo_value w)
{
    double d;
    __builtin_memcpy(&d, &w, sizeof d);
    return d;
}

/* Milliseconds of the monotonic clock, for deadlines and waits. */
int64_t _qo_mono_ms(void);

/* ---- allocation failure ------------------------------------------------
 *
 * One policy, decided by the kind of result:
 *
 * - Ends the process: every string, list, map and growable buffer that the
 *   runtime builds for a result, and every copy it keeps. The message is
 *   "qo_runtime: out of memory\n" (_qo_oom), for a byte buffer of the
 *   cryptography "qo_runtime: out of memory (bin)\n" (_qo_bin_oom); both
 *   go out through _qo_fatal. The _qo_x allocators, the plain copies,
 *   qo_strbuf, the containers and the jb_ writers do this for their callers.
 *
 * - A failure value instead, only where a function's contract names one;
 *   the call site takes a try form (_qo_plain_strndup_try, jb_try_init,
 *   jb_try_putn, jb_try_vprintf) and says there what it gives: qo_strdup and
 *   the number texts give null; the request arena leaves a string
 *   unrecorded when its record cannot grow (the string works and is never
 *   freed); the HTTP server's request reader gives up on the request and the
 *   worker answers a result it cannot copy as an empty one; the HTTP client
 *   fails the transfer when a body passes its cap or cannot grow; the
 *   cryptography answers the error object "oom" for the working buffers of
 *   liboqs and OpenSSL; the telemetry drops what it cannot copy.
 */

/* Writes message to standard error (with write(2): stdio may itself need
 * memory) and ends the process with status 1. */
__attribute__((noreturn)) void _qo_fatal(const char *message);
/* _qo_fatal with "qo_runtime: out of memory\n". */
__attribute__((noreturn)) void _qo_oom(void);
/* malloc/realloc that end the process on failure (and on a zero-size
 * request that would be ambiguous). */
void *_qo_xmalloc(size_t n);
void *_qo_xrealloc(void *p, size_t n);
/* a * b for sizes; ends the process when the product does not fit. */
size_t _qo_size_mul(size_t a, size_t b);
size_t _qo_size_add(size_t a, size_t b);
/* Plain heap copies (never recorded): of s, null read as "", and of n bytes
 * at p plus a NUL. Both end the process when the copy cannot be made. */
char *_qo_plain_strdup(const char *s);
char *_qo_plain_strndup(const char *p, size_t n);
/* The try form of _qo_plain_strndup: null when the copy cannot be made. */
char *_qo_plain_strndup_try(const char *p, size_t n);
/* A plain heap "" (the result of a plain-string function given nothing). */
char *_qo_plain_empty(void);

/* ---- slabs: objects recognisable from bare words ----------------------- */

typedef struct qo_slab {
    pthread_mutex_t mu;
    size_t slot;        /* slot size, a multiple of 16, at least 32 */
    size_t reserve_max; /* address range to reserve (halved until it fits) */
    uintptr_t base;     /* set once, under mu */
    size_t reserved;
    size_t committed;   /* grows only; read without the lock */
    size_t bump;        /* next never-used offset */
    void *free_list;
    int64_t live;       /* atomic; running threads keep their own part */
} qo_slab;
#define QO_SLAB_INIT(slot, reserve) {PTHREAD_MUTEX_INITIALIZER, (slot), (reserve), 0, 0, 0, 0, NULL, 0}

/* A zeroed slot; ends the process when the range is exhausted. Each thread
 * keeps a few free slots of its own, so most calls take no lock. */
void *_qo_slab_alloc(qo_slab *s);
/* Zeroes the slot (its tag included) and keeps it for reuse. */
void _qo_slab_free(qo_slab *s, void *slot);
/* The slot at word, or null when the word is no slot of s. Never reads. */
void *_qo_slab_slot(qo_slab *s, qo_value word);
/* The same test for a caller that knows the slot size when it is compiled,
 * so that the test inlines and divides by a constant (the container handle
 * test runs before every list and map access). */
static inline void *_qo_slab_slot_sized(qo_slab *s, qo_value word, size_t slot)
{
    uintptr_t base = __atomic_load_n(&s->base, __ATOMIC_ACQUIRE);
    uintptr_t off = (uintptr_t)word - base;
    if (!base || off >= __atomic_load_n(&s->committed, __ATOMIC_ACQUIRE) || off % slot != 0)
        return NULL;
    return (void *)(uintptr_t)word;
}
/* The 32-bit tag at the start of the slot at word, or 0 when no slot. */
uint32_t _qo_slab_tag(qo_slab *s, qo_value word);
/* Slots handed out and not yet freed (those in threads' caches are not). */
int64_t _qo_slab_live(qo_slab *s);

/* ---- containers -------------------------------------------------------- */

/* The slab every list and map header lives in (container.c), and its
 * slot size: at least sizeof(qo_map_slot), a multiple of 16. */
extern qo_slab _qo_container_slab;
#define QO_CONTAINER_SLOT 48u
/* The tag of the container slot at word, or 0 when the word is no slot.
 * Inline: every list and map access starts with it. */
static inline uint32_t _qo_container_tag(qo_value word)
{
    void *p = _qo_slab_slot_sized(&_qo_container_slab, word, QO_CONTAINER_SLOT);
    return p ? __atomic_load_n((uint32_t *)p, __ATOMIC_ACQUIRE) : 0;
}
/* 1 when the word is a live list or map handle of this runtime. Never reads
 * memory outside the runtime's own container slab. */
static inline int _qo_is_container(qo_value word)
{
    uint32_t tag = _qo_container_tag(word);
    return tag == QO_LIST_TAG || tag == QO_MAP_TAG;
}
/* The list or map at word, or null when the word is no such live handle. */
static inline qo_list *_qo_as_list(qo_value word)
{
    return _qo_container_tag(word) == QO_LIST_TAG ? (qo_list *)QO_PTR(word) : NULL;
}
static inline qo_map *_qo_as_map(qo_value word)
{
    return _qo_container_tag(word) == QO_MAP_TAG ? (qo_map *)QO_PTR(word) : NULL;
}
/* Zeroed header slot from the container slab, and its return. */
void *_qo_container_alloc(void);
void _qo_container_free(void *header);
/* Number of live list and map headers (for leak checks in tests). */
int64_t _qo_container_live(void);
/* Fresh list with room for n items (capacity max(n, 4) when n >= 5). */
qo_list *list_alloc(int64_t n);
/* Fresh empty map with room for n pairs (capacity max(n, 4)). */
qo_map *map_alloc(int64_t n);
/* Replace the value of the first equal key, or append the pair. */
qo_map *map_set_in_place(qo_map *map, const char *key, uint64_t value);

/* A map's slot in the container slab: the public header, then a word that
 * no program sees, map.c's own: the map's key index, or, while it has
 * none, what scans of it have cost (see there). */
typedef struct qo_map_slot {
    qo_map map;
    uintptr_t index;
} qo_map_slot;
/* Maps of this many pairs or more answer through a key index; below it a
 * scan is as fast and costs no memory. */
#define QO_MAP_INDEX_MIN 16
struct qo_key_index;
/* Hands m a key index over its keys 0 .. count-1 (the first position of
 * each key, as built for it); the map owns it from now on. */
void _qo_map_adopt_index(qo_map *m, struct qo_key_index *ix);
/* The key index that the map's lookups go through now; null when they
 * scan (no index, or one that the arrays no longer fit) or the word is no
 * map. */
const struct qo_key_index *_qo_map_index(qo_value map);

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

/* What the calling thread's last fs_read returned: its buffer and the byte
 * count of that buffer (NULs included), set and cleared together. The count
 * describes that one buffer, so it is read only through _qo_fs_read_len_of,
 * which checks the address: no reader can take it for another text. */
typedef struct qo_fs_read_mark {
    const char *buf;
    int64_t len;
} qo_fs_read_mark;
extern __thread qo_fs_read_mark _tl_fs_read;
/* The two fields by the names the runtime has always given them. */
#define _tl_fs_read_len (_tl_fs_read.len)
#define _tl_fs_read_buf (_tl_fs_read.buf)
/* The count when text is the buffer the mark describes, else 0. */
int64_t _qo_fs_read_len_of(const char *text);
/* The mark now describes copy, a whole copy of the marked buffer (the
 * HTTP worker's copy of a handler's result). */
void _qo_fs_read_moved(const char *copy);
void _qo_fs_read_clear(void);

/* The whole regular file at path in a plain heap buffer with a NUL after its
 * *len bytes. Anything else (missing, unreadable, a directory, a FIFO or a
 * device, which are never waited on) gives null with QO_FILE_UNREADABLE; a
 * buffer that cannot be allocated gives null with QO_FILE_NOMEM, for callers
 * whose contract names a failure value for it. */
typedef enum qo_file_status { QO_FILE_OK, QO_FILE_UNREADABLE, QO_FILE_NOMEM } qo_file_status;
char *_qo_file_read(const char *path, size_t *len, qo_file_status *status);
/* Writes all n bytes at p to fd, resuming after interrupted and partial
 * writes: 1 when every byte went out, 0 at the first failure (errno set). */
int _qo_fd_write_all(int fd, const void *p, size_t n);
/* Replaces the file at path with the n bytes at data, all or nothing: they
 * go to "<path>.tmp" (never through a link of that name), which is synced,
 * closed and only then renamed over path, and the directory is synced
 * after. 1 on success; 0 with path as it was and no temporary file left.
 * Replacements by the threads of one process take turns. */
int _qo_file_replace(const char *path, const void *data, size_t n);

/* ---- growing text ------------------------------------------------------
 *
 * jb_buf ("JSON buffer", the name it has had since it only wrote JSON) is
 * the one growing text of the runtime: JSON, number text, joins, templates,
 * command captures, calendar text, HTTP heads and response bodies. data is
 * always NUL-terminated, len counts the text bytes, cap is the block size.
 * One policy for all: jb_init gives a 64-byte block, growth doubles it, and
 * text and NUL together never pass JB_TEXT_MAX bytes, or the lower cap that
 * a try form is given. The plain writers end the process when the text
 * cannot grow; the try forms answer 0 and leave the buffer as it was. The
 * finished data belongs to the caller, who frees it or returns it. */
#define JB_TEXT_MAX ((size_t)1 << 32)
typedef struct jb_buf {
    char *data;
    int64_t len;
    int64_t cap;
} jb_buf;
void jb_init(jb_buf *b);
void jb_putn(jb_buf *b, const char *p, size_t n);
void jb_putc(jb_buf *b, char c);
void jb_puts(jb_buf *b, const char *s);
void jb_printf(jb_buf *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* jb_init, but 0 when the first block cannot be allocated. */
int jb_try_init(jb_buf *b);
/* jb_putn and jb_printf within max bytes (text and NUL; capped at
 * JB_TEXT_MAX): 1, or 0 with the buffer unchanged when the text would pass
 * max or cannot grow. A format with an encoding error appends nothing. */
int jb_try_putn(jb_buf *b, const char *p, size_t n, size_t max);
int jb_try_vprintf(jb_buf *b, size_t max, const char *fmt, va_list ap) __attribute__((format(printf, 3, 0)));

/* <core: split/format/join> */

/* </core: split/format/join> */
/* <core: numbers> */
/* </core: numbers> */
/* <core: system> */

/* exec with a limit of limit_ms instead of 30 seconds; a plain string. */
char *_qo_exec_limited(const char *command, int64_t limit_ms);

/* </core: system> */
/* <core: state> */
/* n bytes from the kernel's random source; ends the process when there is
 * none (an id or a hash key that might repeat is worse than no program). */
void _qo_os_random(void *out, size_t n);
/* Writes a new random version-4 UUID text (36 characters and a NUL) into
 * the caller's buffer; nothing is allocated or recorded. */
void _qo_uuid_format(char out[37]);

/* SipHash-1-3 of the n bytes at p under the 128-bit key (k0, k1). */
uint64_t _qo_siphash13(uint64_t k0, uint64_t k1, const void *p, size_t n);
/* SipHash-1-3 of the n bytes at p under the process's key, drawn once from
 * the kernel's random source: the hash of every table whose keys may come
 * from outside input. */
uint64_t _qo_hash_bytes(const void *p, size_t n);
/* _qo_hash_bytes of the bytes of s up to its NUL. */
uint64_t _qo_hash_str(const char *s);

/* The hash is inline here because every map lookup runs it: a call, and a
 * separate strlen before it, cost about as much as hashing a short key. */

/* The process's key (hash.c); ready is set once it is drawn. */
extern uint64_t _qo_hash_key[2];
extern int _qo_hash_key_ready;
void _qo_hash_key_init(void);

static inline uint64_t _qo_rotl64(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

/* Eight bytes at p, the first the lowest. */
static inline uint64_t _qo_load_le64(const void *p)
{
    uint64_t w;
    __builtin_memcpy(&w, p, sizeof w);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    return w;
}
static inline uint32_t _qo_load_le32(const void *p)
{
    uint32_t w;
    __builtin_memcpy(&w, p, sizeof w);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap32(w);
#endif
    return w;
}

/* The high bit of each zero byte of x, exact up to the first one (in a
 * little-endian load the lowest set bit marks the first zero byte). */
static inline uint64_t _qo_zero_bytes(uint64_t x)
{
    return (x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull;
}

typedef struct qo_sip {
    uint64_t v0, v1, v2, v3;
} qo_sip;

static inline __attribute__((always_inline)) void _qo_sip_round(qo_sip *s)
{
    s->v0 += s->v1; s->v1 = _qo_rotl64(s->v1, 13); s->v1 ^= s->v0; s->v0 = _qo_rotl64(s->v0, 32);
    s->v2 += s->v3; s->v3 = _qo_rotl64(s->v3, 16); s->v3 ^= s->v2;
    s->v0 += s->v3; s->v3 = _qo_rotl64(s->v3, 21); s->v3 ^= s->v0;
    s->v2 += s->v1; s->v1 = _qo_rotl64(s->v1, 17); s->v1 ^= s->v2; s->v2 = _qo_rotl64(s->v2, 32);
}
static inline qo_sip _qo_sip_start(uint64_t k0, uint64_t k1)
{
    qo_sip s = {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
                k1 ^ 0x7465646279746573ULL};
    return s;
}
/* One message word (one compression round: SipHash-1-x). */
static inline __attribute__((always_inline)) void _qo_sip_word(qo_sip *s, uint64_t m)
{
    s->v3 ^= m;
    _qo_sip_round(s);
    s->v0 ^= m;
}
/* The last word holds the 0 to 7 remaining bytes and the length's low byte
 * on top; three finalisation rounds (SipHash-x-3). */
static inline __attribute__((always_inline)) uint64_t _qo_sip_end(qo_sip *s, uint64_t tail, size_t n)
{
    _qo_sip_word(s, tail | (uint64_t)(n & 0xff) << 56);
    s->v2 ^= 0xff;
    _qo_sip_round(s);
    _qo_sip_round(s);
    _qo_sip_round(s);
    return s->v0 ^ s->v1 ^ s->v2 ^ s->v3;
}
/* The r < 8 bytes at p as the low bytes of a word, with no byte loop:
 * overlapping loads, whose shared bytes are the same. */
static inline uint64_t _qo_sip_tail(const unsigned char *p, size_t r)
{
    if (r >= 4)
        return _qo_load_le32(p) | (uint64_t)_qo_load_le32(p + r - 4) << (8 * (r - 4));
    if (r)
        return p[0] | (uint64_t)p[r / 2] << (8 * (r / 2)) | (uint64_t)p[r - 1] << (8 * (r - 1));
    return 0;
}
static inline uint64_t _qo_siphash13_inline(uint64_t k0, uint64_t k1, const void *data, size_t n)
{
    const unsigned char *p = (const unsigned char *)data;
    qo_sip s = _qo_sip_start(k0, k1);
    size_t whole = n & ~(size_t)7;
    for (size_t i = 0; i < whole; i += 8)
        _qo_sip_word(&s, _qo_load_le64(p + i));
    return _qo_sip_end(&s, _qo_sip_tail(p + whole, n & 7), n);
}
/* The state SipHash starts from under the process's key, set with it: a
 * lookup copies it instead of deriving it from the key each time. */
extern qo_sip _qo_hash_start;
static inline void _qo_hash_key_ensure(void)
{
    if (__builtin_expect(!__atomic_load_n(&_qo_hash_key_ready, __ATOMIC_ACQUIRE), 0))
        _qo_hash_key_init();
}
static inline uint64_t _qo_hash_bytes_inline(const void *p, size_t n)
{
    _qo_hash_key_ensure();
    return _qo_siphash13_inline(_qo_hash_key[0], _qo_hash_key[1], p, n);
}

/* Builds under AddressSanitizer or ThreadSanitizer, which check every byte
 * a load touches. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QO_SANITIZED_LOADS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QO_SANITIZED_LOADS 1
#endif
#endif

/* _qo_hash_bytes_inline of s up to its NUL, and in *len that length,
 * finding the NUL on the way instead of in a strlen pass first: eight bytes
 * at a time wherever eight can be read without leaving s's page, so that
 * the read cannot fault (the bytes past the NUL are masked off before they
 * reach the hash), else a byte at a time. The sanitizers would take those
 * masked bytes for an overflow or a race, so their builds measure the
 * string first. */
static inline __attribute__((always_inline)) uint64_t _qo_hash_str_len_inline(const char *s, size_t *len)
{
#ifdef QO_SANITIZED_LOADS
    *len = __builtin_strlen(s);
    return _qo_hash_bytes_inline(s, *len);
#else
    _qo_hash_key_ensure();
    qo_sip st = _qo_hash_start;
    const unsigned char *p = (const unsigned char *)s;
    for (;;) {
        uint64_t w, z; /* z: the high bit of the NUL's byte, 0 without one */
        if (__builtin_expect(((uintptr_t)p & 4095) <= 4096 - 8, 1)) {
            w = _qo_load_le64(p);
            z = _qo_zero_bytes(w);
        } else {
            size_t r;
            w = 0;
            for (r = 0; r < 8 && p[r]; r++)
                w |= (uint64_t)p[r] << (8 * r);
            z = r < 8 ? 0x80ull << (8 * r) : 0;
        }
        if (z) {
            size_t r = (size_t)__builtin_ctzll(z) >> 3; /* bytes before the NUL */
            size_t n = (size_t)(p - (const unsigned char *)s) + r;
            *len = n;
            return _qo_sip_end(&st, w & ((1ull << (8 * r)) - 1), n);
        }
        _qo_sip_word(&st, w);
        p += 8;
    }
#endif
}
static inline uint64_t _qo_hash_str_inline(const char *s)
{
    size_t len;
    return _qo_hash_str_len_inline(s, &len);
}

/* Whether a equals b, whose length is n (b[n] is its NUL): strcmp(a, b) ==
 * 0, a word at a time. Equal strings agree in their first n + 1 bytes, so
 * those are compared and no more. A word is read only where neither
 * string's word leaves the page of its first byte, which is readable: b's
 * is within its n + 1 bytes, a's follows bytes that matched b's and so were
 * no NUL. Elsewhere strcmp finishes the compare. With the length in hand
 * from the hash, a lookup so confirms a short key in a few instructions
 * instead of a call. */
static inline int _qo_str_word_safe(const char *a, const char *b)
{
    /* The or of the two offsets passes the bound whenever either does. */
    return __builtin_expect((((uintptr_t)a | (uintptr_t)b) & 4095) <= 4096 - 8, 1);
}
static inline __attribute__((always_inline)) int _qo_str_equal_len(const char *a, const char *b, size_t n)
{
#ifdef QO_SANITIZED_LOADS
    (void)n;
    return __builtin_strcmp(a, b) == 0;
#else
    for (; n >= 8; a += 8, b += 8, n -= 8) {
        if (!_qo_str_word_safe(a, b))
            return __builtin_strcmp(a, b) == 0;
        if (_qo_load_le64(a) != _qo_load_le64(b))
            return 0;
    }
    if (!_qo_str_word_safe(a, b))
        return __builtin_strcmp(a, b) == 0;
    /* b's NUL is byte n of this word: the shift drops the bytes after it. */
    return (_qo_load_le64(a) ^ _qo_load_le64(b)) << (56 - 8 * n) == 0;
#endif
}

/* The state store's key index, for tests that weigh its probing:
 * _qo_key_index_probe_total of it, taken under the store's lock. */
int64_t _qo_state_probe_total(void);

/* ---- key index: the first position of each string key -------------------
 *
 * The one hash index of the runtime's string-keyed tables (maps, the state
 * store, the JSON parser's objects). It maps a key's keyed hash
 * (_qo_hash_bytes of its bytes) to positions in an array that its owner
 * keeps; the keys stay in that array, so the owner compares them itself.
 * A slot holds the hash's low 32 bits above position + 1 (0: empty), and
 * the key pointer that stood at the position when it was put: a lookup can
 * then read the key's bytes as soon as it has the slot, in parallel with
 * the owner's array, where the owner confirms the pointer still stands
 * (that array stays the truth). Open addressing with linear probing in a
 * table never more than half full: with a hash that no sender can predict,
 * probe runs stay short however the keys were chosen, and growth by
 * doubling re-places each slot from its stored bits without hashing a key
 * again. */
typedef struct qo_key_slot {
    uint64_t bits;   /* hash bits above position + 1; 0 for an empty slot */
    const char *key; /* the key at the position when it was put */
} qo_key_slot;
typedef struct qo_key_index {
    qo_key_slot *slots; /* null until the first reserve */
    size_t mask;        /* slot count - 1 */
    size_t used;
} qo_key_index;
/* Positions stay below this (a slot keeps 32 bits of position, and the
 * table at most 2^32 slots). */
#define QO_KEY_INDEX_MAX ((int64_t)1 << 31)

/* A walk along the probe run of one hash. */
typedef struct qo_key_probe {
    const qo_key_slot *slots;
    size_t mask, at;
    uint64_t tag;    /* the hash bits a slot keeps, in place */
    const char *key; /* the candidate's key pointer, as its slot has it */
} qo_key_probe;

/* The next position on the run whose stored hash bits match (its slot's key
 * pointer in p->key), or -1 at the run's end, where at is then the empty
 * slot that ends it. */
static inline int64_t _qo_key_probe_next(qo_key_probe *p)
{
    for (;;) {
        const qo_key_slot *s = &p->slots[p->at];
        uint64_t b = s->bits;
        if (!b)
            return -1;
        p->at = (p->at + 1) & p->mask;
        if ((b & 0xFFFFFFFF00000000ull) == p->tag) {
            p->key = s->key;
            return (int64_t)(uint32_t)b - 1;
        }
    }
}
/* Starts the walk for hash; the first candidate position, or -1. */
static inline int64_t _qo_key_probe_start(const qo_key_index *ix, uint64_t hash, qo_key_probe *p)
{
    p->slots = ix->slots;
    p->mask = ix->mask;
    p->tag = hash << 32;
    p->at = (uint32_t)hash & ix->mask;
    p->key = NULL;
    return ix->slots ? _qo_key_probe_next(p) : -1;
}
/* Records position pos, holding key, for the walk's hash in the empty slot
 * where the walk ended with -1. Room must have been reserved before the
 * walk began, and nothing may have changed the index since. */
static inline void _qo_key_probe_put(qo_key_index *ix, const qo_key_probe *p, int64_t pos, const char *key)
{
    qo_key_slot *s = &ix->slots[p->at];
    s->bits = p->tag | (uint64_t)(pos + 1);
    s->key = key;
    ix->used++;
}
/* Room for more further positions, the table at most half full. The try
 * form gives 0, the index unchanged, when the table cannot grow (or would
 * pass QO_KEY_INDEX_MAX positions); the plain form ends the process. */
int _qo_key_index_reserve_try(qo_key_index *ix, size_t more);
void _qo_key_index_reserve(qo_key_index *ix, size_t more);
/* Forgets position pos, whose key has this hash, and moves every later
 * position one down, as the owner's array did when it shifted its tail. */
void _qo_key_index_remove(qo_key_index *ix, uint64_t hash, int64_t pos);
/* Empties the index and keeps its table. */
void _qo_key_index_clear(qo_key_index *ix);
/* dst becomes a copy of src (dst held nothing). */
void _qo_key_index_copy(qo_key_index *dst, const qo_key_index *src);
void _qo_key_index_free(qo_key_index *ix);
/* Slots that looking up every indexed key visits, in all: the work of the
 * lookups, and of the inserts that placed them. */
int64_t _qo_key_index_probe_total(const qo_key_index *ix);

/* </core: state> */
/* <core: json> */

/* s in double quotes, with the two-character escapes for quote, backslash,
 * \b, \f, \n, \r, \t and "\u%04x" for the other bytes below 0x20. */
void jb_emit_escaped(jb_buf *b, const char *s);
/* One word as JSON: 0 as null, a string word quoted and escaped, any
 * other word as a decimal integer. */
void jb_emit_word(jb_buf *b, qo_value w);
/* The JSON escape of byte c, or null when c is written unchanged (any byte
 * of 0x20 and above but quote and backslash). short_bf writes backspace and
 * form feed as "\b" and "\f", else as \u escapes; hex is the room for
 * those. */
const char *_qo_json_escape_of(unsigned char c, int short_bf, char hex[8]);
/* Plain heap string, always (null reads as ""): s escaped for splicing
 * between quotes of the caller's own, without quotes; tab, LF, CR, quote
 * and backslash as two-character escapes, other bytes below 0x20 as
 * "\u%04x". */
char *json_escape_alloc(const char *s);
/* Recorded string: {"error":"<message escaped>"}; null reads as
 * "unknown error". Every family's error object, named for the cryptography
 * that wrote it first; the exported http_error_json is the same function. */
char *pq_error(const char *message);

/* The JSON parser's (jp_) cursor over [cur, end); error is set at the
 * first syntax error and never cleared. The text need not be
 * NUL-terminated. */
typedef struct jp_state {
    const char *cur;
    const char *end;
    int error;
} jp_state;
/* Nesting deeper than this many arrays and objects is a syntax error. */
#define JP_MAX_DEPTH 512
/* One JSON value at the cursor: strings are plain heap strings, arrays new
 * lists, objects new maps with plain heap keys. On a syntax error the
 * result is 0 and everything built for it has been freed. */
qo_value jp_parse_value(jp_state *st);
/* Plain heap string, always: the JSON string at the cursor, decoded.
 * Without a quote at the cursor: error set, "" returned, cursor unmoved.
 * Unterminated: error set, the bytes decoded so far returned. The caller
 * frees the result whether or not error is set. */
char *jp_parse_string_raw(jp_state *st);
/* What one parse made: every string and container of its value. A parsed
 * value has no owner but its caller; a caller done with the whole value
 * frees it at once with _jp_allocs_free (containers are released, strings
 * freed), which leaves nothing of it behind. */
typedef struct jp_allocs {
    uintptr_t *items;
    size_t count;
} jp_allocs;
/* jp_parse_value that also hands back what it made (nothing on error). */
qo_value _jp_parse_value_tracked(jp_state *st, jp_allocs *made);
void _jp_allocs_free(jp_allocs *made);
/* The string w of that parse, now the caller's own plain heap string (the
 * free leaves it alone), or null when w is no string the parse made. */
char *_jp_allocs_take_string(jp_allocs *made, qo_value w);
/* The word of the JSON number whose text starts at s ("-" or a digit) and
 * runs at most to end: without "." and exponent the integer strtoll gives,
 * else the bits of the double strtod gives, both of the whole text. *after
 * is set behind the text. */
qo_value _jp_read_number(const char *s, const char *end, const char **after);
/* Plain heap string, always: the same decoding of the string body at p (just
 * behind its opening quote) in NUL-terminated text; *after is set to its
 * closing quote, or to the NUL when it is not closed. */
char *_jp_read_string_nul(const char *p, const char **after);

/* JSON whitespace: space, TAB, LF and CR, nothing else. */
static inline int _qo_json_ws(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
/* The first byte at or after p that is no JSON whitespace. The text ends at
 * end, or, with a null end, at its NUL (which is no whitespace). Runs of
 * spaces (indentation) go eight bytes at a time where the end is known. */
static inline const char *_qo_json_skip_ws(const char *p, const char *end)
{
    if (!end) {
        while (_qo_json_ws((unsigned char)*p))
            p++;
        return p;
    }
    while (p < end) {
        if (*p == ' ' && end - p >= 8) {
            uint64_t x;
            __builtin_memcpy(&x, p, 8);
            x ^= 0x2020202020202020ull;
            p += x ? __builtin_ctzll(x) >> 3 : 8;
            continue;
        }
        if (!_qo_json_ws((unsigned char)*p))
            break;
        p++;
    }
    return p;
}

/* The text scanners. They read NUL-terminated text in place, never past
 * the NUL, and never fail on malformed text. */
/* Position of the value of the first member named key (raw bytes, escapes
 * not decoded) of the object that starts at json, or null. */
const char *json_find_key(const char *json, const char *key);
/* Position just behind the value at p (leading whitespace skipped); p at
 * the NUL gives p, a null p gives null. */
const char *json_skip_value(const char *p);
/* Recorded string: the value at p as text; a string comes decoded, any
 * other value as its raw text without trailing whitespace; "" for a null p. */
char *json_read_value(const char *p);
/* The members of an object text in text order. Start with *next just
 * behind the object's "{"; each call returns the position of the next
 * member's value, with *key its decoded name (a plain heap string the
 * caller frees) and *next moved behind the value, or null after the last
 * member (or where the text is no such object). */
const char *_json_next_member(const char **next, char **key);

/* </core: json> */

/* ---- byte classes (the C locale's, bytes >= 0x80 in no class) ----------- */

static inline int _qo_is_space(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }
static inline int _qo_is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
static inline int _qo_is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
static inline int _qo_is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
static inline int _qo_is_alpha(unsigned char c) { return _qo_is_upper(c) || _qo_is_lower(c); }
static inline int _qo_is_alnum(unsigned char c) { return _qo_is_alpha(c) || _qo_is_digit(c); }
static inline int _qo_is_punct(unsigned char c) { return c >= 33 && c <= 126 && !_qo_is_alnum(c); }

/* ---- text bytes ----------------------------------------------------------- */

/* The value of a hexadecimal digit (either case), or -1. */
static inline int _qo_hex_value(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* Writes the UTF-8 sequence of code point cp (below 0x110000; the callers
 * decide what surrogates and other values become) at out; returns its
 * length, 1 to 4. */
static inline size_t _qo_utf8_put(char *out, uint32_t cp)
{
    if (cp < 0x80) {
        out[0] = (char)cp;
        return 1;
    }
    if (cp < 0x800) {
        out[0] = (char)(0xC0 | (cp >> 6));
        out[1] = (char)(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = (char)(0xE0 | (cp >> 12));
        out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        out[2] = (char)(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = (char)(0xF0 | (cp >> 18));
    out[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
    out[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[3] = (char)(0x80 | (cp & 0x3F));
    return 4;
}

#ifdef __cplusplus
}
#endif

#endif /* QO_CORE_INTERNAL_H */

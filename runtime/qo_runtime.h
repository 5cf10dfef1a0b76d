/*
 * qo_runtime.h - the Qo runtime's public interface.
 *
 * Every exported function takes and returns untyped 64-bit words (qo_value):
 * a word is a signed integer, a boolean (0 or 1), a pointer to a
 * NUL-terminated byte string, a handle of a tagged runtime object, or the
 * IEEE-754 bit pattern of a double. Nothing in the word says which; each
 * function knows what it expects. Null arguments read as "", an empty list or
 * an empty map unless a function says otherwise.
 *
 * Ownership of returned strings: every string result is either "recorded"
 * (freed by qo_request_end while the calling thread's request arena is on,
 * otherwise the caller's) or "plain" (always the caller's, to free()). Each
 * function's comment says which; the kind never depends on the input.
 */
#ifndef QO_RUNTIME_H
#define QO_RUNTIME_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int64_t qo_value;

/* ======================================================================
 * Values: lists, maps, reference counts and the request arena
 * ====================================================================== */

#define QO_LIST_TAG 0xE15710A1u
#define QO_MAP_TAG 0xE19A704Bu

typedef struct qo_list {
    uint32_t tag;      /* QO_LIST_TAG */
    uint32_t refcount; /* 1 at creation */
    int64_t count;
    int64_t capacity;
    uint64_t *items;
} qo_list;

typedef struct qo_map {
    uint32_t tag;      /* QO_MAP_TAG */
    uint32_t refcount; /* 1 at creation */
    int64_t count;
    int64_t capacity;
    char **keys;       /* borrowed, never copied */
    uint64_t *values;
} qo_map;

/* New empty list: count 0, capacity 4, refcount 1. */
qo_value qo_list_empty(void);
/* New list of the n item words that follow; n <= 0 gives an empty list. */
qo_value qo_list_new(int64_t n, ...);
qo_value qo_list_len(qo_value list);
/* Item at index, or 0 when out of range or the list is null. */
qo_value qo_list_get(qo_value list, qo_value index);
/* Appends in place while the list is unshared, else on a copy. Callers go
 * on with the returned list. */
qo_value qo_list_append(qo_value list, qo_value item);
/* Shallow copy with refcount 1; items are not retained. */
qo_value qo_list_clone(qo_value list);
/* Writes an existing slot in place whatever the refcount. */
qo_value list_set(qo_value list, qo_value index, qo_value item);
qo_value list_push_front(qo_value list, qo_value item);
/* The integers a, a+1, ..., b-1. */
qo_value list_range(qo_value a, qo_value b);

/* New map of the n key/value pairs that follow (key1, value1, ...). Keys are
 * borrowed: they must live as long as the map. */
qo_value qo_map_new(int64_t n, ...);
/* Value of the first pair whose key equals key bytewise; 0 when absent. */
qo_value qo_map_get(qo_value map, qo_value key);
qo_value qo_get_field(qo_value record, qo_value field);
/* Sets in place while the map is unshared, else on a copy; a null map gives
 * null. Callers go on with the returned map. */
qo_value qo_map_set(qo_value map, qo_value key, qo_value value);

/* Reference counting of list and map handles; any other word is left alone. */
qo_value qo_retain(qo_value word);
void qo_release(qo_value word);

/* The calling thread's request arena: between start and end, every recorded
 * string the thread makes is freed by qo_request_end. */
void qo_request_start(void);
void qo_request_end(void);

/* Aliases called by compiled code. */
qo_value list_push(qo_value list, qo_value item);
qo_value native_list_append(qo_value list, qo_value item);
qo_value append(qo_value list, qo_value item);
qo_value native_list_empty(void);
qo_value native_list_clone(qo_value list);
qo_value native_list_len(qo_value list);
qo_value len(qo_value list);
qo_value native_list_get(qo_value list, qo_value index);
qo_value get(qo_value list, qo_value index);
qo_value map_get(qo_value map, qo_value key);
qo_value map_set(qo_value map, qo_value key, qo_value value);

/* ======================================================================
 * Strings: building, cutting, searching, counting and classes
 * All string results are recorded.
 * ====================================================================== */

qo_value qo_str_concat(qo_value a, qo_value b);
qo_value str_concat(qo_value a, qo_value b);
qo_value str_slice(qo_value s, qo_value start, qo_value end);
qo_value str_replace(qo_value s, qo_value pattern, qo_value replacement);
qo_value str_to_upper(qo_value s);
qo_value str_upper(qo_value s);
qo_value str_to_lower(qo_value s);
qo_value str_lower(qo_value s);
qo_value str_trim(qo_value s);
qo_value str_lstrip(qo_value s);
qo_value str_rstrip(qo_value s);
qo_value str_strip_prefix(qo_value s, qo_value prefix);
qo_value str_strip_suffix(qo_value s, qo_value suffix);
qo_value str_strip_chars(qo_value s, qo_value set);
qo_value str_char_at(qo_value s, qo_value index);
qo_value str_repeat(qo_value s, qo_value n);
qo_value str_reverse(qo_value s);
qo_value str_pad_left(qo_value s, qo_value width, qo_value pad);
qo_value str_pad_right(qo_value s, qo_value width, qo_value pad);

qo_value str_eq(qo_value a, qo_value b);
qo_value str_starts_with(qo_value s, qo_value prefix);
qo_value str_ends_with(qo_value s, qo_value suffix);
qo_value str_len(qo_value s);
qo_value str_count_bytes(qo_value s);
qo_value str_contains(qo_value s, qo_value pattern);
qo_value str_index_of(qo_value s, qo_value pattern);
qo_value str_last_index_of(qo_value s, qo_value pattern);
/* New list of the offsets of every non-overlapping occurrence. */
qo_value str_index_of_all(qo_value s, qo_value pattern);
qo_value str_count(qo_value s, qo_value pattern);
qo_value str_find_chars(qo_value s, qo_value set);
qo_value str_char_code(qo_value s, qo_value index);
qo_value str_count_chars(qo_value s);
qo_value str_count_lines(qo_value s);
qo_value str_count_words(qo_value s);
qo_value str_count_letters(qo_value s);
qo_value str_count_digits(qo_value s);

qo_value is_letter(qo_value s);
qo_value is_digit(qo_value s);
qo_value is_alphanumeric(qo_value s);
qo_value is_whitespace(qo_value s);
qo_value is_punctuation(qo_value s);
qo_value is_uppercase(qo_value s);
qo_value is_lowercase(qo_value s);

/* ======================================================================
 * Splitting, templating and joining
 * ====================================================================== */
/* <core: split/format/join> */
/* </core: split/format/join> */

/* ======================================================================
 * Numbers and number text
 * ====================================================================== */
/* <core: numbers> */
/* </core: numbers> */

/* ======================================================================
 * JSON: writing, parsing, text access and editing
 * ====================================================================== */
/* <core: json> */
/* </core: json> */

/* ======================================================================
 * Console, files, processes, environment and URL coding
 * ====================================================================== */
/* <core: system> */
/* </core: system> */

/* ======================================================================
 * State store, TTL cache and UUIDs
 * ====================================================================== */
/* <core: state> */
/* </core: state> */

/* ======================================================================
 * HTTP server
 * ====================================================================== */
/* <http: server> */
/* </http: server> */

/* ======================================================================
 * HTTP client and HTML sanitizer
 * ====================================================================== */
/* <http: client> */
/* </http: client> */

/* ======================================================================
 * Cryptography and encodings
 * ====================================================================== */
/* <crypto> */
/* </crypto> */

/* ======================================================================
 * Time: clock, instants, zones, calendars, local dates and rhythms
 * ====================================================================== */
/* <time> */
/* </time> */

#ifdef __cplusplus
}
#endif

#endif /* QO_RUNTIME_H */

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
/* The item count; 0 for null or a word that is no list. */
qo_value qo_list_len(qo_value list);
/* Item at index, or 0 when out of range or the word is null or no list. */
qo_value qo_list_get(qo_value list, qo_value index);
/* Appends in place while the list is unshared, else on a copy; null or a
 * word that is no list gives a new one-item list. Callers go on with the
 * returned list. */
qo_value qo_list_append(qo_value list, qo_value item);
/* New shallow copy with refcount 1 (items are not retained); a new empty
 * list for null or a word that is no list. */
qo_value qo_list_clone(qo_value list);
/* Writes an existing slot in place whatever the refcount and returns the
 * list; an index out of range, or a word that is no list, writes nothing. */
qo_value list_set(qo_value list, qo_value index, qo_value item);
/* item put first, by the rule of qo_list_append (a shared list is left as
 * it was); callers go on with the returned list. */
qo_value list_push_front(qo_value list, qo_value item);
/* New list of the integers a, a+1, ..., b-1; empty when a >= b. */
qo_value list_range(qo_value a, qo_value b);

/* New map of the n key/value pairs that follow (key1, value1, ...). Keys are
 * borrowed: they must live as long as the map. */
qo_value qo_map_new(int64_t n, ...);
/* Value of the first pair whose key equals key bytewise; 0 when absent, for
 * a null key, and for null or a word that is no map (qo_get_field, the
 * field of a record, is the same lookup). */
qo_value qo_map_get(qo_value map, qo_value key);
qo_value qo_get_field(qo_value record, qo_value field);
/* Sets in place while the map is unshared, else on a copy; null or a word
 * that is no map gives null. Callers go on with the returned map. */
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
 * Lengths, indexes, offsets and widths count bytes; only str_count_chars
 * and str_reverse know UTF-8. String arguments are strings or null (any
 * other word is taken for a string's address). Every string result is
 * recorded, the "" of a null argument included. When memory runs out the
 * process ends, except that a result that is "" or an argument unchanged,
 * and any result of str_char_at or str_strip_prefix, comes back null.
 * ====================================================================== */

/* Recorded: a followed by b; null reads as "" (str_concat is the same). */
qo_value qo_str_concat(qo_value a, qo_value b);
qo_value str_concat(qo_value a, qo_value b);
/* Recorded: the bytes from max(start, 0) up to min(end, length); "" when
 * that range is empty or s is null. */
qo_value str_slice(qo_value s, qo_value start, qo_value end);
/* Recorded: s with every non-overlapping occurrence of pattern, found left
 * to right, replaced (the replacement is not searched again); a copy of s
 * when pattern is "" or any argument is null (null s gives ""). */
qo_value str_replace(qo_value s, qo_value pattern, qo_value replacement);
/* Recorded copies of s with a-z mapped to A-Z (upper) or A-Z to a-z
 * (lower), every other byte unchanged; null gives "". */
qo_value str_to_upper(qo_value s);
qo_value str_upper(qo_value s);
qo_value str_to_lower(qo_value s);
qo_value str_lower(qo_value s);
/* Recorded: s without its leading and trailing (trim), leading (lstrip) or
 * trailing (rstrip) white space, bytes 9-13 and 32; null gives "". */
qo_value str_trim(qo_value s);
qo_value str_lstrip(qo_value s);
qo_value str_rstrip(qo_value s);
/* Recorded: s without prefix (once) when it begins with it, without suffix
 * (once) when it ends with it, else a copy of s; null s gives "", a null or
 * "" prefix or suffix a copy. */
qo_value str_strip_prefix(qo_value s, qo_value prefix);
qo_value str_strip_suffix(qo_value s, qo_value suffix);
/* Recorded: s without the leading and trailing bytes that occur in set;
 * null s gives "", a null or "" set a copy. */
qo_value str_strip_chars(qo_value s, qo_value set);
/* Recorded one-byte string of the byte at index; "" when s is null or index
 * lies outside 0..length-1. */
qo_value str_char_at(qo_value s, qo_value index);
/* Recorded: s written n times; "" when s is null or "" or n <= 0. A length
 * past the address space ends the process as out of memory. */
qo_value str_repeat(qo_value s, qo_value n);
/* Recorded: s with its UTF-8 sequences in reverse order, the bytes of each
 * kept in order (a stray byte is a sequence of its own, a cut one is what
 * remains of it); the same length as s; null gives "". */
qo_value str_reverse(qo_value s);
/* Recorded: s padded on the left / right to width bytes with pad repeated
 * from its first byte and cut where the width ends; a null or "" pad pads
 * with spaces, null s reads as "", and a width not above s's length gives a
 * copy of s. */
qo_value str_pad_left(qo_value s, qo_value width, qo_value pad);
qo_value str_pad_right(qo_value s, qo_value width, qo_value pad);

/* 1 when both are strings of the same bytes, or both are null; else 0
 * (null is not equal to ""). */
qo_value str_eq(qo_value a, qo_value b);
/* 1 when s begins / ends with prefix / suffix ("" always does); 0 when
 * either is null. */
qo_value str_starts_with(qo_value s, qo_value prefix);
qo_value str_ends_with(qo_value s, qo_value suffix);
/* The bytes before the NUL; 0 for null (str_count_bytes is the same). */
qo_value str_len(qo_value s);
qo_value str_count_bytes(qo_value s);
/* 1 when pattern occurs in s ("" always does); 0 when either is null. */
qo_value str_contains(qo_value s, qo_value pattern);
/* Offset of the first occurrence of pattern (0 for ""); -1 when there is
 * none or either is null. */
qo_value str_index_of(qo_value s, qo_value pattern);
/* Offset of the last occurrence that the left-to-right non-overlapping scan
 * finds ("aaa" and "aa" give 0); -1 when there is none, either is null or
 * pattern is "". */
qo_value str_last_index_of(qo_value s, qo_value pattern);
/* New list of the offsets of every non-overlapping occurrence, left to
 * right; empty when either is null or pattern is "". */
qo_value str_index_of_all(qo_value s, qo_value pattern);
/* The number of those occurrences; 0 when either is null or pattern is "". */
qo_value str_count(qo_value s, qo_value pattern);
/* Index of the first byte of s that occurs in set; -1 when there is none,
 * either is null or set is "". */
qo_value str_find_chars(qo_value s, qo_value set);
/* The byte at index as 0..255; 0 when s is null or index lies outside
 * 0..length-1. */
qo_value str_char_code(qo_value s, qo_value index);
/* UTF-8 code points: the bytes that are no continuation byte (0x80-0xBF);
 * 0 for null. */
qo_value str_count_chars(qo_value s);
/* The LF bytes, plus 1 when text follows the last LF (or s, without any LF,
 * is not ""); 0 for null. */
qo_value str_count_lines(qo_value s);
/* Runs of bytes that are not white space (9-13 and 32); 0 for null. */
qo_value str_count_words(qo_value s);
/* ASCII letters / ASCII digits in s; 0 for null. */
qo_value str_count_letters(qo_value s);
qo_value str_count_digits(qo_value s);

/* 1 when s is neither null nor "" and every byte is of the class, else 0:
 * letters A-Z a-z, digits 0-9, both of them, white space (bytes 9-13 and
 * 32), punctuation (printable ASCII 33-126 but letters and digits), upper
 * case A-Z, lower case a-z. Bytes from 128 on are of no class. */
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

/* New lists of recorded pieces. str_split keeps every piece, empty ones
 * included ([s] for a null or "" sep); str_split_n makes at most n pieces,
 * the last holding the rest; str_split_lines splits at LF, drops one CR
 * before it, and a final LF opens no empty line. A null s gives []. */
qo_value str_split(qo_value s, qo_value sep);
qo_value str_split_n(qo_value s, qo_value sep, qo_value n);
qo_value str_split_lines(qo_value s);
/* New list of one-byte plain strings (the caller frees each item). */
qo_value str_split_chars(qo_value s);
qo_value native_string_chars(qo_value s);

/* Plain string, always (the caller frees it, also the "" for a null
 * template): each "{name}" (name up to 255 bytes) whose key maps to a
 * non-zero value is replaced by that string, or by the integer in decimal;
 * every other placeholder and an unclosed "{" stay as they are. */
qo_value str_format(qo_value tmpl, qo_value map);
/* Plain string, always (also the "" for a null or empty list): the items
 * with sep between them; strings as text, other words as decimal integers,
 * 0 as nothing. */
qo_value list_join(qo_value list, qo_value sep);
qo_value str_join(qo_value list, qo_value sep);

/* </core: split/format/join> */

/* ======================================================================
 * Numbers and number text
 * ====================================================================== */
/* <core: numbers> */

/* Recorded strings: "%lld", and "true"/"false" for any non-zero/zero b. */
qo_value int_to_str(qo_value i);
qo_value native_int_to_str(qo_value i);
qo_value bool_to_str(qo_value b);
/* Leading white space, a sign and decimal digits, saturating at the 64-bit
 * limits; 0 without digits or for null. */
qo_value str_to_int(qo_value s);
/* Like str_to_int, but the fallback when s is null, blank (space, TAB, LF,
 * CR) or holds no digits. */
qo_value parse_int(qo_value s, qo_value fallback);
/* |i| (INT64_MIN stays itself); the larger and the smaller as signed
 * integers. */
qo_value qo_abs(qo_value i);
qo_value qo_max(qo_value a, qo_value b);
qo_value qo_min(qo_value a, qo_value b);

/* Doubles cross as the word holding their bit pattern. */
/* The double nearest to i. */
qo_value int_to_float(qo_value i);
/* Truncated toward zero; NaN gives 0, beyond the range the nearest limit. */
qo_value float_to_int(qo_value x);
/* strtod's whole syntax; 0.0 for null. */
qo_value str_to_float(qo_value s);
/* Recorded strings: "%g", and "%.*f" with digits clamped to 0..30. */
qo_value float_to_str(qo_value x);
qo_value format_float(qo_value x, qo_value digits);
/* x rounded to places decimals (clamped to 0..15), halves away from zero;
 * from |x| * 10^places >= 2^53 on, x itself. */
qo_value decimal_round(qo_value x, qo_value places);
/* a + b, a - b and a * b. */
qo_value float_add(qo_value a, qo_value b);
qo_value float_sub(qo_value a, qo_value b);
qo_value float_mul(qo_value a, qo_value b);
/* a / b, but 0.0 for a divisor of 0.0 or -0.0. */
qo_value float_div(qo_value a, qo_value b);
/* 1 or 0 by IEEE comparison (false with a NaN). */
qo_value float_gt(qo_value a, qo_value b);
qo_value float_lt(qo_value a, qo_value b);
qo_value float_eq(qo_value a, qo_value b);
qo_value float_gte(qo_value a, qo_value b);
qo_value float_lte(qo_value a, qo_value b);
/* The C library's sqrt, log (math_ln is the same), exp, sin and cos, with
 * its answers for values outside their domains (NaN, -inf). */
qo_value math_sqrt(qo_value x);
qo_value math_log(qo_value x);
qo_value math_ln(qo_value x);
qo_value math_exp(qo_value x);
qo_value math_sin(qo_value x);
qo_value math_cos(qo_value x);
/* Pi, the bits 0x400921FB54442D18. */
qo_value math_pi(void);

/* </core: numbers> */

/* ======================================================================
 * JSON: writing, parsing, text access and editing
 * ====================================================================== */
/* <core: json> */

/* Plain string, always (the caller frees it): the JSON text of one word.
 * 0 gives null, a word that reads as a string gives it quoted and escaped,
 * any other word gives the decimal integer (lists and maps included). */
qo_value json_stringify(qo_value w);
/* The first JSON value of text (trailing text ignored): strings are plain
 * heap strings, integers words, numbers with a fraction or exponent double
 * bits, true 1, false and null 0, arrays new lists, objects new maps whose
 * keys are plain heap strings. Null text or a syntax error gives 0. */
qo_value json_parse(qo_value text);
/* Recorded string: {"error":"<message escaped>"}; null reads as
 * "unknown error". */
qo_value http_error_json(qo_value message);

/* Text access. None of these builds a tree; all accept null arguments.
 * json_get: recorded string. A plain key is found anywhere in the text as
 * "key": and its value returned (a string decoded); a key with "." is a path
 * of object keys and array indexes from the outermost value. "" when
 * absent. */
qo_value json_get(qo_value json, qo_value key);
/* Plain string, always (the caller frees it): the decoded string value of
 * the top-level key; "" when absent, not a string or malformed. */
qo_value json_get_string(qo_value json, qo_value key);
/* The top-level key's value as an integer (strtoll), as double bits
 * (strtod), or as 1 for the literal true; 0 when absent, or a string, array
 * or object. */
qo_value json_get_int(qo_value json, qo_value key);
qo_value json_get_float(qo_value json, qo_value key);
qo_value json_get_bool(qo_value json, qo_value key);
/* Recorded string: the raw JSON text of the top-level key's value ("" when
 * absent). Clears the thread's last-read count first. */
qo_value json_get_raw(qo_value json, qo_value key);
/* Plain string, always (the caller frees it): the object text with the
 * top-level key set to the value (rendered as by json_stringify), in place
 * when present, else added before the last "}"; a text without "}" comes
 * back unchanged. */
qo_value json_set(qo_value json, qo_value key, qo_value value);
/* Number of elements of an array text; 0 for null or a non-array. */
qo_value json_array_len(qo_value text);
/* Recorded string: the raw text of element index; "" when out of range. */
qo_value json_array_get(qo_value text, qo_value index);
/* Plain string, always (the caller frees it): the decoded string element;
 * "" when out of range, not a string or malformed. */
qo_value json_array_get_string(qo_value text, qo_value index);

/* </core: json> */

/* ======================================================================
 * Console, files, processes, environment and URL coding
 * ====================================================================== */
/* <core: system> */

/* Console. println writes s and a line feed, print writes s alone (a null s
 * writes nothing); both return the C library's result. */
qo_value println(qo_value s);
qo_value print(qo_value s);
/* Recorded string: one line of standard input (at most 4095 bytes) without
 * its line feed; "" at end of input or on a read error. */
qo_value readline(void);

/* Recorded string: the whole regular file's bytes and a NUL; "" when the
 * path is null, cannot be opened or is no regular file (a directory, a
 * FIFO, a device). The byte count, NULs included, is left in the thread's
 * last-read count. */
qo_value fs_read(qo_value path);
/* 1 when every byte of text (up to its NUL) was written and the file closed
 * cleanly; 0 otherwise (a full disk included). */
qo_value fs_write(qo_value path, qo_value text);
/* Writes exactly n bytes; on any failure removes the partial regular file
 * and gives 0. */
qo_value fs_write_bytes(qo_value path, qo_value data, qo_value n);
/* New list of recorded strings: the entries except "." and ".."; empty for
 * null or a path that is no directory it can read. */
qo_value fs_list(qo_value path);
/* 1 when stat finds something (a file, a directory, ...) at the path; 0 for
 * null, "" or nothing there (a dangling link included). */
qo_value fs_exists(qo_value path);
/* Creates the directory and its missing parents (mode 0755); 1 when the
 * whole path is a directory afterwards. */
qo_value fs_mkdir(qo_value path);

/* The raw wait status of system(command) (exit code * 256); -1 for null. */
qo_value exec_command(qo_value command);
/* Plain string, always (the caller frees it, also the "" for a null
 * command or one that cannot start): the command's standard output. */
qo_value exec_capture(qo_value command);
/* Plain string, always: like exec_capture, but a command still running
 * after 30 seconds is killed with its process group, and what it printed
 * until then is returned. */
qo_value exec(qo_value command);
/* Recorded string: the decimal pid of the command started detached, in a
 * session of its own with its streams on /dev/null; "" when it cannot
 * start. */
qo_value exec_bg(qo_value command);
/* Recorded string: the variable's value, "" when unset or name is null. */
qo_value env(qo_value name);
/* Ends the process with status, as exit does (stdio buffers flushed). */
__attribute__((noreturn)) void exit_program(int status);
/* The process id. */
qo_value getpid_now(void);
/* Stores the arguments after the program name (argv's own pointers) as the
 * list that args returns, and returns it. */
qo_value qo_runtime_init_args(int argc, char **argv);
/* The stored argument list itself; an empty one when none was stored. */
qo_value args(void);

/* Recorded strings: percent-coding of every byte but A-Z a-z 0-9 - . _ ~,
 * and its inverse ("+" reads as a space). Null gives "". */
qo_value url_encode(qo_value s);
qo_value url_decode(qo_value s);

/* </core: system> */

/* ======================================================================
 * State store, TTL cache and UUIDs
 * ====================================================================== */
/* <core: state> */

/* The process-wide store of string pairs, shared by all threads; it keeps
 * plain copies, so entries outlive every request. */
/* 1 after storing (a null value is stored as ""); 0 for a null key. */
qo_value state_set(qo_value key, qo_value value);
/* Recorded string: the value, "" when absent or key is null. */
qo_value state_get(qo_value key);
/* 1 whether or not the key was there; 0 for a null key. */
qo_value state_del(qo_value key);
/* New list of recorded strings: every key in insertion order. */
qo_value state_keys(void);

/* A value with the wall-clock time it was set, kept under the key
 * "__ttl_at:" + key. 1 after storing both; 0 for a null key. */
qo_value ttl_cache_set(qo_value key, qo_value value);
/* Recorded string: the value while its stamp is 0..max_age nanoseconds
 * old, else "". */
qo_value ttl_cache_get(qo_value key, qo_value max_age);
/* Nanoseconds since the key's stamp; INT64_MAX without a stamp. */
qo_value ttl_cache_age(qo_value key);

/* Recorded string: a new random version-4 UUID text. */
qo_value uuid_new(void);
qo_value uuid_v4(void);

/* </core: state> */

/* ======================================================================
 * HTTP server
 * ====================================================================== */
/* <http: server> */

/* Handlers are functions of the program. Their arguments are lent for the
 * call: method, path and body are NUL-terminated strings (the body ends at
 * its first NUL byte), headers a map from lower-cased header names to
 * string values. The result is a response text or null; the server copies
 * it and never frees it. A HEAD request reaches the handler as "GET". */
typedef qo_value (*qo_http_handler)(qo_value method, qo_value path, qo_value body);
typedef qo_value (*qo_http_handler_v2)(qo_value method, qo_value path, qo_value headers, qo_value body);

/* Registers fn under name, replacing the function of an equal name; a 33rd
 * distinct name is dropped. Registration selects nothing. */
void qo_runtime_register_handler(qo_value name, qo_http_handler fn);
void qo_runtime_register_handler_v2(qo_value name, qo_http_handler_v2 fn);
/* Selects the handler that serves requests (null selects ""). A name not
 * registered is looked up among the program's exported symbols and
 * registered when found. */
void http_set_handler(qo_value name);
void http_set_handler_v2(qo_value name);

/* Serve on port (1..65535) of the dual-stack wildcard address, one request
 * per connection, at most 64 connections live across all servers. A name
 * word that is a string is selected first. http_serve and http_serve_v2 run
 * on the calling thread and return only when setting up or accepting
 * fails; http_serve_async serves qo_http_handlers from a thread of its own
 * and returns at once. */
void http_serve(qo_value port, qo_value name);
void http_serve_v2(qo_value port, qo_value name);
void http_serve_async(qo_value port, qo_value name);

/* Recorded: the response envelope that a handler returns to answer with a
 * status (100..599, else 200; one below 200 goes out as 500, and a 204 or
 * 304 without its body), the headers of a JSON object text (anything else
 * sends none, and the server writes the framing headers itself) and a body. */
qo_value http_response(qo_value status, qo_value headers, qo_value body);

/* </http: server> */

/* ======================================================================
 * HTTP client and HTML sanitizer
 * ====================================================================== */
/* <http: client> */

/* Requests, one blocking call each; every redirect is followed and the
 * timeout is QO_HTTP_TIMEOUT_MS milliseconds (60000 when unset), read once.
 * Each returns the response body whatever the HTTP status was, as a plain
 * string that the caller frees, or, when the transfer itself fails (an empty
 * url, a refused connection, a timeout ...), the recorded error object
 * {"error":"message"}. Never null. headers is a map of header names to
 * string values; entries whose value is null or no string, or whose name or
 * value holds CR or LF, are not sent. */
qo_value http_get(qo_value url);
qo_value http_post(qo_value url, qo_value body);
/* http_post with "Content-Type: application/json". */
qo_value http_post_json(qo_value url, qo_value body);
qo_value http_get_with_headers(qo_value url, qo_value headers);
qo_value http_post_with_headers(qo_value url, qo_value body, qo_value headers);
/* A form POST; auth, when neither null nor "" (and free of CR and LF), is
 * sent as the Authorization header unchanged. */
qo_value http_post_form_auth(qo_value url, qo_value body, qo_value auth);
qo_value http_delete(qo_value url);

/* Download into the file at path: 1 when the whole response arrived with a
 * status below 400 and replaced the file (a symlink stays and its target is
 * replaced; a device or FIFO is written into), else 0, leaving what was at
 * path untouched. */
qo_value http_get_to_file(qo_value url, qo_value headers, qo_value path);
qo_value http_post_to_file(qo_value url, qo_value body, qo_value headers, qo_value path);

/* Keeps from untrusted HTML only the tags and attributes that policy allows.
 * policy is the text of a JSON object from tag names to arrays of attribute
 * names ({"a":["href"],"p":[]}); null allows no tag. Text is escaped,
 * comments and script-like containers with their content are removed, and
 * URL attributes keep only http, https, mailto and relative references.
 * The output closes every element it opens and no other. Recorded (a null
 * html gives ""). */
qo_value qo_html_sanitize(qo_value html, qo_value policy);

/* </http: client> */

/* ======================================================================
 * Cryptography and encodings
 * ====================================================================== */
/* <crypto> */

/* Byte arguments marked "string or bin" are read by the string-or-bin rule:
 * null is zero bytes, a bin (a handle that base64_decode, sha256_bytes,
 * hmac_sha256_bytes or qo_sha256_bytes_n returned) all of its bytes, zero
 * bytes included, and any other word a NUL-terminated string. Bins are never
 * recorded and never freed: they live until the process ends. Keys,
 * signatures, ciphertexts, nonces and secrets are lowercase hex text (either
 * case is accepted on input). */

/* Recorded string: base64 of the n bytes; url 0 gives the standard alphabet
 * padded with "=", any other value the URL-safe alphabet without padding. */
qo_value qo_base64_encode_n(const uint8_t *bytes, uint64_t n, int url);
/* Recorded strings: qo_base64_encode_n over x (string or bin), url 0 / 1. */
qo_value base64_encode(qo_value x);
qo_value base64url_encode(qo_value x);
/* A new bin (never null): both alphabets, mixed too; tab, LF, CR, space and
 * "=" are skipped anywhere; any other byte outside the alphabets ends
 * decoding silently, keeping what was decoded before it. The two functions
 * are the same decoder. */
qo_value base64_decode(qo_value text);
qo_value base64url_decode(qo_value text);

/* Recorded strings of 64 lowercase hex digits: SHA-256, HMAC-SHA-256 (key
 * first) and SHA3-256 of strings or bins. */
qo_value sha256_hex(qo_value x);
qo_value hmac_sha256_hex(qo_value key, qo_value message);
qo_value sha3_256_hex(qo_value x);
/* New 32-byte bins: SHA-256 of x, of n bytes, and HMAC-SHA-256. */
qo_value sha256_bytes(qo_value x);
qo_value qo_sha256_bytes_n(const uint8_t *bytes, uint64_t n);
qo_value hmac_sha256_bytes(qo_value key, qo_value message);

/* ML-DSA-65 and ML-KEM-768. Every result string is recorded; a failure is
 * the recorded error object {"error":"..."}. */
/* {"public_key":"..","secret_key":".."} of a fresh ML-DSA-65 key pair. */
qo_value pq_keygen_signature(void);
/* The signature's hex over message (string or bin). */
qo_value pq_sign(qo_value secret_key, qo_value message);
/* 1 when the signature is valid, else 0 (never a string). */
qo_value pq_verify(qo_value public_key, qo_value message, qo_value signature);
/* {"public_key":"..","secret_key":".."} of a fresh ML-KEM-768 key pair. */
qo_value pq_kem_keygen(void);
/* {"ciphertext":"..","shared_secret":".."} for the public key. */
qo_value pq_kem_encaps(qo_value public_key);
/* The shared secret's hex (a pseudo-random one for a foreign ciphertext,
 * as ML-KEM's implicit rejection gives). */
qo_value pq_kem_decaps(qo_value secret_key, qo_value ciphertext);

/* The X25519 + ML-KEM-768 hybrid key agreement; recorded strings, failures
 * as the recorded error object. Keys are x25519 || ML-KEM. */
/* {"x25519_pub","x25519_sec","kyber_pub","kyber_sec","public_key",
 * "secret_key"} of a fresh combined key pair. */
qo_value pq_hybrid_keygen(void);
/* {"ciphertext":"..","shared_secret":".."}: the ephemeral X25519 key
 * followed by the ML-KEM ciphertext, and HKDF-SHA-256 (zero salt, info
 * "qo-pq-hybrid-v1") over both secrets. */
qo_value pq_hybrid_handshake(qo_value remote_pub_combined);

/* AES-256-GCM with a 32-byte key. Recorded string
 * {"nonce":"..","ciphertext":".."} (the tag follows the ciphertext), or
 * the recorded error object. */
qo_value aead_encrypt(qo_value key, qo_value plaintext);
/* Recorded string: the plaintext up to its first zero byte; "" for every
 * failure (wrong key, nonce, ciphertext or tag, bad hex or lengths), the
 * same as an empty plaintext. */
qo_value aead_decrypt(qo_value key, qo_value nonce, qo_value ciphertext);

/* </crypto> */

/* ======================================================================
 * Time: clock, instants, zones, calendars, local dates and rhythms
 * ====================================================================== */
/* <time> */

/* ---- the millisecond clock ----------------------------------------------
 * An ms time is a signed count of milliseconds since 1970-01-01T00:00:00Z.
 * Printing floors the seconds, so the millisecond field is never negative. */

/* Current ms time (gettimeofday). */
qo_value time_now(void);
qo_value time_now_utc(void);
/* Recorded text of ms in UTC: "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ" for a
 * null fmt or "ISO", else strftime of fmt ("" when that yields nothing or
 * more than 255 bytes). */
qo_value time_format(qo_value ms, qo_value fmt);
/* New map of the UTC parts: "year", "month" (1..12), "day", "hour",
 * "minute", "second", "ms" (0..999). Keys are literals. */
qo_value time_to_parts(qo_value ms);
/* sec * 1000 + ns / 1000000. */
qo_value time_from_parts(qo_value sec, qo_value ns);
/* ms + n units and (b - a) in units, truncated; unit "ms" (also null and
 * any unknown text), "sec", "min", "hour" or "day". */
qo_value time_add(qo_value ms, qo_value n, qo_value unit);
qo_value time_diff(qo_value a, qo_value b, qo_value unit);
/* Sleep once (negative sleeps 0; a signal ends it early); return 0. */
qo_value sleep_secs(qo_value s);
qo_value sleep_ms(qo_value ms);

/* ---- instants and durations ---------------------------------------------
 * An instant is a signed count of nanoseconds since the epoch, a duration a
 * signed count of nanoseconds. Arithmetic wraps; divisions truncate. */

/* The current instant (real-time clock). */
qo_value qo_now_instant(void);
qo_value now(void);
/* The current time in whole seconds. */
qo_value unix_timestamp(void);
qo_value unix_seconds(qo_value s);
qo_value unix_millis(qo_value ms);
/* The instant of "yyyy-mm-ddThh:mm:ss" with an optional fraction (to the
 * millisecond) and an optional offset "+hh:mm", "+hhmm" or "+hh" (or "-");
 * "Z", no suffix or other text read as UTC. Fields out of range roll over
 * (month 13 is January of the next year). 0 for null, when the six fields
 * are not there or one does not fit 32 bits, for an offset with hours above
 * 23 or minutes above 59, and when the instant does not fit 64 bits (before
 * 1677-09-21T00:12:43.146Z or after 2262-04-11T23:47:16.854Z). */
qo_value instant_from_iso8601(qo_value text);
/* Recorded "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ" text of t (UTC); the part
 * below the millisecond is dropped toward zero. */
qo_value instant_to_iso8601(qo_value t);
qo_value instant_to_unix_seconds(qo_value t);
qo_value instant_to_unix_millis(qo_value t);
qo_value qo_duration_from_nanos(qo_value n);
qo_value duration_nanos(qo_value n);
qo_value duration_seconds(qo_value s);
qo_value duration_millis(qo_value ms);
qo_value duration_to_seconds(qo_value d);
qo_value duration_to_millis(qo_value d);
qo_value duration_to_nanos(qo_value d);
qo_value qo_instant_add_dur(qo_value t, qo_value d);
qo_value qo_instant_sub_dur(qo_value t, qo_value d);
/* The duration a - b. */
qo_value qo_instant_diff(qo_value a, qo_value b);
qo_value qo_duration_add(qo_value a, qo_value b);
qo_value qo_duration_sub(qo_value a, qo_value b);
qo_value qo_duration_scale(qo_value d, qo_value k);
/* d / k; 0 when k is 0, -d when k is -1. */
qo_value qo_duration_div(qo_value d, qo_value k);
/* Sleep d once (negative sleeps 0); return 0. */
qo_value qo_sleep_duration(qo_value d);
/* 1 or 0 for a < b, a <= b, a > b, a >= b, a == b, a != b. */
qo_value qo_instant_lt(qo_value a, qo_value b);
qo_value qo_instant_le(qo_value a, qo_value b);
qo_value qo_instant_gt(qo_value a, qo_value b);
qo_value qo_instant_ge(qo_value a, qo_value b);
qo_value qo_instant_eq(qo_value a, qo_value b);
qo_value qo_instant_ne(qo_value a, qo_value b);
qo_value qo_duration_lt(qo_value a, qo_value b);
qo_value qo_duration_le(qo_value a, qo_value b);
qo_value qo_duration_gt(qo_value a, qo_value b);
qo_value qo_duration_ge(qo_value a, qo_value b);
qo_value qo_duration_eq(qo_value a, qo_value b);
qo_value qo_duration_ne(qo_value a, qo_value b);

/* ---- zones ----------------------------------------------------------------
 * Zones and calendars are interned (the same request gives the same object,
 * while the tables of 64 have room) and never freed. A word that is not such
 * an object counts as absent; where a calendar is absent the Earth calendar
 * of the LOCAL zone is used. */

/* The zone of a name: null or "" give the named "UTC" zone; "+hh:mm" or
 * "-hh:mm" (and longer) a fixed offset; anything else, "LOCAL" included, a
 * named zone of the time-zone database. A name that would open a file path
 * of its own ("/...", ":...", a ".." component) converts as UTC. */
qo_value zone(qo_value name);
/* The fixed zone "UTC". */
qo_value zone_utc(void);
/* The process's own zone (TZ as the process started). */
qo_value zone_local(void);
/* The fixed zone "+hh:mm" of h hours and m minutes (negative when either is). */
qo_value zone_offset(qo_value h, qo_value m);

/* ---- calendars and calendar times ----------------------------------------- */

/* The Earth calendar of a zone (LOCAL when the word is not a zone). */
qo_value earth_calendar(qo_value zone_word);
qo_value earth_calendar_default(void);
/* Sols of 88775.244 s from the Unix epoch. */
qo_value mars_calendar(void);
/* Cycles of len ns (1 when len < 2) from the epoch. */
qo_value cycle_calendar(qo_value len);
qo_value no_cycle_calendar(void);
/* Nanoseconds counted from origin. */
qo_value relative_calendar(qo_value origin);
/* New calendar times of the current instant, of t, and of ct's instant. */
qo_value now_in(qo_value cal);
qo_value in_calendar(qo_value t, qo_value cal);
/* 0 (null) when ct is not a calendar time. */
qo_value cal_in(qo_value ct, qo_value cal);
/* ct's instant; 0 when ct is not a calendar time. */
qo_value cal_to_instant(qo_value ct);
/* Bits of the double fraction of the cycle that ct has passed: NaN for the
 * no-cycle calendar, 0 for the relative calendar and for a non-calendar time. */
qo_value cal_cycle_phase(qo_value ct);
/* Recorded text of ct in pattern, by its calendar: Earth fields (y M d H h m
 * s a E z, 'quoted' literals) in the calendar's zone; Mars "%sol" "%d"
 * "%phase"; cycle and relative "%cycle" "%d" "%phase" "%f"; no-cycle
 * "instant:<ns>". "" when ct is not a calendar time. */
qo_value cal_format(qo_value ct, qo_value pattern);

/* ---- local dates and times ----------------------------------------------
 * Wall-clock values of no zone. A local date is stored as given, never
 * validated; a local time is nanoseconds since midnight (not reduced). */

/* New local date. */
qo_value local_date(qo_value year, qo_value month, qo_value day);
/* h * 3600 s + m * 60 s + s seconds + ns, in nanoseconds (wrapping). */
qo_value local_time(qo_value h, qo_value m, qo_value s, qo_value ns);
/* New local date-time; 0 (null) when date is not a local date. */
qo_value local_datetime(qo_value date, qo_value time);
/* New calendar time of the date and time as wall-clock time in cal's zone
 * (Earth) or as UTC (any other calendar); 0 (null) when date is not a local
 * date or the time cannot be represented. */
qo_value zoned(qo_value date, qo_value time, qo_value cal);
/* The date's fields; 0 when it is not a local date. */
qo_value local_date_year(qo_value date);
qo_value local_date_month(qo_value date);
qo_value local_date_day(qo_value date);
/* Hours (not reduced modulo 24), minutes, seconds and nanoseconds of a local
 * time, each with the sign of t. */
qo_value local_time_hour(qo_value t);
qo_value local_time_minute(qo_value t);
qo_value local_time_second(qo_value t);
qo_value local_time_nanos(qo_value t);
/* New local date d's whole days later (or earlier), by month lengths and
 * leap years; the argument itself when it is not a local date. */
qo_value qo_local_date_add_dur(qo_value date, qo_value d);
/* (t + d) around the clock, in 0..86399999999999. */
qo_value qo_local_time_add_dur(qo_value t, qo_value d);
/* 1 when both are local dates and a is earlier / equal; else 0. */
qo_value qo_local_date_lt(qo_value a, qo_value b);
qo_value qo_local_date_eq(qo_value a, qo_value b);

/* ---- rhythms --------------------------------------------------------------
 * Schedule expressions, built only by these constructors and never freed.
 * An operand that is not a rhythm is stored as absent (it fires at t). */

/* Fires at each start of a calendar cycle. */
qo_value rhythm_cycle_start(void);
/* Fires at the fraction phase (the bits of a double) of each cycle. */
qo_value rhythm_cycle_phase(qo_value phase);
/* Fires d after the instant asked about (at least 1 ns). */
qo_value rhythm_duration(qo_value d);
/* Never fired by time: they answer the instant asked about. */
qo_value rhythm_session_start(void);
qo_value rhythm_event(qo_value name);
/* Both have fired (the later) / either has fired (the earlier). */
qo_value rhythm_and(qo_value a, qo_value b);
qo_value rhythm_or(qo_value a, qo_value b);
/* Midnight starting the next ISO weekday wd (1 Monday .. 7 Sunday; other
 * values mean Monday), and h:m of that weekday. On calendars other than
 * Earth's they fire one cycle later. */
qo_value rhythm_weekday(qo_value wd);
qo_value rhythm_weekly_at(qo_value wd, qo_value h, qo_value m);
/* The instant after t at which r next fires in cal; t when r is not a
 * rhythm. */
qo_value rhythm_next_after(qo_value r, qo_value t, qo_value cal);
/* 1 when ct lies on a cycle start (cycle-start rhythm) or within 0.001 of
 * the phase (cycle-phase rhythm); else 0. */
qo_value rhythm_matches(qo_value r, qo_value ct);

/* </time> */

/* ======================================================================
 * LLM client
 * ====================================================================== */
/* <llm> */

/* Every string result of this section is plain: the caller frees it,
 * whether it is an answer, a copied reply or an error object
 * {"error":"..."}. Keys come from the environment on every call; they are
 * never written to standard error or into a result, and a keyed request
 * follows no redirect away from the origin it was sent to.
 *
 * The provider chain: slots n = 0..15 of TALVIX_LLM_<n>_URL and
 * TALVIX_LLM_<n>_KEY (the first slot missing either ends the chain), with
 * TALVIX_LLM_<n>_FORMAT ("anthropic": the vendor's Messages form, else the
 * OpenAI-compatible form) and TALVIX_LLM_<n>_MODEL; an answer is accepted
 * when the form's reader took a non-empty text from a well-formed JSON
 * reply. Then, when ANTHROPIC_API_KEY is set, the vendor's public Messages
 * API, whose reply is returned whatever it is; else the error object
 * "no LLM providers configured". */

/* The chain's answer to prompt (null reads as ""); the first word is not
 * read: the chain takes its models from the environment. */
qo_value llm_call(qo_value model, qo_value prompt);
/* llm_call with a system text (null or "": none). */
qo_value llm_call_system(qo_value model, qo_value system, qo_value prompt);

/* A tool: takes the JSON text of a tool call's "input" ("{}" when absent)
 * and returns a string or null (read as ""), which the runtime copies and
 * never frees. */
typedef qo_value (*qo_llm_tool_fn)(qo_value input);

/* Binds the tool name to the program's exported function named symbol
 * (found with dlsym), replacing the function of an equal name; a 65th
 * distinct name is dropped. A null or empty argument changes nothing; a
 * symbol not found is reported on standard error. */
void llm_register_tool(qo_value name, qo_value symbol);

/* A tool-use conversation with the vendor's Messages API (ANTHROPIC_API_KEY;
 * model null or "" is "claude-sonnet-4-5"; null system and prompt read as
 * ""). tools is a list of maps with "name", "description" and
 * "input_schema" (JSON text) strings; a null or empty list, or a word that
 * is no list, hands the call to llm_call_system (the model is then not
 * used). The registered tools that the model asks for run on the calling
 * thread. The model's final text ("\n[truncated]" appended after a
 * "max_tokens" stop), or "[loop_cap_reached]\n" and the tenth reply's text
 * after ten requests, or an error reply's copy, or an error object. */
qo_value llm_call_agentic(qo_value model, qo_value system, qo_value prompt, qo_value tools);

/* The answer to prompt about one image (ANTHROPIC_API_KEY; model null or ""
 * is "claude-sonnet-4-5"): an http:// or https:// URL passed on for the
 * vendor to fetch, a data: URL, or a file path sent inline in base64; null
 * or "" sends the prompt alone. An error object when the file cannot be
 * read. Null system and prompt read as "". */
qo_value llm_vision(qo_value model, qo_value system, qo_value prompt, qo_value image);

/* A new list of the model ids "claude-sonnet-4-5", "claude-opus-4-7" and
 * "claude-haiku-4-5", each a recorded string. */
qo_value llm_models(void);

/* </llm> */

/* ======================================================================
 * Graph memory: the store, layers, node maps, list queries, node
 * creation and maintenance, activation, decay, JSON views, encrypted and
 * JSON snapshots, and record-file directories
 * ====================================================================== */
/* <mevrid> */

/* One graph per process, created on first use with the layers "safety" (0),
 * "core-identity" (1), "domain-knowledge" (2), "imprint" (3) and "suit" (4),
 * and shared by every thread under one lock. Lookups by id take the first
 * node whose id is equal byte for byte. */

/* The number of nodes / of edges. */
qo_value mevrid_node_count(void);
qo_value mevrid_edge_count(void);
/* 1 when an edge of any relation runs from `from` to `to`; 0 otherwise and
 * for a null argument. */
qo_value mevrid_edge_between(qo_value from, qo_value to);

/* The layer id (unsigned 32-bit): that of the first live layer of this
 * name, else of a new layer with the next unused id, the low 32 bits of the
 * priority and each flag as 1 or 0. 0 for a null or empty name, and 0 with
 * nothing added when the next id would pass 4294967295. */
qo_value mevrid_add_layer(qo_value name, qo_value activation_priority, qo_value suppressible,
                          qo_value transparent, qo_value injectable);
/* 1 when the first live layer with this id was injectable and is removed
 * now (its id is never given out again); 0 otherwise. */
qo_value mevrid_remove_layer(qo_value layer_id);
/* New list of new maps, one per live layer, lowest activation priority
 * first and equal priorities in slot order, with the keys "layer_id",
 * "name", "activation_priority", "suppressible", "transparent" and
 * "injectable"; the keys and the name are recorded strings. */
qo_value mevrid_list_layers(void);

/* Node maps: new maps of the 19 node fields in record order ("id",
 * "content", "node_type", "label", "tier", "tags", "metadata", "salience",
 * "importance", "confidence", "temporal_decay_rate", "activation_count",
 * "last_activated", "created_at", "updated_at", "background_activation",
 * "working_memory_weight", "suppression_count", "layer_id"): strings as
 * recorded copies (a null tier reads "Working", a null metadata "{}", other
 * null strings ""), doubles as their bits, the rest as integers. The lists
 * below are new lists of new node maps; releasing a list leaves its maps. */

/* The node map of the node with this id; a new empty map for a null id or
 * no such node. */
qo_value mevrid_get_node(qo_value id);
/* The first nodes in array order outside transparent layers whose content,
 * label or tags hold the query, ASCII letters in either case; at most limit
 * (100 when limit <= 0); empty for a null or empty query. */
qo_value mevrid_search(qo_value query, qo_value limit);
/* The nodes outside transparent layers by salience, highest first, equal
 * saliences in array order (a NaN salience stays in its place), from offset
 * (0 when negative), at most limit (100 when limit <= 0). */
qo_value mevrid_scan_nodes(qo_value limit, qo_value offset);
/* One map per edge that touches the node, in edge order: that of the edge's
 * other end when a node has that id. Empty for a null id. */
qo_value mevrid_neighbors(qo_value id);
/* Every node within depth hops (1 when depth <= 1) of the node with this
 * id, following edges that leave it for "out", that enter it for "in", and
 * both for any other direction (null included); in node array order, the
 * start left out. Empty for a null or unknown id. */
qo_value mevrid_neighbors_filtered(qo_value id, qo_value depth, qo_value direction);

/* Creating nodes. Each creator stores a new node (a new UUID as its id, the
 * content copied, null read as ""; the type "Memory" when null or empty;
 * the label, when not given, the first 60 bytes of the content; weights by
 * the number-slot rule, a value outside (0, 1] replaced by its default:
 * salience 0.5, importance 0.5, confidence 1.0), asks the local embedding
 * service for the content's embedding (up to 30 seconds, without holding
 * up other threads' graph calls), links the node to its most similar
 * nodes, and counts a write: every tenth counted write saves the encrypted
 * snapshot to the data directory. Each returns the new node's id as a
 * recorded string. */

/* Tier "Working", importance 0.5, confidence 1.0, no tags, metadata "{}". */
qo_value mevrid_node(qo_value content, qo_value node_type, qo_value salience);
/* Tier as given ("Working" when null or empty) with its decay rate
 * ("Working" 2.31, "Episodic" 1.617, "Semantic" 0.347, "Procedural" 0.162,
 * else 0); records a "high-importance-node" event when the importance is
 * at least 0.8 in single precision. */
qo_value mevrid_node_full(qo_value content, qo_value node_type, qo_value label, qo_value salience,
                          qo_value importance, qo_value confidence, qo_value tier, qo_value tags);
/* Tier "Working", decay rate 2.31, metadata {"status":"<status escaped>"}
 * ("{}" for a null or empty status), in layer layer_id when a live layer
 * has it (else 1). */
qo_value mevrid_node_layered(qo_value content, qo_value node_type, qo_value label, qo_value salience,
                             qo_value importance, qo_value confidence, qo_value status, qo_value tags,
                             qo_value layer_id);
/* Adds an edge from from_id to to_id (nothing checks that they exist; a
 * null id adds nothing) with the relation ("associate" when null or empty)
 * and the weight (number slot, 0.5 outside (0, 1]); counts a write. */
void mevrid_connect(qo_value from_id, qo_value to_id, qo_value weight, qo_value relation);
/* Adds 0.05 to the node's salience (at most 1.0) and 1 to its activation
 * count; nothing for a null or unknown id. */
void mevrid_strengthen(qo_value id);
/* Removes the first node with this id and every edge from or to that id;
 * nothing for a null or unknown id. */
void mevrid_forget(qo_value id);

/* Encrypted snapshots, sealed under the two ML-KEM-1024 key pairs kept in
 * "$HOME/.talvix/keys" (made on first use). 1 when the snapshot of every
 * node and edge was written whole to path (the default
 * "<data directory>/mevrid.db" for null or ""), else 0 with any earlier
 * file at path left as it was. */
qo_value mevrid_write_binary_qo(qo_value path);
/* 1 when the snapshot at path (the default for null or "") opened and now
 * holds every node and edge of the graph (the layers stay); 0 with the
 * graph unchanged otherwise. */
qo_value mevrid_load_binary_qo(qo_value path);

/* Recall. Seeds are the nodes whose content, label or tags hold the query
 * (ASCII letters in either case) and, when the local embedding service
 * gives the query an embedding (up to 5 seconds, without holding up other
 * threads' graph calls), the 30 whose embeddings are nearest it; activation
 * spreads from them along edges either way for hops steps (2 when hops is
 * below 1), edges are inferred from two-step paths, inhibitory edges and a
 * context-dependent bar gate the reached nodes, and the working memory,
 * counts, edge weights and tiers change: every call changes the graph. */

/* A new list of new maps, one per returned node, best first (by gated
 * strength, then activation): "node" (the node map), "activation_strength",
 * "working_memory_weight" (the gated strength), "epistemic_confidence"
 * (activation times confidence), each a double's bits, "hops" (from the
 * nearest seed) and "promoted" (1 when the gated strength is above 0).
 * Empty, with nothing changed, for a null query or an empty graph. */
qo_value mevrid_activate(qo_value query, qo_value hops);
/* Fades the salience of every node but "Procedural" ones by the time since
 * its last activation (half per week at the default rate) and removes the
 * faded (below 0.05) "Working" nodes with content, their edges, every edge
 * whose end names no node, and their record files "node_<id>.json" and
 * "edge_<id>.json" in the data directory (only for ids that hold no "/"
 * and are not ".."). Recorded: {"ok":true,"updated":N,"pruned":M}. */
qo_value mevrid_apply_decay_json(void);

/* JSON views. Nodes are written as objects of the 19 node-map fields and
 * edges as objects of their 12 fields (never the embedding), doubles with
 * "%g" and a NaN or an infinity as null. Every text below is plain (the
 * caller frees it), empty answers included, except the two recorded count
 * objects. Views skip the nodes of transparent layers where they say so. */

/* Recorded: {"ok":true,"nodes":N,"edges":M}. */
qo_value mevrid_reindex_json(void);
/* Plain: the node object of the node with this id; "{}" for a null id or
 * no such node. */
qo_value mevrid_get_node_json(qo_value id);
/* Plain: an array of the node objects that mevrid_search selects. */
qo_value mevrid_search_json(qo_value query, qo_value limit);
/* Plain: an array of the node objects that mevrid_scan_nodes selects. */
qo_value mevrid_scan_nodes_json(qo_value limit, qo_value offset);
/* Plain: the same for the nodes of this node_type (all of them for null or
 * ""), "InternalStateEvent" nodes newest first. */
qo_value mevrid_scan_nodes_by_type_json(qo_value node_type, qo_value limit, qo_value offset);
/* Plain: an array of {"node","edge","hops"}, breadth-first from the id up
 * to depth hops (1 when below 2) along edges leaving ("out"), entering
 * ("in") or either way ("both", also for null); each node at most once,
 * through the first edge that reaches it, the start never; "[]" for a
 * null or empty id or another direction word. */
qo_value mevrid_neighbors_json(qo_value id, qo_value depth, qo_value direction);
/* Plain: an array of {"node","activation_strength","working_memory_weight",
 * "epistemic_confidence","hops","promoted"} for the nodes that
 * mevrid_activate returns, in its order, each node as it stands after the
 * activation. */
qo_value mevrid_activate_json(qo_value query, qo_value hops);
/* Recorded: {"node_count":N,"edge_count":M,"layer_count":L}, the layer
 * slots counted with removed ones. */
qo_value mevrid_stats_json(void);
/* The number of nodes whose working-memory weight is above 0. */
qo_value mevrid_wm_count(void);
/* The mean of the positive working-memory weights, as a double's bits; 0
 * when there is none. */
qo_value mevrid_wm_avg_weight(void);
/* Plain: an array of {"label","node_type","tier","wm"} (the weight with
 * "%.3f") for the nodes of the working memory, the heaviest first: n of
 * them for n from 1 to 49, 10 for n <= 0, 50 for more. */
qo_value mevrid_wm_top_json(qo_value n);
/* Plain: an array of the live layers as {"layer_id","name",
 * "activation_priority","suppressible","transparent","injectable"}, lowest
 * priority first, equal priorities in slot order. */
qo_value mevrid_list_layers_json(void);
/* Plain: runs mevrid_activate, then writes the node objects of the working
 * memory one per line, heaviest first: those of non-suppressible layers
 * after "[LAYER 0 \u2014 STRUCTURAL]\n", then the others after
 * "[MEVRID CONTEXT]\n" (a blank line between the two sections); "" when
 * the working memory is empty. */
qo_value mevrid_compile_layered_json(qo_value query, qo_value hops);
/* Plain: an array of the node objects of every node created or last
 * activated within [from, to] in Unix milliseconds (to <= 0 means now),
 * oldest creation first. */
qo_value mevrid_query_range(qo_value from, qo_value to);

/* The JSON snapshot: {"nodes":[...],"edges":[...],"layers":[...]}, the
 * layers those alive. 1 when it was written whole to path (through
 * "<path>.tmp", renamed over it), else 0 with any earlier file at path as
 * it was. */
qo_value mevrid_save(qo_value path);
/* 1 when the file at path is a JSON snapshot (one object whose "nodes" and
 * "edges", where present, are arrays; "{}" holds no records), which then
 * replaces every node and edge, and the layers when it has a "layers"
 * array; 0 with the graph unchanged otherwise.
 * Doubles come back to six significant digits, and no embedding. */
qo_value mevrid_load(qo_value path);
/* 1 when the directory opens: its regular files "node_*.json" (one node
 * object each; the first file of an id in directory order wins) and
 * "edge_*.json" (one edge object each, both ends non-empty) replace every
 * node and edge; files that are no JSON object are skipped, and the layers
 * stay. 0 with the graph unchanged for a null or empty name or a directory
 * that cannot be opened. */
qo_value mevrid_load_dir(qo_value dir);

/* </mevrid> */

/* ======================================================================
 * Peer network and agent identity
 * ====================================================================== */
/* <korvan> */

/* A peer id is a name, "@" and the peer's base URL (a bare name, or one
 * whose "@" ends it, means "http://127.0.0.1:7770"); a channel handle is
 * "ch:" followed by the peer id. Requests are JSON POSTs through the HTTP
 * client to the base URL followed by "/korvan/recv", "/korvan/event" or
 * "/api/activate", and go only to base URLs that begin with "http://" or
 * "https://" in any letter case. "source_vyr" in results and events is
 * what the sender claims; the runtime checks nothing of it. The runtime
 * serves none of these paths: the program's handlers do, and hand events
 * to qo_runtime_korvan_event_arrive. */

/* Stores the five strings by reference, without copies (they must live as
 * long as the process; a null network reads as "korvan-mainnet", a null
 * memory service as "http://127.0.0.1:8742"), and prints the identity line
 * "[vyr] identity: ..." on standard output. A later call replaces them. */
void qo_vyr_init(qo_value name, qo_value korvan_id, qo_value principal, qo_value network, qo_value mevrid);

/* Recorded: the handle of the channel to the peer id, made on first use;
 * "" for a null or empty id (and when 4096 channels exist). */
qo_value korvan_connect(qo_value peer_id);
/* Recorded, always: the peer's reply body whatever its HTTP status, the
 * HTTP client's error object, or the error object "invalid channel" (null,
 * no "ch:" in lower case, or nothing after it), "too many channels" or
 * "peer url is not http or https". A handle never connected opens its
 * channel. */
qo_value korvan_send(qo_value channel, qo_value message);
/* Posts the event to every channel in turn; replies and failures are
 * ignored. */
void korvan_emit(qo_value type, qo_value payload);
/* New list of new maps, one per element of each peer's answer (an array,
 * or an object whose "results" is one), in channel order: "node" (the
 * element's "node" as raw JSON text, else the whole element), "source_vyr"
 * (the answering channel's peer id) and "activation_strength" (a double's
 * bits: the peer's relation weight, 1.0 without one, times the element's
 * "activation_strength" when that lies in (0, 100], else times 1). Keys
 * and strings are recorded; peers that fail or answer an error object
 * contribute nothing. */
qo_value korvan_activate(qo_value query);

/* Queues an event (null arguments read as ""), stamped with its arrival
 * time; at most 4096 wait, and a full queue drops its oldest. */
void qo_runtime_korvan_event_arrive(qo_value type, qo_value payload, qo_value source);
/* New map of the oldest queued event of this type, taken from the queue:
 * "type", "payload", "source_vyr" (recorded strings) and "timestamp" (its
 * arrival here, milliseconds since the Unix epoch). Waits up to 30 seconds
 * for one; a new empty map when none came. */
qo_value korvan_field(qo_value type);

/* Relation strengths live in the graph memory: an edge "korvan-relation"
 * from the node "korvan:self" to the node "korvan:peer:<name>", made with
 * both nodes on the first korvan_strengthen. Peer ids with and without a
 * base URL name the same peer. */
/* Adds delta (a number slot: a double's bits, or an integer) when it is
 * not negative and keeps the weight within 0 to 1. Nothing for a null or
 * empty peer name. */
void korvan_strengthen(qo_value peer_id, qo_value delta);
/* The relation weight as a double's bits; 0 when there is none. */
qo_value korvan_relationship(qo_value peer_id);
/* New list of recorded peer names, strongest relation first, equal weights
 * in edge order; relations of weight 0 are left out. */
qo_value korvan_peers(void);

/* </korvan> */

/* ======================================================================
 * Telemetry: logs, metrics and spans exported over OTLP/HTTP JSON
 * ====================================================================== */
/* <telemetry> */

/* Telemetry is on for the whole process when OTLP_ENDPOINT (the collector's
 * base URL) is set and not empty at the first call of any function below,
 * and off for good otherwise; OTEL_SERVICE_NAME ("qo-app") and
 * OTEL_SERVICE_VERSION ("0.0.0") name the program. Producers may be called
 * from any thread; they only queue a record in a bounded ring (a full ring
 * drops its oldest record) and never wait for the collector. A background
 * thread posts the queued records every 2 seconds. */

/* A log record: severity "TRACE", "DEBUG", "INFO" (also for null), "WARN"
 * or "WARNING", "ERROR" or "FATAL" (any other text counts as INFO and is
 * kept as given), the message (null reads as ""; cut at about 2040 bytes)
 * and attributes, null or "" for none, otherwise a JSON array of OTLP
 * key-value objects inserted as it is. 0 when telemetry is off, else 1
 * (also when the record was too large to queue). */
qo_value emit_log(qo_value severity, qo_value message, qo_value attributes);
/* A cumulative monotonic sum with one integer data point: name (null reads
 * as "unknown"), value, attributes as for emit_log. 0 when off, else 1. */
qo_value emit_metric(qo_value name, qo_value value, qo_value attributes);
/* Recorded string, made also when telemetry is off: the span handle
 * "trace_id:span_id:start_ns:name" (32 and 16 lowercase hex digits; null
 * reads as "span"). Null only when the handle cannot be allocated. */
qo_value trace_span_start(qo_value name);
/* Ends the span of a handle from trace_span_start (which stays the
 * caller's): 1 when it was queued; 0 when telemetry is off, for null, and
 * for a handle that does not parse (an empty name, ids that are not 32 and
 * 16 lowercase hex digits). */
qo_value trace_span_end(qo_value handle);
/* A span that starts and ends now (null reads as "event"): 0 when off,
 * else what trace_span_end gives for it. */
qo_value emit_event(qo_value name);

/* </telemetry> */

#ifdef __cplusplus
}
#endif

#endif /* QO_RUNTIME_H */

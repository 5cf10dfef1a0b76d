/*
 * json_text.c - reading fields out of JSON text, and setting one, without
 * building a tree.
 *
 * Everything scans the caller's NUL-terminated text in place and never
 * reads past the NUL. The scanners assume well-formed text and never fail
 * on malformed text; they answer what their rules give. Strings that a
 * lookup returns are decoded by the parser's own string decoder, sized for
 * that string alone.
 */
#include "core_internal.h"

#include <stdlib.h>
#include <string.h>

static const char *jt_skip_ws(const char *p)
{
    return _qo_json_skip_ws(p, NULL);
}

/* The closing quote of the string whose opening quote is at p, or the NUL
 * when it is not closed. A backslash takes the byte after it into the
 * string. */
static const char *jt_string_close(const char *p)
{
    for (p++; *p; p++) {
        if (*p == '"')
            return p;
        if (*p == '\\' && p[1])
            p++;
    }
    return p;
}

static const char *jt_skip_string(const char *p)
{
    p = jt_string_close(p);
    return *p ? p + 1 : p;
}

const char *json_find_key(const char *json, const char *key)
{
    if (!json || !key)
        return NULL;
    size_t klen = strlen(key);
    int depth = 0;
    const char *p = json;
    while (*p) {
        char c = *p;
        if (c == '{' || c == '[') {
            depth++;
            p++;
        } else if (c == '}' || c == ']') {
            /* The object (or array) where the walk began has closed: later
             * text belongs to other values. */
            if (--depth <= 0)
                return NULL;
            p++;
        } else if (c == '"') {
            const char *body = p + 1;
            const char *close = jt_string_close(p);
            if (!*close)
                return NULL;
            p = close + 1;
            if (depth != 1 || (size_t)(close - body) != klen || memcmp(body, key, klen) != 0)
                continue;
            const char *q = jt_skip_ws(p);
            if (*q == ':')
                return jt_skip_ws(q + 1);
        } else {
            p++;
        }
    }
    return NULL;
}

const char *json_skip_value(const char *p)
{
    if (!p)
        return NULL;
    if (!*p)
        return p;
    p = jt_skip_ws(p);
    char open = *p;
    if (open == '"')
        return jt_skip_string(p);
    if (open == '[' || open == '{') {
        char close = open == '[' ? ']' : '}';
        int depth = 0;
        while (*p) {
            if (*p == '"') {
                p = jt_skip_string(p);
                continue;
            }
            if (*p == open)
                depth++;
            else if (*p == close && --depth == 0)
                return p + 1;
            p++;
        }
        return p;
    }
    while (*p && !_qo_json_ws((unsigned char)*p) && *p != ',' && *p != ']' && *p != '}')
        p++;
    return p;
}

/* Plain heap string: the decoded string whose opening quote is at p, or
 * null when it is not closed. */
static char *jt_decode_closed(const char *p)
{
    const char *q;
    char *s = _jp_read_string_nul(p + 1, &q);
    if (*q == '"')
        return s;
    free(s);
    return NULL;
}

char *json_read_value(const char *p)
{
    if (!p)
        return qo_strbuf(0);
    p = jt_skip_ws(p);
    if (*p == '"') {
        const char *q;
        return qo_arena_record(_jp_read_string_nul(p + 1, &q));
    }
    const char *e = json_skip_value(p);
    while (e > p && _qo_json_ws((unsigned char)e[-1]))
        e--;
    return _qo_strndup_rec(p, (size_t)(e - p));
}

/* Walks the members of an object text. Behind the name's closing quote
 * only whitespace and ":" may stand; anything else ends the walk, as does
 * an unterminated name, so that no step goes past the NUL. */
const char *_json_next_member(const char **next, char **key)
{
    const char *p = jt_skip_ws(*next);
    if (*p == ',')
        p = jt_skip_ws(p + 1);
    if (*p != '"')
        return NULL;
    const char *close;
    char *name = _jp_read_string_nul(p + 1, &close);
    p = *close ? jt_skip_ws(close + 1) : close;
    if (*p != ':') {
        free(name);
        return NULL;
    }
    const char *value = jt_skip_ws(p + 1);
    *key = name;
    *next = json_skip_value(value);
    return value;
}

/* ---- array elements ------------------------------------------------------
 * The one walk over the elements of an array text, behind json_array_len,
 * json_array_get and the index steps of json_get. An element starts at its
 * first byte that is no whitespace and ends where json_skip_value ends it;
 * where that makes no progress (a NUL, or a stray "," "]" or "}") the array
 * has ended. Behind an element, whitespace, then "]" or the NUL end the
 * array; a "," is stepped over (a NUL right behind it ends the array) and
 * the next element is looked for from the byte after it, so ", ]" holds one
 * more, empty element; any other byte starts the next element where it
 * stands. An element is skipped only to go on to the next, so that a path
 * step does not scan the element it goes into twice. */
typedef struct jt_elems {
    const char *at; /* where the current element is looked for; null at the end */
    int comma;      /* a "," stood behind the element last stepped over */
} jt_elems;

/* The walk of the array whose "[" is at open. */
static void jt_elems_start(jt_elems *w, const char *open)
{
    w->at = jt_skip_ws(open + 1);
    w->comma = 0;
}

/* The first byte of the current element, or null when the array has ended.
 * (json_skip_value makes no progress exactly at these four bytes.) */
static const char *jt_elems_at(jt_elems *w)
{
    const char *p = w->at;
    if (p && (!*p || *p == ',' || *p == ']' || *p == '}'))
        w->at = p = NULL;
    return p ? jt_skip_ws(p) : NULL;
}

/* Steps behind the current element. */
static void jt_elems_next(jt_elems *w)
{
    const char *q = jt_skip_ws(json_skip_value(w->at));
    w->comma = *q == ',';
    if (!*q || *q == ']' || (w->comma && !q[1]))
        w->at = NULL;
    else
        w->at = w->comma ? q + 1 : q;
}

static qo_value jt_none(void)
{
    return QO_WORD(qo_strbuf(0));
}

/* "key": anywhere in the text. */
static qo_value jt_get_plain(const char *json, const char *key)
{
    size_t klen = strlen(key);
    char local[512];
    size_t need = klen + 4;
    char *pat = need <= sizeof local ? local : malloc(need);
    if (!pat)
        return jt_none();
    pat[0] = '"';
    memcpy(pat + 1, key, klen);
    memcpy(pat + 1 + klen, "\":", 3);
    const char *hit = strstr(json, pat);
    if (pat != local)
        free(pat);
    return hit ? QO_WORD(json_read_value(hit + klen + 3)) : jt_none();
}

/* One step of a path at p into the value there: the position of the
 * member or element named by seg, or null. */
static const char *jt_step(const char *p, const char *seg)
{
    p = jt_skip_ws(p);
    if (*p == '{')
        return json_find_key(p, seg);
    if (*p != '[' || !*seg)
        return NULL;
    uint64_t index = 0;
    for (const char *d = seg; *d; d++) {
        if (!_qo_is_digit((unsigned char)*d))
            return NULL;
        index = index > UINT64_MAX / 10 - 1 ? UINT64_MAX : index * 10 + (uint64_t)(*d - '0');
    }
    /* A path steps only over elements that a "," separates. */
    jt_elems w;
    jt_elems_start(&w, p);
    const char *el;
    for (uint64_t i = 0; (el = jt_elems_at(&w)) != NULL; i++) {
        if (i == index)
            return el;
        jt_elems_next(&w);
        if (!w.comma)
            return NULL;
    }
    return NULL;
}

static qo_value jt_get_path(const char *json, const char *path)
{
    const char *p = jt_skip_ws(json);
    char local[256];
    for (const char *seg = path;;) {
        const char *dot = strchr(seg, '.');
        size_t n = dot ? (size_t)(dot - seg) : strlen(seg);
        char *copy = n < sizeof local ? local : malloc(n + 1);
        if (!copy)
            return jt_none();
        memcpy(copy, seg, n);
        copy[n] = '\0';
        p = jt_step(p, copy);
        if (copy != local)
            free(copy);
        if (!p)
            return jt_none();
        if (!dot)
            return QO_WORD(json_read_value(p));
        seg = dot + 1;
    }
}

qo_value json_get(qo_value json, qo_value key)
{
    if (!json || !key)
        return jt_none();
    if (!strchr(QO_STR(key), '.'))
        return jt_get_plain(QO_STR(json), QO_STR(key));
    return jt_get_path(QO_STR(json), QO_STR(key));
}

/* The value of a top-level key, or null (also for null arguments). */
static const char *jt_find(qo_value json, qo_value key)
{
    return json_find_key(QO_STR(json), QO_STR(key));
}

/* Plain heap string: the string whose opening quote is at p, decoded; ""
 * when p is no closed string. */
static qo_value jt_plain_string_at(const char *p)
{
    char *s = p && *p == '"' ? jt_decode_closed(p) : NULL;
    return QO_WORD(s ? s : _qo_plain_empty());
}

qo_value json_get_string(qo_value json, qo_value key)
{
    return jt_plain_string_at(jt_find(json, key));
}

/* A found value that is a number or literal; null for a string, array,
 * object or a missing key. */
static const char *jt_scalar(qo_value json, qo_value key)
{
    const char *v = jt_find(json, key);
    return v && *v != '"' && *v != '[' && *v != '{' ? v : NULL;
}

qo_value json_get_int(qo_value json, qo_value key)
{
    const char *v = jt_scalar(json, key);
    return v ? (qo_value)strtoll(v, NULL, 10) : 0;
}

qo_value json_get_float(qo_value json, qo_value key)
{
    const char *v = jt_scalar(json, key);
    return _qo_double_bits(v ? strtod(v, NULL) : 0.0);
}

qo_value json_get_bool(qo_value json, qo_value key)
{
    const char *v = jt_find(json, key);
    return v && strncmp(v, "true", 4) == 0;
}

qo_value json_get_raw(qo_value json, qo_value key)
{
    _qo_fs_read_clear();
    const char *v = jt_find(json, key);
    if (!v)
        return jt_none();
    return QO_WORD(_qo_strndup_rec(v, (size_t)(json_skip_value(v) - v)));
}

qo_value json_set(qo_value json, qo_value key, qo_value value)
{
    const char *text = _qo_sv(json);
    jb_buf qkey;
    jb_init(&qkey);
    jb_emit_escaped(&qkey, _qo_sv(key));
    jb_buf out;
    jb_init(&out);
    if (!*text) {
        jb_putc(&out, '{');
        jb_puts(&out, qkey.data);
        jb_putc(&out, ':');
        jb_emit_word(&out, value);
        jb_putc(&out, '}');
        free(qkey.data);
        return QO_WORD(out.data);
    }
    /* The key as it stands in the text: its escaped form, found without
     * the quotes. */
    qkey.data[qkey.len - 1] = '\0';
    const char *old = json_find_key(text, qkey.data + 1);
    qkey.data[qkey.len - 1] = '"';
    const char *close = old ? NULL : strrchr(text, '}');
    if (old) {
        jb_putn(&out, text, (size_t)(old - text));
        jb_emit_word(&out, value);
        jb_puts(&out, json_skip_value(old));
    } else if (!close) {
        jb_puts(&out, text);
    } else {
        jb_putn(&out, text, (size_t)(close - text));
        const char *q = close;
        while (q > text && _qo_json_ws((unsigned char)q[-1]))
            q--;
        if (q > text && q[-1] != '{')
            jb_putc(&out, ',');
        jb_puts(&out, qkey.data);
        jb_putc(&out, ':');
        jb_emit_word(&out, value);
        jb_puts(&out, close);
    }
    free(qkey.data);
    return QO_WORD(out.data);
}

/* Starts the walk of the array text; 0 when the text is no array. */
static int jt_array_start(jt_elems *w, const char *text)
{
    if (!text)
        return 0;
    const char *p = jt_skip_ws(text);
    if (*p != '[')
        return 0;
    jt_elems_start(w, p);
    return 1;
}

qo_value json_array_len(qo_value text)
{
    jt_elems w;
    qo_value count = 0;
    if (jt_array_start(&w, QO_STR(text)))
        for (; jt_elems_at(&w); jt_elems_next(&w))
            count++;
    return count;
}

/* Element index of the array text and its end, or null. */
static const char *jt_array_element(const char *text, qo_value index, const char **end)
{
    jt_elems w;
    if (index < 0 || !jt_array_start(&w, text))
        return NULL;
    const char *el;
    for (qo_value i = 0; (el = jt_elems_at(&w)) != NULL; i++, jt_elems_next(&w)) {
        if (i == index) {
            *end = json_skip_value(el);
            return el;
        }
    }
    return NULL;
}

qo_value json_array_get(qo_value text, qo_value index)
{
    const char *end;
    const char *p = jt_array_element(QO_STR(text), index, &end);
    return p ? QO_WORD(_qo_strndup_rec(p, (size_t)(end - p))) : jt_none();
}

qo_value json_array_get_string(qo_value text, qo_value index)
{
    const char *end;
    return jt_plain_string_at(jt_array_element(QO_STR(text), index, &end));
}

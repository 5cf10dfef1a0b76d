/*
 * html_sanitize.c - one pass over untrusted HTML that keeps only the tags
 * and attributes a policy allows.
 *
 * No tree is built: text is escaped as it streams through, markup that is
 * not a tag is dropped, the contents of script-like containers are dropped
 * with them, and every other tag is looked up in the policy text afresh.
 * The policy is a JSON object from tag names to arrays of attribute names.
 * Attributes that carry URLs keep only http, https, mailto and relative
 * references, judged on the value as a browser would decode it. The output
 * closes every element it opens and no other, so it cannot reach into the
 * page it is placed in.
 */
#include "http_internal.h"

#include <stdlib.h>
#include <string.h>

typedef struct html_buf {
    char *data;
    int64_t len;
    int64_t cap;
} html_buf;

/* A name and its length, so that lookups compare lengths first. */
typedef struct html_name {
    const char *s;
    size_t n;
} html_name;
#define HTML_NAME(text) {text, sizeof text - 1}

static const html_name html_dangerous_names[] = {
    HTML_NAME("script"), HTML_NAME("style"), HTML_NAME("iframe"), HTML_NAME("object"),
    HTML_NAME("embed"), HTML_NAME("form"), HTML_NAME("noscript"), HTML_NAME("noembed"),
    HTML_NAME("template"), HTML_NAME("svg"), HTML_NAME("math"), HTML_NAME("frame"),
    HTML_NAME("frameset"), HTML_NAME("applet"), HTML_NAME("audio"), HTML_NAME("video"),
    HTML_NAME("source"), HTML_NAME("track"),
    {NULL, 0},
};

static const html_name html_void_names[] = {
    HTML_NAME("area"), HTML_NAME("base"), HTML_NAME("br"), HTML_NAME("col"), HTML_NAME("embed"),
    HTML_NAME("hr"), HTML_NAME("img"), HTML_NAME("input"), HTML_NAME("link"), HTML_NAME("meta"),
    HTML_NAME("param"), HTML_NAME("source"), HTML_NAME("track"), HTML_NAME("wbr"),
    {NULL, 0},
};

/* Attributes whose value a browser loads or navigates to as one URL. */
static const html_name html_url_attr_names[] = {
    HTML_NAME("src"), HTML_NAME("href"), HTML_NAME("action"), HTML_NAME("formaction"),
    HTML_NAME("xlink:href"), HTML_NAME("poster"), HTML_NAME("cite"), HTML_NAME("background"),
    HTML_NAME("longdesc"), HTML_NAME("data"), HTML_NAME("codebase"),
    {NULL, 0},
};

static void html_buf_reserve(html_buf *b, size_t extra)
{
    size_t need = _qo_size_add(_qo_size_add((size_t)b->len, extra), 1);
    if (need <= (size_t)b->cap)
        return;
    size_t cap = (size_t)b->cap;
    while (cap < need)
        cap = _qo_size_mul(cap, 2);
    b->data = _qo_xrealloc(b->data, cap);
    b->cap = (int64_t)cap;
}

static void html_buf_putn(html_buf *b, const char *s, size_t n)
{
    html_buf_reserve(b, n);
    memcpy(b->data + b->len, s, n);
    b->len += (int64_t)n;
}

static void html_buf_putc(html_buf *b, char c)
{
    html_buf_putn(b, &c, 1);
}

static void html_buf_puts(html_buf *b, const char *s)
{
    if (s)
        html_buf_putn(b, s, strlen(s));
}

static void html_buf_put_lower(html_buf *b, const char *s, size_t n)
{
    html_buf_reserve(b, n);
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        b->data[b->len++] = (char)(_qo_is_upper(c) ? c + 32 : c);
    }
}

static int html_iemem(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (_qo_is_upper(x))
            x += 32;
        if (_qo_is_upper(y))
            y += 32;
        if (x != y)
            return 0;
    }
    return 1;
}

static int html_in_names(const html_name *names, const char *name, size_t len)
{
    if (!name)
        return 0;
    for (; names->s; names++)
        if (names->n == len && html_iemem(names->s, name, len))
            return 1;
    return 0;
}

static int html_is_void(const char *name, size_t len)
{
    return html_in_names(html_void_names, name, len);
}

static int html_is_dangerous_container(const char *name, size_t len)
{
    return html_in_names(html_dangerous_names, name, len);
}

static int html_is_name_byte(unsigned char c)
{
    return _qo_is_alnum(c) || c == '-' || c == ':' || c == '_';
}

/* Tab, line feed, carriage return and space: both HTML's separators here and
 * JSON's white space in the policy. */
static int html_is_ws(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

/* ---- the policy ------------------------------------------------------- */

/* The "]" that closes the array opening at p, or null. */
static const char *html_skip_array(const char *p)
{
    int64_t depth = 0;
    for (; *p; p++) {
        if (*p == '"') {
            for (p++; *p && *p != '"'; p++)
                if (*p == '\\' && p[1])
                    p++;
            if (!*p)
                return NULL;
        } else if (*p == '[') {
            depth++;
        } else if (*p == ']' && --depth == 0) {
            return p;
        }
    }
    return NULL;
}

/* The policy entry that allows a tag. Its ordinal (its place among the
 * entries) names the tag's kind: a name always finds the same first entry,
 * and the entry's key equals the name ignoring case. */
typedef struct html_entry {
    size_t ordinal;
    const char *key; /* in the policy text, as long as the name */
    size_t key_len;
    const char *arr; /* the attribute array text, "[" to "]" */
    size_t arr_len;
} html_entry;

/* 1 when the policy allows the tag, with its entry in *e. Anything malformed
 * ends the search. */
static int html_policy_find(const char *policy, const char *name, size_t len, html_entry *e)
{
    const char *p = policy;
    while (html_is_ws((unsigned char)*p))
        p++;
    if (*p++ != '{')
        return 0;
    for (size_t ordinal = 0;; ordinal++) {
        /* Between entries white space, commas and every other byte up to ','
         * are passed over; any byte above it but a quote (a "}") ends the
         * object. */
        while (*p && *p != '"' && (unsigned char)*p <= ',')
            p++;
        if (*p != '"')
            return 0;
        const char *key = ++p;
        const char *close = strchr(key, '"');
        if (!close)
            return 0;
        p = close + 1;
        while (html_is_ws((unsigned char)*p))
            p++;
        if (*p++ != ':')
            return 0;
        while (html_is_ws((unsigned char)*p))
            p++;
        if (*p != '[')
            return 0;
        const char *end = html_skip_array(p);
        if (!end)
            return 0;
        if ((size_t)(close - key) == len && html_iemem(key, name, len)) {
            *e = (html_entry){ordinal, key, len, p, (size_t)(end - p) + 1};
            return 1;
        }
        p = end + 1;
    }
}

/* 1 when the attribute array lists name. Its elements are strings separated
 * by white space and commas; the first element of another kind ends the
 * search. */
static int html_attr_listed(const char *arr, size_t arr_len, const char *name, size_t len)
{
    if (arr_len < 3)
        return 0;
    const char *p = arr + 1, *end = arr + arr_len - 1;
    for (;;) {
        while (p < end && (html_is_ws((unsigned char)*p) || *p == ','))
            p++;
        if (p >= end || *p != '"')
            return 0;
        const char *s = ++p;
        while (p < end && *p != '"')
            p += (*p == '\\' && p + 1 < end) ? 2 : 1;
        if (p >= end)
            return 0;
        if ((size_t)(p - s) == len && html_iemem(s, name, len))
            return 1;
        p++;
    }
}

/* ---- URL attributes ---------------------------------------------------- */

/* The scheme test on one decoded URL: relative references and the http,
 * https and mailto schemes pass. */
static int html_url_ok(const char *v, size_t n)
{
    size_t i = 0;
    while (i < n && (v[i] == ' ' || (v[i] >= 9 && v[i] <= 13)))
        i++;
    if (i == n || v[i] == '#' || v[i] == '/' || v[i] == '?')
        return 1;
    size_t k = i;
    while (k < n && v[k] != ':' && v[k] != '#' && v[k] != '/' && v[k] != '?')
        k++;
    if (k == n || v[k] != ':')
        return 1;
    char scheme[32];
    size_t sl = 0;
    for (size_t j = i; j < k; j++) {
        unsigned char c = (unsigned char)v[j];
        if (c >= 9 && c <= 13)
            continue;
        if (sl < 31)
            scheme[sl++] = (char)(_qo_is_upper(c) ? c + 32 : c);
    }
    return (sl == 4 && memcmp(scheme, "http", 4) == 0) || (sl == 5 && memcmp(scheme, "https", 5) == 0) ||
           (sl == 6 && memcmp(scheme, "mailto", 6) == 0);
}

/* The separators of URL lists ("srcset", "ping"): ASCII white space. */
static int html_is_list_ws(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

/* Every URL of a space-separated list ("ping") passes. */
static int html_url_list_ok(const char *v, size_t n)
{
    size_t i = 0;
    while (i < n) {
        while (i < n && html_is_list_ws((unsigned char)v[i]))
            i++;
        size_t b = i;
        while (i < n && !html_is_list_ws((unsigned char)v[i]))
            i++;
        if (i > b && !html_url_ok(v + b, i - b))
            return 0;
    }
    return 1;
}

/* Every image candidate URL of a "srcset" passes. A candidate is a URL, then
 * optional descriptors up to a comma outside parentheses; a URL that ends in
 * commas ends its candidate there. */
static int html_srcset_ok(const char *v, size_t n)
{
    size_t i = 0;
    while (i < n) {
        while (i < n && (html_is_list_ws((unsigned char)v[i]) || v[i] == ','))
            i++;
        size_t b = i;
        while (i < n && !html_is_list_ws((unsigned char)v[i]))
            i++;
        size_t e = i;
        int ended = 0;
        while (e > b && v[e - 1] == ',') {
            e--;
            ended = 1;
        }
        if (e > b && !html_url_ok(v + b, e - b))
            return 0;
        if (ended)
            continue;
        int parens = 0;
        for (; i < n && (parens || v[i] != ','); i++) {
            if (v[i] == '(')
                parens = 1;
            else if (v[i] == ')')
                parens = 0;
        }
    }
    return 1;
}

/* 1 when an allowed attribute may keep this value: attributes that carry
 * URLs must carry acceptable ones once references are decoded. */
static int html_attr_value_ok(const char *name, size_t len, const char *v, size_t n)
{
    int single = html_in_names(html_url_attr_names, name, len);
    int srcset = len == 6 && html_iemem(name, "srcset", 6);
    int ping = len == 4 && html_iemem(name, "ping", 4);
    if ((!single && !srcset && !ping) || n == 0)
        return 1;
    char *decoded = _qo_xmalloc(n + 1);
    size_t dn = _html_decode_attr(v, n, decoded);
    int ok = single ? html_url_ok(decoded, dn) : srcset ? html_srcset_ok(decoded, dn) : html_url_list_ok(decoded, dn);
    free(decoded);
    return ok;
}

/* ---- nesting ------------------------------------------------------------ */

/* The open elements of one kind: the key to write in their closing tags
 * (its lower case is the tag name's) and how many are open. */
typedef struct html_kind {
    const char *key;
    size_t len;
    size_t open;
} html_kind;

/* The elements the output has opened and not closed. Counting them by kind
 * tells in one step whether a closing tag closes anything, so no input can
 * make the pass walk the stack once per tag. Both arrays are bounded by
 * their inputs: one open element per three bytes of HTML ("<b>"), one kind
 * per five bytes of policy ("":[]). */
typedef struct html_nest {
    size_t *stack; /* the kind of each open element, innermost last */
    size_t depth;
    size_t stack_cap;
    html_kind *kinds; /* by entry ordinal; zeroed until used */
    size_t kinds_cap;
} html_nest;

static void html_nest_push(html_nest *nest, const html_entry *e)
{
    if (e->ordinal >= nest->kinds_cap) {
        size_t cap = nest->kinds_cap ? nest->kinds_cap : 16;
        while (cap <= e->ordinal)
            cap = _qo_size_mul(cap, 2);
        nest->kinds = _qo_xrealloc(nest->kinds, _qo_size_mul(cap, sizeof *nest->kinds));
        memset(nest->kinds + nest->kinds_cap, 0, (cap - nest->kinds_cap) * sizeof *nest->kinds);
        nest->kinds_cap = cap;
    }
    if (nest->depth == nest->stack_cap) {
        nest->stack_cap = nest->stack_cap ? _qo_size_mul(nest->stack_cap, 2) : 16;
        nest->stack = _qo_xrealloc(nest->stack, _qo_size_mul(nest->stack_cap, sizeof *nest->stack));
    }
    html_kind *k = &nest->kinds[e->ordinal];
    k->key = e->key;
    k->len = e->key_len;
    k->open++;
    nest->stack[nest->depth++] = e->ordinal;
}

/* Writes the closing tags of the innermost open elements until depth are
 * left. */
static void html_nest_close_to(html_buf *out, html_nest *nest, size_t depth)
{
    while (nest->depth > depth) {
        html_kind *k = &nest->kinds[nest->stack[--nest->depth]];
        k->open--;
        html_buf_puts(out, "</");
        html_buf_put_lower(out, k->key, k->len);
        html_buf_putc(out, '>');
    }
}

/* An allowed closing tag of kind e: it closes the innermost open element of
 * its kind, and first the elements opened inside that one, as a browser's
 * tree builder does for "<b><i>x</b>". When none is open it closes nothing
 * the output opened and is dropped. */
static void html_nest_close(html_buf *out, html_nest *nest, const html_entry *e)
{
    if (e->ordinal >= nest->kinds_cap || nest->kinds[e->ordinal].open == 0)
        return;
    size_t depth = nest->depth;
    while (nest->stack[depth - 1] != e->ordinal)
        depth--;
    html_nest_close_to(out, nest, depth - 1);
}

/* ---- tags --------------------------------------------------------------- */

/* Writes the attributes in s[p, end) that the tag's array allows. */
static void html_put_attrs(html_buf *out, const char *s, size_t p, size_t end, const html_entry *e)
{
    while (p < end) {
        while (p < end && (html_is_ws((unsigned char)s[p]) || s[p] == '/'))
            p++;
        if (p >= end)
            break;
        size_t nb = p;
        while (p < end && !html_is_ws((unsigned char)s[p]) && s[p] != '/' && s[p] != '=' && s[p] != '>')
            p++;
        size_t nl = p - nb, q = p;
        while (q < end && html_is_ws((unsigned char)s[q]))
            q++;
        int has_value = q < end && s[q] == '=';
        size_t vb = 0, vl = 0;
        if (has_value) {
            q++;
            while (q < end && html_is_ws((unsigned char)s[q]))
                q++;
            vb = q;
            if (q < end && (s[q] == '"' || s[q] == '\'')) {
                const char *close = memchr(s + q + 1, s[q], end - q - 1);
                vb = q + 1;
                p = close ? (size_t)(close - s) + 1 : end;
                vl = (close ? (size_t)(close - s) : end) - vb;
            } else {
                while (q < end && !html_is_ws((unsigned char)s[q]) && s[q] != '>')
                    q++;
                vl = q - vb;
                p = q;
            }
        } else if (nl == 0) {
            p++; /* a stray byte that starts no name: step over it */
            continue;
        }
        if (!html_attr_listed(e->arr, e->arr_len, s + nb, nl) || !html_attr_value_ok(s + nb, nl, s + vb, vl))
            continue;
        html_buf_putc(out, ' ');
        html_buf_put_lower(out, s + nb, nl);
        if (!has_value)
            continue;
        html_buf_puts(out, "=\"");
        for (size_t k = vb; k < vb + vl; k++) {
            char c = s[k];
            if (c == '>')
                html_buf_puts(out, "&gt;");
            else if (c == '<')
                html_buf_puts(out, "&lt;");
            else if (c == '"')
                html_buf_puts(out, "&quot;");
            else
                html_buf_putc(out, c);
        }
        html_buf_putc(out, '"');
    }
}

/* The index just behind the first c at or after from, or n when none. */
static size_t html_past(const char *s, size_t n, size_t from, char c)
{
    const char *hit = from < n ? memchr(s + from, c, n - from) : NULL;
    return hit ? (size_t)(hit - s) + 1 : n;
}

/* Handles the "<" at s[i]; returns where reading goes on (n ends the pass). */
static size_t html_markup(html_buf *out, html_nest *nest, const char *s, size_t n, size_t i, const char *policy)
{
    if (i + 1 >= n) {
        html_buf_puts(out, "&lt;");
        return n;
    }
    if (s[i + 1] == '?')
        return html_past(s, n, i + 2, '>');
    if (s[i + 1] == '!') {
        if (i + 3 < n && s[i + 2] == '-' && s[i + 3] == '-') {
            if (n - (i + 4) < 3)
                return n;
            const char *close = memmem(s + i + 4, n - (i + 4), "-->", 3);
            return close ? (size_t)(close - s) + 3 : n;
        }
        return html_past(s, n, i + 2, '>');
    }

    int closing = s[i + 1] == '/';
    size_t ns = i + 1 + (size_t)closing;
    if (ns >= n || !_qo_is_alpha((unsigned char)s[ns])) {
        html_buf_puts(out, "&lt;");
        return i + 1;
    }
    size_t ne = ns;
    while (ne < n && html_is_name_byte((unsigned char)s[ne]))
        ne++;
    if (ne >= n)
        return n;

    size_t gt = ne;
    int self_closing = 0;
    for (;;) {
        if (gt >= n)
            return n;
        char c = s[gt];
        if (c == '"' || c == '\'') {
            const char *close = memchr(s + gt + 1, c, n - gt - 1);
            if (!close)
                return n;
            gt = (size_t)(close - s) + 1;
        } else if (c == '/' && gt + 1 < n && s[gt + 1] == '>') {
            self_closing = 1;
            gt++;
            break;
        } else if (c == '>') {
            break;
        } else {
            gt++;
        }
    }

    const char *name = s + ns;
    size_t len = ne - ns;
    if (!closing && html_is_dangerous_container(name, len)) {
        if (self_closing || html_is_void(name, len))
            return gt + 1;
        /* Drop through the first closing tag of the same name; nesting is not
         * counted. */
        for (size_t k = gt + 1;;) {
            const char *lt = k < n ? memmem(s + k, n - k, "</", 2) : NULL;
            if (!lt)
                return n;
            size_t a = (size_t)(lt - s) + 2, b = a;
            while (b < n && html_is_name_byte((unsigned char)s[b]))
                b++;
            if (b - a == len && html_iemem(s + a, name, len))
                return html_past(s, n, b, '>');
            k = a;
        }
    }

    html_entry e;
    if (!html_policy_find(policy, name, len, &e))
        return gt + 1;
    int is_void = html_is_void(name, len);
    if (closing) {
        if (!is_void)
            html_nest_close(out, nest, &e);
        return gt + 1;
    }
    html_buf_putc(out, '<');
    html_buf_put_lower(out, name, len);
    html_put_attrs(out, s, ne, self_closing ? gt - 1 : gt, &e);
    html_buf_putc(out, '>');
    /* A browser ignores "/>" on an element that is not void: it is open. */
    if (!is_void)
        html_nest_push(nest, &e);
    return gt + 1;
}

qo_value qo_html_sanitize(qo_value html, qo_value policy)
{
    if (!html)
        return QO_WORD(qo_strdup(""));
    const char *s = QO_STR(html);
    const char *pol = policy ? QO_STR(policy) : "{}";
    size_t n = strlen(s);
    html_buf out = {_qo_xmalloc(256), 0, 256};
    html_nest nest = {0};
    for (size_t i = 0; i < n;) {
        size_t plain = strcspn(s + i, "<>\"'");
        html_buf_putn(&out, s + i, plain);
        i += plain;
        if (i == n)
            break;
        char c = s[i];
        if (c == '<') {
            i = html_markup(&out, &nest, s, n, i, pol);
            continue;
        }
        html_buf_puts(&out, c == '"' ? "&quot;" : c == '\'' ? "&#39;" : "&gt;");
        i++;
    }
    /* Whatever is still open closes here, also when the pass ended early. */
    html_nest_close_to(&out, &nest, 0);
    free(nest.stack);
    free(nest.kinds);
    char *result = _qo_strndup_rec(out.data, (size_t)out.len);
    free(out.data);
    return QO_WORD(result);
}

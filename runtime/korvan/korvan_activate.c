/*
 * korvan_activate.c - the memory query: one question put to every peer in
 * turn, and the elements of their answers gathered into result maps,
 * weighted by the strength of this agent's relation to each peer.
 *
 * Replies come from outside, so the walk over them trusts nothing: every
 * step moves forward or ends the walk, and each element is read with a NUL
 * put just behind it, so that a lookup inside one element cannot run on
 * into the next and take a value from there.
 */
#include "korvan_internal.h"

#include <stdlib.h>
#include <string.h>

/* A reply that says why it could not answer rather than answering. */
static int korvan_reply_failed(const char *reply)
{
    return !*reply || (reply[0] == '{' && strstr(reply, "\"error\""));
}

/* The element's own strength, when it gives a usable one: its top-level
 * "activation_strength" read as a number from its first byte, taken when
 * it lies in (0, 100]; 1 otherwise (absent, a string, an array, an object,
 * no number, zero, negative, too large or NaN). */
static double korvan_element_factor(const char *element)
{
    const char *p = json_find_key(element, "activation_strength");
    double v = 0;
    if (p && *p != '"' && *p != '[' && *p != '{')
        v = strtod(p, NULL);
    return v > 0 && v <= 100 ? v : 1.0;
}

/* The result map of the element from element to end (a NUL stands at
 * end). */
static qo_value korvan_result_map(const char *element, const char *end, const char *source, double w)
{
    const char *node = json_find_key(element, "node");
    const char *node_end = node ? json_skip_value(node) : NULL;
    if (!node || node_end == node) {
        node = element;
        node_end = end;
    }
    qo_value m = qo_map_new(0);
    m = qo_map_set(m, _mevrid_rec_str("node"), QO_WORD(_qo_strndup_rec(node, (size_t)(node_end - node))));
    m = qo_map_set(m, _mevrid_rec_str("source_vyr"), _mevrid_rec_str(source));
    m = qo_map_set(m, _mevrid_rec_str("activation_strength"),
                   _qo_double_bits(w * korvan_element_factor(element)));
    return m;
}

qo_value _korvan_take_results(qo_value list, char *reply, const char *source, double w)
{
    char *p = (char *)_qo_json_skip_ws(reply, NULL);
    if (*p == '{') {
        p = (char *)json_find_key(p, "results");
        if (!p || *p != '[')
            return list;
    } else if (*p != '[') {
        return list;
    }
    p = (char *)_qo_json_skip_ws(p + 1, NULL);
    while (*p && *p != ']') {
        char *end = (char *)json_skip_value(p);
        /* No value starts here (a stray "}"): the array is over. */
        if (end == p)
            break;
        char kept = *end;
        *end = '\0';
        list = qo_list_append(list, korvan_result_map(p, end, source, w));
        *end = kept;
        for (p = end; _qo_json_ws((unsigned char)*p) || *p == ','; p++)
            ;
    }
    return list;
}

/* Takes one peer's reply into the list at ctx. */
static void korvan_gather(void *ctx, char *reply, int is_error, const char *id_text, const char *peer)
{
    if (is_error || korvan_reply_failed(reply)) {
        _korvan_drop_reply(reply, is_error);
        return;
    }
    qo_value *list = ctx;
    *list = _korvan_take_results(*list, reply, id_text, _korvan_answer_weight(peer));
    free(reply);
}

/* A new list of result maps with the keys "node" (recorded raw JSON text),
 * "source_vyr" (recorded id of the answering channel) and
 * "activation_strength" (a double's bits), in channel order and, within a
 * channel, in the order of its answer; empty when nothing answered. */
qo_value korvan_activate(qo_value query)
{
    qo_value list = QO_WORD(list_alloc(4));
    jb_buf body;
    jb_init(&body);
    jb_putc(&body, '{');
    _korvan_put_member(&body, "query", QO_STR(query), 1);
    jb_putc(&body, '}');
    _korvan_broadcast("/api/activate", body.data, korvan_gather, &list);
    free(body.data);
    return list;
}

/*
 * manifest.cc - the three declarations of "manifest.qo":
 *
 *     package "name"
 *     entry "main.qo"
 *     c_source "native/file.c"
 *
 * A line counts when, trimmed, it begins with the keyword and one space and
 * the trimmed rest begins with a double quote; the value runs to the next
 * double quote, and what follows it is ignored. Other lines are ignored.
 */
#include "qob_internal.h"

/* The value of one trimmed line for keyword (which ends in its space), or
 * null when the line is no valid declaration of that kind. */
static qo_value mf_value(qo_value line, qo_value keyword)
{
    if (!str_starts_with(line, keyword))
        return 0;
    qo_value rest = str_trim(str_slice(line, str_len(keyword), str_len(line)));
    if (!str_starts_with(rest, _qob_word("\"")))
        return 0;
    qo_value body = str_slice(rest, 1, str_len(rest));
    qo_value close = str_index_of(body, _qob_word("\""));
    return close < 0 ? 0 : str_slice(body, 0, close);
}

/* Every valid value of keyword, in line order; with first_only, at most
 * the first. */
static qo_value mf_values(qo_value text, const char *keyword, bool first_only)
{
    qo_value found = qo_list_empty();
    qo_value lines = str_split(text, _qob_word("\n"));
    for (qo_value i = 0, n = qo_list_len(lines); i < n; i++) {
        qo_value v = mf_value(str_trim(qo_list_get(lines, i)), _qob_word(keyword));
        if (!v)
            continue;
        found = qo_list_append(found, v);
        if (first_only)
            break;
    }
    qo_release(lines);
    return found;
}

/* The first valid value of keyword, or a copy of def. */
static qo_value mf_first(qo_value text, const char *keyword, const char *def)
{
    qo_value found = mf_values(text, keyword, true);
    qo_value v = qo_list_len(found) ? qo_list_get(found, 0) : str_concat(_qob_word(def), 0);
    qo_release(found);
    return v;
}

qo_value parse_manifest_entry(qo_value text)
{
    return mf_first(text, "entry ", "");
}

qo_value parse_manifest_name(qo_value text)
{
    return mf_first(text, "package ", "out");
}

qo_value parse_manifest_c_sources(qo_value text)
{
    return mf_values(text, "c_source ", false);
}

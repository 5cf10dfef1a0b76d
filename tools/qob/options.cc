/*
 * options.cc - qob's command-line options: exact words and "name=value".
 */
#include "qob_internal.h"

// Linear scans of the argument list that leave it unchanged and stop at the first match, so the
// earliest duplicate wins.
qo_value flag_bool(qo_value args, qo_value word)
{
    for (qo_value i = 0, n = qo_list_len(args); i < n; i++)
        if (str_eq(qo_list_get(args, i), word))
            return 1;
    return 0;
}

qo_value flag_val(qo_value args, qo_value name, qo_value def)
{
    // With "=" in the prefix, name "--out" matches "--out=x" but neither "--output=x" nor a bare
    // "--out".
    qo_value prefix = _qob_cat(name, "=");
    for (qo_value i = 0, n = qo_list_len(args); i < n; i++) {
        qo_value a = qo_list_get(args, i);
        if (str_starts_with(a, prefix))
            return str_slice(a, str_len(prefix), str_len(a));
    }
    return def;
}

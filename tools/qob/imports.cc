/*
 * imports.cc - import lines and the walk that puts modules in build order.
 *
 * Two forms import a module, wherever the line stands in the source:
 *
 *     import "lib/x.qo"        the path as written, from the module's folder
 *     from util import f       util.qo, from the module's folder
 */
#include "qob_internal.h"

qo_value parse_import_path(qo_value line, qo_value dir)
{
    qo_value t = str_trim(line);
    if (str_starts_with(t, _qob_word("import \""))) {
        qo_value rest = str_slice(t, 8, str_len(t));
        qo_value close = str_index_of(rest, _qob_word("\""));
        if (close >= 1)
            return _qob_cat(dir, "/", str_slice(rest, 0, close));
        return str_concat(0, 0);
    }
    if (str_starts_with(t, _qob_word("from "))) {
        qo_value rest = str_slice(t, 5, str_len(t));
        qo_value space = str_index_of(rest, _qob_word(" "));
        if (space >= 1) {
            qo_value name = str_trim(str_slice(rest, 0, space));
            if (str_len(name) > 0)
                return _qob_cat(dir, "/", name, ".qo");
        }
    }
    return str_concat(0, 0);
}

/* The step's result: a new map of the two lists (the lists are carried on,
 * not copied). */
static qo_value imp_result(qo_value visited, qo_value order)
{
    return qo_map_new(2, _qob_word("visited"), visited, _qob_word("order"), order);
}

qo_value walk_imports(qo_value path, qo_value visited, qo_value order)
{
    for (qo_value i = 0, n = qo_list_len(visited); i < n; i++)
        if (str_eq(qo_list_get(visited, i), path))
            return imp_result(visited, order);
    visited = qo_list_append(visited, path);
    qo_value source = fs_read(path);
    if (str_len(source) == 0)
        return imp_result(visited, order);
    qo_value dir = dirname_of(path);
    qo_value lines = str_split(source, _qob_word("\n"));
    for (qo_value i = 0, n = qo_list_len(lines); i < n; i++) {
        qo_value dep = parse_import_path(qo_list_get(lines, i), dir);
        if (str_len(dep) == 0)
            continue;
        qo_value step = walk_imports(dep, visited, order);
        visited = qo_map_get(step, _qob_word("visited"));
        order = qo_map_get(step, _qob_word("order"));
        qo_release(step);
    }
    qo_release(lines);
    return imp_result(visited, qo_list_append(order, path));
}

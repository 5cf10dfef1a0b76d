/*
 * paths.cc - path texts of modules and their generated files, and the
 * out-of-date test. Paths are texts: nothing here resolves or normalises.
 */
#include "qob_internal.h"

qo_value dirname_of(qo_value path)
{
    qo_value slash = str_last_index_of(path, _qob_word("/"));
    return slash < 0 ? str_concat(_qob_word("."), 0) : str_slice(path, 0, slash);
}

qo_value basename_noext(qo_value path)
{
    qo_value slash = str_last_index_of(path, _qob_word("/"));
    return str_strip_suffix(str_slice(path, slash + 1, str_len(path)), _qob_word(".qo"));
}

qo_value path_with_ext(qo_value path, qo_value ext)
{
    return str_concat(str_strip_suffix(path, _qob_word(".qo")), ext);
}

qo_value file_is_newer(qo_value source, qo_value cfile)
{
    qo_value c = _qob_shell_word(cfile);
    qo_value newer = _qob_ask(_qob_cat("test -f ", c, " && test ", _qob_shell_word(source), " -nt ", c,
                                       " && echo yes || echo no"));
    if (_qob_is(newer, "yes"))
        return 1;
    qo_value exists = _qob_ask(_qob_cat("test -f ", c, " && echo exists || echo missing"));
    return _qob_is(exists, "missing") ? 1 : 0;
}

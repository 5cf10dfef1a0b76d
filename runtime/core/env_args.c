/*
 * env_args.c - the program's arguments and its environment.
 */
#include "core_internal.h"

#include <stdlib.h>

/* Set at start and read afterwards; the atomics only keep two first calls
 * of args on different threads from storing two lists. */
static qo_list *_qo_args_list;

qo_value qo_runtime_init_args(int argc, char **argv)
{
    qo_value list = qo_list_empty();
    for (int i = 1; i < argc && argv; i++)
        list = qo_list_append(list, QO_WORD(argv[i]));
    /* An earlier list is dropped without a release: its holders may still
     * use it. */
    __atomic_store_n(&_qo_args_list, (qo_list *)QO_PTR(list), __ATOMIC_RELEASE);
    return list;
}

qo_value args(void)
{
    qo_list *l = __atomic_load_n(&_qo_args_list, __ATOMIC_ACQUIRE);
    if (l)
        return QO_WORD(l);
    qo_list *fresh = QO_PTR(qo_list_empty());
    if (__atomic_compare_exchange_n(&_qo_args_list, &l, fresh, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return QO_WORD(fresh);
    qo_release(QO_WORD(fresh));
    return QO_WORD(l);
}

/* Recorded string. */
qo_value env(qo_value name)
{
    const char *v = name ? getenv(QO_STR(name)) : NULL;
    return QO_WORD(qo_strdup(v ? v : ""));
}

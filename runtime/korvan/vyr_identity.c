/*
 * vyr_identity.c - the agent's identity: five strings that qo_vyr_init
 * stores by reference, announced once on standard output.
 *
 * The pointers are the caller's own strings, which live as long as the
 * process. Senders on other threads read the korvan id while a later call
 * may replace it, so each pointer is one atomic word: a reader sees either
 * the old string or the new one, never a torn pointer.
 */
#include "korvan_internal.h"

#include <stdatomic.h>
#include <stdio.h>

static _Atomic(const char *) _qo_vyr_name;
static _Atomic(const char *) _qo_vyr_korvan_id;
static _Atomic(const char *) _qo_vyr_principal;
static _Atomic(const char *) _qo_vyr_network;
static _Atomic(const char *) _qo_vyr_mevrid;

const char *_qo_vyr_self_id(void)
{
    return atomic_load_explicit(&_qo_vyr_korvan_id, memory_order_acquire);
}

void qo_vyr_init(qo_value name, qo_value korvan_id, qo_value principal, qo_value network, qo_value mevrid)
{
    const char *n = QO_STR(name), *id = QO_STR(korvan_id), *who = QO_STR(principal);
    const char *net = network ? QO_STR(network) : "korvan-mainnet";
    const char *mem = mevrid ? QO_STR(mevrid) : KORVAN_DEFAULT_MEVRID_URL;
    atomic_store_explicit(&_qo_vyr_name, n, memory_order_release);
    atomic_store_explicit(&_qo_vyr_korvan_id, id, memory_order_release);
    atomic_store_explicit(&_qo_vyr_principal, who, memory_order_release);
    atomic_store_explicit(&_qo_vyr_network, net, memory_order_release);
    atomic_store_explicit(&_qo_vyr_mevrid, mem, memory_order_release);
    printf("[vyr] identity: name=%s korvan_id=%s principal=%s network=%s mevrid=%s\n", n ? n : "(unset)",
           id ? id : "(unset)", who ? who : "(unset)", net, mem);
    /* Peers and supervisors read the announcement from a pipe while the
     * agent runs on. */
    fflush(stdout);
}

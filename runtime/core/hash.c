/*
 * hash.c - the keyed hash of the runtime's hash tables.
 *
 * Keys of the runtime's tables come from outside input (peers, loaded
 * files, requests), so a fixed hash would let a sender choose keys that all
 * collide and make every lookup a scan. SipHash-1-3 under a key drawn once
 * per process from the kernel's random source keeps the hash unpredictable
 * while staying fast on short keys.
 */
#include "core_internal.h"

#include <pthread.h>
#include <string.h>

uint64_t _qo_siphash13(uint64_t k0, uint64_t k1, const void *data, size_t n)
{
    return _qo_siphash13_inline(k0, k1, data, n);
}

uint64_t _qo_hash_key[2];
qo_sip _qo_hash_start;
int _qo_hash_key_ready;
static pthread_once_t _hash_key_once = PTHREAD_ONCE_INIT;

static void hash_key_draw(void)
{
    _qo_os_random(_qo_hash_key, sizeof _qo_hash_key);
    _qo_hash_start = _qo_sip_start(_qo_hash_key[0], _qo_hash_key[1]);
    __atomic_store_n(&_qo_hash_key_ready, 1, __ATOMIC_RELEASE);
}

/* Only the first calls get here: later ones see the key ready. */
void _qo_hash_key_init(void)
{
    pthread_once(&_hash_key_once, hash_key_draw);
}

uint64_t _qo_hash_bytes(const void *p, size_t n)
{
    return _qo_hash_bytes_inline(p, n);
}

uint64_t _qo_hash_str(const char *s)
{
    return _qo_hash_str_inline(s);
}

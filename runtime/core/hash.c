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

static uint64_t hash_rotl(uint64_t x, int b)
{
    return (x << b) | (x >> (64 - b));
}

static uint64_t hash_load_le64(const unsigned char *p)
{
    uint64_t w;
    memcpy(&w, p, sizeof w);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    return w;
}

#define HASH_SIPROUND(v0, v1, v2, v3)                                                  \
    do {                                                                               \
        v0 += v1; v1 = hash_rotl(v1, 13); v1 ^= v0; v0 = hash_rotl(v0, 32);            \
        v2 += v3; v3 = hash_rotl(v3, 16); v3 ^= v2;                                    \
        v0 += v3; v3 = hash_rotl(v3, 21); v3 ^= v0;                                    \
        v2 += v1; v1 = hash_rotl(v1, 17); v1 ^= v2; v2 = hash_rotl(v2, 32);            \
    } while (0)

uint64_t _qo_siphash13(uint64_t k0, uint64_t k1, const void *data, size_t n)
{
    const unsigned char *p = data;
    uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
    uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
    uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
    uint64_t v3 = k1 ^ 0x7465646279746573ULL;
    size_t whole = n & ~(size_t)7;
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t m = hash_load_le64(p + i);
        v3 ^= m;
        HASH_SIPROUND(v0, v1, v2, v3);
        v0 ^= m;
    }
    /* The last word: the remaining bytes, and the length's low byte on top. */
    uint64_t last = (uint64_t)(n & 0xff) << 56;
    for (size_t i = 0; i < (n & 7); i++)
        last |= (uint64_t)p[whole + i] << (8 * i);
    v3 ^= last;
    HASH_SIPROUND(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    HASH_SIPROUND(v0, v1, v2, v3);
    HASH_SIPROUND(v0, v1, v2, v3);
    HASH_SIPROUND(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

static uint64_t _hash_key[2];
static pthread_once_t _hash_key_once = PTHREAD_ONCE_INIT;
/* Set once the key is drawn: the hash of every lookup reads it, and only
 * the first calls need pthread_once. */
static int _hash_key_ready;

static void hash_key_draw(void)
{
    _qo_os_random(_hash_key, sizeof _hash_key);
    __atomic_store_n(&_hash_key_ready, 1, __ATOMIC_RELEASE);
}

uint64_t _qo_hash_bytes(const void *p, size_t n)
{
    if (!__atomic_load_n(&_hash_key_ready, __ATOMIC_ACQUIRE))
        pthread_once(&_hash_key_once, hash_key_draw);
    return _qo_siphash13(_hash_key[0], _hash_key[1], p, n);
}

uint64_t _qo_hash_str(const char *s)
{
    return _qo_hash_bytes(s, strlen(s));
}

/*
 * bin.c - qo_bin byte buffers, the registry of live bins, and the
 * string-or-bin rule by which the cryptography reads any word as bytes.
 *
 * Telling a bin from a string by reading the tag in front of the word would
 * read memory at an arbitrary address (an integer, or a pointer into the
 * middle of something). So every bin is entered in a registry when it is
 * made: a word is read as a bin only when the registry holds it, and only
 * then is memory in front of it touched.
 */
#include "crypto_internal.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define BIN_HEADER 8u

/* Open addressing with linear probing and backward-shift deletion; 0 marks
 * an empty slot (no block lies at address 0). At most half full. */
#define BIN_REG_MIN 1024u
#define BIN_REG_MAX ((size_t)1 << 32) /* slots: the registry's hard cap */

static pthread_mutex_t _bin_reg_mu = PTHREAD_MUTEX_INITIALIZER;
static uintptr_t *_bin_reg_slots;
static size_t _bin_reg_cap;   /* a power of two, or 0 */
static size_t _bin_reg_count; /* written under the lock, read without it */

void _qo_bin_oom(void)
{
    _qo_fatal("qo_runtime: out of memory (bin)\n");
}

void _qo_wipe(void *p, size_t n)
{
    if (p && n)
        OPENSSL_cleanse(p, n);
}

static size_t bin_reg_hash(uintptr_t h, size_t mask)
{
    uint64_t x = (uint64_t)h >> 3;
    x *= 0x9E3779B97F4A7C15ull;
    return (size_t)(x >> 20) & mask;
}

static void bin_reg_put(uintptr_t *slots, size_t cap, uintptr_t h)
{
    size_t mask = cap - 1;
    size_t i = bin_reg_hash(h, mask);
    while (slots[i])
        i = (i + 1) & mask;
    slots[i] = h;
}

/* Called with the lock held. */
static void bin_reg_grow(void)
{
    size_t cap = _bin_reg_cap ? _bin_reg_cap * 2 : BIN_REG_MIN;
    if (cap > BIN_REG_MAX) {
        pthread_mutex_unlock(&_bin_reg_mu);
        _qo_bin_oom();
    }
    uintptr_t *slots = calloc(cap, sizeof *slots);
    if (!slots) {
        pthread_mutex_unlock(&_bin_reg_mu);
        _qo_bin_oom();
    }
    for (size_t i = 0; i < _bin_reg_cap; i++)
        if (_bin_reg_slots[i])
            bin_reg_put(slots, cap, _bin_reg_slots[i]);
    free(_bin_reg_slots);
    _bin_reg_slots = slots;
    _bin_reg_cap = cap;
}

static void bin_reg_add(uintptr_t h)
{
    pthread_mutex_lock(&_bin_reg_mu);
    if ((_bin_reg_count + 1) * 2 > _bin_reg_cap)
        bin_reg_grow();
    bin_reg_put(_bin_reg_slots, _bin_reg_cap, h);
    __atomic_store_n(&_bin_reg_count, _bin_reg_count + 1, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&_bin_reg_mu);
}

/* Index of h, or _bin_reg_cap when absent. Called with the lock held. */
static size_t bin_reg_find(uintptr_t h)
{
    if (!_bin_reg_cap)
        return 0;
    size_t mask = _bin_reg_cap - 1;
    for (size_t i = bin_reg_hash(h, mask);; i = (i + 1) & mask) {
        if (_bin_reg_slots[i] == h)
            return i;
        if (!_bin_reg_slots[i])
            return _bin_reg_cap;
    }
}

static void bin_reg_remove(uintptr_t h)
{
    pthread_mutex_lock(&_bin_reg_mu);
    size_t i = bin_reg_find(h);
    if (i < _bin_reg_cap) {
        size_t mask = _bin_reg_cap - 1;
        /* Shift later members of the probe run back over the hole. */
        for (size_t j = (i + 1) & mask; _bin_reg_slots[j]; j = (j + 1) & mask) {
            size_t home = bin_reg_hash(_bin_reg_slots[j], mask);
            if (((j - home) & mask) >= ((j - i) & mask)) {
                _bin_reg_slots[i] = _bin_reg_slots[j];
                i = j;
            }
        }
        _bin_reg_slots[i] = 0;
        __atomic_store_n(&_bin_reg_count, _bin_reg_count - 1, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&_bin_reg_mu);
}

int _qo_is_bin(qo_value word)
{
    if ((uint64_t)word < 4096 || !__atomic_load_n(&_bin_reg_count, __ATOMIC_ACQUIRE))
        return 0;
    pthread_mutex_lock(&_bin_reg_mu);
    int found = bin_reg_find((uintptr_t)word) < _bin_reg_cap;
    pthread_mutex_unlock(&_bin_reg_mu);
    return found;
}

uint8_t *_qo_bin_start(size_t cap)
{
    if (cap > (size_t)PTRDIFF_MAX - BIN_HEADER - 1)
        _qo_bin_oom();
    uint8_t *block = malloc(BIN_HEADER + cap + 1);
    if (!block)
        _qo_bin_oom();
    return block + BIN_HEADER;
}

uint8_t *_qo_bin_finish(uint8_t *data, uint64_t n)
{
    if (n > QO_BIN_MAX)
        _qo_bin_oom();
    uint32_t tag = QO_BIN_TAG, len = (uint32_t)n;
    memcpy(data - 8, &tag, 4);
    memcpy(data - 4, &len, 4);
    data[n] = 0;
    bin_reg_add((uintptr_t)data);
    return data;
}

void _qo_bin_discard(uint8_t *data, size_t cap)
{
    if (!data)
        return;
    _qo_wipe(data, cap);
    free(data - BIN_HEADER);
}

uint8_t *_qo_bin_from(const void *p, uint64_t n)
{
    if (n > QO_BIN_MAX)
        _qo_bin_oom();
    uint8_t *b = _qo_bin_start((size_t)n);
    if (n)
        memcpy(b, p, (size_t)n);
    return _qo_bin_finish(b, n);
}

uint64_t _qo_bin_len(const uint8_t *bin)
{
    uint32_t len;
    memcpy(&len, bin - 4, 4);
    return len;
}

void _qo_bin_release(uint8_t *bin, int wipe)
{
    if (!bin)
        return;
    bin_reg_remove((uintptr_t)bin);
    uint64_t n = _qo_bin_len(bin);
    if (wipe)
        _qo_wipe(bin, (size_t)n);
    memset(bin - BIN_HEADER, 0, BIN_HEADER);
    free(bin - BIN_HEADER);
}

qo_bytes _qo_bytes_of(qo_value x)
{
    qo_bytes b;
    if (!x) {
        b.p = (const uint8_t *)"";
        b.n = 0;
    } else if (_qo_is_bin(x)) {
        b.p = QO_PTR(x);
        b.n = _qo_bin_len(b.p);
    } else {
        b.p = QO_PTR(x);
        b.n = strlen((const char *)b.p);
    }
    return b;
}

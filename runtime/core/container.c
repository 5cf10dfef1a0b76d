/*
 * container.c - where list and map headers live, and the handle test.
 *
 * The handle test of qo_retain/qo_release (and of every list or map
 * accessor) must never read memory at a word that is merely an integer, so
 * every header comes from the runtime's container slab: a word is a handle
 * only when it is a slot of that slab carrying a live tag. Freed slots have
 * their tag cleared, which turns a stale handle or a second release into a
 * no-op.
 */
#include "core_internal.h"

#define CONTAINER_SLOT 48u /* >= sizeof(qo_map_slot), multiple of 16 */

_Static_assert(sizeof(qo_list) <= CONTAINER_SLOT, "list header fits a slot");
_Static_assert(sizeof(qo_map_slot) <= CONTAINER_SLOT, "map header and its index pointer fit a slot");

static qo_slab _container_slab = QO_SLAB_INIT(CONTAINER_SLOT, 64ull << 30);

void *_qo_container_alloc(void) { return _qo_slab_alloc(&_container_slab); }
void _qo_container_free(void *header) { _qo_slab_free(&_container_slab, header); }
int64_t _qo_container_live(void) { return _qo_slab_live(&_container_slab); }

/* The tag of the container slot at word, or 0 when the word is no slot. */
static inline uint32_t container_tag(qo_value word)
{
    void *p = _qo_slab_slot_sized(&_container_slab, word, CONTAINER_SLOT);
    return p ? __atomic_load_n((uint32_t *)p, __ATOMIC_ACQUIRE) : 0;
}

int _qo_is_container(qo_value word)
{
    uint32_t tag = container_tag(word);
    return tag == QO_LIST_TAG || tag == QO_MAP_TAG;
}

qo_list *_qo_as_list(qo_value word)
{
    return container_tag(word) == QO_LIST_TAG ? (qo_list *)QO_PTR(word) : NULL;
}

qo_map *_qo_as_map(qo_value word)
{
    return container_tag(word) == QO_MAP_TAG ? (qo_map *)QO_PTR(word) : NULL;
}

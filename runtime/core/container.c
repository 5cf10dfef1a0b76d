/*
 * container.c - where list and map headers live. The handle test itself
 * (_qo_container_tag) is inline in core_internal.h.
 *
 * The handle test of qo_retain/qo_release (and of every list or map
 * accessor) must never read memory at a word that is merely an integer, so
 * every header comes from the runtime's container slab: a word is a handle
 * only when it is a slot of that slab carrying a live tag. Freed slots have
 * their tag cleared, which turns a stale handle or a second release into a
 * no-op.
 */
#include "core_internal.h"

_Static_assert(sizeof(qo_list) <= QO_CONTAINER_SLOT, "list header fits a slot");
_Static_assert(sizeof(qo_map_slot) <= QO_CONTAINER_SLOT, "map header and its index pointer fit a slot");
_Static_assert(QO_CONTAINER_SLOT % 16 == 0, "slots are a multiple of 16");

qo_slab _qo_container_slab = QO_SLAB_INIT(QO_CONTAINER_SLOT, 64ull << 30);

void *_qo_container_alloc(void) { return _qo_slab_alloc(&_qo_container_slab); }
void _qo_container_free(void *header) { _qo_slab_free(&_qo_container_slab, header); }
int64_t _qo_container_live(void) { return _qo_slab_live(&_qo_container_slab); }

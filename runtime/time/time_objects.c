/*
 * time_objects.c - where zones, calendars, calendar times, local dates and
 * rhythms live.
 *
 * Programs hand these objects back as bare words, and a word may just as
 * well be an integer, so the objects live in a slab of their own (one
 * 64-byte slot each, never freed): a word is an object only when it is a
 * slot of that slab with the right tag. The tag is stored last (release) and
 * read first (acquire), so a published object is seen whole by every thread.
 */
#include "time_internal.h"

#include <string.h>

_Static_assert(sizeof(qo_zone) <= QO_TOBJ_SLOT, "zone fits a slot");
_Static_assert(sizeof(qo_calendar) <= QO_TOBJ_SLOT, "calendar fits a slot");
_Static_assert(sizeof(qo_cal_time) <= QO_TOBJ_SLOT, "calendar time fits a slot");
_Static_assert(sizeof(qo_local_date) <= QO_TOBJ_SLOT, "local date fits a slot");
_Static_assert(sizeof(qo_local_datetime) <= QO_TOBJ_SLOT, "local date-time fits a slot");
_Static_assert(sizeof(qo_rhythm) <= QO_TOBJ_SLOT, "rhythm fits a slot");

static qo_slab _tobj_slab = QO_SLAB_INIT(QO_TOBJ_SLOT, 16ull << 30);

void *_qo_tobj_alloc(void)
{
    return _qo_slab_alloc(&_tobj_slab);
}

void _qo_tobj_publish(void *obj, uint32_t magic)
{
    __atomic_store_n((uint32_t *)obj, magic, __ATOMIC_RELEASE);
}

void *_qo_tobj_get(qo_value word, uint32_t magic)
{
    return _qo_slab_tag(&_tobj_slab, word) == magic ? QO_PTR(word) : NULL;
}


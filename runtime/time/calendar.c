/*
 * calendar.c - interned calendars (Earth, Mars, cycle, no-cycle, relative),
 * calendar times and the phase of a calendar's cycle.
 */
#include "time_internal.h"

/* Equal calendars share one object: the table is searched for the same kind, zone pointer, cycle
   and epoch before a new one is allocated. Search and insertion happen under one lock, so two
   threads cannot both add the same calendar, and the fields are set before publishing. Once the
   table is full, new calendars still work but are not shared. Calendar times pair an instant with
   such a calendar, and cal_in changes the calendar while keeping the instant. */
qo_calendar *_qo_cal_intern(uint32_t kind, qo_zone *zone, int64_t cycle, int64_t epoch)
{
    pthread_mutex_lock(&_qo_time_table_mu);
    for (int i = 0; i < _qo_cal_count; i++) {
        qo_calendar *c = _qo_cal_table[i];
        if (c->kind == kind && c->zone == zone && c->cycle == cycle && c->epoch == epoch) {
            pthread_mutex_unlock(&_qo_time_table_mu);
            return c;
        }
    }
    qo_calendar *c = _qo_tobj_alloc();
    c->kind = kind;
    c->zone = zone;
    c->cycle = cycle;
    c->epoch = epoch;
    _qo_tobj_publish(c, QO_CALENDAR_MAGIC);
    if (_qo_cal_count < QO_TIME_TABLE_MAX)
        _qo_cal_table[_qo_cal_count++] = c;
    pthread_mutex_unlock(&_qo_time_table_mu);
    return c;
}

qo_value earth_calendar(qo_value zone_word)
{
    qo_zone *z = _qo_as_zone(zone_word);
    if (!z)
        z = QO_PTR(zone_local());
    return QO_WORD(_qo_cal_intern(QO_CAL_EARTH, z, QO_NS_PER_DAY, 0));
}

qo_value earth_calendar_default(void) { return earth_calendar(zone_local()); }

qo_value mars_calendar(void)
{
    return QO_WORD(_qo_cal_intern(QO_CAL_MARS, _qo_zone_intern("MTC", 1, 0), QO_MARS_SOL_NS, 0));
}

qo_value cycle_calendar(qo_value len)
{
    return QO_WORD(_qo_cal_intern(QO_CAL_CYCLE, NULL, len < 2 ? 1 : len, 0));
}

qo_value no_cycle_calendar(void) { return QO_WORD(_qo_cal_intern(QO_CAL_NO_CYCLE, NULL, 0, 0)); }
/* The origin is stored as the epoch, so each distinct origin is a calendar of its own. */
qo_value relative_calendar(qo_value origin) { return QO_WORD(_qo_cal_intern(QO_CAL_RELATIVE, NULL, 0, origin)); }

qo_calendar *_qo_cal_or_local(qo_value word)
{
    qo_calendar *c = _qo_as_calendar(word);
    return c ? c : QO_PTR(earth_calendar(zone_local()));
}

qo_cal_time *_qo_cal_time_new(int64_t t, qo_calendar *cal)
{
    qo_cal_time *ct = _qo_tobj_alloc();
    ct->instant = t;
    ct->cal = cal;
    _qo_tobj_publish(ct, QO_CAL_TIME_MAGIC);
    return ct;
}

qo_value now_in(qo_value cal)
{
    return QO_WORD(_qo_cal_time_new(qo_now_instant(), _qo_cal_or_local(cal)));
}

qo_value in_calendar(qo_value t, qo_value cal)
{
    return QO_WORD(_qo_cal_time_new(t, _qo_cal_or_local(cal)));
}

qo_value cal_to_instant(qo_value ct)
{
    qo_cal_time *c = _qo_as_cal_time(ct);
    return c ? c->instant : 0;
}

qo_value cal_in(qo_value ct, qo_value cal)
{
    qo_cal_time *c = _qo_as_cal_time(ct);
    return c ? QO_WORD(_qo_cal_time_new(c->instant, _qo_cal_or_local(cal))) : 0;
}

qo_value cal_cycle_phase(qo_value ct)
{
    qo_cal_time *c = _qo_as_cal_time(ct);
    if (!c)
        return 0;
    /* The result is the bit pattern of a double, so a calendar without cycles answers with the
       bits of a NaN. */
    if (c->cal->kind == QO_CAL_NO_CYCLE)
        return (qo_value)0x7FF8000000000000LL;
    /* Relative calendars have cycle 0 and stop at the check below; the word 0 is also the bits of
       0.0. */
    int64_t len = c->cal->cycle;
    if (len <= 0)
        return 0;
    /* The floored remainder counts forward before the epoch too: 1 before it, with length 4, gives
       3 / 4 = 0.75. */
    int64_t r = _qo_floor_mod(_qo_wrap_sub(c->instant, c->cal->epoch), len);
    return _qo_double_bits((double)r / (double)len);
}

// Fuzzes the time library's text readers and writers: ISO-8601 parsing and
// printing, calendar patterns of every calendar kind, and the object test on
// arbitrary words. The first byte picks a calendar; the rest is the text.
// Checked on every input:
//   - an instant read from text is a whole millisecond (a product that
//     wrapped past the 64-bit range is one only for multiples of 15625
//     wraps), and it prints as ISO-8601 and reads back the same;
//   - a pattern never makes more than 15 bytes of text per pattern byte;
//   - an Earth pattern gives the text of its plain reading, whether or not
//     it is the pattern the thread used before (each input formats twice);
//   - a word made of the input bytes is taken for a time object only when
//     it is the start of a slot of the objects' slab (the fuzzer's compare
//     tracing can learn the address of a live object and put it into an
//     input; any other word is refused).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "time/time_internal.h"

namespace {

void Check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "time_text_fuzz: %s\n", what);
        abort();
    }
}

qo_value PickCalendar(uint8_t b) {
    switch (b % 8) {
    case 0: return earth_calendar(zone_utc());
    case 1: return earth_calendar(zone(QO_WORD("Europe/Paris")));
    case 2: return earth_calendar(zone(QO_WORD("+05:30")));
    case 3: return mars_calendar();
    case 4: return cycle_calendar(10);
    case 5: return cycle_calendar(88775244000000LL);
    case 6: return relative_calendar(-123456789);
    default: return no_cycle_calendar();
    }
}

// Whether w is where a slot of the time objects' slab begins: a whole
// number of slots away from a zone object, inside the slab's reservation.
bool IsSlotStart(qo_value w) {
    const uint64_t known = (uint64_t)zone_utc();
    const uint64_t span = 16ull << 30;
    uint64_t d = (uint64_t)w >= known ? (uint64_t)w - known : known - (uint64_t)w;
    return d < span && d % QO_TOBJ_SLOT == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 4096)
        return 0;
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    text = text.c_str();  // up to the first NUL, as the runtime reads it
    qo_request_start();

    int64_t t = instant_from_iso8601(QO_WORD(text.c_str()));
    Check(t % 1000000 == 0, "an instant read from text is no whole millisecond");
    Check(instant_from_iso8601(instant_to_iso8601(t)) == t, "ISO-8601 text does not read back");

    qo_value cal = PickCalendar(data[0]);
    for (int64_t at : {t, (int64_t)0, (int64_t)-1, (int64_t)-1500000000}) {
        qo_value when = in_calendar(at, cal);
        qo_value out = cal_format(when, QO_WORD(text.c_str()));
        Check(out != 0, "cal_format gave null");
        Check(strlen(QO_STR(out)) <= 15 * text.size() + 32, "cal_format output out of bounds");
        const qo_cal_time *ct = (const qo_cal_time *)(uintptr_t)when;
        if (ct->cal->kind == QO_CAL_EARTH)
            Check(strcmp(QO_STR(out), QO_STR(_qo_cal_format_read(ct, text.c_str()))) == 0,
                  "cal_format and the plain reading of its pattern differ");
    }

    for (size_t i = 0; i + 8 <= size; i += 8) {
        qo_value w;
        memcpy(&w, data + i, sizeof w);
        bool passed = cal_to_instant(w) != 0 || _qo_as_zone(w) || _qo_as_rhythm(w) || _qo_as_local_date(w);
        Check(!passed || IsSlotStart(w), "an input word that is no object passed the object test");
    }
    qo_request_end();
    return 0;
}

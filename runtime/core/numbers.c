/*
 * numbers.c - integer and double helpers and their text forms.
 *
 * A double crosses the interface as the word holding its bit pattern.
 */
#include "core_internal.h"

#include <math.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

/* Recorded text of any length; null when it cannot be allocated. */
__attribute__((format(printf, 1, 2))) static qo_value num_text(const char *fmt, ...)
{
    jb_buf b;
    if (!jb_try_init(&b))
        return 0;
    va_list ap;
    va_start(ap, fmt);
    int ok = jb_try_vprintf(&b, JB_TEXT_MAX, fmt, ap);
    va_end(ap);
    if (!ok) {
        free(b.data);
        return 0;
    }
    return QO_WORD(qo_arena_record(b.data));
}

/* A count of digits or places: the low 32 bits, signed. */
static int num_count(qo_value w)
{
    return (int)(int32_t)(uint32_t)(uint64_t)w;
}

/* Recorded strings. */
qo_value int_to_str(qo_value i) { return num_text("%lld", (long long)i); }
qo_value native_int_to_str(qo_value i) { return int_to_str(i); }
qo_value bool_to_str(qo_value b) { return QO_WORD(qo_strdup(b ? "true" : "false")); }

qo_value str_to_int(qo_value s)
{
    return s ? (qo_value)strtoll(QO_STR(s), NULL, 10) : 0;
}

qo_value parse_int(qo_value s, qo_value fallback)
{
    if (!s)
        return fallback;
    /* Blank means space, TAB, LF and CR only, the JSON whitespace bytes. */
    const char *p = _qo_json_skip_ws(QO_STR(s), NULL);
    if (!*p)
        return fallback;
    char *end;
    long long v = strtoll(p, &end, 10);
    return end == p ? fallback : (qo_value)v;
}

qo_value qo_abs(qo_value i) { return i < 0 && i != INT64_MIN ? -i : i; }
qo_value qo_max(qo_value a, qo_value b) { return a > b ? a : b; }
qo_value qo_min(qo_value a, qo_value b) { return a < b ? a : b; }

qo_value int_to_float(qo_value i) { return _qo_double_bits((double)i); }

qo_value float_to_int(qo_value x)
{
    double d = _qo_bits_double(x);
    if (isnan(d))
        return 0;
    /* -2^63 is exact; 2^63 is the first value past the top. */
    if (d >= 9223372036854775808.0)
        return INT64_MAX;
    if (d < -9223372036854775808.0)
        return INT64_MIN;
    return (qo_value)d;
}

qo_value str_to_float(qo_value s)
{
    return s ? _qo_double_bits(strtod(QO_STR(s), NULL)) : 0;
}

/* Recorded strings; the C library spells inf, -inf and nan. */
qo_value float_to_str(qo_value x) { return num_text("%g", _qo_bits_double(x)); }

qo_value format_float(qo_value x, qo_value digits)
{
    int d = num_count(digits);
    d = d < 0 ? 0 : d > 30 ? 30 : d;
    return num_text("%.*f", d, _qo_bits_double(x));
}

qo_value decimal_round(qo_value x, qo_value places)
{
    static const double pow10[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    int k = num_count(places);
    k = k < 0 ? 0 : k > 15 ? 15 : k;
    double v = _qo_bits_double(x), p = pow10[k];
    /* From 2^53 on every double is an integer already, and the scaled value
     * could overflow: such x is returned as it is. */
    if (fabs(v) * p >= 9007199254740992.0)
        return x;
    if (v >= 0)
        return _qo_double_bits(floor(fma(v, p, 0.5)) / p);
    return _qo_double_bits(-floor(fma(-v, p, 0.5)) / p);
}

qo_value float_add(qo_value a, qo_value b) { return _qo_double_bits(_qo_bits_double(a) + _qo_bits_double(b)); }
qo_value float_sub(qo_value a, qo_value b) { return _qo_double_bits(_qo_bits_double(a) - _qo_bits_double(b)); }
qo_value float_mul(qo_value a, qo_value b) { return _qo_double_bits(_qo_bits_double(a) * _qo_bits_double(b)); }

qo_value float_div(qo_value a, qo_value b)
{
    double d = _qo_bits_double(b);
    return d == 0.0 ? 0 : _qo_double_bits(_qo_bits_double(a) / d);
}

qo_value float_gt(qo_value a, qo_value b) { return _qo_bits_double(a) > _qo_bits_double(b); }
qo_value float_lt(qo_value a, qo_value b) { return _qo_bits_double(a) < _qo_bits_double(b); }
qo_value float_eq(qo_value a, qo_value b) { return _qo_bits_double(a) == _qo_bits_double(b); }
qo_value float_gte(qo_value a, qo_value b) { return _qo_bits_double(a) >= _qo_bits_double(b); }
qo_value float_lte(qo_value a, qo_value b) { return _qo_bits_double(a) <= _qo_bits_double(b); }

qo_value math_sqrt(qo_value x) { return _qo_double_bits(sqrt(_qo_bits_double(x))); }
qo_value math_log(qo_value x) { return _qo_double_bits(log(_qo_bits_double(x))); }
qo_value math_ln(qo_value x) { return math_log(x); }
qo_value math_exp(qo_value x) { return _qo_double_bits(exp(_qo_bits_double(x))); }
qo_value math_sin(qo_value x) { return _qo_double_bits(sin(_qo_bits_double(x))); }
qo_value math_cos(qo_value x) { return _qo_double_bits(cos(_qo_bits_double(x))); }
qo_value math_pi(void) { return (qo_value)0x400921FB54442D18ll; }

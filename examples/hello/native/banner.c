/* native/banner.c - a C source that the manifest links into the program. */
#include <stdint.h>

#include "qo_runtime.h"

/* Recorded string: the program's first line. */
qo_value hello_banner(qo_value who)
{
    return str_concat(str_concat((qo_value)(uintptr_t)"hello, ", who),
                      (qo_value)(uintptr_t)": this program was built by qob from five modules and one C source");
}

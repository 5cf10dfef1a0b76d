/*
 * common.h - status codes and memory helpers of the liboqs interface.
 */
#ifndef OQS_COMMON_H
#define OQS_COMMON_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    OQS_ERROR = -1,
    OQS_SUCCESS = 0,
    OQS_EXTERNAL_LIB_ERROR_OPENSSL = 50,
} OQS_STATUS;

/* Overwrites len bytes at ptr with zeros in a way the compiler keeps. */
void OQS_MEM_cleanse(void *ptr, size_t len);
/* Wipes len bytes at ptr, then frees it; a null ptr does nothing. */
void OQS_MEM_secure_free(void *ptr, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* OQS_COMMON_H */

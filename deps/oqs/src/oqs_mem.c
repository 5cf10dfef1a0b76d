/*
 * oqs_mem.c - wiping and freeing of secret buffers.
 */
#include <oqs/common.h>

#include <openssl/crypto.h>
#include <stdlib.h>

void OQS_MEM_cleanse(void *ptr, size_t len)
{
    if (ptr && len)
        OPENSSL_cleanse(ptr, len);
}

void OQS_MEM_secure_free(void *ptr, size_t len)
{
    if (!ptr)
        return;
    OQS_MEM_cleanse(ptr, len);
    free(ptr);
}

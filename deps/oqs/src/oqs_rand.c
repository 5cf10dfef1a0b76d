/*
 * oqs_rand.c - the random source of PQClean's code and of the layer:
 * OpenSSL's RAND_bytes. A key or signature without good randomness would
 * be unsafe to hand out, so a failure ends the process.
 */
#include "randombytes.h"

#include <limits.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <unistd.h>

int PQCLEAN_randombytes(uint8_t *output, size_t n)
{
    while (n > 0) {
        int chunk = n > INT_MAX ? INT_MAX : (int)n;
        if (RAND_bytes(output, chunk) != 1) {
            static const char msg[] = "[oqs] RAND_bytes failed\n";
            ssize_t w = write(2, msg, sizeof msg - 1);
            (void)w;
            exit(1);
        }
        output += chunk;
        n -= (size_t)chunk;
    }
    return 0;
}

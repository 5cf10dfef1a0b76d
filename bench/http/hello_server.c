/*
 * hello_server.c - serves the 5-byte body "hello" to every request on the
 * port given as the only argument, with the runtime's blocking http_serve.
 */
#include <stdint.h>
#include <stdlib.h>

#include "qo_runtime.h"

#define WORD(s) ((qo_value)(uintptr_t)(s))

static qo_value hello(qo_value method, qo_value path, qo_value body)
{
    (void)method;
    (void)path;
    (void)body;
    return WORD("hello");
}

int main(int argc, char **argv)
{
    int port = argc > 1 ? atoi(argv[1]) : 8080;
    qo_runtime_register_handler(WORD("hello"), hello);
    http_serve(port, WORD("hello"));
    return 1; /* http_serve returns only when serving failed */
}

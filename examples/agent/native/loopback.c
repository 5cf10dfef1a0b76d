/* native/loopback.c - a small HTTP/1.1 server on 127.0.0.1, on a thread of
 * its own, that the agent's stand-ins for outside services answer with;
 * and the port probes the agent needs around its own servers.
 *
 * The runtime's own server listens on every address, and the stand-ins
 * must be reachable from this machine only, so they get this one. Being
 * threads of the agent's process, they end with it however it ends: a
 * failed or killed run leaves no stand-in behind. One request per
 * connection, served in turn; a client that stalls is dropped after five
 * seconds, so it cannot hold up the others for long. (Declared in
 * host.qo.) */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "qo_runtime.h"

/* What a stand-in answers for one request: the body (a runtime string),
 * with the status left in *status (200 unless it says otherwise). */
typedef qo_value (*loopback_fn)(qo_value path, qo_value body, int *status);

#define LOOPBACK_HEAD_MAX 65536
#define LOOPBACK_BODY_MAX (8 << 20)
#define LOOPBACK_STALL_SECONDS 5

typedef struct loopback_server {
    int fd;
    int port;
    loopback_fn fn;
    atomic_int stop;
    pthread_t thread;
} loopback_server;

/* Reads more bytes into buf (holding *len of cap); 0 at the end, on a
 * stall or when full. */
static int lb_read_more(int fd, char *buf, size_t *len, size_t cap)
{
    if (*len >= cap)
        return 0;
    ssize_t n = recv(fd, buf + *len, cap - *len, 0);
    if (n <= 0)
        return 0;
    *len += (size_t)n;
    return 1;
}

static int lb_send_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0)
            return 0;
        p += k;
        n -= (size_t)k;
    }
    return 1;
}

/* The value of the head's header name (case-insensitive) as a number; -1
 * when it is absent. Only Content-Length is asked for. */
static long lb_header_number(const char *head, const char *name)
{
    size_t n = strlen(name);
    for (const char *line = strstr(head, "\r\n"); line; line = strstr(line + 2, "\r\n")) {
        const char *h = line + 2;
        if (strncasecmp(h, name, n) == 0 && h[n] == ':')
            return strtol(h + n + 1, NULL, 10);
    }
    return -1;
}

static int lb_expects_continue(const char *head)
{
    for (const char *line = strstr(head, "\r\n"); line; line = strstr(line + 2, "\r\n"))
        if (strncasecmp(line + 2, "expect:", 7) == 0)
            return strncasecmp(line + 9 + strspn(line + 9, " \t"), "100-continue", 12) == 0;
    return 0;
}

static const char *lb_reason(int status)
{
    return status == 200 ? "OK" : status == 404 ? "Not Found" : status == 503 ? "Service Unavailable" : "Error";
}

/* One request on fd, answered by fn. */
static void lb_serve(loopback_server *s, int fd)
{
    struct timeval stall = {LOOPBACK_STALL_SECONDS, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &stall, sizeof stall);
    char *buf = malloc(LOOPBACK_HEAD_MAX + 1);
    size_t len = 0;
    char *end = NULL;
    while (buf && !end && lb_read_more(fd, buf, &len, LOOPBACK_HEAD_MAX)) {
        buf[len] = '\0';
        end = strstr(buf, "\r\n\r\n");
    }
    char *body = NULL;
    if (end) {
        end[2] = '\0';
        long want = lb_header_number(buf, "content-length");
        size_t have = len - (size_t)(end + 4 - buf);
        if (want < 0)
            want = 0;
        if (want <= LOOPBACK_BODY_MAX && (body = malloc((size_t)want + 1)) != NULL) {
            memcpy(body, end + 4, have < (size_t)want ? have : (size_t)want);
            if (have < (size_t)want && lb_expects_continue(buf))
                lb_send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n", 25);
            while (have < (size_t)want && lb_read_more(fd, body, &have, (size_t)want))
                ;
            if (have < (size_t)want) {
                free(body);
                body = NULL;
            } else {
                body[want] = '\0';
            }
        }
    }
    /* "METHOD SP target SP version": the path is the target before any
     * query. */
    char *target = body ? strchr(buf, ' ') : NULL;
    if (target) {
        target++;
        target[strcspn(target, " ?\r")] = '\0';
        qo_request_start();
        int status = 200;
        qo_value reply = s->fn((qo_value)(uintptr_t)target, (qo_value)(uintptr_t)body, &status);
        const char *text = reply ? (const char *)(uintptr_t)reply : "";
        char head[256];
        int n = snprintf(head, sizeof head,
                         "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n"
                         "Connection: close\r\n\r\n",
                         status, lb_reason(status), strlen(text));
        if (lb_send_all(fd, head, (size_t)n))
            lb_send_all(fd, text, strlen(text));
        qo_request_end();
    }
    free(body);
    free(buf);
    close(fd);
}

static void *lb_loop(void *arg)
{
    loopback_server *s = arg;
    while (!atomic_load(&s->stop)) {
        struct pollfd p = {s->fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        int fd = accept(s->fd, NULL, NULL);
        if (fd >= 0)
            lb_serve(s, fd);
    }
    return NULL;
}

/* The handle of a server on 127.0.0.1:port (0 picks a free port) whose
 * requests fn answers, serving from now on; 0 when it cannot listen. */
qo_value loopback_start(qo_value port, loopback_fn fn)
{
    loopback_server *s = calloc(1, sizeof *s);
    if (!s)
        return 0;
    s->fn = fn;
    s->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (s->fd < 0 || setsockopt(s->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(s->fd, (struct sockaddr *)&a, sizeof a) != 0 || listen(s->fd, 64) != 0 ||
        getsockname(s->fd, (struct sockaddr *)&a, &alen) != 0 ||
        pthread_create(&s->thread, NULL, lb_loop, s) != 0) {
        if (s->fd >= 0)
            close(s->fd);
        free(s);
        return 0;
    }
    s->port = ntohs(a.sin_port);
    return (qo_value)(uintptr_t)s;
}

qo_value loopback_port(qo_value server)
{
    return server ? ((loopback_server *)(uintptr_t)server)->port : 0;
}

/* Stops the server once the request it serves, if any, is answered. */
void loopback_stop(qo_value server)
{
    loopback_server *s = (loopback_server *)(uintptr_t)server;
    if (!s)
        return;
    atomic_store(&s->stop, 1);
    pthread_join(s->thread, NULL);
    close(s->fd);
    free(s);
}

/* 1 when something accepts connections on 127.0.0.1:port. */
qo_value loopback_listening(qo_value port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int ok = connect(fd, (struct sockaddr *)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

/* 1 as soon as 127.0.0.1:port accepts connections, 0 after ms without. */
qo_value loopback_wait(qo_value port, qo_value ms)
{
    for (qo_value waited = 0; waited <= ms; waited += 20) {
        if (loopback_listening(port))
            return 1;
        nanosleep(&(struct timespec){0, 20 * 1000 * 1000}, NULL);
    }
    return 0;
}

/* A port that no socket of this machine holds now, on any address: the
 * runtime's server listens on all of them. 0 when none can be had. */
qo_value loopback_free_port(void)
{
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    int zero = 0;
    struct sockaddr_in6 a = {.sin6_family = AF_INET6, .sin6_addr = IN6ADDR_ANY_INIT};
    socklen_t alen = sizeof a;
    qo_value port = 0;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) == 0 &&
        bind(fd, (struct sockaddr *)&a, sizeof a) == 0 && getsockname(fd, (struct sockaddr *)&a, &alen) == 0)
        port = ntohs(a.sin6_port);
    close(fd);
    return port;
}

/*
 * http_server.c - listening, the accept loop, admission under the
 * connection cap, and the workers that serve one request per connection.
 *
 * Every connection is served by a detached worker thread that serves
 * nothing else meanwhile; a worker that has finished waits a while for the
 * next connection before it ends. At most 64 connections are live at once
 * across all servers of the process; while 64 are live the accept loop
 * blocks and further clients wait in the listen backlog. Since idle or
 * trickling clients could otherwise hold the slots forever, every accepted
 * socket gets inactivity limits on receive and send, the reader gives the
 * request head a deadline and the whole request one that grows with the
 * announced body, and while a connection waits for a slot, those whose head
 * has not arrived within a short grace, or whose body has fallen behind the
 * minimum rate by more than that grace, are cut.
 */
#include "http_internal.h"

#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

int32_t _http_conn_active;
/* Adaptive: every connection takes it twice, for a few instructions, from
 * many threads at once; a short spin beats sleeping in the kernel. */
pthread_mutex_t http_conn_mu = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
pthread_cond_t http_conn_cv = PTHREAD_COND_INITIALIZER;

int _http_io_timeout_ms = 30000;
int _http_head_timeout_ms = 10000;
int _http_body_min_rate = 1024;

static const char httpd_no_handler[] = "qo-runtime: no http handler registered";
static const char httpd_no_handler_v2[] =
    "qo-runtime: no v2 http handler registered (call http_set_handler_v2)";

/* ---- slots -------------------------------------------------------------- */

/* A slot's state. A connection holds HTTPD_READING until its whole request
 * has arrived (or been refused); only then can a waiting connection no
 * longer cut it. The state moves by compare-and-swap: the worker from
 * HTTPD_READING to HTTPD_SERVING, the accept loop (under http_conn_mu) from
 * HTTPD_READING to HTTPD_CUT. */
enum { HTTPD_FREE, HTTPD_READING, HTTPD_SERVING, HTTPD_CUT };

typedef struct httpd_slot {
    int fd;
    int state;
    /* From when the connection counts as late (monotonic milliseconds):
     * the grace after admission while the head is awaited, then the grace
     * after the head plus the body held at the minimum rate. Written by the
     * worker, read by the accept loop (atomic). */
    int64_t late_ms;
} httpd_slot;

static httpd_slot _http_slots[HTTP_MAX_CONNECTIONS];
/* The slot of the connection this thread is serving (none in a thread that
 * only calls the reader, as tests do). */
static __thread httpd_slot *_tl_http_slot;

int _http_busy_head_ms = 1000;

/* ---- spinning ------------------------------------------------------------ */

/* Waking a sleeping thread costs far more than a hand-over itself (on some
 * machines it is most of what the accept loop does), so a thread that is
 * about to wait for something that usually comes within microseconds
 * spins for a moment first, on machines with more than one CPU. */
#define HTTPD_SPIN_NS 50000

static int httpd_may_spin(void)
{
    static int may = -1;
    if (__atomic_load_n(&may, __ATOMIC_RELAXED) < 0)
        __atomic_store_n(&may, sysconf(_SC_NPROCESSORS_ONLN) > 1, __ATOMIC_RELAXED);
    return __atomic_load_n(&may, __ATOMIC_RELAXED);
}

static void httpd_cpu_relax(void)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

/* Spins until *word compares with limit as asked (below: *word < limit,
 * else *word >= limit) or the spin time is over; 1 when it did. */
static int httpd_spin(const int *word, int limit, int below)
{
    struct timespec t0, t;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (;;) {
        for (int i = 0; i < 64; i++) {
            int v = __atomic_load_n(word, __ATOMIC_ACQUIRE);
            if (below ? v < limit : v >= limit)
                return 1;
            httpd_cpu_relax();
        }
        clock_gettime(CLOCK_MONOTONIC, &t);
        if ((t.tv_sec - t0.tv_sec) * 1000000000L + (t.tv_nsec - t0.tv_nsec) >= HTTPD_SPIN_NS)
            return 0;
    }
}

static int httpd_slot_move(httpd_slot *slot, int from, int to)
{
    return __atomic_compare_exchange_n(&slot->state, &from, to, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

/* With http_conn_mu held: cuts the connections that are late with their
 * request (the worker sees the end of its input and closes). Returns the
 * milliseconds until the next could be cut, -1 for none. */
static int64_t httpd_cut_late(void)
{
    int64_t now = _qo_mono_ms(), next = -1;
    for (int i = 0; i < HTTP_MAX_CONNECTIONS; i++) {
        httpd_slot *slot = &_http_slots[i];
        if (__atomic_load_n(&slot->state, __ATOMIC_ACQUIRE) != HTTPD_READING)
            continue;
        int64_t left = __atomic_load_n(&slot->late_ms, __ATOMIC_RELAXED) - now;
        if (left <= 0) {
            if (httpd_slot_move(slot, HTTPD_READING, HTTPD_CUT))
                shutdown(slot->fd, SHUT_RDWR);
        } else if (next < 0 || left < next) {
            next = left;
        }
    }
    return next;
}

/* Accept loops waiting for a slot (under http_conn_mu): a connection that
 * ends signals http_conn_cv only when one does. */
static int _http_admissions_waiting;

/* With http_conn_mu held: waits for a free slot and takes it for fd. */
static httpd_slot *httpd_take_slot(int fd)
{
    if (_http_conn_active >= HTTP_MAX_CONNECTIONS && httpd_may_spin()) {
        pthread_mutex_unlock(&http_conn_mu);
        httpd_spin(&_http_conn_active, HTTP_MAX_CONNECTIONS, 1);
        pthread_mutex_lock(&http_conn_mu);
    }
    while (_http_conn_active >= HTTP_MAX_CONNECTIONS) {
        int64_t wait = httpd_cut_late();
        _http_admissions_waiting++;
        if (wait < 0) {
            pthread_cond_wait(&http_conn_cv, &http_conn_mu);
            _http_admissions_waiting--;
            continue;
        }
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += wait / 1000;
        until.tv_nsec += (wait % 1000) * 1000000;
        if (until.tv_nsec >= 1000000000) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000;
        }
        pthread_cond_timedwait(&http_conn_cv, &http_conn_mu, &until);
        _http_admissions_waiting--;
    }
    __atomic_add_fetch(&_http_conn_active, 1, __ATOMIC_RELAXED);
    httpd_slot *slot = _http_slots;
    while (__atomic_load_n(&slot->state, __ATOMIC_ACQUIRE) != HTTPD_FREE)
        slot++;
    slot->fd = fd;
    __atomic_store_n(&slot->late_ms, _qo_mono_ms() + _http_busy_head_ms, __ATOMIC_RELAXED);
    __atomic_store_n(&slot->state, HTTPD_READING, __ATOMIC_RELEASE);
    return slot;
}

/* With http_conn_mu held. Returns 1 when an accept loop waits for the slot:
 * the caller signals http_conn_cv once it has let go of the lock, so that
 * the woken loop does not run straight into the held lock. */
static int httpd_free_slot(httpd_slot *slot)
{
    __atomic_store_n(&slot->state, HTTPD_FREE, __ATOMIC_RELEASE);
    __atomic_sub_fetch(&_http_conn_active, 1, __ATOMIC_RELAXED);
    return _http_admissions_waiting > 0;
}

void _http_body_progress(int64_t head_at, size_t have)
{
    if (_tl_http_slot)
        __atomic_store_n(&_tl_http_slot->late_ms,
                         head_at + _http_busy_head_ms + (int64_t)have * 1000 / _http_body_min_rate,
                         __ATOMIC_RELAXED);
}

int _http_request_read(void)
{
    return !_tl_http_slot || httpd_slot_move(_tl_http_slot, HTTPD_READING, HTTPD_SERVING);
}

/* Before the worker closes its socket: once this returns, the accept loop
 * no longer touches the descriptor, so its number may be reused. */
static void httpd_slot_closing(httpd_slot *slot)
{
    if (!httpd_slot_move(slot, HTTPD_READING, HTTPD_SERVING) &&
        __atomic_load_n(&slot->state, __ATOMIC_ACQUIRE) == HTTPD_CUT) {
        /* The cut happens under the lock: taking it waits for its end. */
        pthread_mutex_lock(&http_conn_mu);
        pthread_mutex_unlock(&http_conn_mu);
    }
}

/* ---- the v2 header map --------------------------------------------------- */

static void httpd_header_line(http_header_map *h, const char *line, const char *end)
{
    const char *colon = memchr(line, ':', (size_t)(end - line));
    if (!colon || colon == line)
        return;
    const char *v = colon + 1, *ve = end;
    while (v < ve && (*v == ' ' || *v == '\t'))
        v++;
    while (ve > v && (ve[-1] == ' ' || ve[-1] == '\t'))
        ve--;
    size_t nlen = (size_t)(colon - line), vlen = (size_t)(ve - v);
    /* A line whose copies cannot be made is skipped, not the request. */
    char *name = _qo_plain_strndup_try(line, nlen);
    char *value = _qo_plain_strndup_try(v, vlen);
    if (!name || !value) {
        free(name);
        free(value);
        return;
    }
    for (size_t i = 0; i < nlen; i++) {
        unsigned char c = (unsigned char)name[i];
        name[i] = (char)(_qo_is_upper(c) ? c + 32 : c);
    }

    int64_t i = 0;
    while (i < h->count && strcmp(h->names[i], name) != 0)
        i++;
    if (i == h->count) {
        h->map = qo_map_set(h->map, QO_WORD(name), QO_WORD(value));
        h->names[i] = name;
        h->values[i] = value;
        h->count++;
        return;
    }
    free(name);
    char *stored = h->values[i];
    char *next = value;
    if (qo_looks_like_str(QO_WORD(stored))) {
        size_t slen = strlen(stored);
        next = malloc(slen + 2 + vlen + 1);
        if (!next) {
            free(value);
            return;
        }
        memcpy(next, stored, slen);
        memcpy(next + slen, ", ", 2);
        memcpy(next + slen + 2, value, vlen + 1);
        free(value);
    }
    h->map = qo_map_set(h->map, QO_WORD(h->names[i]), QO_WORD(next));
    free(stored);
    h->values[i] = next;
}

void _http_header_map_build(http_header_map *h, const char *text)
{
    size_t lines = 1;
    for (const char *p = text; (p = strstr(p, "\r\n")) != NULL; p += 2)
        lines++;
    h->names = _qo_xmalloc(_qo_size_mul(lines, sizeof(char *)));
    h->values = _qo_xmalloc(_qo_size_mul(lines, sizeof(char *)));
    h->count = 0;
    h->map = qo_map_new(0);
    const char *p = text;
    for (;;) {
        const char *eol = strstr(p, "\r\n");
        httpd_header_line(h, p, eol ? eol : p + strlen(p));
        if (!eol)
            break;
        p = eol + 2;
    }
}

void _http_header_map_done(http_header_map *h)
{
    qo_map *m = _qo_as_map(h->map);
    int kept = m && m->refcount > 1;
    qo_release(h->map);
    if (!kept) {
        for (int64_t i = 0; i < h->count; i++) {
            free(h->names[i]);
            free(h->values[i]);
        }
    }
    free(h->names);
    free(h->values);
}

/* ---- one connection ------------------------------------------------------ */

/* The handler's result as a plain heap copy. The copy is as long as the
 * thread's last fs_read result when the handler returned that very text
 * (so a file goes out whole, NUL bytes included), and the fs_read mark then
 * moves to the copy, which the writer measures by it; otherwise the copy
 * ends at the result's first NUL and the mark is cleared. Null when the
 * copy cannot be allocated. */
static char *httpd_copy_result(const char *r)
{
    int64_t counted = _qo_fs_read_len_of(r);
    size_t n = counted ? (size_t)counted : r ? strlen(r) : 0;
    char *copy = _qo_plain_strndup_try(r ? r : "", n);
    if (counted && copy)
        _qo_fs_read_moved(copy);
    else
        _qo_fs_read_clear();
    return copy;
}

static void httpd_answer(int fd, int v2, const char *method, const char *path, const char *body,
                         const char *header_text)
{
    void *fn = _http_selected_handler(v2);
    int head = strcmp(method, "HEAD") == 0;
    qo_value m = QO_WORD(head ? "GET" : method);
    char *copy;
    qo_request_start();
    if (fn && v2) {
        http_header_map h;
        _http_header_map_build(&h, header_text);
        qo_value r = ((qo_http_handler_v2)fn)(m, QO_WORD(path), h.map, QO_WORD(body));
        copy = httpd_copy_result(QO_STR(r));
        _http_header_map_done(&h);
    } else if (fn) {
        qo_value r = ((qo_http_handler)fn)(m, QO_WORD(path), QO_WORD(body));
        copy = httpd_copy_result(QO_STR(r));
    } else {
        copy = httpd_copy_result(v2 ? httpd_no_handler_v2 : httpd_no_handler);
    }
    qo_request_end();
    _tl_http_head_only = head;
    http_send_response(fd, copy ? copy : "");
    _tl_http_head_only = 0;
    free(copy);
}

static void httpd_serve_connection(int fd, int v2, httpd_slot *slot)
{
    _tl_http_slot = slot;
    char *method, *path, *body, *header_text = NULL;
    int rc = http_read_request(fd, &method, &path, &body, v2 ? &header_text : NULL);
    if (rc == 0)
        httpd_answer(fd, v2, method, path, body, header_text);
    else if (rc > 0)
        _http_send_refusal(fd, rc);
    free(method);
    free(path);
    free(body);
    free(header_text);
    httpd_slot_closing(slot);
    _tl_http_slot = NULL;
    close(fd);
}

/* ---- parked workers ------------------------------------------------------ */

/* A worker that has served its connection waits a while for the next one
 * instead of ending: starting and ending a thread costs more than serving
 * a small request (the stack is mapped anew, and handing it back flushes
 * the page tables of every CPU the process runs on). Still one connection
 * per thread at a time; the thread's request state is empty again after
 * every response. The first workers to park spin before they sleep, and
 * the accept loop hands a connection to a spinning one first. All of it is
 * kept under http_conn_mu, beside the slots. */
#define HTTPD_PARK_MS 10000
#define HTTPD_SPINNERS 2

typedef struct httpd_handoff {
    int fd;
    int v2;
    httpd_slot *slot;
} httpd_handoff;

/* One parked worker; it lives in the worker's own frame. */
typedef struct httpd_parked {
    httpd_handoff next; /* the connection it is to serve */
    int ready;          /* 1 once next holds one (atomic) */
    pthread_cond_t cv;  /* its sleep */
} httpd_parked;

/* The spinning and the sleeping parked workers, latest first. */
static httpd_parked *_http_spinning[HTTPD_SPINNERS];
static int _http_spinning_count;
static httpd_parked *_http_sleeping[HTTP_MAX_CONNECTIONS];
static int _http_sleeping_count;

static void httpd_unlist(httpd_parked **list, int *count, httpd_parked *me)
{
    int i = 0;
    while (list[i] != me)
        i++;
    memmove(list + i, list + i + 1, (size_t)(*count - i - 1) * sizeof *list);
    (*count)--;
}

/* Takes a slot for the connection and gives it to a parked worker when one
 * is there (1); otherwise fills in *c for a new worker (0). */
static int httpd_admit_to_parked(int fd, int v2, httpd_handoff *c)
{
    pthread_mutex_lock(&http_conn_mu);
    *c = (httpd_handoff){fd, v2, httpd_take_slot(fd)};
    httpd_parked *p = NULL;
    if (_http_spinning_count > 0) {
        p = _http_spinning[--_http_spinning_count];
        p->next = *c;
        __atomic_store_n(&p->ready, 1, __ATOMIC_RELEASE);
    } else if (_http_sleeping_count > 0) {
        p = _http_sleeping[--_http_sleeping_count];
        p->next = *c;
        __atomic_store_n(&p->ready, 1, __ATOMIC_RELEASE);
        /* Under the lock: once it is let go, the worker may leave and its
         * record with it. */
        pthread_cond_signal(&p->cv);
    }
    pthread_mutex_unlock(&http_conn_mu);
    return p != NULL;
}

/* Gives the finished connection's slot back and waits for the next
 * connection; 0 when none came in time (the thread then ends). */
static int httpd_finish_and_park(httpd_parked *me)
{
    pthread_mutex_lock(&http_conn_mu);
    int wake = httpd_free_slot(me->next.slot);
    if (_http_spinning_count + _http_sleeping_count >= HTTP_MAX_CONNECTIONS) {
        pthread_mutex_unlock(&http_conn_mu);
        if (wake)
            pthread_cond_signal(&http_conn_cv);
        return 0;
    }
    __atomic_store_n(&me->ready, 0, __ATOMIC_RELAXED);
    int spin = _http_spinning_count < HTTPD_SPINNERS && httpd_may_spin();
    if (spin)
        _http_spinning[_http_spinning_count++] = me;
    else
        _http_sleeping[_http_sleeping_count++] = me;
    pthread_mutex_unlock(&http_conn_mu);
    if (wake)
        pthread_cond_signal(&http_conn_cv);
    if (spin && httpd_spin(&me->ready, 1, 0))
        return 1;

    pthread_mutex_lock(&http_conn_mu);
    if (spin && !me->ready) {
        httpd_unlist(_http_spinning, &_http_spinning_count, me);
        _http_sleeping[_http_sleeping_count++] = me;
    }
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += HTTPD_PARK_MS / 1000;
    while (!me->ready) {
        if (pthread_cond_timedwait(&me->cv, &http_conn_mu, &until) == ETIMEDOUT && !me->ready) {
            httpd_unlist(_http_sleeping, &_http_sleeping_count, me);
            pthread_mutex_unlock(&http_conn_mu);
            return 0;
        }
    }
    pthread_mutex_unlock(&http_conn_mu);
    return 1;
}

/* The holder is the connection's hand-over record, freed here. */
static void *httpd_worker(void *holder)
{
    httpd_parked me;
    me.next = *(httpd_handoff *)holder;
    free(holder);
    pthread_cond_init(&me.cv, NULL);
    do
        httpd_serve_connection(me.next.fd, me.next.v2, me.next.slot);
    while (httpd_finish_and_park(&me));
    pthread_cond_destroy(&me.cv);
    return NULL;
}

void *http_worker(void *holder)
{
    return httpd_worker(holder);
}

void *http_worker_v2(void *holder)
{
    return httpd_worker(holder);
}

/* ---- accepting ----------------------------------------------------------- */

static void httpd_admit(int fd, int v2)
{
    httpd_handoff c;
    if (httpd_admit_to_parked(fd, v2, &c))
        return;
    httpd_handoff *holder = malloc(sizeof *holder);
    if (holder) {
        *holder = c;
        pthread_t t;
        if (pthread_create(&t, NULL, v2 ? http_worker_v2 : http_worker, holder) == 0) {
            pthread_detach(t);
            return;
        }
    }
    free(holder);
    /* The slot first: while it is taken, another server's accept loop may
     * still cut its descriptor. */
    pthread_mutex_lock(&http_conn_mu);
    int waited_for = httpd_free_slot(c.slot);
    pthread_mutex_unlock(&http_conn_mu);
    close(fd);
    if (waited_for)
        pthread_cond_signal(&http_conn_cv);
}

/* 1 when accept may be tried again after this error. Linux passes pending
 * network errors of the new connection on through accept, and running out
 * of descriptors or buffers passes once connections close; only errors
 * about the listening socket itself end the loop. */
static int httpd_accept_again(int err)
{
    switch (err) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENETUNREACH:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
        return 1;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: {
        struct timespec pause = {0, 100 * 1000 * 1000};
        nanosleep(&pause, NULL);
        return 1;
    }
    default:
        return 0;
    }
}

static void httpd_accept_loop(int lfd, int v2)
{
    for (;;) {
        int fd = accept4(lfd, NULL, NULL, SOCK_CLOEXEC);
        if (fd >= 0)
            httpd_admit(fd, v2);
        else if (!httpd_accept_again(errno)) {
            perror("accept");
            close(lfd);
            return;
        }
    }
}

void *_http_serve_async_loop(void *holder)
{
    int lfd = *(int *)holder;
    free(holder);
    httpd_accept_loop(lfd, 0);
    return NULL;
}

/* ---- starting a server --------------------------------------------------- */

/* Selects the name when it is one, checks the port, and opens the dual-stack
 * listening socket; prints the banner with the port. -1 after a message. */
static int httpd_open(const char *caller, int v2, qo_value port, qo_value name, const char *banner)
{
    if (qo_looks_like_str(name)) {
        if (v2)
            http_set_handler_v2(name);
        else
            http_set_handler(name);
    }
    int p = (int)(int32_t)(uint32_t)(uint64_t)port;
    if (p < 1 || p > 65535) {
        fprintf(stderr, "%s: invalid port %d\n", caller, p);
        return -1;
    }
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("socket");
        return -1;
    }
    int one = 1, zero = 0;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    /* Accepted sockets inherit these inactivity limits, which saves two
     * calls per connection; accept itself then wakes with EAGAIN after
     * each idle period and simply tries again. */
    struct timeval io = {_http_io_timeout_ms / 1000, (_http_io_timeout_ms % 1000) * 1000};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &io, sizeof io);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &io, sizeof io);
    struct sockaddr_in6 addr;
    memset(&addr, 0, sizeof addr);
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons((uint16_t)p);
    if (bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
        perror("bind");
        close(fd);
        return -1;
    }
    if (listen(fd, 64) != 0) {
        perror("listen");
        close(fd);
        return -1;
    }
    fprintf(stderr, banner, p);
    return fd;
}

void http_serve(qo_value port, qo_value name)
{
    int fd = httpd_open("http_serve", 0, port, name, "[http] listening on [::]:%d (dual-stack)\n");
    if (fd >= 0)
        httpd_accept_loop(fd, 0);
}

void http_serve_v2(qo_value port, qo_value name)
{
    int fd = httpd_open("http_serve_v2", 1, port, name, "[http v2] listening on [::]:%d (dual-stack)\n");
    if (fd >= 0)
        httpd_accept_loop(fd, 1);
}

void http_serve_async(qo_value port, qo_value name)
{
    int fd = httpd_open("http_serve_async", 0, port, name,
                        "[http] async listening on [::]:%d (dual-stack)\n");
    if (fd < 0)
        return;
    int *holder = malloc(sizeof *holder);
    if (!holder) {
        close(fd);
        return;
    }
    *holder = fd;
    pthread_t t;
    int err = pthread_create(&t, NULL, _http_serve_async_loop, holder);
    if (err != 0) {
        errno = err;
        perror("pthread_create");
        free(holder);
        close(fd);
        return;
    }
    pthread_detach(t);
}

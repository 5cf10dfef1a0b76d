/*
 * files.c - whole-file reads and writes, directories.
 */
#include "core_internal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

__thread qo_fs_read_mark _tl_fs_read;

int64_t _qo_fs_read_len_of(const char *text)
{
    return text && text == _tl_fs_read.buf ? _tl_fs_read.len : 0;
}

void _qo_fs_read_moved(const char *copy)
{
    _tl_fs_read.buf = copy;
}

void _qo_fs_read_clear(void)
{
    _tl_fs_read = (qo_fs_read_mark){NULL, 0};
}

static qo_value fs_read_none(void)
{
    return QO_WORD(qo_strdup(""));
}

/* The open descriptor of the regular file at path, with its size; -1 for
 * anything else. O_NONBLOCK so that opening a FIFO without a writer cannot
 * hang; only regular files are read, since nothing else has a size to
 * trust. */
static int files_open_regular(const char *path, uint64_t *size)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        close(fd);
        return -1;
    }
    *size = (uint64_t)st.st_size;
    return fd;
}

/* Reads up to size bytes into buf, NUL-terminates them and closes fd;
 * returns how many came (fewer when the file shrank or a read failed). */
static uint64_t files_read_close(int fd, char *buf, uint64_t size)
{
    uint64_t got = 0;
    while (got < size) {
        size_t want = size - got > (1u << 30) ? (1u << 30) : (size_t)(size - got);
        ssize_t r = read(fd, buf + got, want);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break; /* the file shrank, or a read error: keep what came */
        got += (uint64_t)r;
    }
    close(fd);
    buf[got] = '\0';
    return got;
}

qo_value fs_read(qo_value path)
{
    _qo_fs_read_clear();
    uint64_t size;
    int fd = path ? files_open_regular(QO_STR(path), &size) : -1;
    if (fd < 0)
        return fs_read_none();
    char *buf = qo_strbuf(size);
    uint64_t got = files_read_close(fd, buf, size);
    _tl_fs_read = (qo_fs_read_mark){buf, (int64_t)got};
    return QO_WORD(buf);
}

char *_qo_file_read(const char *path, size_t *len, qo_file_status *status)
{
    *len = 0;
    uint64_t size;
    int fd = path ? files_open_regular(path, &size) : -1;
    if (fd < 0) {
        *status = QO_FILE_UNREADABLE;
        return NULL;
    }
    char *buf = size < (uint64_t)PTRDIFF_MAX ? malloc((size_t)size + 1) : NULL;
    if (!buf) {
        close(fd);
        *status = QO_FILE_NOMEM;
        return NULL;
    }
    *len = (size_t)files_read_close(fd, buf, size);
    *status = QO_FILE_OK;
    return buf;
}

int _qo_fd_write_all(int fd, const void *p, size_t n)
{
    const char *data = p;
    size_t done = 0;
    while (done < n) {
        size_t want = n - done > (1u << 30) ? (1u << 30) : n - done;
        ssize_t w = write(fd, data + done, want);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return 0;
        done += (size_t)w;
    }
    return 1;
}

/* Replacements in this process take turns: two threads replacing one path
 * would share its ".tmp" file, and one could rename the other's half-written
 * text into place, or write on into the file after it was renamed, while
 * both report success. */
static pthread_mutex_t _qo_file_replace_mu = PTHREAD_MUTEX_INITIALIZER;

int _qo_file_replace(const char *path, const void *data, size_t n)
{
    size_t plen = strlen(path);
    char *tmp = _qo_xmalloc(_qo_size_add(plen, sizeof ".tmp"));
    memcpy(tmp, path, plen);
    memcpy(tmp + plen, ".tmp", sizeof ".tmp");
    pthread_mutex_lock(&_qo_file_replace_mu);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    int ok = fd >= 0;
    if (ok) {
        ok = _qo_fd_write_all(fd, data, n) && fsync(fd) == 0;
        ok = close(fd) == 0 && ok;
        ok = ok && rename(tmp, path) == 0;
        if (!ok)
            unlink(tmp);
    }
    pthread_mutex_unlock(&_qo_file_replace_mu);
    free(tmp);
    if (ok) {
        /* The rename itself lasts through a crash only once the directory
         * is synced; a file system that cannot sync a directory has
         * nothing more to give, so this is not a failure. */
        const char *slash = strrchr(path, '/');
        char *dir = slash ? _qo_plain_strndup(path, slash == path ? 1 : (size_t)(slash - path)) : NULL;
        int dfd = open(dir ? dir : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            fsync(dfd);
            close(dfd);
        }
        free(dir);
    }
    return ok;
}

/* Creates or truncates path and writes n bytes. 1 only when every byte went
 * out and the close succeeded (a full disk reports at write or close). On
 * failure *regular tells whether the opened target is a regular file. */
static int files_write_all(const char *path, const char *data, size_t n, int *regular)
{
    *regular = 0;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return 0;
    struct stat st;
    *regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    int written = _qo_fd_write_all(fd, data, n);
    int closed = close(fd) == 0;
    return written && closed;
}

qo_value fs_write(qo_value path, qo_value text)
{
    if (!path || !text)
        return 0;
    int regular;
    return files_write_all(QO_STR(path), QO_STR(text), strlen(QO_STR(text)), &regular);
}

qo_value fs_write_bytes(qo_value path, qo_value data, qo_value n)
{
    if (!path || !data || n < 0)
        return 0;
    int regular;
    if (files_write_all(QO_STR(path), QO_STR(data), (size_t)n, &regular))
        return 1;
    /* Remove the partial file, but never a device or FIFO we wrote into. */
    if (regular)
        unlink(QO_STR(path));
    return 0;
}

qo_value fs_list(qo_value path)
{
    qo_value list = qo_list_empty();
    if (!path)
        return list;
    DIR *d = opendir(QO_STR(path));
    if (!d)
        return list;
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        list = qo_list_append(list, QO_WORD(qo_strdup(e->d_name)));
    }
    closedir(d);
    return list;
}

qo_value fs_exists(qo_value path)
{
    struct stat st;
    return path && *QO_STR(path) && stat(QO_STR(path), &st) == 0;
}

static int files_is_dir(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

/* A parent that exists as anything passes here (the next level then fails
 * if it is no directory); the last level must end up a directory. */
static int files_mkdir_level(const char *prefix, int last)
{
    if (mkdir(prefix, 0755) == 0)
        return 1;
    if (errno == EEXIST && !last)
        return 1;
    return files_is_dir(prefix);
}

qo_value fs_mkdir(qo_value path)
{
    if (!path || !*QO_STR(path))
        return 0;
    char *copy = strdup(QO_STR(path));
    if (!copy)
        return 0;
    int ok = 1;
    for (size_t i = 1; ok && copy[i]; i++) {
        if (copy[i] != '/')
            continue;
        copy[i] = '\0';
        ok = files_mkdir_level(copy, 0);
        copy[i] = '/';
    }
    if (ok)
        ok = files_mkdir_level(copy, 1);
    free(copy);
    return ok;
}

/*
 * graph_keys.c - the two ML-KEM-1024 key pairs, "master" and "user", under
 * which every snapshot is sealed: read from the key directory once per
 * process, made when missing, and kept in memory from then on.
 *
 * A snapshot can only be opened with both secret keys, so the rules below
 * all protect them: a secret-key file is created private (never readable
 * by others for a moment), an intact one is never replaced, and keys that
 * did not reach the disk never seal anything.
 */
#include "mevrid_internal.h"
#include "../crypto/crypto_internal.h"

#include <fcntl.h>
#include <oqs/oqs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define MV_KEY_DIR_MAX 1024
#define MV_KEY_PATH_MAX 1100

/* The FIPS 203 decapsulation key: the K-PKE secret key, the encapsulation
 * key, the SHA3-256 of the encapsulation key, and the rejection seed. */
#define MV_SK_PUB_AT 1536
#define MV_SK_HASH_AT (MV_SK_PUB_AT + MEVRID_PUB_LEN)

int g_keys_loaded;
uint8_t g_master_pub[MEVRID_PUB_LEN];
uint8_t g_master_priv[MEVRID_SECRET_LEN];
uint8_t g_user_pub[MEVRID_PUB_LEN];
uint8_t g_user_priv[MEVRID_SECRET_LEN];

/* The key directory, created (one level, mode 0700) when missing; 0 when
 * its name does not fit or, without HOME, when the shared /tmp holds
 * something other than a private directory of this user there. */
static int mv_key_dir(char out[MV_KEY_DIR_MAX])
{
    const char *home = getenv("HOME");
    int shared = !home || !*home;
    int n = snprintf(out, MV_KEY_DIR_MAX, "%s/.talvix/keys", shared ? "/tmp" : home);
    if (n < 0 || n >= MV_KEY_DIR_MAX)
        return 0;
    mkdir(out, 0700);
    if (!shared)
        return 1;
    /* Anyone may create this path in /tmp first: only a directory that is
     * this user's own and closed to everyone else may hold secret keys. */
    struct stat st;
    if (lstat(out, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 0777) == 0700)
        return 1;
    fprintf(stderr, "[mevrid] key directory %s is not a private directory of this user\n", out);
    return 0;
}

/* Fills key with the first len bytes of the file; 0 when it cannot be read
 * or is shorter. The file's bytes are wiped, as they may be a secret. */
static int mv_read_key(const char *path, uint8_t *key, size_t len)
{
    size_t got;
    qo_file_status status;
    char *buf = _qo_file_read(path, &got, &status);
    if (!buf)
        return 0;
    int whole = got >= len;
    if (whole)
        memcpy(key, buf, len);
    _qo_wipe(buf, got);
    free(buf);
    return whole;
}

/* Writes the key file whole and synced; a secret key's file is mode 0600
 * from its creation on, and one that existed is closed to others before a
 * byte is written. 1 on success. */
static int mv_write_key(const char *path, const uint8_t *key, size_t len, int secret)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, secret ? 0600 : 0666);
    if (fd < 0)
        return 0;
    int ok = (!secret || fchmod(fd, 0600) == 0) && _qo_fd_write_all(fd, key, len) && fsync(fd) == 0;
    return close(fd) == 0 && ok;
}

/* The public key that a decapsulation key carries, when the hash it also
 * carries confirms it; 0 for a damaged key. */
static int mv_pub_of_secret(const uint8_t *priv, uint8_t *pub)
{
    uint8_t hash[32];
    _qo_sha3_256(priv + MV_SK_PUB_AT, MEVRID_PUB_LEN, hash);
    if (memcmp(hash, priv + MV_SK_HASH_AT, sizeof hash) != 0)
        return 0;
    memcpy(pub, priv + MV_SK_PUB_AT, MEVRID_PUB_LEN);
    return 1;
}

static int mv_load_pair(const char *dir, const char *name, uint8_t *pub, uint8_t *priv)
{
    char pub_path[MV_KEY_PATH_MAX], priv_path[MV_KEY_PATH_MAX];
    int a = snprintf(pub_path, sizeof pub_path, "%s/%s.pub", dir, name);
    int b = snprintf(priv_path, sizeof priv_path, "%s/%s.key", dir, name);
    if (a < 0 || a >= (int)sizeof pub_path || b < 0 || b >= (int)sizeof priv_path)
        return 0;
    int have_pub = mv_read_key(pub_path, pub, MEVRID_PUB_LEN);
    if (mv_read_key(priv_path, priv, MEVRID_SECRET_LEN)) {
        if (have_pub)
            return 1;
        /* A new pair would make every snapshot sealed under this intact
         * secret key unreadable; its own public key serves instead. The
         * file is rewritten for the next process, but the pair is whole
         * without it. */
        if (mv_pub_of_secret(priv, pub)) {
            mv_write_key(pub_path, pub, MEVRID_PUB_LEN, 0);
            return 1;
        }
    }
    fprintf(stderr, "[mevrid] generating ML-KEM-1024 %s keypair...\n", name);
    if (OQS_KEM_ml_kem_1024_keypair(pub, priv) != OQS_SUCCESS) {
        fprintf(stderr, "[mevrid] ERROR: %s keygen failed\n", name);
        _qo_wipe(priv, MEVRID_SECRET_LEN);
        return 0;
    }
    /* A snapshot sealed under keys that no later process can read is lost:
     * the pair counts only once both files are on disk. */
    int wrote_pub = mv_write_key(pub_path, pub, MEVRID_PUB_LEN, 0);
    int wrote_priv = mv_write_key(priv_path, priv, MEVRID_SECRET_LEN, 1);
    if (!wrote_pub || !wrote_priv) {
        _qo_wipe(priv, MEVRID_SECRET_LEN);
        return 0;
    }
    return 1;
}

int mevrid_keys_init(void)
{
    if (g_keys_loaded)
        return 1;
    char dir[MV_KEY_DIR_MAX];
    if (!mv_key_dir(dir))
        return 0;
    if (!mv_load_pair(dir, "master", g_master_pub, g_master_priv))
        return 0;
    if (!mv_load_pair(dir, "user", g_user_pub, g_user_priv)) {
        _qo_wipe(g_master_priv, sizeof g_master_priv);
        return 0;
    }
    g_keys_loaded = 1;
    fprintf(stderr, "[mevrid] PQC keys loaded (ML-KEM-1024)\n");
    return 1;
}

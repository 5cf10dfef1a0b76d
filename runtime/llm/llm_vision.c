/*
 * llm_vision.c - one image and a prompt in a single Messages request, and
 * the list of model ids.
 *
 * An image is a web URL that the vendor fetches itself, a data: URL passed
 * on as it is, or a local file sent inline in base64. The encoder is the
 * client's own: the LLM client calls nothing of the cryptography.
 */
#include "llm_internal.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* A data: URL's media type keeps at most this many bytes; the message
 * naming a file that cannot be opened, one less than this. */
#define LLM_MEDIA_TYPE_MAX 63
#define LLM_OPEN_MESSAGE_SIZE 256

char *_llm_base64(const unsigned char *bytes, size_t n)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (n / 3 >= SIZE_MAX / 4 - 1)
        return NULL;
    char *out = malloc((n + 2) / 3 * 4 + 1);
    if (!out)
        return NULL;
    char *o = out;
    size_t i = 0;
    for (; n - i >= 3; i += 3) {
        uint32_t v = (uint32_t)bytes[i] << 16 | (uint32_t)bytes[i + 1] << 8 | bytes[i + 2];
        *o++ = digits[v >> 18];
        *o++ = digits[(v >> 12) & 63];
        *o++ = digits[(v >> 6) & 63];
        *o++ = digits[v & 63];
    }
    if (i < n) {
        int two = n - i == 2;
        uint32_t v = (uint32_t)bytes[i] << 16 | (two ? (uint32_t)bytes[i + 1] << 8 : 0);
        *o++ = digits[v >> 18];
        *o++ = digits[(v >> 12) & 63];
        *o++ = two ? digits[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
    *o = '\0';
    return out;
}

const char *_llm_image_media_type(const char *path)
{
    /* Tried in order; the first ending that matches wins. */
    static const struct {
        const char *ending;
        const char *type;
    } types[] = {
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
    };
    size_t n = strlen(path);
    for (size_t i = 0; i < sizeof types / sizeof types[0]; i++) {
        size_t k = strlen(types[i].ending);
        if (n >= k && strcasecmp(path + n - k, types[i].ending) == 0)
            return types[i].type;
    }
    return "image/png";
}

static void llm_put_inline_image(jb_buf *b, const char *media_type, const char *data)
{
    jb_puts(b, "{\"type\":\"image\",\"source\":{\"type\":\"base64\",\"media_type\":\"");
    jb_puts(b, media_type);
    jb_puts(b, "\",\"data\":\"");
    jb_puts(b, data);
    jb_puts(b, "\"}}");
}

/* A data: URL's image: the media type named before a ";" that comes ahead
 * of the first ",", and everything after that ",". */
static void llm_put_data_url(jb_buf *b, const char *image)
{
    const char *rest = image + 5;
    const char *comma = strchr(rest, ',');
    const char *semi = strchr(rest, ';');
    char media[LLM_MEDIA_TYPE_MAX + 1] = "image/png";
    if (semi && comma && semi < comma) {
        size_t n = (size_t)(semi - rest);
        n = n > LLM_MEDIA_TYPE_MAX ? LLM_MEDIA_TYPE_MAX : n;
        memcpy(media, rest, n);
        media[n] = '\0';
    }
    char *type = json_escape_alloc(media);
    char *data = json_escape_alloc(comma ? comma + 1 : "");
    llm_put_inline_image(b, type, data);
    free(data);
    free(type);
}

/* A file's image, read whole and encoded. Null when it was written, else
 * the error object that ends the call. */
static char *llm_put_file_image(jb_buf *b, const char *path)
{
    size_t got;
    qo_file_status status;
    char *bytes = _qo_file_read(path, &got, &status);
    if (status == QO_FILE_UNREADABLE) {
        char msg[LLM_OPEN_MESSAGE_SIZE];
        snprintf(msg, sizeof msg, "cannot open image: %s", path);
        return _llm_error(msg);
    }
    if (status == QO_FILE_NOMEM)
        return _llm_error("oom");
    if (got == 0) {
        free(bytes);
        return _llm_error("empty image file");
    }
    char *data = _llm_base64((const unsigned char *)bytes, got);
    free(bytes);
    if (!data)
        return _llm_error("base64 encode failed");
    llm_put_inline_image(b, _llm_image_media_type(path), data);
    free(data);
    return NULL;
}

/* Writes the image block (and the comma after it) for a non-empty image;
 * null, or the error object when the image cannot be used. */
static char *llm_put_image(jb_buf *b, const char *image)
{
    if (strncasecmp(image, "http://", 7) == 0 || strncasecmp(image, "https://", 8) == 0) {
        jb_puts(b, "{\"type\":\"image\",\"source\":{\"type\":\"url\",\"url\":");
        _llm_put_quoted(b, image);
        jb_puts(b, "}}");
    } else if (strncmp(image, "data:", 5) == 0) {
        llm_put_data_url(b, image);
    } else {
        char *err = llm_put_file_image(b, image);
        if (err)
            return err;
    }
    jb_putc(b, ',');
    return NULL;
}

qo_value llm_vision(qo_value model, qo_value system, qo_value prompt, qo_value image)
{
    const char *m = model && *QO_STR(model) ? QO_STR(model) : LLM_DEFAULT_MODEL;
    const char *img = _qo_sv(image);
    jb_buf body;
    jb_init(&body);
    _llm_put_head(&body, m, _qo_sv(system));
    jb_puts(&body, ",\"messages\":[{\"role\":\"user\",\"content\":[");
    if (*img) {
        char *err = llm_put_image(&body, img);
        if (err) {
            free(body.data);
            return QO_WORD(err);
        }
    }
    jb_puts(&body, "{\"type\":\"text\",\"text\":");
    _llm_put_quoted(&body, _qo_sv(prompt));
    jb_puts(&body, "}]}]}");
    char *reply = llm_request(body.data);
    free(body.data);
    char *text = llm_extract_text(reply);
    free(reply);
    return QO_WORD(text);
}

qo_value llm_models(void)
{
    return qo_list_new(3, QO_WORD(qo_strdup(LLM_DEFAULT_MODEL)), QO_WORD(qo_strdup("claude-opus-4-7")),
                       QO_WORD(qo_strdup("claude-haiku-4-5")));
}

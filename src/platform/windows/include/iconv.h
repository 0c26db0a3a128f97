/* The part of POSIX iconv that the library uses, for Windows, which has none:
 * conversions between UTF-8 and ISO-8859-1, as iconv_open names them. */
#ifndef KOINPUT_PLATFORM_ICONV_H
#define KOINPUT_PLATFORM_ICONV_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void *iconv_t;

/* A converter from fromcode to tocode ("UTF-8" or "ISO-8859-1", in any case),
 * or (iconv_t)-1 with errno EINVAL for any other pair. */
iconv_t iconv_open(const char *tocode, const char *fromcode);
/* Converts whole characters, advancing both buffers past what was done.
 * Returns 0, or (size_t)-1 with errno E2BIG (the next character does not fit),
 * EILSEQ (it is invalid, or the target cannot represent it) or EINVAL (the
 * input ends inside it). A null input resets nothing: the encodings have no
 * shift state. */
size_t iconv(iconv_t cd, char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft);
int iconv_close(iconv_t cd);

#ifdef __cplusplus
}
#endif

#endif

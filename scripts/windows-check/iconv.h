/* iconv's interface as POSIX gives it, for the Windows compile check only:
 * mingw-w64 ships no iconv.h, and Windows builds take GNU libiconv's. */
#ifndef KOINPUT_CHECK_ICONV_H
#define KOINPUT_CHECK_ICONV_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void *iconv_t;
iconv_t iconv_open(const char *tocode, const char *fromcode);
size_t iconv(iconv_t cd, char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft);
int iconv_close(iconv_t cd);

#ifdef __cplusplus
}
#endif

#endif

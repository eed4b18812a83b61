// Texts that come from outside the filter (the job, the host, the PPD, the
// ticket, the accounting prompt) enter PJL lines only through these helpers,
// so that no value can end its line, end its quotes, or carry the password
// that a device URI may hold.
#include "kv_types.h"
#include "pjl_text.h"
#include "win_helpers.h"

#include <cstring>

void CleanPjlText(char *dst, size_t dstSize, const char *src, BOOL quoted)
{
    if (!dst || dstSize == 0)
        return;
    size_t n = 0;
    if (src) {
        for (; n + 1 < dstSize && src[n] != '\0'; ++n) {
            unsigned char c = (unsigned char)src[n];
            // Control characters (below 0x20, and DEL) become blanks; bytes
            // of 0x80 and above (UTF-8 names) stay as they are.
            if (c < 0x20 || c == 0x7F || (quoted && c == '"'))
                c = ' ';
            dst[n] = (char)c;
        }
    }
    dst[n] = '\0';
}

void StripUriCredentials(char *dst, size_t dstSize, const char *uri)
{
    if (!dst || dstSize == 0)
        return;
    if (!uri) {
        dst[0] = '\0';
        return;
    }
    // The user information is the part of the authority ("scheme://authority/
    // path") up to its last '@'. Only the authority is searched: an '@' in the
    // path or the query is not a login.
    const char *authority = strstr(uri, "://");
    const char *at = nullptr;
    if (authority) {
        authority += 3;
        for (const char *p = authority; *p != '\0' && *p != '/' && *p != '?' && *p != '#'; ++p) {
            if (*p == '@')
                at = p;
        }
    }
    if (!at) {
        CopyText(dst, dstSize, uri);
        return;
    }
    // scheme:// then everything behind the '@'.
    size_t head = (size_t)(authority - uri);
    size_t n = head < dstSize - 1 ? head : dstSize - 1;
    memcpy(dst, uri, n);
    dst[n] = '\0';
    if (n == head)
        CopyText(dst + n, dstSize - n, at + 1);
}

// The job ticket: a small JSON-like object that the ticket tool writes for
// the job into the shared temporary folder. It carries the ticket codes that
// go into the job header, so it is read with care: no symbolic link is
// followed, only a regular file of the filter's own user and of a sensible
// size is read, and every copy of its contents is wiped after use.
//
// The format is read loosely: only double-quoted strings count, a backslash
// has no special meaning, and every string that names a known key gives the
// string after it to that key's slot.
#include "debug_log.h"
#include "job_ticket.h"
#include "kv_types.h"
#include "shared_folder.h"
#include "win_helpers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A ticket holds seven short values; anything bigger than this is not one.
constexpr off_t kTicketMaxBytes = 64 * 1024;

constexpr int kTicketKeyCount = 7;
// Slot n of the caller's table receives the value of key n.
constexpr const char *kTicketKeys[kTicketKeyCount] = {
    "AUTHCODE", "USERNAME", "ACCTPASS", "DUPLEX", "DUPLEXTYPE", "NOTIFYURL", "CHECKAUTHCODEURL",
};

// Opens the ticket without following a link and without blocking on a FIFO,
// and reads it whole into a new buffer (terminated, size + 1 bytes). Returns
// null and logs why on any failure.
char *ReadTicketFile(const char *tag, const char *szJsonFile, size_t *size)
{
    *size = 0;
    int fd = -1;
    char *data = nullptr;
    if (!szJsonFile || !szJsonFile[0]) {
        DbgMessage(tag, "Open file failed, errno = %d, %s", ENOENT, strerror(ENOENT));
        return nullptr;
    }
    fd = SharedOpenForReading(szJsonFile);
    if (fd < 0) {
        int err = errno;
        DbgMessage(tag, "Open file failed, errno = %d, %s", err, strerror(err));
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        DbgMessage(tag, "Open file failed, errno = %d, %s", err, strerror(err));
    } else if (!S_ISREG(st.st_mode)) {
        DbgMessage(tag, "not a regular file, mode = 0%o", (unsigned)st.st_mode);
    } else if (st.st_uid != geteuid()) {
        DbgMessage(tag, "file owned by uid %d, not by the filter's user %d", (int)st.st_uid, (int)geteuid());
    } else if (st.st_size > kTicketMaxBytes) {
        DbgMessage(tag, "file size = %ld, larger than %ld, ticket ignored", (long)st.st_size, (long)kTicketMaxBytes);
    } else {
        size_t want = (size_t)st.st_size;
        DbgMessage(tag, "file size = %ld", (long)want);
        data = (char *)malloc(want + 1);
        size_t got = 0;
        while (data && got < want) {
            ssize_t n = read(fd, data + got, want - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += (size_t)n;
        }
        if (!data) {
            DbgMessage(tag, "no memory for %ld bytes", (long)want + 1);
        } else if (got != want) {
            DbgMessage(tag, "fread failed, incorrect elements = %d", (int)got);
            explicit_bzero(data, got);
            free(data);
            data = nullptr;
        } else {
            data[want] = '\0';
            *size = want;
        }
    }
    close(fd);
    return data;
}

} // namespace

BOOL ParseJSON(const char *szJsonFile, char outputJsonInfo[JSON_SLOTS][JSON_SLOT_SIZE])
{
    static const char *const tag = "ParseJSON";
    DbgMessage(tag, "In, szJsonFile = %s", szJsonFile ? szJsonFile : "");
    BOOL rc = FALSE;
    size_t size = 0;
    char *data = ReadTicketFile(tag, szJsonFile, &size);
    char strings[JSON_SLOTS][JSON_SLOT_SIZE];
    memset(strings, 0, sizeof(strings));

    if (data) {
        size_t i = 0;
        long start = -1;
        long end = -1;
        int nStrings = 0;
        BOOL bDropped = FALSE;
        BOOL bCut = FALSE;
        while (i < size && data[i] != '{')
            ++i;
        if (i < size) {
            start = (long)i;
            ++i;
        }
        while (start >= 0 && i < size) {
            if (data[i] == '}') {
                end = (long)i;
                break;
            }
            if (data[i] != '"') {
                ++i;
                continue;
            }
            // A string: its text up to the next double quote. Strings past the
            // table's capacity are still read over, so that a brace inside one
            // cannot end the object.
            ++i;
            BOOL bKeep = nStrings < JSON_SLOTS;
            size_t n = 0;
            while (i < size && data[i] != '"') {
                if (bKeep && n < JSON_SLOT_SIZE - 1)
                    strings[nStrings][n++] = data[i];
                else if (bKeep)
                    bCut = TRUE;
                ++i;
            }
            if (i >= size)
                break; // no closing quote: the object is not complete
            ++i;
            if (bKeep)
                ++nStrings;
            else
                bDropped = TRUE;
        }
        if (bCut)
            DbgMessage(tag, "strings longer than %d characters cut", JSON_SLOT_SIZE - 1);
        if (bDropped)
            DbgMessage(tag, "more than %d strings, the rest ignored", JSON_SLOTS);
        DbgMessage(tag, "object start = %ld, end = %ld, strings = %d", start, end, nStrings);

        if (end >= 0) {
            // Every string is tried as a key; the string after it is the value.
            for (int n = 0; n < nStrings; ++n) {
                for (int k = 0; k < kTicketKeyCount; ++k) {
                    if (strcasecmp(strings[n], kTicketKeys[k]) == 0)
                        CopyText(outputJsonInfo[k], JSON_SLOT_SIZE, n + 1 < nStrings ? strings[n + 1] : "");
                }
            }
            rc = TRUE;
        }
        explicit_bzero(data, size);
        free(data);
    }
    explicit_bzero(strings, sizeof(strings));
    DbgMessage(tag, "Out, rc = %d", rc);
    return rc;
}

// The installation settings that are not in the PPD: the fixed job-ticket
// codes and the page-data key and IV. They are secrets, so the log only ever
// says whether they are configured, never what they are.
#include "debug_log.h"
#include "job_info.h"
#include "kv_types.h"
#include "settings.h"
#include "win_helpers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifndef KV_SETTINGS_PATH
// Used only when the build does not define KV_SETTINGS_PATH itself.
#define KV_SETTINGS_PATH "/etc/rastertopwg2/settings.conf"
#endif

const char *const kDefaultSettingsPath = KV_SETTINGS_PATH;

namespace {

// Works in place and returns a pointer into the caller's buffer, so the result lives only as long
// as that buffer. A string of nothing but blanks comes back empty.
char *Trim(char *s)
{
    while (*s == ' ' || *s == '\t')
        ++s;
    size_t n = strlen(s);
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\r' || s[n - 1] == '\n'))
        s[--n] = '\0';
    return s;
}

} // namespace

// Fills `settings` from "name = value" lines. TRUE means only that the file could be opened;
// whether the codes and the key are there is told by bTicketCodes and bPageKey. Unknown names are
// skipped, and a repeated name takes its last accepted value.
BOOL LoadFilterSettings(const char *path, FilterSettings *settings)
{
    // Must come first: a failed open then leaves both configured flags FALSE and PageSlots 0, and
    // a field without a line stays empty.
    memset(settings, 0, sizeof(*settings));
    CopyText(settings->Path, sizeof(settings->Path), path ? path : "");
    FILE *fp = path ? fopen(path, "re") : nullptr;
    if (!fp) {
        // Saved before the log call, which could change errno. ReportPageKeyProblem words its
        // message from this value.
        settings->ReadError = path ? errno : ENOENT;
        DbgMessage("LoadFilterSettings", "settings file %s cannot be read: %s", path ? path : "(none)",
                   strerror(settings->ReadError));
        return FALSE;
    }
    char line[512];
    while (fgets(line, sizeof(line), fp)) {
        char *text = Trim(line);
        if (*text == '#' || *text == '\0')
            continue;
        // Splits at the first '=' only, so a value may contain more of them: "PageKey = ab=cd"
        // gives the name "PageKey" and the value "ab=cd".
        char *eq = strchr(text, '=');
        if (!eq)
            continue;
        *eq = '\0';
        char *name = Trim(text);
        char *value = Trim(eq + 1);
        if (strcmp(name, "TicketAuthCode") == 0)
            CopyText(settings->TicketAuthCode, sizeof(settings->TicketAuthCode), value);
        else if (strcmp(name, "TicketOrderNo") == 0)
            CopyText(settings->TicketOrderNo, sizeof(settings->TicketOrderNo), value);
        else if (strcmp(name, "PageKey") == 0 || strcmp(name, "PageIv") == 0) {
            // AES-128 takes exactly 16 bytes of key and of IV; any other
            // length is no key at all, and the job says so.
            char *field = strcmp(name, "PageKey") == 0 ? settings->PageKey : settings->PageIv;
            // Counted after trimming, so blanks around the value do not count. A value of another
            // length leaves the field as it was.
            if (strlen(value) == 16)
                CopyText(field, sizeof(settings->PageKey), value);
            else
                settings->bPageKeyBadLength = TRUE;
        }
        else if (strcmp(name, "PageSlots") == 0) {
            char *end = nullptr;
            long n = strtol(value, &end, 10);
            // The whole value must be a number in range: "4" is taken, while "4x", "0" and an
            // empty value change nothing.
            if (end != value && *end == '\0' && n >= 1 && n <= MAX_PAGE_SLOTS)
                settings->PageSlots = (int)n;
        }
    }
    fclose(fp);
    // Wipe the line buffer: it held a secret.
    memset(line, 0, sizeof(line));
    settings->bTicketCodes = settings->TicketAuthCode[0] && settings->TicketOrderNo[0];
    // Needs both halves: a key without its IV counts as no key.
    settings->bPageKey = strlen(settings->PageKey) == 16 && strlen(settings->PageIv) == 16;
    DbgMessage("LoadFilterSettings", "settings %s: ticket codes %s, page key %s", path,
               settings->bTicketCodes ? "configured" : "missing",
               settings->bPageKey ? "configured" : (settings->bPageKeyBadLength ? "of a wrong length" : "missing"));
    return TRUE;
}

BOOL LoadFilterSettingsFromEnvironment(FilterSettings *settings)
{
    // A variable that is set but empty counts as unset.
    const char *path = getenv("RASTERTOPWG2_SETTINGS");
    return LoadFilterSettings(path && *path ? path : kDefaultSettingsPath, settings);
}

void ReportPageKeyProblem(const FilterSettings *settings)
{
    const char *path = settings->Path[0] ? settings->Path : kDefaultSettingsPath;
    // Tested first because an unread file leaves every other field zero, which would otherwise
    // look like a key that was never configured.
    if (settings->ReadError) {
        fprintf(stderr,
                "ERROR: The printer requires encrypted page data, but the settings file %s cannot be read (%s): "
                "give the user the scheduler runs filters as read access to it (mode 0640, group lp) and set "
                "PageKey and PageIv there to the printer's values\n",
                path, strerror(settings->ReadError));
    } else if (settings->bPageKeyBadLength) {
        fprintf(stderr,
                "ERROR: The printer requires encrypted page data, but PageKey or PageIv in %s is not 16 characters "
                "long: set both to the printer's values, 16 characters each\n",
                path);
    } else {
        fprintf(stderr,
                "ERROR: The printer requires encrypted page data, but no page key is configured: set PageKey and "
                "PageIv (16 characters each) in %s to the printer's values (the values shipped in that file are "
                "examples)\n",
                path);
    }
}

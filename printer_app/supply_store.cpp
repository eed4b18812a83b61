// The printer's supplies between jobs: the filter learns a toner level only
// while it prints (and announces "unknown" at the start of every job), so the
// last level the printer reported is kept for the printer and in a file of
// the state folder, and read back when the application starts. Levels also
// give the printer's toner state reasons.
#include "printer_app.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Carries supply levels across jobs and restarts, using PAPPL's printer object as the live copy
// and one small text file per printer as the lasting one. KvSetPrinterSupplies fills unknown
// levels from the live copy, stores the result, updates the toner reasons and saves;
// KvRestoreSupplies goes the other way, from file to printer. The folder is read without a lock,
// so KvSetSupplyFolder must run before any save or restore. While it is empty, nothing is written
// or read.
std::string gFolder;
// Held around file access for every printer, since a printer's saves share one temporary name and
// must not overlap.
std::mutex gFileMutex;

// An empty result means that storage is off; callers test for it. Printer 3 gets "supplies-3.txt".
std::string SupplyFile(pappl_printer_t *printer)
{
    if (gFolder.empty())
        return std::string();
    return gFolder + "/supplies-" + std::to_string(papplPrinterGetID(printer)) + ".txt";
}

// The file's text, when it is a regular file of at most `limit` bytes that
// is no link.
bool ReadSmallFile(const std::string &path, size_t limit, std::string *text)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    // Checked on the open descriptor, so the answers concern the very file that is read. The file
    // must also belong to the process's effective user.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (uint64_t)st.st_size <= limit;
    if (ok) {
        text->assign((size_t)st.st_size, '\0');
        size_t done = 0;
        // read() may deliver less than asked, so it is repeated until the full size is in. An end
        // of file before that counts as failure, and *text is then incomplete.
        while (ok && done < text->size()) {
            ssize_t got = read(fd, text->data() + done, text->size() - done);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                ok = false;
            else
                done += (size_t)got;
        }
    }
    close(fd);
    return ok;
}

} // namespace

void KvSetSupplyFolder(const std::string &folder)
{
    gFolder = folder;
}

// Unknown levels, waste containers and non-toner supplies give no reason. Level 0 gives EMPTY, 1
// up to kKvTonerLowLevel gives LOW; one supply never gives both, but two supplies together can.
pappl_preason_t KvSupplyReasons(const pappl_supply_t *supplies, int count)
{
    pappl_preason_t reasons = PAPPL_PREASON_NONE;
    for (int i = 0; i < count; i++) {
        const pappl_supply_t &s = supplies[i];
        if (s.level < 0 || !s.is_consumed ||
            (s.type != PAPPL_SUPPLY_TYPE_TONER && s.type != PAPPL_SUPPLY_TYPE_TONER_CARTRIDGE))
            continue;
        if (s.level == 0)
            reasons |= PAPPL_PREASON_TONER_EMPTY;
        else if (s.level <= kKvTonerLowLevel)
            reasons |= PAPPL_PREASON_TONER_LOW;
    }
    return reasons;
}

// Changes fresh in place: an unknown level takes the known one of the supply with the same type,
// color and description. With a known 40, a fresh -1 becomes 40, while a fresh 35 stays 35. If
// several known entries match, the last one wins.
int KvMergeSupplies(const pappl_supply_t *known, int knownCount, pappl_supply_t *fresh, int count)
{
    for (int i = 0; i < count; i++) {
        if (fresh[i].level >= 0)
            continue;
        for (int j = 0; j < knownCount; j++) {
            if (known[j].level >= 0 && known[j].type == fresh[i].type && known[j].color == fresh[i].color &&
                !strcmp(known[j].description, fresh[i].description))
                fresh[i].level = known[j].level;
        }
    }
    return count;
}

void KvSetPrinterSupplies(pappl_printer_t *printer, pappl_supply_t *supplies, int count)
{
    pappl_supply_t known[PAPPL_MAX_SUPPLY];
    // Must be read before papplPrinterSetSupplies below replaces the old levels.
    int knownCount = papplPrinterGetSupplies(printer, PAPPL_MAX_SUPPLY, known);
    KvMergeSupplies(known, knownCount, supplies, count);
    papplPrinterSetSupplies(printer, count, supplies);
    pappl_preason_t now = KvSupplyReasons(supplies, count);
    const pappl_preason_t toner = PAPPL_PREASON_TONER_LOW | PAPPL_PREASON_TONER_EMPTY;
    // The last argument lists the bits to remove: the toner bits that no longer apply. After a
    // refill from 0 to 80, now is empty and both are cleared; at a low level LOW is set and EMPTY
    // cleared. Reasons other than toner are not touched.
    papplPrinterSetReasons(printer, now, toner & ~now);
    KvSaveSupplies(printer);
}

// Saves what the printer object holds now. Returns false without a folder or when a step fails.
bool KvSaveSupplies(pappl_printer_t *printer)
{
    std::string path = SupplyFile(printer);
    if (path.empty())
        return false;
    pappl_supply_t supplies[PAPPL_MAX_SUPPLY];
    int count = papplPrinterGetSupplies(printer, PAPPL_MAX_SUPPLY, supplies);
    std::string text;
    for (int i = 0; i < count; i++) {
        std::string description = supplies[i].description;
        // A newline ends a record, so one inside a description would split it in two when read
        // back.
        std::replace(description.begin(), description.end(), '\n', ' ');
        // The description comes last because it may contain spaces; the four numbers before it
        // cannot.
        text += std::to_string(supplies[i].level) + " " + std::to_string((int)supplies[i].type) + " " +
                std::to_string((int)supplies[i].color) + " " + (supplies[i].is_consumed ? "1" : "0") + " " +
                description + "\n";
    }
    // A private file of its own, renamed over the old one when complete.
    std::lock_guard<std::mutex> lock(gFileMutex);
    std::string temp = path + ".new";
    // A file left by an interrupted save would make the O_EXCL open fail.
    unlink(temp.c_str());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // A short write counts as failure. The data is flushed before the rename, so that the final
    // name does not come to stand for unwritten content after a crash.
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size() && fsync(fd) == 0;
    // close() comes first in the expression so that it runs even when the write failed.
    ok = close(fd) == 0 && ok;
    if (ok && rename(temp.c_str(), path.c_str()) == 0)
        return true;
    unlink(temp.c_str());
    return false;
}

// Returns the number of supplies restored; 0 leaves the printer as it was.
int KvRestoreSupplies(pappl_printer_t *printer)
{
    std::string path = SupplyFile(printer);
    std::string text;
    {
        std::lock_guard<std::mutex> lock(gFileMutex);
        if (path.empty() || !ReadSmallFile(path, 64 * 1024, &text))
            return 0;
    }
    pappl_supply_t supplies[PAPPL_MAX_SUPPLY];
    int count = 0;
    size_t start = 0;
    while (start < text.size() && count < PAPPL_MAX_SUPPLY) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        // Advanced before the checks, so that a rejected line is skipped rather than read again.
        start = end + 1;
        int level, type, color, consumed, used = 0;
        // %n is not counted in sscanf's result, hence 4; it records where the description begins.
        // The ranges are checked before the numbers are cast to enums, and a rejected line takes
        // no slot in the array.
        if (sscanf(line.c_str(), "%d %d %d %d %n", &level, &type, &color, &consumed, &used) != 4 || used <= 0 ||
            level < -1 || level > 100 || type < 0 || type > (int)PAPPL_SUPPLY_TYPE_WATER || color < 0 ||
            color > (int)PAPPL_SUPPLY_COLOR_YELLOW)
            continue;
        pappl_supply_t &s = supplies[count++];
        memset(&s, 0, sizeof(s));
        s.level = level;
        s.type = (pappl_supply_type_t)type;
        s.color = (pappl_supply_color_t)color;
        s.is_consumed = consumed != 0;
        papplCopyString(s.description, line.c_str() + used, sizeof(s.description));
    }
    if (count > 0) {
        papplPrinterSetSupplies(printer, count, supplies);
        pappl_preason_t now = KvSupplyReasons(supplies, count);
        papplPrinterSetReasons(printer, now, PAPPL_PREASON_NONE);
    }
    return count;
}

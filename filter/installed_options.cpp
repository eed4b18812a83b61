// What the administrator says the printer can do: the PPD's installable
// options (set with `lpadmin -p QUEUE -o Option=Value`, which rewrites the
// option's default in the queue's copy of the PPD) stand for capability bits
// when the printer cannot be asked through the status-monitor library and no
// capability cache file holds its last answer. Also tells the user, on the
// scheduler's protocol, when the job asks for something the printer cannot do
// and what is printed instead.
//
// Only the queue's stored default of an installable option counts: a job's
// own options never claim hardware the printer does not have.
#include "debug_log.h"
#include "installed_options.h"
#include "kv_types.h"
#include "printer_features.h"

#include <cstring>
#include <strings.h>

namespace {

// One installable option choice and the capability bit it stands for.
struct InstalledChoice {
    const char *option;
    const char *choice;
    int byteIndex;
    BYTE bit;
};

constexpr InstalledChoice kInstalledChoices[] = {
    {"Engine1200dpi", "True", 1, CAP1_1200},
    {"FineMode", "Smoothing", 1, CAP1_RET_600},
    {"FineMode", "TwoBit", 0, CAP0_TWO_BIT_600},
    {"PageEncryption", "True", 1, CAP1_SSL},
    {"PageChecksum", "True", 0, CAP0_CHECKSUM},
    {"AccountingSupport", "True", 1, CAP1_ACCOUNTING},
};

// The queue's stored choice of a PPD option, or null.
const char *StoredChoice(ppd_file_t *ppd, const char *option)
{
    ppd_option_t *opt = ppd ? ppdFindOption(ppd, option) : nullptr;
    return (opt && opt->defchoice[0]) ? opt->defchoice : nullptr;
}

// The job's marked choice of a PPD option, or null.
const char *MarkedChoice(ppd_file_t *ppd, const char *option)
{
    ppd_choice_t *choice = ppd ? ppdFindMarkedChoice(ppd, option) : nullptr;
    return choice ? choice->choice : nullptr;
}

bool ChoiceIs(const char *value, const char *want)
{
    return value && strcasecmp(value, want) == 0;
}

void Warn(const char *text)
{
    fprintf(stderr, "WARNING: %s\n", text);
    fflush(stderr);
    DbgMessage("main", "%s", text);
}

} // namespace

BOOL CapabilityFromInstalledOptions(ppd_file_t *ppd, PrinterCapability *cap)
{
    BOOL bAny = FALSE;
    for (const InstalledChoice &c : kInstalledChoices) {
        const char *stored = StoredChoice(ppd, c.option);
        if (!stored)
            continue;
        bAny = TRUE;
        if (ChoiceIs(stored, c.choice))
            cap->Feature[c.byteIndex] |= c.bit;
    }
    if (bAny)
        DbgMessage("main", "installable options Feature = %0x, %0x", cap->Feature[0], cap->Feature[1]);
    return bAny;
}

void WarnUnavailableChoices(ppd_file_t *ppd, const BYTE feature[2], BOOL bAccountingLibrary)
{
    if (!ppd)
        return;
    if (ChoiceIs(MarkedChoice(ppd, "Resolution"), "1200dpi") && !(feature[1] & CAP1_1200))
        Warn("The printer does not print 1200 dpi (see its Installable Options): the job prints at 600 dpi");
    if (ChoiceIs(MarkedChoice(ppd, "OutputMode"), "Fine") && !(feature[0] & CAP0_TWO_BIT_600) &&
        !(feature[1] & CAP1_RET_600))
        Warn("The printer has no fine mode (see its Installable Options): the job prints in standard 600 dpi "
             "quality");
    const char *accounting = MarkedChoice(ppd, "JobAccounting");
    if (accounting && !ChoiceIs(accounting, "Off") && !bAccountingLibrary)
        Warn("Job accounting needs the printer's status monitor, which is not installed: the job prints without "
             "an account");
}

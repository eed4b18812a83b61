// Installation settings that are not in the PPD (secrets: never logged).
#pragma once

#include "kv_types.h"

// Installation settings that are not in the PPD (secrets: never logged)
struct FilterSettings {
    char TicketAuthCode[64]; // fixed-ticket authorization code
    char TicketOrderNo[64];  // fixed-ticket order number
    char PageKey[17];        // AES-128 key of the page data, 16 characters
    char PageIv[17];         // CBC initialisation vector, 16 characters
    BOOL bTicketCodes;       // both ticket codes are configured
    BOOL bPageKey;           // key and IV are configured, 16 characters each
    int PageSlots;           // most page slots in use (1..MAX_PAGE_SLOTS), 0: as the memory allows
    char Path[512];          // the settings file read (or tried), for the user's messages
    int ReadError;           // errno of a settings file that could not be opened, else 0
    BOOL bPageKeyBadLength;  // a PageKey or PageIv line whose value is not 16 characters
};

// Default place of the settings file; the environment variable
// RASTERTOPWG2_SETTINGS names another one (used by the tests).
extern const char *const kDefaultSettingsPath;
BOOL LoadFilterSettings(const char *path, FilterSettings *settings);
BOOL LoadFilterSettingsFromEnvironment(FilterSettings *settings);
// Tells the user (an ERROR line) why no page key could be used and what to
// change in which file.
void ReportPageKeyProblem(const FilterSettings *settings);

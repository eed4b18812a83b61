// The job ticket file.
#pragma once

#include "kv_types.h"

constexpr int JSON_SLOTS = 50;
constexpr int JSON_SLOT_SIZE = 128;
BOOL ParseJSON(const char *szJsonFile, char outputJsonInfo[JSON_SLOTS][JSON_SLOT_SIZE]);

// The filter speaks the scheduler's status protocol on standard error:
// "STATE: +reason" / "STATE: -reason" / "STATE: reason,reason" change the
// printer's state reasons, "ATTR: marker-xxx=..." describe its supplies.
#include "printer_app.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns the filter's status text into PAPPL's types in two stages. KvApplyStatusLine folds each
// line into the caller's KvStatusState: STATE lines change the reason bits, ATTR lines store
// marker lists as raw text and raise markersChanged. KvSuppliesFromMarkers later splits those
// lists and combines them by position into supply records, so entry i of each list describes the
// same supply. No state is held here between calls; what accumulates lives in the KvStatusState.
struct ReasonName {
    const char *keyword;
    pappl_preason_t bit;
};
// Matched by exact comparison after the severity suffix is gone, so the order of rows does not
// matter and keywords are listed here without a suffix.
constexpr ReasonName kReasons[] = {
    {"other", PAPPL_PREASON_OTHER},
    {"cover-open", PAPPL_PREASON_COVER_OPEN},
    {"input-tray-missing", PAPPL_PREASON_INPUT_TRAY_MISSING},
    {"marker-supply-empty", PAPPL_PREASON_MARKER_SUPPLY_EMPTY},
    {"marker-supply-low", PAPPL_PREASON_MARKER_SUPPLY_LOW},
    {"marker-waste-almost-full", PAPPL_PREASON_MARKER_WASTE_ALMOST_FULL},
    {"marker-waste-full", PAPPL_PREASON_MARKER_WASTE_FULL},
    {"media-empty", PAPPL_PREASON_MEDIA_EMPTY},
    {"media-jam", PAPPL_PREASON_MEDIA_JAM},
    {"media-low", PAPPL_PREASON_MEDIA_LOW},
    {"media-needed", PAPPL_PREASON_MEDIA_NEEDED},
    {"offline", PAPPL_PREASON_OFFLINE},
    {"spool-area-full", PAPPL_PREASON_SPOOL_AREA_FULL},
    {"toner-empty", PAPPL_PREASON_TONER_EMPTY},
    {"toner-low", PAPPL_PREASON_TONER_LOW},
    {"door-open", PAPPL_PREASON_DOOR_OPEN},
};

// A reason without its severity suffix ("-error", "-warning", "-report").
std::string BaseKeyword(std::string word)
{
    // Strips at most one suffix: "media-empty-warning" (19 characters) loses 8 and becomes
    // "media-empty". A word that is nothing but a suffix is kept whole, because the size must
    // exceed the suffix's length.
    for (const char *suffix : {"-error", "-warning", "-report"}) {
        size_t n = strlen(suffix);
        if (word.size() > n && word.compare(word.size() - n, n, suffix) == 0) {
            word.resize(word.size() - n);
            break;
        }
    }
    return word;
}

// Empty items are kept so that positions still line up across the marker lists: "a,,b" gives three
// items, and an empty text gives one empty item.
std::vector<std::string> SplitList(const std::string &text, char separator)
{
    std::vector<std::string> items;
    size_t start = 0;
    // The test is <= so that a trailing separator yields a last empty item: for "a," start reaches
    // 2, equal to the size, and one more pass adds "". The next start is size + 1, which ends the
    // loop.
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos)
            end = text.size();
        std::string item = text.substr(start, end - start);
        // Spaces and both kinds of quotes are peeled in any mix, so nested quoting such as
        // '"Black"' comes down to Black.
        while (!item.empty() && (item.front() == ' ' || item.front() == '\'' || item.front() == '"'))
            item.erase(0, 1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\'' || item.back() == '"'))
            item.pop_back();
        items.push_back(item);
        start = end + 1;
    }
    return items;
}

// Exact, case-sensitive match on the marker type keyword; an unlisted or empty type becomes OTHER.
pappl_supply_type_t SupplyType(const std::string &type)
{
    if (type == "toner")
        return PAPPL_SUPPLY_TYPE_TONER;
    if (type == "toner-cartridge")
        return PAPPL_SUPPLY_TYPE_TONER_CARTRIDGE;
    if (type == "opc" || type == "photoconductor")
        return PAPPL_SUPPLY_TYPE_OPC;
    if (type == "developer")
        return PAPPL_SUPPLY_TYPE_DEVELOPER;
    if (type == "fuser")
        return PAPPL_SUPPLY_TYPE_FUSER;
    if (type == "waste-toner")
        return PAPPL_SUPPLY_TYPE_WASTE_TONER;
    return PAPPL_SUPPLY_TYPE_OTHER;
}

pappl_supply_color_t SupplyColor(const std::string &color)
{
    if (color == "#000000" || color == "black")
        return PAPPL_SUPPLY_COLOR_BLACK;
    if (color == "#FF0000" || color == "#ff0000")
        return PAPPL_SUPPLY_COLOR_MAGENTA;
    if (color.empty() || color == "none")
        return PAPPL_SUPPLY_COLOR_NO_COLOR;
    return PAPPL_SUPPLY_COLOR_MULTIPLE;
}

} // namespace

// Accepts a keyword with or without its severity suffix. Unlisted keywords all share the OTHER
// bit, so an unfamiliar reason is still reported.
pappl_preason_t KvReasonBit(const char *keyword)
{
    std::string base = BaseKeyword(keyword);
    for (const ReasonName &reason : kReasons) {
        if (base == reason.keyword)
            return reason.bit;
    }
    return PAPPL_PREASON_OTHER;
}

// Returns true when the line belongs to the protocol, even if it changed nothing, and false for
// other text, which leaves the state untouched.
bool KvApplyStatusLine(const char *line, KvStatusState *state)
{
    if (!strncmp(line, "STATE:", 6)) {
        const char *p = line + 6;
        while (*p == ' ')
            p++;
        // The sign is taken once, before the split, and holds for the whole list:
        // "+media-low,toner-low" adds both bits.
        char mode = 0;
        if (*p == '+' || *p == '-')
            mode = *p++;
        pappl_preason_t bits = PAPPL_PREASON_NONE;
        for (const std::string &word : SplitList(p, ',')) {
            // "none" and empty words add no bit, so "STATE: none" ends up assigning an empty set
            // and clears all reasons, while "STATE: +none" changes nothing.
            if (!word.empty() && word != "none")
                bits |= KvReasonBit(word.c_str());
        }
        if (mode == '+')
            state->reasons |= bits;
        else if (mode == '-')
            state->reasons &= ~bits;
        else
            state->reasons = bits;
        return true;
    }
    if (!strncmp(line, "ATTR:", 5)) {
        const char *p = line + 5;
        while (*p == ' ')
            p++;
        // An attribute without "=" is consumed but ignored.
        const char *equals = strchr(p, '=');
        if (!equals)
            return true;
        std::string name(p, (size_t)(equals - p));
        std::string value = equals + 1;
        std::string *field = nullptr;
        if (name == "marker-names")
            field = &state->markerNames;
        else if (name == "marker-types")
            field = &state->markerTypes;
        else if (name == "marker-colors")
            field = &state->markerColors;
        else if (name == "marker-levels")
            field = &state->markerLevels;
        // Only a real change raises the flag, so a repeated identical line causes no new update.
        // The flag is not lowered here. The value is stored with its quotes, which SplitList
        // removes later.
        if (field && *field != value) {
            *field = value;
            state->markersChanged = true;
        }
        return true;
    }
    return false;
}

// Fills at most max records and returns how many. The levels list decides the count: without
// levels there are no supplies, and surplus names, types or colors are ignored.
int KvSuppliesFromMarkers(const KvStatusState &state, pappl_supply_t *supplies, int max)
{
    if (state.markerLevels.empty())
        return 0;
    std::vector<std::string> levels = SplitList(state.markerLevels, ',');
    std::vector<std::string> names = SplitList(state.markerNames, ',');
    std::vector<std::string> types = SplitList(state.markerTypes, ',');
    std::vector<std::string> colors = SplitList(state.markerColors, ',');
    int count = 0;
    for (size_t i = 0; i < levels.size() && count < max; i++) {
        pappl_supply_t &s = supplies[count++];
        // Clears the caller's memory first, so that fields not set below are zero.
        memset(&s, 0, sizeof(s));
        const std::string name = i < names.size() && !names[i].empty() ? names[i] : "toner";
        papplCopyString(s.description, name.c_str(), sizeof(s.description));
        s.type = SupplyType(i < types.size() ? types[i] : name);
        s.color = SupplyColor(i < colors.size() ? colors[i] : "");
        // A waste container fills up instead of being used up; KvSupplyReasons relies on this flag
        // to leave it out of the toner reasons.
        s.is_consumed = s.type != PAPPL_SUPPLY_TYPE_WASTE_TONER;
        char *end = nullptr;
        long level = strtol(levels[i].c_str(), &end, 10);
        // Level -1 means unknown. "45" gives 45, while "-1", "150" and text without a leading
        // number all give -1; the comparison of end with the start detects that no digits were
        // read.
        s.level = (end && end != levels[i].c_str() && level >= 0 && level <= 100) ? (int)level : -1;
    }
    return count;
}

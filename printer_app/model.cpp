// The printer models, read from their PPD files with libcups: the PPD stays the
// one description of each model's paper sizes, trays, media types and modes.
#include "printer_app.h"

#include <cups/pwg.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// IPP names of the PPD's media types and trays. A choice not listed takes
// its own name in lower case.
struct NamePair {
    const char *ppd;
    const char *ipp;
};
constexpr NamePair kMediaTypeNames[] = {
    {"Plain", "stationery"},
    {"Cardstock", "cardstock"},
    {"Thick", "stationery-heavyweight"},
    {"Laser", "stationery-fine"},
    {"Bond", "stationery-bond"},
    {"Transparency", "transparency"},
    {"Thin", "stationery-lightweight"},
    {"Envelope", "envelope"},
    {"Postcard", "postcard"},
    {"Auto", "auto"},
};
constexpr NamePair kSourceNames[] = {
    {"Auto", "auto"},
    {"Tray1", "tray-1"},
    {"Tray2", "tray-2"},
    {"Manual", "manual"},
};

std::string IppNameFor(const char *choice, const NamePair *table, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        if (!strcmp(table[i].ppd, choice))
            return table[i].ipp;
    }
    std::string name = choice;
    for (char &c : name)
        c = (char)tolower((unsigned char)c);
    return name;
}

int Hundredths(double points)
{
    return (int)lround(points * 2540.0 / 72.0);
}

// The IPP media name of a PPD size: the standard name when libcups knows
// one of the same size (within about a point), else a metric name made from
// the size's label and the size. A PPD size named by its dimensions (no
// standard name exists) is looked up by size only: libcups would make its
// name into a self-describing name that repeats the dimensions.
std::string PwgNameFor(const char *ppdName, const char *label, double widthPt, double lengthPt)
{
    int w = Hundredths(widthPt), l = Hundredths(lengthPt);
    const int tolerance = 36; // hundredths of a millimetre, about a point
    auto fits = [&](pwg_media_t *media) {
        return media && media->pwg && strncmp(media->pwg, "custom_", 7) != 0 &&
               abs(media->width - w) <= tolerance && abs(media->length - l) <= tolerance;
    };
    const bool byDimensions = isdigit((unsigned char)ppdName[0]) != 0;
    if (pwg_media_t *media = byDimensions ? nullptr : pwgMediaForPPD(ppdName); fits(media))
        return media->pwg;
    if (pwg_media_t *media = pwgMediaForSize(w, l); fits(media))
        return media->pwg;
    const char *name = byDimensions && label && *label ? label : ppdName;
    std::string lower;
    for (const char *c = name; *c; c++)
        lower.push_back(isalnum((unsigned char)*c) ? (char)tolower((unsigned char)*c) : '-');
    char keyword[128];
    pwgFormatSizeName(keyword, sizeof(keyword), "om", lower.c_str(), w, l, "mm");
    return keyword;
}

} // namespace

bool KvLoadModel(const std::string &ppdPath, const std::string &driverName, KvModel *model, std::string *error)
{
    ppd_file_t *ppd = ppdOpenFile(ppdPath.c_str());
    if (!ppd) {
        int line = 0;
        ppd_status_t status = ppdLastError(&line);
        *error = ppdPath + ": " + ppdErrorString(status) + " (line " + std::to_string(line) + ")";
        return false;
    }
    *model = KvModel();
    model->driverName = driverName;
    model->ppdPath = ppdPath;
    model->makeAndModel = ppd->modelname ? ppd->modelname : driverName;
    if (ppd_attr_t *attr = ppdFindAttr(ppd, "1284DeviceID", nullptr); attr && attr->value)
        model->deviceId = attr->value;
    if (ppd_attr_t *attr = ppdFindAttr(ppd, "Throughput", nullptr); attr && attr->value)
        model->throughput = atoi(attr->value);

    ppd_option_t *option = ppdFindOption(ppd, "PageSize");
    if (option) {
        for (int i = 0; i < option->num_choices; i++) {
            ppd_choice_t *choice = option->choices + i;
            ppd_size_t *size = ppdPageSize(ppd, choice->choice);
            // libcups lists the custom size as a choice of its own.
            if (!size || !strcmp(choice->choice, "Custom") || size->width <= 0 || size->length <= 0)
                continue;
            KvPaper paper;
            paper.ppdName = choice->choice;
            paper.widthPt = (int)lround(size->width);
            paper.lengthPt = (int)lround(size->length);
            paper.pwgName = PwgNameFor(choice->choice, choice->text, size->width, size->length);
            if (!strcmp(choice->choice, option->defchoice))
                model->defaultPwg = paper.pwgName;
            model->papers.push_back(paper);
        }
    }
    if (model->papers.empty()) {
        *error = ppdPath + ": no paper sizes";
        ppdClose(ppd);
        return false;
    }
    if (model->defaultPwg.empty())
        model->defaultPwg = model->papers.front().pwgName;
    if (ppd->variable_sizes) {
        model->custom = true;
        model->customMinW = (int)lround(ppd->custom_min[0]);
        model->customMinL = (int)lround(ppd->custom_min[1]);
        model->customMaxW = (int)lround(ppd->custom_max[0]);
        model->customMaxL = (int)lround(ppd->custom_max[1]);
        char keyword[128];
        pwgFormatSizeName(keyword, sizeof(keyword), "custom", "min", Hundredths(model->customMinW),
                          Hundredths(model->customMinL), nullptr);
        model->customMinName = keyword;
        pwgFormatSizeName(keyword, sizeof(keyword), "custom", "max", Hundredths(model->customMaxW),
                          Hundredths(model->customMaxL), nullptr);
        model->customMaxName = keyword;
    }

    if ((option = ppdFindOption(ppd, "MediaType"))) {
        for (int i = 0; i < option->num_choices; i++) {
            KvChoiceName name{option->choices[i].choice,
                              IppNameFor(option->choices[i].choice, kMediaTypeNames, std::size(kMediaTypeNames))};
            if (!strcmp(option->choices[i].choice, option->defchoice))
                model->defaultType = name.ipp;
            model->mediaTypes.push_back(name);
        }
    }
    if ((option = ppdFindOption(ppd, "InputSlot"))) {
        for (int i = 0; i < option->num_choices; i++) {
            KvChoiceName name{option->choices[i].choice,
                              IppNameFor(option->choices[i].choice, kSourceNames, std::size(kSourceNames))};
            if (!strcmp(option->choices[i].choice, option->defchoice))
                model->defaultSource = name.ipp;
            model->sources.push_back(name);
        }
    }
    // Only what the printer prints is offered: the filter prints a page
    // above 600 dpi at 1200 only on a printer with the 1200-dpi engine (the
    // installable option Engine1200dpi), and at 600 everywhere else. A 1200
    // choice on a printer without it would render four times the pixels for
    // nothing and tell clients the printer does what it does not.
    ppd_option_t *engine = ppdFindOption(ppd, "Engine1200dpi");
    model->engine1200 = engine && !strcmp(engine->defchoice, "True");
    if ((option = ppdFindOption(ppd, "Resolution"))) {
        for (int i = 0; i < option->num_choices; i++) {
            int dpi = atoi(option->choices[i].choice);
            if (dpi <= 0 || model->resolutions.size() >= PAPPL_MAX_RESOLUTION)
                continue;
            if (dpi > 600 && !model->engine1200)
                continue;
            model->resolutions.push_back(dpi);
            if (!strcmp(option->choices[i].choice, option->defchoice))
                model->defaultResolution = dpi;
        }
    }
    if (model->resolutions.empty())
        model->resolutions.push_back(600);
    if (std::find(model->resolutions.begin(), model->resolutions.end(), model->defaultResolution) ==
        model->resolutions.end())
        model->defaultResolution = model->resolutions.front();
    model->duplex = ppdFindChoice(ppdFindOption(ppd, "Duplex"), "DuplexNoTumble") != nullptr;
    model->redBlack = ppdFindChoice(ppdFindOption(ppd, "ColorModel"), "RedBlack") != nullptr;
    if ((option = ppdFindOption(ppd, "RedMargin"))) {
        for (int i = 0; i < option->num_choices; i++) {
            model->redMargins.push_back(atoi(option->choices[i].choice));
            if (!strcmp(option->choices[i].choice, option->defchoice))
                model->defaultRedMargin = atoi(option->choices[i].choice);
        }
    }
    ppdClose(ppd);
    return true;
}

static bool Usable(const std::string &path, int mode)
{
    return !path.empty() && access(path.c_str(), mode) == 0;
}

std::string KvFilterPath()
{
    if (const char *env = getenv("KV_PRINTER_APP_FILTER"); env && *env)
        return env;
    if (Usable(KV_APP_FILTER, X_OK))
        return KV_APP_FILTER;
    return KV_APP_BUILD_FILTER;
}

std::string KvPpdDir()
{
    if (const char *env = getenv("KV_PRINTER_APP_PPD_DIR"); env && *env)
        return env;
    // Installed PPDs may be gzipped (the Debian package's are); libcups
    // reads both.
    if (Usable(std::string(KV_APP_PPD_DIR) + "/kestrel-kv-m600.ppd", R_OK) ||
        Usable(std::string(KV_APP_PPD_DIR) + "/kestrel-kv-m600.ppd.gz", R_OK))
        return KV_APP_PPD_DIR;
    return KV_APP_BUILD_PPD_DIR;
}

const std::vector<KvModel> &KvModels()
{
    static const std::vector<KvModel> models = [] {
        std::vector<KvModel> list;
        const char *files[][2] = {{"kestrel-kv-m600.ppd", "kestrel_kv_m600"},
                                  {"kestrel-kv-t3200.ppd", "kestrel_kv_t3200"}};
        std::string dir = KvPpdDir();
        for (auto &file : files) {
            KvModel model;
            std::string error;
            std::string path = dir + "/" + file[0];
            if (!Usable(path, R_OK) && Usable(path + ".gz", R_OK))
                path += ".gz";
            if (KvLoadModel(path, file[1], &model, &error))
                list.push_back(std::move(model));
            else
                fprintf(stderr, "kestrel-printer-app: %s\n", error.c_str());
        }
        return list;
    }();
    return models;
}

const KvModel *KvFindModel(const char *driverName)
{
    if (!driverName)
        return nullptr;
    for (const KvModel &model : KvModels()) {
        if (model.driverName == driverName)
            return &model;
    }
    return nullptr;
}

int KvDensityForDarkness(int printDarkness, int darknessConfigured)
{
    int darkness = std::clamp(darknessConfigured + printDarkness, 0, 100);
    return 1 + (darkness * 9 + 50) / 100;
}

int KvDarknessForDensity(int density)
{
    density = std::clamp(density, 1, 10);
    return ((density - 1) * 100 + 4) / 9;
}

int KvJobResolution(pappl_job_t *job, const pappl_pr_options_t *options, const KvModel &model)
{
    if (ipp_attribute_t *attr = papplJobGetAttribute(job, "printer-resolution")) {
        ipp_res_t units;
        int y, x = ippGetResolution(attr, 0, &y, &units);
        if (units == IPP_RES_PER_INCH && x == y &&
            std::find(model.resolutions.begin(), model.resolutions.end(), x) != model.resolutions.end())
            return x;
    }
    if (options->print_quality == IPP_QUALITY_HIGH)
        return *std::max_element(model.resolutions.begin(), model.resolutions.end());
    // The printer's default, as set on its web page.
    pappl_pr_driver_data_t data;
    papplPrinterGetDriverData(papplJobGetPrinter(job), &data);
    if (std::find(model.resolutions.begin(), model.resolutions.end(), data.x_default) != model.resolutions.end())
        return data.x_default;
    return model.defaultResolution;
}

// The human labels of the driver's options and of the choices whose IPP
// keyword says something else on these printers, for IPP clients: a strings
// file ("attribute" and "attribute.value" keys) that printer-strings-uri
// names. It is served as a plain resource: PAPPL 1.3.1's own localization
// (papplSystemAddStringsData) adds printer-strings-languages-supported once
// more to the printer's attributes at every Get-Printer-Attributes, which
// breaks IPP conformance and grows without end.
#include "printer_app.h"

namespace {

// English labels, in the strings file format IPP clients read.
constexpr const char kEnglishStrings[] = R"STRINGS("toner-save" = "Toner saving";
"toner-save.true" = "On (lighter print, less toner)";
"toner-save.false" = "Off";
"edge-enhance" = "Edge enhancement (text and lines)";
"edge-enhance.true" = "On";
"edge-enhance.false" = "Off";
"red-margin" = "Red detection margin (colour levels, 0-255)";
"red-margin.0" = "0 (any reddish colour prints red)";
"red-margin.16" = "16 levels";
"red-margin.32" = "32 levels";
"red-margin.64" = "64 levels";
"red-margin.96" = "96 levels (only strong red prints red)";
"print-color-mode.color" = "Black and Red";
"print-color-mode.monochrome" = "Black Only";
"print-darkness" = "Print darkness";
"printer-darkness" = "Print darkness (density 1-10)";
"media-source.tray-1" = "Tray 1";
"media-source.tray-2" = "Tray 2";
"media-source.manual" = "Manual feed";
"media-type.stationery-heavyweight" = "Thick paper";
"media-type.stationery-fine" = "Laser paper";
"media-type.stationery-lightweight" = "Thin paper";
"media-type.stationery-bond" = "Bond paper";
"media-type.transparency" = "Transparency";
"media-type.cardstock" = "Cardstock";
"media.om_8k_267.05x390.17mm" = "8K";
"media.om_16k_195.09x267.05mm" = "16K";
)STRINGS";

} // namespace

void KvAddLabels(pappl_system_t *system)
{
    papplSystemAddResourceData(system, kKvStringsPath, "text/strings", kEnglishStrings, sizeof(kEnglishStrings) - 1);
}

void KvAddLabelAttributes(pappl_system_t *system, ipp_t *attrs)
{
    char host[256];
    if (!papplSystemGetHostName(system, host, sizeof(host)))
        return;
    char uri[1024];
    httpAssembleURI(HTTP_URI_CODING_ALL, uri, sizeof(uri), "http", nullptr, host, papplSystemGetHostPort(system),
                    kKvStringsPath);
    ippAddString(attrs, IPP_TAG_PRINTER, IPP_TAG_LANGUAGE, "printer-strings-languages-supported", nullptr, "en");
    ippAddString(attrs, IPP_TAG_PRINTER, IPP_TAG_URI, "printer-strings-uri", nullptr, uri);
}

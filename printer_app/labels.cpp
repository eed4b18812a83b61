// The human labels of the driver's options and of the choices whose IPP
// keyword says something else on these printers, for the web pages and for
// IPP clients (printer-strings-uri). PAPPL looks the keys up as
// "attribute" and "attribute.value".
#include "printer_app.h"

namespace {

// English labels, in the strings file format IPP clients read (PAPPL's
// reader takes no comment lines).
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
    papplSystemAddStringsData(system, "/en.strings", "en", kEnglishStrings);
}

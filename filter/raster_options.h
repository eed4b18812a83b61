// The raster header's cupsInteger fields as the PPD's options set them, and
// what a page asks for by them.
#pragma once

#include <cups/raster.h>

// The raster header's cupsInteger fields, as the PPD's options set them
constexpr int kRasterTonerSave = 0;      // non-zero: toner saving asked for
constexpr int kRasterInvert = 1;         // non-zero: print the page as a negative
constexpr int kRasterMirror = 2;         // non-zero: mirror the page
constexpr int kRasterZeroEdge = 3;       // 1: fit a full-bleed page
constexpr int kRasterColorMode = 4;      // 1: black and red planes; 2: the page header's colour mode
constexpr int kRasterColorLevel = 5;     // red detection margin (low byte)
constexpr int kRasterTimeout = 6;        // job timeout in seconds; 0: the default
constexpr int kRasterScaling = 7;        // scale in percent; 0 or 100: not scaled
constexpr int kRasterResolutionMode = 8; // 2: resolution mode 2 (fine, smoothed 600 dpi)
constexpr int kRasterQualityMode = 10;   // bit 0: text and line edge enhancement
constexpr int kRasterAuthMode = 11;      // non-zero: the accounting prompt's mode

// A red and black page: two planes, black above red.
inline bool IsTwoPlanePage(const cups_page_header2_t &h)
{
    return h.cupsInteger[kRasterColorMode] == 1;
}
// The page asks for resolution mode 2.
inline bool IsResolutionMode2(const cups_page_header2_t &h)
{
    return h.cupsInteger[kRasterResolutionMode] == 2;
}
// The page asks for toner saving (done by the printer or by the filter).
inline bool IsTonerSavePage(const cups_page_header2_t &h)
{
    return h.cupsInteger[kRasterTonerSave] != 0;
}
// The page asks to be fitted as a full-bleed page.
inline bool IsZeroEdgePage(const cups_page_header2_t &h)
{
    return h.cupsInteger[kRasterZeroEdge] == 1;
}
// The page keeps its size: no scale given, or 100 %.
inline bool IsScaleKept(const cups_page_header2_t &h)
{
    return h.cupsInteger[kRasterScaling] == 0 || h.cupsInteger[kRasterScaling] == 100;
}
// The page asks for the quality mode (text and line edge enhancement).
inline bool IsQualityModePage(const cups_page_header2_t &h)
{
    return (h.cupsInteger[kRasterQualityMode] & 1) != 0;
}

/*
 * Sizes the main window from the primary work area and its scale, in pixels scaled from a 96 dpi
 * base.
 */
#include "clientwindow/dimensions.h"

#include <algorithm>

#include "clientwindow/webview.h"

namespace kestil::clientwindow {

// For example, dpi 144 on 1920×1080 gives margin 36, width min(1884, 1590)=1590, height min(1044,
// 1200)=1044, and minimums 1140×840.
Dimensions fitDimensions(int dpi, int workWidth, int workHeight) {
  dpi = std::max(dpi, 96);
  int margin = dpi * 24 / 96;
  Dimensions d;
  d.width = std::min(std::max(workWidth - margin, 400), dpi * 1060 / 96);
  d.height = std::min(std::max(workHeight - margin, 360), dpi * 800 / 96);
  d.minWidth = std::min(d.width, dpi * 760 / 96);
  d.minHeight = std::min(d.height, dpi * 560 / 96);
  return d;
}

Dimensions windowDimensions() {
  int scale = 1, width = 1920, height = 1080;
  // When the query fails, the defaults are set again, whatever the query left in them.
  if (!primaryWorkArea(scale, width, height)) {
    scale = 1;
    width = 1920;
    height = 1080;
  }
  return fitDimensions(96 * scale, width, height);
}

}  // namespace kestil::clientwindow

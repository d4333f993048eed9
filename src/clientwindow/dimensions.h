// The chat and history windows' size for the primary screen, in physical pixels.
#pragma once

namespace kestil::clientwindow {

struct Dimensions {
  int width = 0;
  int height = 0;
  int minWidth = 0;
  int minHeight = 0;
  bool operator==(const Dimensions&) const = default;
};

// Fits the window into the work area with a margin; caps and minimums scale
// with dpi, the floors do not.
Dimensions fitDimensions(int dpi, int workWidth, int workHeight);
// For the primary monitor, or a 1920 x 1080 screen at 96 dpi when there is
// none to ask.
Dimensions windowDimensions();

}  // namespace kestil::clientwindow

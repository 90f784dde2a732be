// The platform's geometry: a rectangle in points. The device profile gives the screen's, UIKit's
// windows and screens carry them.
//
// REQUIRES: nothing; a plain value.
#pragma once

struct CGRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const CGRect&) const = default;
};

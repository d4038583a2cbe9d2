// Rectangles in points or pixels (CGRect's semantics for the operations the engine uses). Plain values;
// any thread.
#pragma once

#include <cmath>
#include <limits>
#include <string>

namespace brevant {

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  static Rect null() {
    constexpr double inf = std::numeric_limits<double>::infinity();
    return Rect{inf, inf, 0, 0};
  }
  bool isNull() const { return std::isinf(x) || std::isinf(y); }
  // Zero (or negative, or NaN) width or height, or the null rectangle.
  bool isEmpty() const { return isNull() || !(width > 0) || !(height > 0); }
  Rect offsetBy(double dx, double dy) const { return Rect{x + dx, y + dy, width, height}; }
  // The common part; the null rectangle when there is none.
  Rect intersection(const Rect& o) const {
    if (isNull() || o.isNull()) return null();
    const double x0 = std::fmax(x, o.x), y0 = std::fmax(y, o.y);
    const double x1 = std::fmin(x + width, o.x + o.width), y1 = std::fmin(y + height, o.y + o.height);
    if (x1 <= x0 || y1 <= y0) return null();
    return Rect{x0, y0, x1 - x0, y1 - y0};
  }
  bool operator==(const Rect& o) const = default;
  // "(x, y, w, h)" with each number in its shortest decimal form.
  std::string text() const;
};

}  // namespace brevant

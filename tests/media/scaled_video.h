// What a display that scales its pictures shows of a video frame: the
// video is a picture of its size at its place, the frame spread evenly
// over that size; the display shows the display rectangle [x, x + w) on
// the window pixels [floor(x f), floor((x + w) f)), each window pixel
// showing the picture pixel whose span holds it (f the window's size over
// the display's, in each direction).
#pragma once

#include <cstdint>
#include <vector>

namespace videotest {

struct ScaledRect {
  int32_t left, top, width, height;  // on the window
};

// The window pixels of the display rectangle x, y, w x h.
inline ScaledRect WindowRectOf(int32_t x, int32_t y, int32_t w, int32_t h, int32_t displayWidth,
                               int32_t displayHeight, int32_t windowWidth, int32_t windowHeight) {
  const int32_t left = x * windowWidth / displayWidth, top = y * windowHeight / displayHeight;
  return {left, top, (x + w) * windowWidth / displayWidth - left,
          (y + h) * windowHeight / displayHeight - top};
}

// The window's pixels of that rectangle (rows of its width) for a frame of
// frameWidth x frameHeight (rows packed) shown as a video of w x h at x, y.
inline std::vector<uint32_t> ScaledFrame(const std::vector<uint32_t>& frame, int32_t frameWidth,
                                         int32_t frameHeight, int32_t x, int32_t y, int32_t w,
                                         int32_t h, int32_t displayWidth, int32_t displayHeight,
                                         int32_t windowWidth, int32_t windowHeight) {
  // The picture pixel a window pixel shows: the last p whose span
  // [floor(p f), floor((p + 1) f)) starts at or before it.
  auto pictureAt = [](int32_t pixel, int32_t window, int32_t display) {
    int32_t p = 0;
    while ((p + 1) * window / display <= pixel) ++p;
    return p;
  };
  const ScaledRect r =
      WindowRectOf(x, y, w, h, displayWidth, displayHeight, windowWidth, windowHeight);
  std::vector<uint32_t> out;
  for (int32_t wy = r.top; wy < r.top + r.height; ++wy)
    for (int32_t wx = r.left; wx < r.left + r.width; ++wx) {
      const int32_t vx = pictureAt(wx, windowWidth, displayWidth) - x;
      const int32_t vy = pictureAt(wy, windowHeight, displayHeight) - y;
      out.push_back(
          frame[static_cast<size_t>(vy * frameHeight / h * frameWidth + vx * frameWidth / w)]);
    }
  return out;
}

}  // namespace videotest

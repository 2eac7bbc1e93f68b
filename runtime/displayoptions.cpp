// The display's options written into option tables where more than one
// library writes them: a gradient's fields (the display and background
// picture libraries' fill styles, and the preload of declared displays
// and pictures).
#include <cstdio>

#include "engine/engine.h"
#include "runtime/displayoptions.h"

void SetGradientTableFields(VmState* L, const char* prefix, const GradientFields& gradient) {
  // Keys are cut to 255 characters, as every key of a style table is.
  char key[256];
  auto name = [&](const char* field) {
    std::snprintf(key, sizeof key, "%s%s", prefix, field);
    return key;
  };
  SetTableFieldInt(L, name(GRADIENT_STYLE), gradient.style);
  SetTableFieldU32(L, name(GRADIENT_STARTCOLOR), gradient.startColor);
  SetTableFieldU32(L, name(GRADIENT_ENDCOLOR), gradient.endColor);
  SetTableFieldNumber(L, name(GRADIENT_ANGLE), gradient.angle);
  SetTableFieldNumber(L, name(GRADIENT_CENTERX), gradient.centerX);
  SetTableFieldNumber(L, name(GRADIENT_CENTERY), gradient.centerY);
  SetTableFieldNumber(L, name(GRADIENT_BALANCE), gradient.balance);
  SetTableFieldNumber(L, name(GRADIENT_BORDER), gradient.border);
  if (gradient.pairCount <= 0) return;
  VmPushString(L, name(GRADIENT_COLORS));
  VmNewTableSized(L, 2 * gradient.pairCount, 0);
  // A flat list from index 0, as the reader takes it: colour, position.
  for (int32_t i = 0; i < gradient.pairCount; ++i) {
    VmPushNumber(L, gradient.colors[i]);
    VmRawSetI(L, -2, 2 * i);
    VmPushNumber(L, gradient.positions[i]);
    VmRawSetI(L, -2, 2 * i + 1);
  }
  VmSetTable(L, -3);
}

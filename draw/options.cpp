// Display options: the option table of every command that puts an object
// on the screen becomes a DisplayTransform (geometry) and an ObjectStyle
// (look). Invariant: every number that reaches a matrix, a scale, an angle
// or an anchor is finite; levels are rounded to nearest (ties to even) and
// clamped to 0-255.
#include <cmath>
#include <cstring>

#include "draw/draw.h"

namespace {

// Stores the field name as the error's argument before raising, so the message names the field. It
// does not return.
[[noreturn]] void fieldError(VmState* L, ErrorCode code, const char* name) {
  SetErrorArgString(name);
  VmRaiseError(L, code);
}

// Pushes the field; false (nothing pushed) when it is nil.
bool pushField(VmState* L, int table, const char* name) {
  VmPushString(L, name);
  VmGetTable(L, table);
  if (VmType(L, -1) != VM_TYPE_NIL) return true;
  // Pops the nil so the stack is as it was before the call. On a true result, the caller must pop
  // the pushed value itself.
  VmSetTop(L, -2);
  return false;
}

// A switch: 1 or 0 by the value's truth; false when the field is absent.
bool readSwitch(VmState* L, int table, const char* name, int32_t* value) {
  int found = 0;
  return GetTableFieldFlag(L, table, name, value, &found) != 0;
}

// A number that must be finite (else ERR_WRONGUSAGE).
ErrorCode readFinite(VmState* L, int table, const char* name, double* value, bool* found) {
  int present = 0;
  double v = 0;
  GetTableFieldNumber(L, table, name, &v, &present);
  *found = present != 0;
  if (!present) return ERR_NONE;
  // Infinity and NaN are refused before *value is written. On an error or an absent field, the
  // caller's value, often a default, stays as it was.
  if (!std::isfinite(v)) return ERR_WRONGUSAGE;
  *value = v;
  return ERR_NONE;
}

// A level: a number or "N%" of 255, rounded to nearest (ties to even) and
// clamped to 0-255.
bool readLevel(VmState* L, int table, const char* name, int32_t* value) {
  int present = 0;
  double v = 0;
  // With 255 as the base for "N%", "50%" gives 127.5, which the rounding below turns into 128
  // (ties to even).
  GetTableFieldNumberEx(L, table, name, 255, 0, &v, nullptr, &present);
  if (!present) return false;
  if (std::isnan(v)) v = 0;
  // Rounding comes before clamping, so -3 becomes 0 and 300 becomes 255. The cast then only sees
  // values from 0 to 255.
  v = std::nearbyint(v);
  *value = v < 0 ? 0 : v > 255 ? 255 : static_cast<int32_t>(v);
  return true;
}

// The effective matrix from sizes or scale factors and the rotation: they
// are what the transform is made of, not a matrix of the script's.
void buildMatrix(DisplayTransform* t, int32_t sourceWidth, int32_t sourceHeight) {
  double m[4];
  BuildRotateScaleMatrix(m, t->width, t->height, sourceWidth, sourceHeight, t->scaleX, t->scaleY,
                         t->rotate);
  t->m11 = m[0];
  t->m12 = m[1];
  t->m21 = m[2];
  t->m22 = m[3];
  // Cleared so that m11 to m22 count as derived from sizes, scales and rotation. readGeometry sets
  // it to 1 only for a script's own transform.
  t->hasMatrix = 0;
}

// The geometry fields; *geometry tells whether any was present.
ErrorCode readGeometry(VmState* L, int table, int32_t sourceWidth, int32_t sourceHeight,
                       int32_t defaultSmooth, uint32_t flags, DisplayTransform* t, bool* geometry,
                       bool* matrixGiven) {
  *geometry = *matrixGiven = false;
  bool found = false;
  double matrix[4];
  int present = 0;
  // A "transform" field wins over everything else: scale, size and rotation are not read.
  // *geometry stays false, so the caller keeps this matrix instead of rebuilding it.
  GetTableFieldMatrix(L, table, "transform", matrix, &present);
  if (present) {
    for (double v : matrix)
      if (!std::isfinite(v)) return ERR_WRONGUSAGE;
    // A zero on the diagonal is refused, even when the off-diagonal entries are set.
    if (matrix[0] == 0 || matrix[3] == 0) return ERR_WRONGUSAGE;
    std::memcpy(t->matrix, matrix, sizeof matrix);
    t->m11 = matrix[0];
    t->m12 = matrix[1];
    t->m21 = matrix[2];
    t->m22 = matrix[3];
    t->hasMatrix = 1;
    *matrixGiven = true;
    return ERR_NONE;
  }
  bool scaled = false;
  // "scalex"[5] is 'x' and "scaley"[5] is 'y', which picks the field written. A zero factor is
  // refused.
  for (const char* name : {"scalex", "scaley"}) {
    double v = 0;
    if (ErrorCode e = readFinite(L, table, name, &v, &found)) return e;
    if (!found) continue;
    if (v == 0) return ERR_WRONGUSAGE;
    (name[5] == 'x' ? t->scaleX : t->scaleY) = v;
    scaled = *geometry = true;
  }
  // Sizes are read only when no scale factor was given, so scalex or scaley overrides width and
  // height.
  if (!scaled && !(flags & DISPOPT_NOSIZE)) {
    int32_t width = 0, height = 0;
    int given = 0;
    if (GetTableFieldInt(L, table, "width", &width, &given)) {
      // A size equal to the source's is stored as 0, meaning unchanged. With source width 640 and
      // width 640, t->width is 0 and no geometry is flagged.
      t->width = width == sourceWidth ? 0 : width;
      if (t->width != 0) *geometry = true;
    }
    if (GetTableFieldInt(L, table, "height", &height, &given)) {
      t->height = height == sourceHeight ? 0 : height;
      if (t->height != 0) *geometry = true;
    }
  }
  if (!(flags & DISPOPT_NOROTATE)) {
    double angle = 0;
    if (ErrorCode e = readFinite(L, table, "rotate", &angle, &found)) return e;
    if (found) {
      // fmod keeps the sign: 450 becomes 90, -450 becomes -90. A rotation of 360 becomes 0, which
      // still counts as geometry but turns on no smoothing.
      t->rotate = std::fmod(angle, 360.0);
      if ((flags & DISPOPT_SMOOTHROTATE) && t->rotate != 0) t->smoothScale = defaultSmooth;
      *geometry = true;
    }
  }
  return ERR_NONE;
}

ErrorCode readStyle(VmState* L, int table, ObjectStyle* s) {
  readSwitch(L, table, "hidden", &s->hidden);
  readLevel(L, table, "transparency", &s->transparency);
  // The tint fields are applied after the "filters" list, so that they
  // replace what a "tint" entry there set.
  int32_t tintLevel = 0;
  // The tint level is read now but applied only after the filter list is read.
  bool tint = readLevel(L, table, "tint", &tintLevel);
  uint32_t tintColour = 0;
  int colourGiven = 0;
  GetTableFieldU32(L, table, "tintcolor", &tintColour, &colourGiven);
  // A position, or the name of the layer whose place the new one takes.
  int32_t insert = 0;
  int given = 0;
  if (ErrorCode e = GetTableFieldLayer(L, table, "insertpos", &insert, &given)) return e;
  if (given) {
    // A negative position is refused before s->insertPos is touched.
    if (insert < 0) return ERR_INVINSERT;
    s->insertPos = insert;
  }
  int found = 0;
  if (ErrorCode e = ParseShadowOptions(L, table, &s->shadow, &found)) return e;
  if (ErrorCode e = ParseBorderOptions(L, table, 0, &s->border, &found)) return e;
  ErrorCode error = ERR_NONE;
  ReadLayerFilters(L, table, s->filters, nullptr, &error);
  if (error) return error;
  FilterSlot& slot = s->filters[FILTER_TINT];
  if (tint) {
    // With a tint level but no tint from the filter list, the colour starts as white. Otherwise
    // the list's colour is kept.
    if (!slot.on) slot.ints[0] = 0xFFFFFF;
    slot.ints[1] = tintLevel;
    // A tint level of 0 switches the tint filter off, even one the filter list had turned on.
    slot.on = tintLevel != 0;
  }
  // "tintcolor" sets the colour whether or not a level was given. Only the low 24 bits are kept:
  // 0xFF112233 becomes 0x112233.
  if (colourGiven) slot.ints[0] = static_cast<int32_t>(tintColour & 0xFFFFFF);
  bool filtered = false;
  for (const FilterSlot& f : s->filters) filtered = filtered || f.on;
  s->effects = s->hidden || s->transparency || filtered || s->shadow.on || s->border.on;
  if (pushField(L, table, "name")) {
    if (!VmIsString(L, -1)) fieldError(L, ERR_STRTABLEARG, "name");
    size_t length = VmStrLen(L, -1);
    // The length must leave room for the terminating zero, which the copy below includes by taking
    // length + 1 bytes.
    if (length >= OBJECT_NAME_SIZE) {
      // Pops the string before returning, so the stack is left balanced on this error too.
      VmSetTop(L, -2);
      return ERR_NAMETOOLONG;
    }
    std::memcpy(s->name, VmToString(L, -1), length + 1);
    VmSetTop(L, -2);
  }
  return ERR_NONE;
}

}  // namespace

ErrorCode ParseShadowOptions(VmState* L, int table, ShadowStyle* shadow, int* found) {
  int32_t on = 0;
  // Without a "shadow" field, the shadow and *found stay as the caller set them. With shadow
  // false, only on is cleared and no other field is read.
  if (!readSwitch(L, table, "shadow", &on)) return ERR_NONE;
  *found = 1;
  shadow->on = on != 0;
  if (!on) return ERR_NONE;
  int given = 0;
  GetTableFieldU32(L, table, "shadowcolor", &shadow->colour, &given);
  GetTableFieldInt(L, table, "shadowdir", &shadow->direction, &given);
  GetTableFieldInt(L, table, "shadowsize", &shadow->size, &given);
  bool present = false;
  if (ErrorCode e = readFinite(L, table, "shadowradius", &shadow->radius, &present)) return e;
  if (ErrorCode e = readFinite(L, table, "shadowsigma", &shadow->sigma, &present)) return e;
  // Checks the merged values, the caller's defaults plus the given fields: radius at least 1, size
  // not negative, sigma above 0.
  if (shadow->radius < 1.0 || shadow->size < 0 || !(shadow->sigma > 0)) return ERR_WRONGUSAGE;
  return ERR_NONE;
}

ErrorCode ParseBorderOptions(VmState* L, int table, int aliases, BorderStyle* border, int* found) {
  int given = 0;
  if (readSwitch(L, table, "border", &border->on)) *found = 1;
  GetTableFieldU32(L, table, "bordercolor", &border->colour, &given);
  GetTableFieldInt(L, table, "bordersize", &border->size, &given);
  // The aliases are read after the main names, so they win. "outlinethickness" is read last and
  // overrides both "edgesize" and "bordersize".
  if (aliases) {
    GetTableFieldU32(L, table, "edgecolor", &border->colour, &given);
    GetTableFieldInt(L, table, "edgesize", &border->size, &given);
    GetTableFieldInt(L, table, "outlinethickness", &border->size, &given);
  }
  // Also applies when "border" is absent but border->on was already set by the caller.
  if (border->on && border->size <= 0) return ERR_WRONGUSAGE;
  return ERR_NONE;
}

ErrorCode SetDrawOptionDefaults(VmState* L) {
  DisplayTransform transform;
  ObjectStyle style;
  CopyDefaultTransform(&transform);
  CopyDefaultObjectStyle(&style);
  DisplayTransform kept = transform;
  const int32_t insertPos = style.insertPos;
  // Argument 1 must be a table; sizes are not read. Scale, rotation and transform are checked, but
  // only smoothing and anchors are kept from the parsed transform.
  if (ErrorCode e = ParseDisplayOptions(L, 1, 0, 0, 0, 0, transform.smoothScale, &transform, &style,
                                        DISPOPT_NEEDTABLE | DISPOPT_NOSIZE))
    return e;
  kept.smoothScale = transform.smoothScale;
  kept.anchorX = transform.anchorX;
  kept.anchorY = transform.anchorY;
  // The name is cleared and insertPos restored, so these two never become defaults.
  style.name[0] = 0;
  style.insertPos = insertPos;
  SetDefaultDrawOptions(&kept, &style);
  return ERR_NONE;
}

ErrorCode ParseDisplayOptions(VmState* L, int index, int32_t sourceWidth, int32_t sourceHeight,
                              int32_t requestedWidth, int32_t requestedHeight,
                              int32_t defaultSmooth, DisplayTransform* transform,
                              ObjectStyle* style, uint32_t flags) {
  // A requested size equal to the source's means no resize and is stored as 0.
  if (requestedWidth == sourceWidth) requestedWidth = 0;
  if (requestedHeight == sourceHeight) requestedHeight = 0;
  if (flags & DISPOPT_DEFAULTS) {
    CopyDefaultTransform(transform);
    if (style) CopyDefaultObjectStyle(style);
    transform->width = requestedWidth;
    transform->height = requestedHeight;
    if (!(flags & DISPOPT_SMOOTHROTATE)) transform->smoothScale = defaultSmooth;
  }
  // Options count only when they are the last argument, at a positive index. Index 3 with 3 values
  // on the stack qualifies.
  bool table = index > 0 && index == VmGetTop(L);
  if (table && VmType(L, index) != VM_TYPE_TABLE) {
    if (flags & DISPOPT_NEEDTABLE) {
      SetErrorArgNumber(index);
      return ERR_TABEXPECTED;
    }
    table = false;
  }
  if (!table) {
    // Without options, a matrix is built only when a resize was requested.
    if (requestedWidth || requestedHeight) buildMatrix(transform, sourceWidth, sourceHeight);
    return ERR_NONE;
  }
  bool geometry = false, matrixGiven = false;
  if (ErrorCode e = readGeometry(L, index, sourceWidth, sourceHeight, defaultSmooth, flags,
                                 transform, &geometry, &matrixGiven))
    return e;
  if (geometry)
    buildMatrix(transform, sourceWidth, sourceHeight);
  else if (!matrixGiven)
    transform->hasMatrix = 0;
  // Read after the geometry, so an explicit "smoothscale" overrides the smoothing that a rotation
  // set.
  readSwitch(L, index, "smoothscale", &transform->smoothScale);
  bool found = false;
  // Each anchor starts from its current value and keeps it when absent. A given anchor must lie
  // within 0 to 1.
  for (double* anchor : {&transform->anchorX, &transform->anchorY}) {
    double v = *anchor;
    const char* name = anchor == &transform->anchorX ? "anchorx" : "anchory";
    if (ErrorCode e = readFinite(L, index, name, &v, &found)) return e;
    if (found && (v < 0.0 || v > 1.0)) return ERR_WRONGUSAGE;
    *anchor = v;
  }
  // A null style asks for geometry only.
  if (!style) return ERR_NONE;
  return readStyle(L, index, style);
}

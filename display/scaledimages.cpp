// Images at a display's scale that layers showing one source share. A
// display that scales its layers shows each layer through an image drawn
// at the window's size; thousands of layers that show one brush or one anim
// frame at one size would each keep a copy of the same pixels. Such an
// image is filed under what makes its pixels (the source object and its
// bitmaps, the part or frame shown, the transform, the size it was fitted
// to) and held by every display state that shows it; the last holder
// frees it. A source that changes or goes while layers show it is no
// longer found, so a layer made later draws its image anew.
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <unordered_map>

#include "display/layer_private.h"

namespace {

struct KeyHash {
  size_t operator()(const ScaledImageKey& k) const {
    size_t h = std::hash<const void*>()(k.source);
    auto mix = [&h](size_t v) { h ^= v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<const void*>()(k.id.autoId));
    mix(static_cast<size_t>(static_cast<uint32_t>(k.id.number)));
    mix(static_cast<size_t>(static_cast<uint32_t>(k.frame)));
    mix(static_cast<size_t>(static_cast<uint32_t>(k.width)) << 16 ^
        static_cast<uint32_t>(k.height));
    mix(static_cast<size_t>(static_cast<uint32_t>(k.partX)) << 16 ^ static_cast<uint32_t>(k.partY));
    const DisplayTransform& t = k.transform;
    for (double v : {t.m11, t.m12, t.m21, t.m22, t.rotate}) mix(std::hash<double>()(v));
    if (!k.content.empty()) mix(std::hash<std::string>()(k.content));
    if (!k.sampling.empty()) mix(std::hash<std::string>()(k.sampling));
    return h;
  }
};

bool sameTransform(const DisplayTransform& a, const DisplayTransform& b) {
  return a.m11 == b.m11 && a.m12 == b.m12 && a.m21 == b.m21 && a.m22 == b.m22 &&
         a.scaleX == b.scaleX && a.scaleY == b.scaleY && a.width == b.width &&
         a.height == b.height && a.rotate == b.rotate && a.matrix[0] == b.matrix[0] &&
         a.matrix[1] == b.matrix[1] && a.matrix[2] == b.matrix[2] && a.matrix[3] == b.matrix[3] &&
         a.hasMatrix == b.hasMatrix && a.smoothScale == b.smoothScale && a.anchorX == b.anchorX &&
         a.anchorY == b.anchorY;
}

struct KeyEqual {
  bool operator()(const ScaledImageKey& a, const ScaledImageKey& b) const {
    return a.type == b.type && a.id.autoId == b.id.autoId && a.id.number == b.id.number &&
           a.source == b.source && a.mask == b.mask && a.alpha == b.alpha && a.frame == b.frame &&
           a.partX == b.partX && a.partY == b.partY && a.partWidth == b.partWidth &&
           a.partHeight == b.partHeight && a.width == b.width && a.height == b.height &&
           sameTransform(a.transform, b.transform) && a.content == b.content &&
           a.sampling == b.sampling;
  }
};

struct SharedImage {
  ScaledImageKey key;
  LayerTriple image;
  ScaledImageSize size;
  int64_t holders;
  bool filed;  // still found under its key
};

// The shared images by what makes their pixels (only those still found)
// and by their pixel bitmap (every one some state holds).
struct ScaledImageContext {
  std::unordered_map<ScaledImageKey, SharedImage*, KeyHash, KeyEqual> byKey;
  std::unordered_map<const BitmapHandle*, SharedImage*> byBitmap;
};

ScaledImageContext& context() {
  static ScaledImageContext c;
  return c;
}

void freeImage(LayerTriple* t) {
  FreeBitmap(t->bitmap);
  FreeBitMask(t->mask);
  FreeAlphaChannel(t->alpha);
  *t = LayerTriple{};
}

// The shared image whose triple a state holds, or null: the triple is the
// state's own.
SharedImage* sharedImageOf(const LayerTriple* t) {
  ScaledImageContext& c = context();
  if (!t->bitmap || c.byBitmap.empty()) return nullptr;
  auto found = c.byBitmap.find(t->bitmap);
  return found != c.byBitmap.end() && &found->second->image == t ? found->second : nullptr;
}

}  // namespace

bool HoldScaledImage(const ScaledImageKey& key, LayerImageState* state, ScaledImageSize* size) {
  ScaledImageContext& c = context();
  auto found = c.byKey.find(key);
  if (found == c.byKey.end()) return false;
  ReleaseTransformedLayerImage(state);
  found->second->holders++;
  state->transformed = &found->second->image;
  *size = found->second->size;
  return true;
}

void ShareScaledImage(const ScaledImageKey& key, LayerImageState* state,
                      const ScaledImageSize& size) {
  LayerTriple* own = state->transformed;
  if (!own || !own->bitmap) return;
  ScaledImageContext& c = context();
  if (c.byKey.count(key) || c.byBitmap.count(own->bitmap)) return;
  auto* shared = new (std::nothrow) SharedImage{key, *own, size, 1, true};
  if (!shared) return;
  // Out of memory, the image stays the state's own.
  try {
    c.byBitmap.emplace(own->bitmap, shared);
    try {
      c.byKey.emplace(key, shared);
    } catch (const std::bad_alloc&) {
      c.byBitmap.erase(own->bitmap);
      throw;
    }
  } catch (const std::bad_alloc&) {
    delete shared;
    return;
  }
  // The state holds the shared triple in place of its own record.
  FreeMemory(own);
  state->transformed = &shared->image;
}

void ForgetScaledImagesOf(int32_t type, ObjectId id) {
  ScaledImageContext& c = context();
  if (c.byKey.empty()) return;
  const int32_t kind = type == LAYER_BRUSHPART ? LAYER_BRUSH : type;
  for (auto it = c.byKey.begin(); it != c.byKey.end();) {
    const ScaledImageKey& k = it->first;
    if (k.type == kind && k.id.autoId == id.autoId && k.id.number == id.number) {
      it->second->filed = false;
      it = c.byKey.erase(it);
    } else {
      ++it;
    }
  }
}

int64_t CountSharedScaledImages() { return static_cast<int64_t>(context().byBitmap.size()); }

const LayerTriple& TransformedLayerImage(const LayerImageState* state) {
  static const LayerTriple NONE{};
  return state->transformed ? *state->transformed : NONE;
}

void ReleaseTransformedLayerImage(LayerImageState* state) {
  LayerTriple* t = state->transformed;
  if (!t) return;
  state->transformed = nullptr;
  SharedImage* shared = sharedImageOf(t);
  if (!shared) {
    freeImage(t);
    FreeMemory(t);
    return;
  }
  ScaledImageContext& c = context();
  if (--shared->holders > 0) return;
  c.byBitmap.erase(shared->image.bitmap);
  if (shared->filed) c.byKey.erase(shared->key);
  freeImage(&shared->image);
  delete shared;
}

ErrorCode SetTransformedLayerImage(LayerImageState* state, const LayerTriple& image) {
  if (!image.bitmap && !image.mask && !image.alpha) {
    ReleaseTransformedLayerImage(state);
    return ERR_NONE;
  }
  LayerTriple* t = state->transformed;
  // A record of the state's own is used again; a shared image is let go.
  if (t && !sharedImageOf(t)) {
    freeImage(t);
    *t = image;
    return ERR_NONE;
  }
  ReleaseTransformedLayerImage(state);
  t = static_cast<LayerTriple*>(AllocMemory(sizeof(LayerTriple), 0));
  if (!t) {
    LayerTriple lost = image;
    freeImage(&lost);
    return ERR_MEM;
  }
  *t = image;
  state->transformed = t;
  return ERR_NONE;
}

// The "sprite" command library: sprites made from brushes (whole, or a
// strip of frames), anims, text objects and other sprites (linked), copied,
// shown, reordered, removed, flipped, scaled and freed, and the
// GetAttribute reader of sprites. Invariant: a command that fails at its
// checks changes nothing; a linked sprite links only to sprites with
// frames of their own, so freeing those frees every sprite that shows them.
#include <algorithm>
#include <vector>

#include "draw/draw_private.h"

namespace {

// The check of the commands that draw or remove sprites.
ErrorCode checkSpriteOutput(const DisplayRecord* d) {
  if (!d) return ERR_CLOSEDDISPLAY;
  if (ErrorCode e = SelectedOutputRefusal(d)) return e;
  // Refuses a display that has layers on, or a background picture whose layer list reaches a node
  // two steps past its head; the sprite commands then never run on a picture with layers.
  const BGPic* pic = d->bgpic;
  if (d->layers ||
      (pic && pic->layers.head && pic->layers.head->succ && pic->layers.head->succ->succ))
    return ERR_LAYERSOFF;
  return ERR_NONE;
}

// The current display is stored even when the check fails. On success it is non-null, but its
// background picture may still be null.
ErrorCode checkedDisplay(DisplayRecord** d) {
  *d = GetCurrentDisplay();
  return checkSpriteOutput(*d);
}

// Frame arrays under construction, freed unless handed over.
struct FrameSet {
  // Three parallel arrays: index i holds frame i's bitmap, mask and alpha channel, and a mask or
  // alpha entry may be null.
  std::vector<BitmapHandle*> bitmaps, masks, alphas;
  // Frees whatever the set still holds. When a builder returns early, every frame made so far goes
  // with the set, and after a successful handOver nothing is freed.
  ~FrameSet() {
    for (BitmapHandle* b : bitmaps) FreeBitmap(b);
    for (BitmapHandle* m : masks) FreeBitMask(m);
    for (BitmapHandle* a : alphas) FreeAlphaChannel(a);
  }
  void add(BitmapHandle* b, BitmapHandle* m, BitmapHandle* a) {
    bitmaps.push_back(b);
    masks.push_back(m);
    alphas.push_back(a);
  }
  // Moves the frames into runtime arrays (the set is empty afterwards).
  ErrorCode handOver(SpriteFrames* out) {
    const size_t n = bitmaps.size();
    *out = SpriteFrames{};
    out->count = static_cast<int32_t>(n);
    out->bitmaps = static_cast<BitmapHandle**>(AllocMemoryArray(n, sizeof(BitmapHandle*), 1));
    out->masks = static_cast<BitmapHandle**>(AllocMemoryArray(n, sizeof(BitmapHandle*), 1));
    out->alphas = static_cast<BitmapHandle**>(AllocMemoryArray(n, sizeof(BitmapHandle*), 1));
    // If any array fails to allocate, all three are freed and out is reset. The vectors keep the
    // frames, so the destructor still frees them.
    if (!out->bitmaps || !out->masks || !out->alphas) {
      FreeMemory(out->bitmaps);
      FreeMemory(out->masks);
      FreeMemory(out->alphas);
      *out = SpriteFrames{};
      return ERR_MEM;
    }
    std::copy(bitmaps.begin(), bitmaps.end(), out->bitmaps);
    std::copy(masks.begin(), masks.end(), out->masks);
    std::copy(alphas.begin(), alphas.end(), out->alphas);
    // Emptied only after the copies, because the out arrays now own the handles; without this the
    // destructor would free bitmaps the sprite uses.
    bitmaps.clear();
    masks.clear();
    alphas.clear();
    return ERR_NONE;
  }
};

// Undoes a handOver whose frames no sprite took (AddSpriteObject failed): each frame's handles
// first, then the arrays, then the record is reset.
void freeFrameArrays(SpriteFrames* f) {
  for (int32_t i = 0; i < f->count; ++i) {
    FreeBitmap(f->bitmaps ? f->bitmaps[i] : nullptr);
    FreeBitMask(f->masks ? f->masks[i] : nullptr);
    FreeAlphaChannel(f->alphas ? f->alphas[i] : nullptr);
  }
  FreeMemory(f->bitmaps);
  FreeMemory(f->masks);
  FreeMemory(f->alphas);
  *f = SpriteFrames{};
}

// Frames of a brush: the whole brush, or a strip of frame width, frame
// height, frame count, frames per row from x, y.
ErrorCode brushFrames(VmState* L, FrameSet* set, int32_t* width, int32_t* height,
                      int64_t* keyColour) {
  BrushObject* b = nullptr;
  if (ErrorCode e = GetBrushObject(L, GetObjectIdArg(L, 3, nullptr), &b, 0)) return e;
  // A brush without a bitmap has nothing to cut frames from.
  if (!b->bitmap) return ERR_WRONGUSAGE;
  *keyColour = b->keyColour;
  // In order: frame width, frame height, frame count, frames per row, x and y, read from arguments
  // 4 to 9.
  int32_t n[6] = {0, 0, 0, 0, 0, 0};
  const int given = std::max(0, VmGetTop(L) - 3);
  for (int i = 0; i < 6 && i < given; ++i) n[i] = VmTruncInt32(VmCheckNumber(L, 4 + i));
  // With fewer than four of them, any that were given are dropped and the whole brush becomes one
  // frame at 0,0.
  if (given < 4) {
    n[0] = b->width;
    n[1] = b->height;
    n[2] = n[3] = 1;
    n[4] = n[5] = 0;
  }
  // Widened to 64 bits so that the products below cannot overflow 32 bits.
  const int64_t fw = n[0], fh = n[1], count = n[2], perRow = n[3], x = n[4], y = n[5];
  if (fw < 1 || fh < 1 || count < 1 || perRow < 1 || x < 0 || y < 0) return ERR_BRUSHSIZE;
  // Example: count 10, perRow 4, fw 16 gives columns 4 and rows 3, so x+64 must fit the brush
  // width and y+3*fh its height.
  const int64_t columns = std::min(count, perRow), rows = (count + perRow - 1) / perRow;
  if (x + columns * fw > b->width || y + rows * fh > b->height) return ERR_BRUSHSIZE;
  // Frames of a few pixels cost more in their records than in their
  // pixels: their count is held to what the largest result holds.
  if (ErrorCode e = VmCheckResultSize(static_cast<uint64_t>(count),
                                      static_cast<uint64_t>(fw * fh) * 4 + BITMAP_RECORD_BYTES))
    return e;
  // Frame i is at column i%perRow and row i/perRow; with perRow 4, frame 5 is cut at x+fw, y+fh.
  for (int64_t i = 0; i < count; ++i) {
    BitmapHandle *fb = nullptr, *fm = nullptr, *fa = nullptr;
    if (ErrorCode e =
            ConvertBitmap(b->bitmap, b->mask, b->alpha, static_cast<int32_t>(x + (i % perRow) * fw),
                          static_cast<int32_t>(y + (i / perRow) * fh), static_cast<int32_t>(fw),
                          static_cast<int32_t>(fh), 0, 0, nullptr, nullptr, &fb, &fm, &fa))
      return e;
    // If a later cut fails, the set frees the frames added so far.
    set->add(fb, fm, fa);
  }
  *width = static_cast<int32_t>(fw);
  *height = static_cast<int32_t>(fh);
  return ERR_NONE;
}

// Asks the anim hook for frames 0, 1, 2 and so on until it answers ERR_ANIMFRAME. Width and height
// end up as those of the last frame read.
ErrorCode animFrames(VmState* L, FrameSet* set, int32_t* width, int32_t* height) {
  const AnimDrawHooks& hooks = drawContext.animHooks;
  const ObjectId id = GetObjectIdArg(L, 3, nullptr);
  // With no anim support installed, every anim id counts as not found.
  if (!hooks.getFrame) return ObjectNotFound(id, ERR_FINDANIM);
  for (int32_t i = 0;; ++i) {
    AnimFrameView view{};
    ErrorCode e = hooks.getFrame(L, id, i, &view);
    // ERR_ANIMFRAME ends the loop only after at least one frame; at frame 0 it is returned as an
    // error.
    if (e == ERR_ANIMFRAME && i > 0) break;
    if (e) return e;
    *width = view.width;
    *height = view.height;
    // Handles the hook owns are taken over as they are, and the others are copied so the sprite
    // gets handles of its own.
    if (view.owned) {
      set->add(view.bitmap, view.mask, view.alpha);
      continue;
    }
    BitmapHandle *fb = nullptr, *fm = nullptr, *fa = nullptr;
    if (ErrorCode c = ConvertBitmap(view.bitmap, view.mask, view.alpha, 0, 0, view.width,
                                    view.height, 0, 0, nullptr, nullptr, &fb, &fm, &fa))
      return c;
    set->add(fb, fm, fa);
  }
  return ERR_NONE;
}

// The link array of a sprite made of sprites (arguments 3 on): sprites
// that are linked themselves contribute their links, so every entry has
// frames of its own.
ErrorCode linkSources(VmState* L, ObjectId target, int automatic, std::vector<SpriteObject*>* out,
                      int32_t* width, int32_t* height) {
  const int top = VmGetTop(L);
  // At least one source sprite is needed after the id and the type.
  if (top < 3) return ERR_WRONGUSAGE;
  for (int i = 3; i <= top; ++i) {
    const ObjectId id = GetObjectIdArg(L, i, nullptr);
    // The target would be freed before it is read.
    if (!automatic && SameObjectId(id, target)) return ERR_WRONGUSAGE;
    SpriteObject* s = nullptr;
    if (ErrorCode e = GetSpriteObject(id, &s, 0)) return e;
    // The first source sets the size, and every later source must match it.
    if (out->empty()) {
      *width = s->width;
      *height = s->height;
    } else if (s->width != *width || s->height != *height) {
      return ERR_WRONGSPRITESIZE;
    }
    // A linked source adds its own entries, so links stay one level deep. A sprite named twice
    // appears twice and adds its frames twice.
    if (s->links)
      for (SpriteObject** l = s->links; *l; ++l) out->push_back(*l);
    else
      out->push_back(s);
  }
  return ERR_NONE;
}

// A sprite whose link array holds the sprite of the id: freeing that
// sprite first would free the new one's frames.
bool linksTo(const std::vector<SpriteObject*>& links, ObjectId id) {
  SpriteObject* s = nullptr;
  // An id that names no sprite cannot be freed by AddSpriteObject, so there is nothing to protect.
  if (GetSpriteObject(id, &s, 0) != ERR_NONE) return false;
  return std::find(links.begin(), links.end(), s) != links.end();
}

ErrorCode addLinkedSprite(VmState* L, ObjectId* id, int automatic,
                          const std::vector<SpriteObject*>& links, int32_t width, int32_t height,
                          int64_t keyColour, SpriteObject** out) {
  // AddSpriteObject frees an existing sprite with this id. If the new links include it, freeing it
  // would leave them pointing at freed memory.
  if (!automatic && linksTo(links, *id)) return ERR_WRONGUSAGE;
  // The extra slot ends the array, since its readers walk it until they reach a null entry.
  auto* array =
      static_cast<SpriteObject**>(AllocMemoryArray(links.size() + 1, sizeof(SpriteObject*), 1));
  if (!array) return ERR_MEM;
  std::copy(links.begin(), links.end(), array);
  // The sprite gets no frame arrays of its own; frameCount is set below from its links.
  SpriteFrames none{};
  SpriteObject* s = nullptr;
  // linkedBy has not been raised yet, so freeing the array is all that needs undoing.
  if (ErrorCode e = AddSpriteObject(L, id, automatic, width, height, keyColour, &none, &s)) {
    FreeMemory(array);
    return e;
  }
  s->links = array;
  int32_t count = 0;
  // Each entry raises its target's linkedBy once, matching the one-per-entry decrease in
  // freeSprite. Example: links A (3 frames) and B (2) give 5 frames, and zero-based frame 3 is B's
  // frame 0.
  for (SpriteObject* l : links) {
    count += l->frameCount;
    ++l->linkedBy;
  }
  s->frameCount = count;
  if (out) *out = s;
  return ERR_NONE;
}

// The sprite library's own builder of CreateSprite.
int buildSprite(VmState* L) {
  int automatic = 0;
  ObjectId id = GetNewObjectIdArg(L, 1, &automatic);
  // Argument 2 picks the source kind, and argument 3 is the source object.
  const int32_t type = VmTruncInt32(VmCheckNumber(L, 2));
  // Frees all collected frames on every early return below.
  FrameSet set;
  int32_t width = 0, height = 0;
  // Only a brush source sets a key colour; -1 stands for none.
  int64_t keyColour = -1;
  switch (type) {
    case OBJTYPE_BRUSH:
      if (ErrorCode e = brushFrames(L, &set, &width, &height, &keyColour)) return e;
      break;
    case OBJTYPE_ANIM:
      if (ErrorCode e = animFrames(L, &set, &width, &height)) return e;
      break;
    case OBJTYPE_TEXTOBJECT: {
      ObjectBitmaps copies{};
      if (ErrorCode e = GetTextObjectBitmaps(L, GetObjectIdArg(L, 3, nullptr), &copies)) return e;
      set.add(copies.bitmap, copies.mask, copies.alpha);
      width = copies.width;
      height = copies.height;
      break;
    }
    case OBJTYPE_SPRITE: {
      std::vector<SpriteObject*> links;
      if (ErrorCode e = linkSources(L, id, automatic, &links, &width, &height)) return e;
      if (ErrorCode e = addLinkedSprite(L, &id, automatic, links, width, height, -1, nullptr))
        return e;
      // A new id is pushed only when it was made automatically.
      return automatic ? PushObjectId(L, id) : 0;
    }
    default:
      return ERR_WRONGUSAGE;
  }
  SpriteFrames frames{};
  // After handOver the set is empty, so from here on a failure is cleaned up through
  // freeFrameArrays.
  if (ErrorCode e = set.handOver(&frames)) return e;
  if (ErrorCode e =
          AddSpriteObject(L, &id, automatic, width, height, keyColour, &frames, nullptr)) {
    freeFrameArrays(&frames);
    return e;
  }
  return automatic ? PushObjectId(L, id) : 0;
}

// CreateSprite(id or Nil, type, source, ...).
int cmdCreateSprite(VmState* L) {
  CheckArgCount(L, 3, 0, 0, 0);
  // An installed build hook takes the place of buildSprite entirely.
  if (drawContext.spriteBuild) return drawContext.spriteBuild(L);
  return buildSprite(L);
}

// LoadSprite(id, file[, options]): the anim loader makes sprites.
int cmdLoadSprite(VmState* L) {
  CheckArgCount(L, 2, 3, 0, 0);
  // Sprites can only be loaded through a hook set by SetSpriteLoadHook.
  if (!drawContext.spriteLoad) return ERR_UNSUPPORTEDFEAT;
  return drawContext.spriteLoad(L);
}

// CopySprite(source, target or Nil).
int cmdCopySprite(VmState* L) {
  CheckArgCount(L, 2, 2, 0, 0);
  const ObjectId source = GetObjectIdArg(L, 1, nullptr);
  int automatic = 0;
  bool same = false;
  ObjectId id = GetCopyObjectIdArg(L, 2, source, &automatic, &same);
  // A copy onto its own source is refused.
  if (same) return ERR_WRONGUSAGE;
  SpriteObject* s = nullptr;
  if (ErrorCode e = GetSpriteObject(source, &s, 0)) return e;
  ObjectDataEntry* data = nullptr;
  // The source's data list is copied first, and it is freed on every failure below.
  if (ErrorCode e = CopyObjectDataList(L, s->head.data, &data)) return e;
  SpriteObject* made = nullptr;
  ErrorCode e = ERR_NONE;
  // A linked source is copied as a new linked sprite with the same entries: the frames are shared,
  // not duplicated.
  if (s->links) {
    std::vector<SpriteObject*> links;
    for (SpriteObject** l = s->links; *l; ++l) links.push_back(*l);
    e = addLinkedSprite(L, &id, automatic, links, s->width, s->height, s->keyColour, &made);
  } else {
    FrameSet set;
    // A sprite with frames of its own has each frame copied at full size.
    for (int32_t i = 0; i < s->frameCount && !e; ++i) {
      BitmapHandle *b = nullptr, *m = nullptr, *a = nullptr;
      if ((e = GetSpriteFrame(s, i, &b, &m, &a))) break;
      BitmapHandle *fb = nullptr, *fm = nullptr, *fa = nullptr;
      if ((e = ConvertBitmap(b, m, a, 0, 0, s->width, s->height, 0, 0, nullptr, nullptr, &fb, &fm,
                             &fa)))
        break;
      set.add(fb, fm, fa);
    }
    SpriteFrames frames{};
    if (!e) e = set.handOver(&frames);
    if (!e) {
      e = AddSpriteObject(L, &id, automatic, s->width, s->height, s->keyColour, &frames, &made);
      if (e) freeFrameArrays(&frames);
    }
  }
  if (e) {
    FreeObjectDataList(L, &data);
    return e;
  }
  // The copied data is attached only once the sprite exists.
  made->head.data = data;
  return automatic ? PushObjectId(L, id) : 0;
}

int cmdFreeSprite(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  // Passing 1 makes an unknown id an error here; AddSpriteObject passes 0.
  return FreeSpriteById(L, GetObjectIdArg(L, 1, nullptr), 1);
}

// DisplaySprite(id, x, y[, frame]).
int cmdDisplaySprite(VmState* L) {
  CheckArgCount(L, 3, 4, 0, 0);
  if (ErrorCode e = checkSpriteOutput(GetCurrentDisplay())) return e;
  const ObjectId id = GetObjectIdArg(L, 1, nullptr);
  // An omitted frame is 0. DisplaySpriteCore then moves a sprite already on screen to its next
  // frame, wrapping to 1, or starts a new one at frame 1.
  return DisplaySpriteCore(L, id, VmTruncInt32(VmCheckNumber(L, 2)),
                           VmTruncInt32(VmCheckNumber(L, 3)), VmOptInteger(L, 4, 0));
}

ErrorCode notOnScreen(ObjectId id) {
  // An automatic id has no number to report, so it gets its own error.
  if (id.autoId) return ERR_SPRITEONSCREEN2;
  SetErrorArgNumber(id.number);
  return ERR_SPRITEONSCREEN;
}

// RemoveSprite(id).
int cmdRemoveSprite(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  DisplayRecord* d;
  if (ErrorCode e = checkedDisplay(&d)) return e;
  const ObjectId id = GetObjectIdArg(L, 1, nullptr);
  SpriteObject* s = nullptr;
  if (ErrorCode e = GetSpriteObject(id, &s, 0)) return e;
  SpriteInstance* inst = FindSpriteInstance(id, nullptr);
  if (!inst) return notOnScreen(id);
  UnlinkSpriteInstance(d->bgpic, inst);
  // The rectangle is kept before the instance is freed, so its area can be redrawn afterwards.
  const int32_t x = inst->x, y = inst->y, w = inst->width, h = inst->height;
  FreeMemory(inst);
  RedrawSpriteArea(L, d, x, y, w, h);
  return 0;
}

// RemoveSprites([keep]): with keep the sprites' last images stay in the
// display's picture.
int cmdRemoveSprites(VmState* L) {
  CheckArgCount(L, 0, 1, 0, 0);
  DisplayRecord* d;
  if (ErrorCode e = checkedDisplay(&d)) return e;
  const int keep = VmOptFlag(L, 1, 0);
  BGPic* pic = d->bgpic;
  if (!pic) return 0;
  // Every sprite instance is checked before any is removed, so one sprite in use leaves all of
  // them on screen. Video instances are skipped.
  for (auto* i = static_cast<SpriteInstance*>(pic->sprites); i; i = i->next)
    if (!i->video && i->sprite && static_cast<SpriteObject*>(i->sprite)->useCount)
      return ERR_LOCKEDOBJ;
  // With keep set, the sprites are drawn once into the window bitmap and their instances freed
  // with no redraw. Without a window bitmap, keep has no effect.
  if (keep && d->windowBitmap) {
    DrawSpriteInstances(pic, d->windowBitmap, 0, 0, 0, 0, d->windowBitmap->width,
                        d->windowBitmap->height);
    for (auto* i = static_cast<SpriteInstance*>(pic->sprites); i;) {
      SpriteInstance* next = i->next;
      if (!i->video) {
        UnlinkSpriteInstance(pic, i);
        FreeMemory(i);
      }
      i = next;
    }
    return 0;
  }
  // The next pointer is read before the instance is freed; each area is redrawn as its sprite
  // goes.
  for (auto* i = static_cast<SpriteInstance*>(pic->sprites); i;) {
    SpriteInstance* next = i->next;
    if (!i->video) {
      UnlinkSpriteInstance(pic, i);
      const int32_t x = i->x, y = i->y, w = i->width, h = i->height;
      FreeMemory(i);
      RedrawSpriteArea(L, d, x, y, w, h);
    }
    i = next;
  }
  return 0;
}

// SetSpriteZPos(id, z): 1 the back, 0 the front.
int cmdSetSpriteZPos(VmState* L) {
  CheckArgCount(L, 2, 2, 0, 0);
  DisplayRecord* d;
  if (ErrorCode e = checkedDisplay(&d)) return e;
  const ObjectId id = GetObjectIdArg(L, 1, nullptr);
  const int32_t z = VmTruncInt32(VmCheckNumber(L, 2));
  SpriteObject* s = nullptr;
  if (ErrorCode e = GetSpriteObject(id, &s, 0)) return e;
  int32_t index = -1;
  SpriteInstance* inst = FindSpriteInstance(id, &index);
  if (!inst) return notOnScreen(id);
  const int32_t count = CountSpriteInstances(d->bgpic);
  // z is one-based and index zero-based. Refused: z below 0, z equal to the current place (index
  // 2, z 3), or front when the sprite is already last (count 4, index 3, z 0).
  if (z < 0 || int64_t{z} - 1 == index || (z == 0 && index == count - 1)) return ERR_WRONGUSAGE;
  BGPic* pic = d->bgpic;
  UnlinkSpriteInstance(pic, inst);
  // Sprites keep before the video instances: place z among the sprites.
  const int32_t target = z == 0 || z > count ? count : z;
  InsertSpriteInstance(pic, inst, target);
  // Only the moved sprite's rectangle is redrawn.
  RedrawSpriteArea(L, d, inst->x, inst->y, inst->width, inst->height);
  return 0;
}

// The sprite that flip and scale may change: off screen (on every
// picture, since an instance shows the frames' bitmaps), not linked.
ErrorCode changeableSprite(VmState* L, SpriteObject** out) {
  const ObjectId id = GetObjectIdArg(L, 1, nullptr);
  // SPRITE_MODIFY refuses a sprite whose useCount is nonzero.
  if (ErrorCode e = GetSpriteObject(id, out, SPRITE_MODIFY)) return e;
  if (SpriteIsShown(*out)) return ERR_MODIFYSPRITE;
  if (SpriteIsLinked(*out)) return ERR_MODIFYSPRITE2;
  // A sprite holding only saved frames, from before any display existed, has no bitmaps to change.
  if (!(*out)->bitmaps) return ERR_LOCKBMAP;
  return ERR_NONE;
}

// FlipSprite(id, horizontal).
int cmdFlipSprite(VmState* L) {
  CheckArgCount(L, 2, 2, 0, 0);
  SpriteObject* s = nullptr;
  if (ErrorCode e = changeableSprite(L, &s)) return e;
  // A true argument flips horizontally, so vertical is its negation.
  const int vertical = !VmToTruth(L, 2);
  for (int32_t i = 0; i < s->frameCount; ++i)
    if (ErrorCode e = FlipBitmap(s->bitmaps[i], s->masks ? s->masks[i] : nullptr,
                                 s->alphas ? s->alphas[i] : nullptr, s->width, s->height, vertical))
      return e;
  return 0;
}

int32_t sizeArgument(VmState* L, int index, int32_t base) {
  int percent = 0;
  const double v = GetNumberArgEx(L, index, 0, 1, &percent);
  // A percent value is a fraction of base, truncated and kept at least 1. A plain value is taken
  // as pixels.
  if (percent) return std::max(1, VmTruncInt32(v * base));
  return VmTruncInt32(v);
}

// ScaleSprite(id, width, height[, smooth]).
int cmdScaleSprite(VmState* L) {
  CheckArgCount(L, 3, 4, 0, 0);
  SpriteObject* s = nullptr;
  if (ErrorCode e = changeableSprite(L, &s)) return e;
  int32_t width = sizeArgument(L, 2, s->width), height = sizeArgument(L, 3, s->height);
  const int32_t smooth = VmOptFlag(L, 4, 0);
  if (ErrorCode e = ResolveKeepAspectSize(s->width, s->height, &width, &height)) return e;
  if (width < 1 || height < 1) return ERR_WRONGUSAGE;
  // An unchanged size leaves the frames untouched.
  if (width == s->width && height == s->height) return 0;
  // Every scaled frame is made before any old one is freed, so a failure leaves the sprite as it
  // was and the set frees the new frames.
  FrameSet set;
  for (int32_t i = 0; i < s->frameCount; ++i) {
    BitmapHandle *b = nullptr, *m = nullptr, *a = nullptr;
    if (ErrorCode e = TransformBitmap(s->bitmaps[i], s->masks ? s->masks[i] : nullptr,
                                      s->alphas ? s->alphas[i] : nullptr, 0, 0, nullptr, s->width,
                                      s->height, width, height, smooth, &b, &m, &a))
      return e;
    set.add(b, m, a);
  }
  for (int32_t i = 0; i < s->frameCount; ++i) {
    FreeBitmap(s->bitmaps[i]);
    s->bitmaps[i] = set.bitmaps[i];
    // When the sprite keeps no mask array, the new mask is freed instead of stored; alphas are
    // handled the same way.
    if (s->masks) {
      FreeBitMask(s->masks[i]);
      s->masks[i] = set.masks[i];
    } else {
      FreeBitMask(set.masks[i]);
    }
    if (s->alphas) {
      FreeAlphaChannel(s->alphas[i]);
      s->alphas[i] = set.alphas[i];
    } else {
      FreeAlphaChannel(set.alphas[i]);
    }
  }
  // Emptied because the sprite now owns these handles; otherwise the destructor would free them.
  set.bitmaps.clear();
  set.masks.clear();
  set.alphas.clear();
  s->width = width;
  s->height = height;
  return 0;
}

int readSpriteAttribute(VmState* L, int32_t attribute) {
  // Copies made for layers are left out, as GetSpriteObject skips them by default.
  if (attribute == ATTRCOUNT) {
    int32_t count = 0;
    for (SpriteObject* s = FirstSpriteObject(); s;
         s = reinterpret_cast<SpriteObject*>(s->head.next))
      if (!s->copyForLayers) count++;
    VmPushNumber(L, count);
    return 1;
  }
  const ObjectId id = GetObjectIdArg(L, 2, nullptr);
  SpriteObject* s = nullptr;
  if (ErrorCode e = GetSpriteObject(id, &s, 0)) return e;
  int32_t index = -1;
  const SpriteInstance* inst = FindSpriteInstance(id, &index);
  BitmapHandle *b = nullptr, *m = nullptr, *a = nullptr;
  // The error is ignored: a sprite off screen reads frame 0, and on failure m and a stay null, so
  // the sprite reports no mask and no alpha.
  GetSpriteFrame(s, inst ? inst->frame - 1 : 0, &b, &m, &a);
  double value = 0;
  switch (attribute) {
    case ATTRWIDTH:
      value = s->width;
      break;
    case ATTRHEIGHT:
      value = s->height;
      break;
    case ATTRTRANSPARENTCOLOR:
      value = static_cast<double>(s->keyColour);
      break;
    case ATTRXPOS:
      value = inst ? inst->x : 0;
      break;
    case ATTRYPOS:
      value = inst ? inst->y : 0;
      break;
    case ATTRNUMFRAMES:
      value = s->frameCount;
      break;
    case ATTRCURFRAME:
      value = inst ? inst->frame : 0;
      break;
    case ATTRHASMASK:
      value = m != nullptr;
      break;
    case ATTRHASALPHA:
      value = a != nullptr;
      break;
    case ATTRONSCREEN:
      value = inst != nullptr;
      break;
    case ATTRZPOS:
      // Turns the zero-based index into the one-based position that SetSpriteZPos takes.
      value = inst ? index + 1 : 0;
      break;
    default:
      return ERR_UNKNOWNATTR;
  }
  VmPushNumber(L, value);
  return 1;
}

const CommandTableEntry SPRITE_COMMANDS[] = {
    {"LoadSprite", cmdLoadSprite},
    {"CreateSprite", cmdCreateSprite},
    {"CopySprite", cmdCopySprite},
    {"FreeSprite", cmdFreeSprite},
    {"DisplaySprite", cmdDisplaySprite},
    {"RemoveSprite", cmdRemoveSprite},
    {"RemoveSprites", cmdRemoveSprites},
    {"SetSpriteZPos", cmdSetSpriteZPos},
    {"FlipSprite", cmdFlipSprite},
    {"ScaleSprite", cmdScaleSprite},
    {nullptr, nullptr},
};

}  // namespace

// Stored in drawContext and read by cmdCreateSprite on every call.
void SetSpriteBuildHook(SpriteBuildHook hook) { drawContext.spriteBuild = hook; }
void SetSpriteLoadHook(SpriteBuildHook hook) { drawContext.spriteLoad = hook; }

ErrorCode OpenSpriteLibrary(VmState* L) {
  if (ErrorCode e = RegisterLibrary(SPRITE_COMMANDS, "sprite")) return e;
  VmRegisterFunctions(L, nullptr, SPRITE_COMMANDS, 0);
  if (ErrorCode e = RegisterObjectList(&drawContext.sprites)) return e;
  if (ErrorCode e = RegisterAttributeReader(OBJTYPE_SPRITE, readSpriteAttribute)) return e;
  // Registers RestoreSpriteBitmaps as the restore hook, which turns the saved RGB frames of
  // sprites into bitmaps.
  SetSpriteRestoreHook(RestoreSpriteBitmaps);
  return ERR_NONE;
}

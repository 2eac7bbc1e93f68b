// The drawing library's shapes inside draw/: the shape descriptor, the
// outline and geometry routines, the coverage drawing wrapper and the
// renderer. Used by the shape and line commands and by tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "draw/draw_private.h"

// Outlines never hold more points than the scratch buffers of the
// library keep.
constexpr int32_t SHAPE_MAX_POINTS = 1000;
// The largest thickness a line or outline is drawn with; beyond it the
// command is refused.
constexpr int32_t SHAPE_MAX_THICKNESS = 32767;
// Lines clamp their thickness to this.
constexpr int32_t LINE_MAX_THICKNESS = 64;

struct ShapeDescriptor {
  int32_t kind;       // SHAPE_BOX, SHAPE_CIRCLE, SHAPE_ELLIPSE, SHAPE_POLYGON, SHAPE_ARC
  int32_t lineBased;  // non-zero: the polygon route
  int32_t x, y;       // as passed in
  // x (y) is an output coordinate already, never read as a position
  // constant: a polygon's corner moved off its given place by its points,
  // a layer's position.
  bool placedX, placedY;
  int32_t width, height;
  int32_t rx, ry;
  int32_t startAngle, endAngle;
  int32_t corners[4];            // top-left, bottom-left, bottom-right, top-right
  std::vector<double> vertices;  // x, y pairs relative to the bounding box
  uint32_t color;                // top byte: transparency
  int32_t clockwise;
  const DrawStyle* style;
  const DisplayTransform* transform;
  const ObjectStyle* objectStyle;
  ObjectId layerId;
  int32_t objectId;
};

// A point list: x, y pairs.
using ShapePoints = std::vector<int32_t>;

// ---- Geometry ----

// The point turned by the matrix about the pivot at the anchor fractions of
// the size (truncated); the identity returns it unchanged.
void RotatePointAbout(int32_t px, int32_t py, int32_t width, int32_t height, const double m[4],
                      double ax, double ay, int32_t* outX, int32_t* outY);
// An arc's start and end angles in degrees as its outline runs them:
// the end past the start when drawn clockwise, else the start past the
// end; a sweep of over two turns is one whole turn.
void ArcSweep(const ShapeDescriptor* shape, int64_t* start, int64_t* end);
// Points of the ellipse arc from start to end degrees (0 at 3 o'clock,
// counter-clockwise on screen) around the centre; pie appends the centre to
// a part arc; bounds puts the whole ellipse's minimum and maximum first.
int32_t BuildEllipseArc(ShapePoints* out, int32_t cx, int32_t cy, int32_t rx, int32_t ry,
                        int32_t start, int32_t end, const double m[4], double ax, double ay,
                        int pie, int bounds);
// The closed outline of the shape at width x height (0 points for an
// unknown kind).
int32_t BuildShapeOutline(const ShapeDescriptor* shape, int32_t width, int32_t height,
                          const double m[4], double ax, double ay, ShapePoints* out);
// The polygon outline moved outward by size: every vertex moves along its
// bisector (at most 4 size), one point per vertex.
void OffsetPolygonOutline(const ShapePoints& in, int32_t size, ShapePoints* out);
// Clips the segment to lo..hi on the axis of the first coordinates; 0 when
// nothing is left.
int ClipLineSegment(int32_t* a1, int32_t* b1, int32_t* a2, int32_t* b2, int32_t lo, int32_t hi);
void ClampCorners(int32_t corners[4]);
// Offsets of the shadow and of the body inside an image grown by size in
// the direction.
void SplitShadowOffset(int32_t size, int32_t direction, int32_t* shadowX, int32_t* shadowY,
                       int32_t* bodyX, int32_t* bodyY);
void GrowByDirection(int32_t size, int32_t direction, int32_t* width, int32_t* height);
void NormalizeVector(double* x, double* y);

// ---- Coverage drawing (the only place that calls OpenCV) ----

// An 8-bit coverage image; rows padded to 4 bytes.
struct Coverage {
  int32_t width = 0, height = 0, stride = 0;
  std::vector<uint8_t> bytes;
  // 0 when the size is refused or too large.
  int Make(int32_t w, int32_t h);
  uint8_t At(int32_t x, int32_t y) const {
    return x < 0 || y < 0 || x >= width || y >= height
               ? 0
               : bytes[static_cast<size_t>(y) * static_cast<size_t>(stride) + x];
  }
};
// Fills the polygon (closed or not) with 255, anti-aliased or 8-connected.
void CoverageFillPolygon(Coverage* c, const int32_t* points, int32_t count, int antialias);
// A polyline of the thickness (closed: back to the first point too);
// thickness below 1 fills the polygon instead.
void CoveragePolyline(Coverage* c, const int32_t* points, int32_t count, int closed,
                      int32_t thickness, int antialias);
void CoverageLine(Coverage* c, int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t thickness,
                  int antialias);
// Grows the coverage by `radius` pixels on every side: each pixel takes
// the most of the (2 radius + 1)-square around it (a separable maximum).
void GrowCoverage(Coverage* c, int32_t radius);
// Fills c with what `draw` draws grown by `radius` (GrowCoverage), c being
// a window onto a larger picture: draw is handed a coverage larger by the
// radius on every side and the offset of c's top-left in it, so that what
// lies just outside the window reaches in. False without memory or when
// draw fails.
bool DrawGrownCoverage(Coverage* c, int32_t radius,
                       const std::function<bool(Coverage* larger, int32_t offset)>& draw);
// An outline `width` pixels wide, sharp or anti-aliased, through the
// points (closed): the one-pixel outline grown by width / 2 on every
// side, as a layer grows a one-pixel outline by its border, so that an
// outline drawn straight and one drawn as a layer are alike.
bool CoverageOutline(Coverage* c, const int32_t* points, int32_t count, int32_t width,
                     int antialias);

// ---- Shapes at a display's scale (shapescale.cpp) ----

// How one axis of a shape's picture pixels maps onto the window's: pixel
// p from the body box's corner (at `origin` of the picture) covers the
// window's [floor((origin + p) * factor), floor((origin + p + 1) *
// factor)), counted from the body box's first window pixel (base, which
// is floor(origin * factor)); points within a pixel evenly across it.
// Where the display makes pixels smaller (factor below 1) some would
// cover no window pixel and what lies in them would vanish: there the
// body box's `size` pixels are spread evenly over the window pixels it
// covers (linear, the window pixels a picture pixel); what lies past the
// box keeps the pixels' own places.
struct ScaleMap {
  int64_t origin;
  double factor;
  int64_t base;
  double linear;
  int32_t size;
  double operator()(double u) const;
};
inline ScaleMap MakeScaleMap(int64_t origin, double factor, int32_t size) {
  const int64_t base = ScaledDisplayEdge(origin, factor);
  const double linear =
      factor < 1 && size > 0
          ? static_cast<double>(ScaledDisplayEdge(origin + size, factor) - base) / size
          : 0;
  return ScaleMap{origin, factor, base, linear, size};
}
// The coverage of the shape (its kind, size, radii, angles, corners and
// vertices) with its body box of width x height picture pixels mapped by
// mx, my onto the window, filled or outlined lineWidth picture pixels wide,
// grown by `grow` picture pixels more on every side (a border), sharp or
// anti-aliased: the part of windowWidth x windowHeight from windowX,
// windowY of the body box's top-left. False when the coverage cannot be
// made.
bool DrawShapeAtScale(const ShapeDescriptor* shape, int32_t lineWidth, bool filled, bool aa,
                      double grow, const ScaleMap& mx, const ScaleMap& my, int64_t windowX,
                      int64_t windowY, int32_t windowWidth, int32_t windowHeight, Coverage* into);
// Narrows the box [box[0], box[2]) x [box[1], box[3]) of a shape's whole
// coverage to the part that is drawn; false when none is.
using ShapeCut = bool (*)(void* user, int64_t box[4]);
// How a shape that the matrix of its layer turns or scales goes onto the
// window: its body box's picture pixels u, v lie at a[0] u + a[2] v + a[4],
// a[1] u + a[3] v + a[5] from the maps' origins (the corner of the turned
// box on the picture), and mx, my map those onto the window.
struct TurnedShapeMap {
  double a[6];
  ScaleMap mx, my;
  bool refused;  // the turned box has no image within 32 bits
};
// The map of a body box of w x h picture pixels with its corner at bodyX,
// bodyY of the picture, turned by the matrix about the anchor point
// anchorX, anchorY from that corner, on a display of factors fx, fy. False
// when the box lies beyond any picture or is too large (refused).
bool MakeTurnedShapeMap(int32_t w, int32_t h, const double matrix[4], int64_t anchorX,
                        int64_t anchorY, int64_t bodyX, int64_t bodyY, double fx, double fy,
                        TurnedShapeMap* out);
// The coverage of such a shape, filled or outlined lineWidth picture pixels
// wide and grown by `grow` more (a border), sharp or anti-aliased: the part
// of what it reaches (a window pixel more round a soft edge; window pixels
// from the maps' first ones) that `cut` keeps, its top-left at *x, *y; it
// is left empty when nothing is kept. False when the coverage cannot be
// made.
bool DrawTurnedShapeAtScale(const ShapeDescriptor* shape, int32_t lineWidth, bool filled, bool aa,
                            double grow, const TurnedShapeMap& map, ShapeCut cut, void* user,
                            Coverage* into, int64_t* x, int64_t* y);

// ---- Drawing by runs ----

// Pixels of one coverage in a row of the output: length pixels from x.
struct ShapeRun {
  int32_t x, length;
  uint8_t coverage;
};

// Where rows of runs of one colour go: what DeliverShapeImage would draw of
// the image of those runs (the colour with coverage x opacity / 255 as its
// alpha, nothing elsewhere), drawn without that image: into a selected
// brush through a span blit, into a selected mask or alpha channel, into
// the window bitmap of a plain display through a span blit with the
// changed rows shown at the end, or (bands) as images of a few rows each,
// handed over one after the other.
struct ShapeRunTarget {
  ShapeRunTarget() = default;
  ShapeRunTarget(const ShapeRunTarget&) = delete;
  ShapeRunTarget& operator=(const ShapeRunTarget&) = delete;
  // A target left by a raise lets go of what it locked.
  ~ShapeRunTarget();
  enum Kind { NONE, BLIT, MASK, ALPHA, WINDOW, BANDS, COVERAGE } kind = NONE;
  VmState* L = nullptr;
  DisplayRecord* display = nullptr;
  const ObjectStyle* objectStyle = nullptr;
  uint32_t color = 0;
  int32_t opacity = 255;
  int32_t width = 0, height = 0;       // the output's size; runs are cut to it
  int64_t x = 0, y = 0, w = 0, h = 0;  // the whole image's rectangle (marked dirty)
  Coverage* coverage = nullptr;        // COVERAGE: the runs' coverage goes into it
  // Set by the begin that takes them (BLIT and WINDOW, ALPHA), read only
  // after it: left unset, so that a figure's target costs no clearing.
  ColourSpanBlit blit;
  BitmapLock plane;
  // Bands: the rows gathered since the first of the band.
  int32_t bandTop = 0, bandRows = 0;
  std::vector<int32_t> rowEnds;  // per row of the band, its runs' end in runs
  std::vector<ShapeRun> runs;
  std::vector<uint32_t> pixels;
  // Window: what is shown at the end, as x, y, width, height: runs of the
  // colour's own pixel (those of one row that continue a run of the row
  // before grow it), and boxes of rows of the other runs.
  struct ShowLists {
    std::vector<int32_t> solid, boxes;
    // The solid rectangles that reach the row before the last and the last
    // (indices, ascending by column).
    std::vector<size_t> reach, reachNext;
    std::vector<int64_t> boxPixels;  // the pixels of the runs in each box
  };
  // The lists kept between figures while no other target holds them (a
  // figure then notes its rectangles without taking or allocating
  // lists), else lists of the target's own; null until a window target
  // begins and after it ends.
  ShowLists* show = nullptr;
  std::unique_ptr<ShowLists> ownShow;
  int32_t solidRow = -1;  // the last row with solid runs
  // A window that notes what to show with all drawn since (which may
  // then show pixels that did not change) takes, in place of the above,
  // the box of the pixels drawn in each band of NOTE_ROWS rows in boxes:
  // the band at hand (-1: none) and its box.
  static constexpr int32_t NOTE_ROWS = 8;
  bool noted = false;
  int32_t noteBand = -1, noteX0 = 0, noteX1 = 0, noteTop = 0, noteBottom = 0;
  // ShapeSpansRow: the window's blit moved to put image column 0 at
  // column spanX of the output.
  ColourSpanBlit spanBlit;  // set before use
  int64_t spanX = 0;
  bool spanBlitReady = false;
  // EmitLineRuns: the rows of the line walked, kept between its calls.
  struct LineRow {
    int64_t y, x0, x1;
  };
  std::vector<LineRow> lineRows;
  ErrorCode error = ERR_NONE;
};
// Chooses how the runs of an image at x, y of w x h pixels are drawn into
// a target not yet begun; false (nothing begun) when they cannot be: the
// caller draws the image. Bands
// are taken only when asked (images far smaller than the whole, for thin
// figures such as lines); the plain display's window bitmap is taken for
// any figure. Declines whenever the fast paths are off, a
// layer takes the image (shape capture) or the object style has effects.
bool BeginShapeRuns(ShapeRunTarget* t, VmState* L, uint32_t color, const ObjectStyle* os, int64_t x,
                    int64_t y, int64_t w, int64_t h, bool bands);
// Row y of the output; rows come in ascending order, runs lie within the
// output's columns, none empty, in ascending order.
void ShapeRunsRow(ShapeRunTarget* t, int32_t y, const ShapeRun* runs, int32_t count);
// Row y of coverage spans at columns x + span.x, ascending, into a window
// target that notes what it shows: drawn through its span blit as a
// brush's are, cut to the output; false (nothing drawn) for any other
// target, which takes runs.
bool ShapeSpansRow(ShapeRunTarget* t, int32_t y, int64_t x, const CoverageSpan* spans,
                   int32_t count);
// Rows y to y + h - 1 each with the one run of columns x to x + w - 1 at
// full coverage, cut to the output: a filled rectangle, drawn in one go
// where the target allows.
void ShapeRunsRect(ShapeRunTarget* t, int64_t x, int64_t y, int64_t w, int64_t h);
// Ends the drawing: the rectangle becomes dirty as the image's would have;
// the first error of a band's hand-over is returned.
ErrorCode EndShapeRuns(ShapeRunTarget* t);

// The runs of a figure of one-pixel lines and an even-odd fill, as the
// coverage drawing sets them without anti-aliasing, handed to the target
// row by row (ascending) at left + x, top + y. The lines join the points
// in turn (and the last to the first when closed; one point is a line to
// itself); each is the 8-connected line walked from its left end (either
// end when upright), the position across rounded to nearest with halves
// back toward the start. With fill, each row also takes the pixels from
// each crossing of an edge of the closed polygon with the row, rounded up,
// to the next crossing, rounded down, pairs of crossings in order, an edge
// crossing the rows from its upper end to the one before its lower end.
void EmitFigureRuns(ShapeRunTarget* t, const int32_t* points, int32_t count, bool closed, bool fill,
                    int64_t left, int64_t top);
// The figure's runs (at 0, 0) set into the coverage, which is all zero:
// the coverage CoverageFillPolygon, or CoveragePolyline one pixel wide,
// draws without anti-aliasing, made without its edge lists.
void FigureCoverageRuns(Coverage* c, const int32_t* points, int32_t count, bool fill);
// EmitFigureRuns of the one line from x1, y1 to x2, y2 (at 0, 0), without
// gathering the rows of a figure first.
void EmitLineRuns(ShapeRunTarget* t, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
// ORs into each of rows rows of words 64-bit words the running parity of
// the same row of toggles: bit x set where an odd number of the row's
// toggle bits 0..x are. Carryless picks the route by carry-less products
// (only where FigureParityCarryless() says the processor has them).
void FigureRowParity(uint64_t* bits, const uint64_t* toggles, size_t rows, int64_t words,
                     bool carryless);
bool FigureParityCarryless();
// How many pieces and crossings EmitFigureRuns gathers for the figure at
// most: a row per line and row, a crossing per edge and row.
int64_t FigureRunsCost(const int32_t* points, int32_t count, bool fill);

// The runs of one row of a thick line: columns runs[i][0]..runs[i][1],
// ascending, apart from each other.
struct ThickLineRow {
  static constexpr int MOST = 4;
  int32_t count = 0;
  int32_t runs[MOST][2];
};
// The rows of a line 2 to 255 pixels thick from x1, y1 to x2, y2 without
// anti-aliasing on a w x h image, exactly the pixels CoverageLine sets;
// false when they are not worked out so (a figure reaching past the
// image, a row of more runs than a row keeps).
bool ThickLineRows(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t thickness, int32_t w,
                   int32_t h, std::vector<ThickLineRow>* rows);

// A coverage of the library's scratch memory, all zero when taken: only
// what is drawn into it is touched and, read back row by row, cleared
// again, so a figure costs its own pixels rather than its box's.
class ScratchCoverage {
 public:
  ScratchCoverage() = default;
  ScratchCoverage(const ScratchCoverage&) = delete;
  ScratchCoverage& operator=(const ScratchCoverage&) = delete;
  ~ScratchCoverage();
  // False when the size is refused or beyond what the scratch keeps.
  bool Take(int32_t w, int32_t h);
  Coverage& Get() { return c; }
  // Rows 0..height-1 read as runs (columns first..last of each, as given
  // by band, the rest known to be 0), cleared, and handed to the target
  // at left + x, top + y.
  template <class Band>
  void Emit(ShapeRunTarget* t, int64_t left, int64_t top, Band band);

 private:
  void emitRow(ShapeRunTarget* t, int32_t row, int32_t first, int32_t last, int64_t left,
               int64_t top);
  Coverage c;
  bool taken = false;
  int exceptions = 0;
  std::vector<ShapeRun> runs;
};
template <class Band>
void ScratchCoverage::Emit(ShapeRunTarget* t, int64_t left, int64_t top, Band band) {
  for (int32_t row = 0; row < c.height; ++row) {
    int32_t first = 0, last = c.width - 1;
    band(row, &first, &last);
    if (first < 0) first = 0;
    if (last > c.width - 1) last = c.width - 1;
    if (first <= last) emitRow(t, row, first, last, left, top);
  }
}
// Whether the scratch is all zero (a test's check that every figure
// cleared what it drew).
bool ScratchCoverageIsClear();

// ---- Rendering ----

// One layer of a shape image: coverage of the image's size in one colour
// (or the fill source) at an opacity.
struct ShapeImageLayer {
  const Coverage* coverage;
  uint32_t color;
  int32_t opacity;
  const std::vector<uint32_t>* source;  // fill source of the image's size, or null
};
// Composes the layers, each over the ones before it, into ARGB pixels.
void BlendShapeImages(std::vector<uint32_t>* pixels, int32_t w, int32_t h,
                      const ShapeImageLayer* layers, int n);
// The fill source (texture or gradient) of a w x h image of a body of
// bodyW x bodyH with its top-left at bodyX, bodyY of the image (either
// way); empty for a plain colour. With maps the image is in a scaled
// display's window pixels, the body's top-left on window pixel mx->base,
// my->base and on the picture at mx->origin, my->origin: a texture is
// tiled on the picture's pixels.
ErrorCode MakeShapeFillSource(VmState* L, const DrawStyle* s, int32_t w, int32_t h, int32_t bodyX,
                              int32_t bodyY, int32_t bodyW, int32_t bodyH,
                              std::vector<uint32_t>* out, const ScaleMap* mx = nullptr,
                              const ScaleMap* my = nullptr);
// What MakeShapeFillSource would refuse (a texture brush gone), for an
// image of which nothing is rendered.
ErrorCode CheckShapeFillSource(VmState* L, const DrawStyle* s);

enum : uint32_t { SHAPE_TOLAYER = 16, SHAPE_LAYERTRANSFORM = 8, SHAPE_NODRAW = 1 };
ErrorCode RenderShape(VmState* L, ShapeDescriptor* shape, uint32_t flags);
// RenderShape's route for a box filled with a plain colour (sharp after
// clamping its corners, unturned, without effects) into a selected brush,
// mask or alpha channel, taken before a descriptor is built: *drawn 1 when
// it drew; 0 with no error when RenderShape must draw the box.
ErrorCode RenderPlainBox(VmState* L, const DrawStyle* style, int32_t x, int32_t y, int32_t w,
                         int32_t h, uint32_t color, const int32_t corners[4],
                         const DisplayTransform* t, const ObjectStyle* os, int* drawn);
// The usual Box: a sharp one of a plain opaque colour, drawn with the draw
// style and the display options' defaults as they stand, at a position
// without constants, into a selected brush or onto a plain window: filled
// as the plain-box route fills it, without that route's set-up. 0 when it
// is not such a box (nothing is drawn then).
int DrawUsualBox(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color);
// How a line is drawn on an output of width x height from left, top: a
// line whose image is far larger than the output (FarLargerThanOutput),
// or any when `always`, is cut to the output grown by what it draws round
// its segment and `beyond` more before it is rasterised (*x1 .. *y2 become
// the cut ends); any other is drawn whole. Every route decides so, so that
// a line shows the same pixels on every output of one size.
enum LineCut { LINE_WHOLE, LINE_CUT, LINE_CUT_AWAY /* nothing of it reaches the output */ };
LineCut CutLineToOutput(int32_t* x1, int32_t* y1, int32_t* x2, int32_t* y2, int32_t thickness,
                        bool aa, int64_t left, int64_t top, int64_t width, int64_t height,
                        int64_t beyond, bool always);
ErrorCode DrawLineCore(VmState* L, ObjectId layer, const DrawStyle* style, int32_t x1, int32_t y1,
                       int32_t x2, int32_t y2, uint32_t color, int32_t thickness,
                       const DisplayTransform* transform, const ObjectStyle* objectStyle,
                       uint32_t flags);
// Whether the running script draws shapes the newer way (anti-aliased
// round shapes through the vector route).
int ShapeNewMode();
// The route word of a box.
int32_t BoxRoute(const DrawStyle* style, const int32_t corners[4], const double m[4]);

// Hands a composed ARGB image to the output at tx, ty: a selected mask or
// alpha channel takes its alpha, any other output the image blended
// through its alpha after the object style's effects. A shape capture
// takes the pixels over (the vector is left empty then).
ErrorCode DeliverShapeImage(VmState* L, std::vector<uint32_t>& pixels, int32_t w, int32_t h,
                            int32_t tx, int32_t ty, const ObjectStyle* objectStyle);
// ERR_BITMAP for an image size beyond what a shape may render into.
ErrorCode CheckShapeImageSize(int64_t w, int64_t h);
// The part of an image going to the output that is rendered: where it
// lies from the image's top-left, and its size.
struct ShapeWindow {
  int64_t x = 0, y = 0;
  int32_t width = 0, height = 0;
  bool Empty() const { return width < 1 || height < 1; }
};
// For a w x h image with its top-left at tx, ty of the current output:
// the whole image, unless it is far larger than the output (then the part
// the output shows, empty when none). Layers (the shape capture) and the
// object style's filters take whole images.
ShapeWindow VisibleShapeWindow(const ObjectStyle& os, int64_t tx, int64_t ty, int32_t w, int32_t h);
// The size of the current output's picture, which shapes are drawn in.
void ShapeOutputSize(int32_t* width, int32_t* height);
// Test hook: while on, every shape image going to the output is cut to
// the part the output shows, whatever its size (normally only images far
// larger than the output are).
void SetShapeCutAlways(bool on);
// Whether a w x h image is far larger than an output of the size given:
// more than 2^20 pixels and more than four times the output's. Only such
// images are cut to what the output shows before they are drawn.
bool FarLargerThanOutput(int64_t w, int64_t h, int64_t outputWidth, int64_t outputHeight);

// Every layer of the display freed (Cls with layers on).
ErrorCode ClearShapeLayers(VmState* L, DisplayRecord* display);
// A shape or line layer of the kind made from the descriptor: the layer
// keeps a record of the shape and draws it again through its transform.
ErrorCode AddShapeLayer(VmState* L, ShapeDescriptor* shape, int32_t kind);
// While set, the image that a shape or line would hand to the output is
// kept here instead (the shape layers draw their images this way): ARGB
// pixels and where the image lies. A line far larger than the picture is
// cut to it as on any output (see DrawLineCore).
struct ShapeCapture {
  ShapeCapture() = default;
  ShapeCapture(const ShapeCapture&) = default;
  ShapeCapture(ShapeCapture&&) = default;
  ShapeCapture& operator=(const ShapeCapture&) = default;
  ShapeCapture& operator=(ShapeCapture&&) = default;
  // Gives the image's buffer to the next shape drawn.
  ~ShapeCapture();
  std::vector<uint32_t> pixels;
  int32_t width = 0, height = 0, x = 0, y = 0;
  int taken = 0;
  // How far the layer's border and shadow reach beyond its image: a line
  // cut to the picture is cut that much farther out, so that they show
  // what lies beyond the picture's edge.
  int64_t effectsReach = 0;
  // The part of the output (left, top inclusive, right, bottom exclusive)
  // that can be shown, when bounded: a layer drawn at a display's scale
  // keeps no more of an image far larger than the display than that part.
  bool bounded = false;
  int64_t left = 0, top = 0, right = 0, bottom = 0;
  // A layer drawn at a display's scale: a shape scaled by positive factors
  // alone is drawn at the window's size from its geometry (shapescale.cpp),
  // its body box covering what the display's rule gives it and the image
  // keeping the margin (left, top, right, bottom, in window pixels) that
  // the layer's image at the picture's size has round the body box.
  bool atScale = false;
  int32_t margin[4] = {0, 0, 0, 0};
  // The body box's corner on the picture and the display's factors.
  int64_t bodyX = 0, bodyY = 0;
  double factorX = 1, factorY = 1;
  // A layer with a matrix of its own (turned or scaled) is drawn at the
  // scale through it: the matrix, and the anchor point it turns about in
  // picture pixels from the body box's corner. The image then lies where
  // the turned shape falls on the window, not in the layer's scaled box.
  bool turned = false;
  double matrix[4] = {1, 0, 0, 1};
  int64_t anchorX = 0, anchorY = 0;
};
extern ShapeCapture* activeShapeCapture;
// Registers the shape and line layer kinds with the layers library.
void RegisterShapeLayerKinds();
// The "linebasedshapes" switch of LegacyControl: on, every shape takes the
// polygon route as older applets drew them.
inline int LineBasedShapesSwitch() { return GetLegacySwitch(LEGACY_LINEBASEDSHAPES) != 0; }

// Shape commands (shapes.cpp, lines.cpp).
int CmdBox(VmState* L);
int CmdCircle(VmState* L);
int CmdEllipse(VmState* L);
int CmdArc(VmState* L);
int CmdPolygon(VmState* L);
int CmdLine(VmState* L);
int CmdPlot(VmState* L);
int CmdReadPixel(VmState* L);
int CmdCls(VmState* L);

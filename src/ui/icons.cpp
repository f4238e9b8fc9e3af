/*
 * Draws the interface's icons as stroked outlines and turns embedded PNG data into bitmap bundles.
 * DrawIcon sets the stroke on the graphics context, then describes each shape in grid units, which
 * Pen converts to the target box. Icons therefore scale with the box, stroke width included.
 */
#include "ui/icons.h"

#include <cmath>
#include <span>

#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/mstream.h>

namespace calverin::assets {
std::span<const unsigned char> Find(std::string_view name);
}

namespace calverin::ui {
namespace {

// Icons are drawn on a 24-unit grid.
class Pen {
 public:
  // The scale comes from the width alone, so the box should be square. With a box at x = 10 and 48
  // wide, the scale is 2 and grid x 12 lands on 34.
  Pen(wxGraphicsContext& gc, const wxRect2DDouble& box) : gc_(gc), x_(box.m_x), y_(box.m_y), s_(box.m_width / 24.0) {}
  double X(double x) const { return x_ + x * s_; }
  double Y(double y) const { return y_ + y * s_; }
  // Scales a length, so unlike X and Y it adds no offset.
  double S(double d) const { return d * s_; }

  // Strokes all points as one path, so corners get the pen's round join. `closed` adds the edge
  // back to the first point.
  void Lines(std::initializer_list<std::pair<double, double>> points, bool closed = false) {
    wxGraphicsPath path = gc_.CreatePath();
    bool first = true;
    for (auto [x, y] : points) {
      if (first) {
        path.MoveToPoint(X(x), Y(y));
        first = false;
      } else {
        path.AddLineToPoint(X(x), Y(y));
      }
    }
    if (closed) path.CloseSubpath();
    gc_.StrokePath(path);
  }
  // Takes two opposite corners, top left first, not a width and height.
  void Rect(double x0, double y0, double x1, double y1, double r = 0) {
    wxGraphicsPath path = gc_.CreatePath();
    path.AddRoundedRectangle(X(x0), Y(y0), S(x1 - x0), S(y1 - y0), S(r));
    gc_.StrokePath(path);
  }
  void Circle(double cx, double cy, double r) {
    wxGraphicsPath path = gc_.CreatePath();
    path.AddCircle(X(cx), Y(cy), S(r));
    gc_.StrokePath(path);
  }
  // An arc from `from` to `to` degrees (clockwise on screen) ending in an arrow head.
  void ArrowArc(double cx, double cy, double r, double from, double to) {
    // Angle 0 points right and, as y grows downwards, 90 points down.
    const double a0 = from * M_PI / 180, a1 = to * M_PI / 180;
    wxGraphicsPath path = gc_.CreatePath();
    // Starting at the arc's first point: some GDI+ builds join an arc that opens a path to
    // the origin.
    path.MoveToPoint(X(cx + r * std::cos(a0)), Y(cy + r * std::sin(a0)));
    path.AddArc(X(cx), Y(cy), S(r), a0, a1, true);
    gc_.StrokePath(path);
    // The arc's end point, which becomes the arrow's tip.
    const double ex = cx + r * std::cos(a1), ey = cy + r * std::sin(a1);
    // The head points along the arc's direction at its end.
    const double tx = -std::sin(a1), ty = std::cos(a1);
    // The outward radius, at right angles to the direction of travel.
    const double nx = std::cos(a1), ny = std::sin(a1);
    // Each barb starts 3.5 units behind the tip and 3 to one side. For an end angle of 0 the
    // direction is (0, 1), so both barbs lie above the tip and the head points down.
    Lines({{ex - 3.5 * tx + 3 * nx, ey - 3.5 * ty + 3 * ny}, {ex, ey}, {ex - 3.5 * tx - 3 * nx, ey - 3.5 * ty - 3 * ny}});
  }

 private:
  wxGraphicsContext& gc_;
  double x_, y_, s_;
};

}  // namespace

// Leaves its pen and transparent brush set on the context. An icon without a case, like kNone,
// draws nothing.
void DrawIcon(wxGraphicsContext& gc, desktop::Icon icon, const wxRect2DDouble& box, const wxColour& colour) {
  using desktop::Icon;
  Pen p(gc, box);
  wxGraphicsPenInfo info(colour, p.S(1.9));
  info.Cap(wxCAP_ROUND).Join(wxJOIN_ROUND);
  gc.SetPen(gc.CreatePen(info));
  gc.SetBrush(*wxTRANSPARENT_BRUSH);
  switch (icon) {
    case Icon::kHome:
      p.Lines({{3, 11.5}, {12, 3.5}, {21, 11.5}});
      // The walls start at 9.5, just under the roof line, which crosses x = 5.5 at about 9.3.
      p.Lines({{5.5, 9.5}, {5.5, 20.5}, {18.5, 20.5}, {18.5, 9.5}});
      p.Lines({{10, 20.5}, {10, 14.5}, {14, 14.5}, {14, 20.5}});
      break;
    case Icon::kDocumentPrint:
      p.Lines({{7, 8}, {7, 3.5}, {17, 3.5}, {17, 8}});
      p.Rect(3, 8, 21, 17, 2);
      p.Rect(7, 13.5, 17, 20.5);
      break;
    case Icon::kHistory:
      // The end exceeds 360 to keep the sweep clockwise: 320 degrees, leaving a 40 degree gap at
      // the left.
      p.ArrowArc(12, 12, 8.5, 200, 520);
      p.Lines({{12, 7.5}, {12, 12}, {15.5, 14}});
      break;
    case Icon::kSettings: {
      wxGraphicsPath gear = gc.CreatePath();
      // Sixteen points 22.5 degrees apart alternate between radius 9.5 and 7.2, giving eight
      // teeth. The first lies at -11.25 degrees, the second at 11.25.
      for (int i = 0; i < 16; ++i) {
        const double a = (i * 22.5 - 11.25) * M_PI / 180;
        const double r = (i % 2 == 0) ? 9.5 : 7.2;
        const double x = p.X(12 + r * std::cos(a)), y = p.Y(12 + r * std::sin(a));
        if (i == 0) {
          gear.MoveToPoint(x, y);
        } else {
          gear.AddLineToPoint(x, y);
        }
      }
      gear.CloseSubpath();
      gc.StrokePath(gear);
      p.Circle(12, 12, 3);
      break;
    }
    case Icon::kViewRefresh:
      // Sweeps 305 degrees and ends 15 past the top, which is at 270.
      p.ArrowArc(12, 12, 8, -20, 285);
      break;
    case Icon::kLogin:
      p.Lines({{14, 3.5}, {20.5, 3.5}, {20.5, 20.5}, {14, 20.5}});
      p.Lines({{3.5, 12}, {14.5, 12}});
      p.Lines({{10.5, 8}, {14.5, 12}, {10.5, 16}});
      break;
    case Icon::kDownload:
      p.Lines({{12, 3.5}, {12, 15}});
      p.Lines({{7.5, 10.5}, {12, 15}, {16.5, 10.5}});
      p.Lines({{4, 16.5}, {4, 20.5}, {20, 20.5}, {20, 16.5}});
      break;
    case Icon::kDocumentSave:
      p.Lines({{3.5, 3.5}, {17, 3.5}, {20.5, 7}, {20.5, 20.5}, {3.5, 20.5}}, true);
      p.Lines({{7.5, 3.5}, {7.5, 8.5}, {15, 8.5}, {15, 3.5}});
      p.Rect(7.5, 13, 16.5, 20.5);
      break;
    case Icon::kFolderOpen:
      p.Lines({{3.5, 19.5}, {3.5, 5}, {9, 5}, {11, 7.5}, {19, 7.5}, {19, 10.5}});
      p.Lines({{3.5, 19.5}, {6.5, 10.5}, {21.5, 10.5}, {18.5, 19.5}}, true);
      break;
    case Icon::kNone:
      break;
  }
}

wxBitmapBundle EmbeddedImage(std::string_view name) {
  const auto bytes = assets::Find(name);
  // An empty span gives an empty bundle, so callers must allow for having no image.
  if (bytes.empty()) return {};
  // The bundle holds this single bitmap, so other sizes are scaled from it.
  return wxBitmapBundle::FromBitmap(wxBitmap::NewFromPNGData(bytes.data(), bytes.size()));
}

}  // namespace calverin::ui

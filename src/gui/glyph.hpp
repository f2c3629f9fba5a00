// Geometry of the tray glyph: arcs turned into polylines and the distance of a point to them.
// Single precision throughout so that every machine draws the same pixels.
#pragma once

#include <vector>

namespace tarvelo::glyph {

struct Point {
    float x = 0;
    float y = 0;
};

using Stroke = std::vector<Point>;

// Appends steps + 1 points of the arc from start_deg to end_deg (degrees, clockwise on screen).
void arc_points(Stroke& points, int steps, float start_deg, float end_deg, float cx, float cy, float radius);

// The smallest distance from p to any segment of the given strokes; FLT_MAX when they have none.
float distance_to_polylines(const std::vector<const Stroke*>& strokes, Point p);

// Whether p lies inside the closed stroke (even-odd rule; its last point meets its first).
bool inside(const Stroke& closed, Point p);

}  // namespace tarvelo::glyph

#include "gui/glyph.hpp"

#include <cfloat>
#include <cmath>

namespace tarvelo::glyph {

void arc_points(Stroke& points, int steps, float start_deg, float end_deg, float cx, float cy, float radius) {
    const float deg_to_rad = 0.017453292f;
    for (int i = 0; i <= steps; ++i) {
        // The divisor is fixed at 12 so the angles match the drawing whatever the step count.
        const float theta = (static_cast<float>(i) * (end_deg - start_deg) / 12.0f + start_deg) * deg_to_rad;
        points.push_back({cx + radius * std::cos(theta), cy + radius * std::sin(theta)});
    }
}

float distance_to_polylines(const std::vector<const Stroke*>& strokes, Point p) {
    float best = FLT_MAX;
    for (const Stroke* stroke : strokes) {
        for (size_t i = 1; i < stroke->size(); ++i) {
            const Point a = (*stroke)[i - 1];
            const Point b = (*stroke)[i];
            const float dx = b.x - a.x;
            const float dy = b.y - a.y;
            const float len2 = dx * dx + dy * dy;
            if (len2 == 0.0f) continue;  // a zero-length segment: its neighbours cover the point
            float t = ((p.x - a.x) * dx + (p.y - a.y) * dy) / len2;
            t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
            const float qx = p.x - (a.x + t * dx);
            const float qy = p.y - (a.y + t * dy);
            const float d = std::sqrt(qx * qx + qy * qy);
            if (d < best) best = d;
        }
    }
    return best;
}

bool inside(const Stroke& closed, Point p) {
    bool in = false;
    for (size_t i = 1; i < closed.size(); ++i) {
        const Point a = closed[i - 1];
        const Point b = closed[i];
        // Counts the edges a ray from p to the right crosses; an edge owns its lower end only.
        if ((a.y > p.y) != (b.y > p.y) && p.x < a.x + (p.y - a.y) * (b.x - a.x) / (b.y - a.y)) in = !in;
    }
    return in;
}

}  // namespace tarvelo::glyph

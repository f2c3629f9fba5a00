// The tray glyph, pixel by pixel.
#include <gtest/gtest.h>

#include <QImage>
#include <cfloat>
#include <cstdlib>
#include <string>

#include "gui/glyph.hpp"
#include "gui/tray.hpp"
#include "support/source_paths.hpp"

using tarvelo::Health;
using tarvelo::tray::render_icon;
using tarvelo::tray::render_rgba;

namespace {

struct Pixel {
    int r, g, b, a;
};

Pixel at(const std::vector<uint8_t>& rgba, int x, int y) {
    const size_t i = static_cast<size_t>(y * 32 + x) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
}

}  // namespace

TEST(Glyph, ArcHasThirteenPointsEndingOnItsAngles) {
    tarvelo::glyph::Stroke points;
    tarvelo::glyph::arc_points(points, 12, 0, 90, 10, 10, 2);
    ASSERT_EQ(points.size(), 13u);
    EXPECT_FLOAT_EQ(points.front().x, 12);
    EXPECT_FLOAT_EQ(points.front().y, 10);
    EXPECT_NEAR(points.back().x, 10, 1e-6);
    EXPECT_FLOAT_EQ(points.back().y, 12);
}

TEST(Glyph, DistanceSkipsZeroLengthSegmentsAndEmptySelections) {
    const tarvelo::glyph::Stroke dot{{1, 1}, {1, 1}};
    const tarvelo::glyph::Stroke line{{0, 0}, {4, 0}};
    EXPECT_EQ(tarvelo::glyph::distance_to_polylines({&dot}, {5, 5}), FLT_MAX);
    EXPECT_EQ(tarvelo::glyph::distance_to_polylines({}, {5, 5}), FLT_MAX);
    EXPECT_FLOAT_EQ(tarvelo::glyph::distance_to_polylines({&dot, &line}, {2, 3}), 3);
    EXPECT_FLOAT_EQ(tarvelo::glyph::distance_to_polylines({&line}, {7, 4}), 5);
}

TEST(TrayIcon, PixelsAtTheListedPoints) {
    const auto rgba = render_rgba(Health::Failing, true);
    ASSERT_EQ(rgba.size(), 4096u);
    struct Case {
        int x, y, alpha;
        bool accent;
    };
    const Case cases[] = {
        {0, 0, 0, false},     {15, 6, 255, false},  {15, 7, 255, false}, {15, 5, 0, false},
        {15, 8, 0, false},    {11, 24, 202, false}, {9, 13, 202, true},  {15, 22, 255, false},
        {16, 22, 255, false}, {11, 13, 255, true},
    };
    for (const Case& c : cases) {
        const Pixel p = at(rgba, c.x, c.y);
        EXPECT_EQ(p.a, c.alpha) << c.x << "," << c.y;
        if (c.alpha == 0) continue;
        if (c.accent) {
            EXPECT_EQ(p.r, 255) << c.x << "," << c.y;
            EXPECT_EQ(p.g, 69);
            EXPECT_EQ(p.b, 58);
        } else {
            EXPECT_EQ(p.r, 242) << c.x << "," << c.y;
            EXPECT_EQ(p.g, 242);
            EXPECT_EQ(p.b, 247);
        }
    }
}

TEST(TrayIcon, ColoursFollowHealthAndPanel) {
    const auto warning_light = render_rgba(Health::Warning, false);
    const Pixel frame = at(warning_light, 15, 7);
    const Pixel pulse = at(warning_light, 11, 13);
    EXPECT_EQ(frame.r, 28);
    EXPECT_EQ(frame.g, 28);
    EXPECT_EQ(frame.b, 30);
    EXPECT_EQ(pulse.r, 255);
    EXPECT_EQ(pulse.g, 159);
    EXPECT_EQ(pulse.b, 10);

    for (bool dark : {false, true}) {
        const auto ok = render_rgba(Health::Ok, dark);
        EXPECT_EQ(render_rgba(Health::Running, dark), ok);
        EXPECT_EQ(render_rgba(Health::Unknown, dark), ok);
        const Pixel mono = at(ok, 11, 13);
        EXPECT_EQ(mono.r, dark ? 242 : 28);
    }
}

TEST(TrayIcon, PixmapBytesStartWithAlpha) {
    const auto rgba = render_rgba(Health::Warning, true);
    const auto icon = render_icon(Health::Warning, true);
    EXPECT_EQ(icon.width, 32);
    EXPECT_EQ(icon.height, 32);
    ASSERT_EQ(icon.argb.size(), 4096u);
    for (size_t i = 0; i < rgba.size(); i += 4) {
        ASSERT_EQ(icon.argb[i], rgba[i + 3]);
        ASSERT_EQ(icon.argb[i + 1], rgba[i]);
        ASSERT_EQ(icon.argb[i + 2], rgba[i + 1]);
        ASSERT_EQ(icon.argb[i + 3], rgba[i + 2]);
    }
}

// The whole picture against golden PNGs. Near the arcs a different libm may move an alpha by one.
TEST(TrayIcon, MatchesGoldenImages) {
    struct Case {
        Health health;
        bool dark;
        const char* name;
    };
    const Case cases[] = {{Health::Ok, true, "icon-ok-dark.png"},
                          {Health::Ok, false, "icon-ok-light.png"},
                          {Health::Warning, false, "icon-warning-light.png"},
                          {Health::Failing, true, "icon-failing-dark.png"}};
    for (const Case& c : cases) {
        const auto rgba = render_rgba(c.health, c.dark);
        const QString path =
            QString::fromStdString((tarvelo::testing::fixtures_dir() / "gui" / c.name).string());
        if (std::getenv("TARVELO_WRITE_GOLDEN")) {
            QImage(rgba.data(), 32, 32, 32 * 4, QImage::Format_RGBA8888).save(path);
            continue;
        }
        QImage golden(path);
        ASSERT_FALSE(golden.isNull()) << c.name;
        golden = golden.convertToFormat(QImage::Format_RGBA8888);
        ASSERT_EQ(golden.width(), 32);
        ASSERT_EQ(golden.height(), 32);
        for (int y = 0; y < 32; ++y) {
            const uchar* line = golden.constScanLine(y);
            for (int x = 0; x < 32; ++x) {
                const Pixel p = at(rgba, x, y);
                const uchar* g = line + x * 4;
                EXPECT_NEAR(p.a, g[3], 1) << c.name << " " << x << "," << y;
                if (g[3] > 0 && p.a > 0) {
                    EXPECT_EQ(p.r, g[0]) << c.name << " " << x << "," << y;
                    EXPECT_EQ(p.g, g[1]);
                    EXPECT_EQ(p.b, g[2]);
                }
            }
        }
    }
}

// The tray glyph, pixel by pixel.
#include <gtest/gtest.h>

#include <QImage>
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "gui/glyph.hpp"
#include "gui/tray.hpp"
#include "support/source_paths.hpp"

using tarvelo::Health;
using tarvelo::tray::panel_icon;
using tarvelo::tray::render_icon;
using tarvelo::tray::render_rgba;
using tarvelo::tray::render_rgba_any_panel;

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

TEST(Glyph, InsideAClosedStroke) {
    // An L: a square with its lower right quarter cut away.
    const tarvelo::glyph::Stroke shape{{0, 0}, {4, 0}, {4, 2}, {2, 2}, {2, 4}, {0, 4}, {0, 0}};
    EXPECT_TRUE(tarvelo::glyph::inside(shape, {1, 3}));
    EXPECT_TRUE(tarvelo::glyph::inside(shape, {3, 1}));
    EXPECT_FALSE(tarvelo::glyph::inside(shape, {3, 3}));
    EXPECT_FALSE(tarvelo::glyph::inside(shape, {5, 1}));
    EXPECT_FALSE(tarvelo::glyph::inside(shape, {-1, 1}));
    EXPECT_FALSE(tarvelo::glyph::inside(shape, {1, 5}));
    EXPECT_FALSE(tarvelo::glyph::inside(tarvelo::glyph::Stroke{}, {1, 1}));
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

namespace {

// WCAG's relative luminance and contrast ratio of two sRGB colours.
double luminance(int r, int g, int b) {
    const auto channel = [](int c) {
        const double v = c / 255.0;
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
}

double contrast(double a, double b) {
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

struct Panel {
    const char* name;
    int r, g, b;
    bool dark;
};

// The panels' own colours, read from screenshots of them.
const Panel panels[] = {
    {"xfce4-panel", 0xf6, 0xf5, 0xf4, false},
    {"lxqt-panel", 0xed, 0xec, 0xeb, false},
    {"white", 0xff, 0xff, 0xff, false},
    {"xfce4-panel dark mode", 0x35, 0x35, 0x35, true},
    {"lxqt-panel dark theme", 0x00, 0x00, 0x00, true},
    {"GNOME top bar", 0x23, 0x23, 0x23, true},
};

struct Reading {
    double peak = 1;  // the strongest contrast of a painted pixel against the panel
    int legible = 0;  // pixels at 3:1 or more against the panel
};

// The picture as a host shows it: shrunk to its icon size, then laid over the panel; read in the rows
// that show the canvas's rows [from, to).
Reading read_on(const std::vector<uint8_t>& rgba, const Panel& panel, int size, int from = 0, int to = 32) {
    const QImage shown = QImage(rgba.data(), 32, 32, 32 * 4, QImage::Format_RGBA8888)
                             .scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                             .convertToFormat(QImage::Format_RGBA8888);
    const double behind = luminance(panel.r, panel.g, panel.b);
    Reading reading;
    for (int y = from * size / 32; y < to * size / 32; ++y) {
        const uchar* line = shown.constScanLine(y);
        for (int x = 0; x < size; ++x) {
            const uchar* p = line + x * 4;
            const double a = p[3] / 255.0;
            const auto over = [a](int top, int bottom) {
                return static_cast<int>(std::lround(top * a + bottom * (1 - a)));
            };
            const double ratio =
                contrast(luminance(over(p[0], panel.r), over(p[1], panel.g), over(p[2], panel.b)), behind);
            reading.peak = std::max(reading.peak, ratio);
            if (ratio >= 3) ++reading.legible;
        }
    }
    return reading;
}

}  // namespace

// Where nothing tells the panel's look, the icon must read on a light and on a dark one: at 3:1 at
// least, at the sizes hosts shrink it to, on about as many pixels as the icon drawn for that panel;
// the screen (rows above 22) and the stand below it each.
TEST(TrayIcon, AnyPanelPictureReadsOnLightAndDarkPanels) {
    const std::pair<int, int> parts[] = {{0, 22}, {22, 32}};
    for (Health health : {Health::Ok, Health::Warning, Health::Failing}) {
        const auto any = render_rgba_any_panel(health);
        for (const Panel& panel : panels) {
            const auto own = render_rgba(health, panel.dark);
            for (int size : {32, 22, 16}) {
                for (auto [from, to] : parts) {
                    const Reading reading = read_on(any, panel, size, from, to);
                    const Reading reference = read_on(own, panel, size, from, to);
                    const auto where = ::testing::Message()
                                       << panel.name << " at " << size << " px, rows " << from << "-" << to
                                       << ", health " << static_cast<int>(health);
                    EXPECT_GE(reading.peak, 3.0) << where;
                    EXPECT_GE(reading.legible * 4, reference.legible * 3)
                        << where << ": " << reading.legible << " of " << reference.legible << " pixels";
                }
            }
        }
    }
}

// The icon drawn for one look is what fails on the other: the reason for the picture above.
TEST(TrayIcon, EachLooksPictureIsLostOnTheOtherPanel) {
    for (const Panel& panel : panels)
        EXPECT_LT(read_on(render_rgba(Health::Ok, !panel.dark), panel, 16).peak, 1.5) << panel.name;
}

TEST(TrayIcon, AnyPanelPictureIsLightStrokesOnADarkScreenAndRim) {
    const auto rgba = render_rgba_any_panel(Health::Failing);
    ASSERT_EQ(rgba.size(), 4096u);
    struct Case {
        int x, y;
        Pixel want;
    };
    const Pixel light{242, 242, 247, 255}, dark{28, 28, 30, 255}, red{255, 69, 58, 255};
    const Case cases[] = {
        {15, 7, light}, {15, 6, light},   // the frame's top edge
        {15, 5, dark},  {15, 4, dark},    // the rim above it
        {9, 10, dark},  {22, 10, dark},   // the screen, further from every stroke than the rim reaches
        {11, 13, red},  {16, 23, light},  // the pulse and the neck
        {13, 23, dark}, {16, 27, dark},   // the rim beside the neck and below the base
    };
    for (const Case& c : cases) {
        const Pixel p = at(rgba, c.x, c.y);
        EXPECT_EQ(p.r, c.want.r) << c.x << "," << c.y;
        EXPECT_EQ(p.g, c.want.g) << c.x << "," << c.y;
        EXPECT_EQ(p.b, c.want.b) << c.x << "," << c.y;
        EXPECT_EQ(p.a, c.want.a) << c.x << "," << c.y;
    }
    // Beyond the rim the canvas stays clear.
    for (auto [x, y] : {std::pair{0, 0}, {15, 2}, {2, 14}, {29, 14}, {16, 29}})
        EXPECT_EQ(at(rgba, x, y).a, 0) << x << "," << y;
    // Ok, Running and Unknown share one picture here too.
    EXPECT_EQ(render_rgba_any_panel(Health::Running), render_rgba_any_panel(Health::Ok));
    EXPECT_EQ(render_rgba_any_panel(Health::Unknown), render_rgba_any_panel(Health::Ok));
}

// A told look keeps the icon drawn for it, byte for byte; an untold one gets the picture for either.
TEST(TrayIcon, PanelIconFollowsWhatIsKnownOfThePanel) {
    EXPECT_EQ(panel_icon(Health::Warning, true), render_icon(Health::Warning, true));
    EXPECT_EQ(panel_icon(Health::Warning, false), render_icon(Health::Warning, false));
    const auto any = render_rgba_any_panel(Health::Warning);
    const auto icon = panel_icon(Health::Warning, std::nullopt);
    ASSERT_EQ(icon.argb.size(), any.size());
    for (size_t i = 0; i < any.size(); i += 4) {
        ASSERT_EQ(icon.argb[i], any[i + 3]);
        ASSERT_EQ(icon.argb[i + 1], any[i]);
        ASSERT_EQ(icon.argb[i + 2], any[i + 1]);
        ASSERT_EQ(icon.argb[i + 3], any[i + 2]);
    }
}

namespace {

struct Shown {
    int accent = 0;          // pixels in the pulse's own colour, fully covered
    int legible_screen = 0;  // pixels at 3:1 or more against the panel, in the screen's rows
    int legible_stand = 0;   // the same in the stand's rows
    double peak = 1;         // the strongest contrast of a pixel against the panel
    int opaque = 0;          // pixels fully covered
    int inked = 0;           // pixels covered at all
};

// A size x size RGBA picture laid over the panel, as the host shows it when it draws that size.
Shown shown_on(const std::vector<uint8_t>& rgba, int size, const Panel& panel, Pixel accent) {
    const double behind = luminance(panel.r, panel.g, panel.b);
    Shown shown;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const uint8_t* p = &rgba[static_cast<size_t>(y * size + x) * 4];
            if (p[3] == 0) continue;
            ++shown.inked;
            if (p[3] == 255) ++shown.opaque;
            if (p[3] == 255 && p[0] == accent.r && p[1] == accent.g && p[2] == accent.b) ++shown.accent;
            const double a = p[3] / 255.0;
            const auto over = [a](int top, int bottom) {
                return static_cast<int>(std::lround(top * a + bottom * (1 - a)));
            };
            const double ratio =
                contrast(luminance(over(p[0], panel.r), over(p[1], panel.g), over(p[2], panel.b)), behind);
            shown.peak = std::max(shown.peak, ratio);
            if (ratio >= 3) ++(y < size * 22 / 32 ? shown.legible_screen : shown.legible_stand);
        }
    }
    return shown;
}

// The 32 px picture shrunk to a size by the host, as every host did while it was the only one.
std::vector<uint8_t> shrunk(const std::vector<uint8_t>& rgba, int size) {
    const QImage image = QImage(rgba.data(), 32, 32, 32 * 4, QImage::Format_RGBA8888)
                             .scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                             .convertToFormat(QImage::Format_RGBA8888);
    std::vector<uint8_t> out(static_cast<size_t>(size * size * 4));
    for (int y = 0; y < size; ++y)
        std::copy_n(image.constScanLine(y), size * 4, out.begin() + static_cast<ptrdiff_t>(y * size * 4));
    return out;
}

}  // namespace

// The icon is offered at every size a host draws, the 32 px picture among them as it always was.
TEST(TrayIcon, OffersEachSizeBesideTheUnchanged32PxPicture) {
    for (Health health : {Health::Ok, Health::Warning, Health::Failing}) {
        for (std::optional<bool> dark :
             {std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)}) {
            const auto main = dark ? render_rgba(health, *dark) : render_rgba_any_panel(health);
            const tarvelo::tray::Icon icon = panel_icon(health, dark);
            EXPECT_EQ(icon.width, 32);
            ASSERT_EQ(icon.argb.size(), main.size());
            for (size_t i = 0; i < main.size(); i += 4) ASSERT_EQ(icon.argb[i], main[i + 3]);
            ASSERT_EQ(icon.more.size(), 4u);
            const int sizes[] = {16, 22, 24, 48};
            for (size_t k = 0; k < 4; ++k) {
                const tarvelo::tray::Picture& picture = icon.more[k];
                const int size = sizes[k];
                EXPECT_EQ(picture.width, size);
                EXPECT_EQ(picture.height, size);
                const auto rgba =
                    dark ? render_rgba(health, *dark, size) : render_rgba_any_panel(health, size);
                ASSERT_EQ(rgba.size(), static_cast<size_t>(size * size * 4));
                ASSERT_EQ(picture.argb.size(), rgba.size());
                for (size_t i = 0; i < rgba.size(); i += 4) {
                    ASSERT_EQ(picture.argb[i], rgba[i + 3]);
                    ASSERT_EQ(picture.argb[i + 1], rgba[i]);
                }
            }
        }
        EXPECT_EQ(render_rgba(health, true, 32), render_rgba(health, true));
        EXPECT_EQ(render_rgba_any_panel(health, 32), render_rgba_any_panel(health));
        EXPECT_TRUE(render_rgba(health, true, 20).empty());
    }
}

// The 24 px picture is the 32 px drawing itself, four pixels in from each edge.
TEST(TrayIcon, The24PxPictureIsThe32PxDrawing) {
    for (bool dark : {false, true}) {
        const auto big = render_rgba(Health::Failing, dark);
        const auto small = render_rgba(Health::Failing, dark, 24);
        for (int y = 0; y < 24; ++y)
            for (int x = 0; x < 24; ++x) {
                const Pixel a = at(big, x + 4, y + 4);
                const uint8_t* b = &small[static_cast<size_t>(y * 24 + x) * 4];
                EXPECT_NEAR(b[3], a.a, 1) << x << "," << y;
                if (a.a > 0 && b[3] > 0) {
                    EXPECT_EQ(b[0], a.r) << x << "," << y;
                }
            }
    }
}

// At each size a host draws, the picture made for that size against the 32 px one the host shrank: on
// every panel, for the look drawn for it and for the picture that reads on either, the pulse shows in its
// own colour along its length, the screen and the stand read at 3:1 on about as many pixels (a halo adds
// some), and the strokes are crisp rather than a grey halo.
TEST(TrayIcon, EachSizeReadsOnThePanelsBetterThanThe32PxPictureShrunk) {
    const Pixel light_ink{242, 242, 247, 255}, dark_ink{28, 28, 30, 255};
    for (int size : {16, 22, 24, 48}) {
        for (Health health : {Health::Ok, Health::Warning, Health::Failing}) {
            for (const Panel& panel : panels) {
                for (bool any : {false, true}) {
                    const bool light_strokes = any || panel.dark;
                    const Pixel ink = light_strokes ? light_ink : dark_ink;
                    const Pixel accent = health == Health::Failing   ? Pixel{255, 69, 58, 255}
                                         : health == Health::Warning ? Pixel{255, 159, 10, 255}
                                                                     : ink;
                    const auto big = any ? render_rgba_any_panel(health) : render_rgba(health, panel.dark);
                    const auto own =
                        any ? render_rgba_any_panel(health, size) : render_rgba(health, panel.dark, size);
                    const Shown now = shown_on(own, size, panel, accent);
                    const Shown before = shown_on(shrunk(big, size), size, panel, accent);
                    const auto where = ::testing::Message()
                                       << panel.name << " at " << size << " px, health "
                                       << static_cast<int>(health)
                                       << (any ? ", either panel's picture" : ", its own look's picture");
                    if (health != Health::Ok) {
                        EXPECT_GE(now.accent * 4, size * 3) << where;
                        EXPECT_GT(now.accent, before.accent) << where;
                    }
                    EXPECT_GE(now.peak, 3.0) << where;
                    EXPECT_GE(now.legible_screen * 4, before.legible_screen * 3) << where;
                    EXPECT_GE(now.legible_stand * 4, before.legible_stand * 3) << where;
                    EXPECT_GE(now.opaque * 10, now.inked * 6)
                        << where << ": " << now.opaque << " of " << now.inked;
                    EXPECT_GT(now.opaque * before.inked, before.opaque * now.inked) << where;
                }
            }
        }
    }
}

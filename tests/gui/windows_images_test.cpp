// The windows show the program's own icon without loading any of Qt's image-format plugins: the program
// reads no image that needs one, and a plugin once loaded stays mapped for the rest of the process. A
// program of its own, so that nothing else in the process has read an image before.
#include <gtest/gtest.h>

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <fstream>
#include <set>
#include <string>

#include "app/opener.hpp"
#include "desktop_files.hpp"
#include "gui/windows.hpp"
#include "view_support.hpp"

using namespace tarvelo;
using view_support::settle;

namespace {

// The paths of the image-format plugins mapped into the process.
std::set<std::string> mapped_image_plugins() {
    std::ifstream maps("/proc/self/maps");
    std::set<std::string> plugins;
    for (std::string line; std::getline(maps, line);)
        if (line.find("/imageformats/") != std::string::npos) plugins.insert(line.substr(line.find('/')));
    return plugins;
}

// As a window's icon holds it: through a pixmap, to 32-bit ARGB.
QImage as_shown(const QImage& image) {
    return QPixmap::fromImage(image).toImage().convertToFormat(QImage::Format_ARGB32);
}

class WindowsImages : public view_support::ModelTest {};

}  // namespace

TEST_F(WindowsImages, BothWindowsShowTheProgramsIconAndNoImagePluginIsLoaded) {
    windows::install_opener();
    windows::toggle_popover();
    ASSERT_NE(windows::popover_window(), nullptr);
    const QIcon popover_icon = windows::popover_window()->windowIcon();
    windows::open_settings_window();
    ASSERT_NE(windows::settings_window(), nullptr);
    const QIcon settings_icon = windows::settings_window()->windowIcon();
    settle();
    EXPECT_EQ(mapped_image_plugins(), std::set<std::string>{});

    // Qt's own reading of the icon loads the plugins, so it comes last.
    const QImage expected =
        as_shown(QImage::fromData(generated::icon_png, sizeof generated::icon_png, "PNG"));
    ASSERT_EQ(expected.size(), QSize(512, 512));
    for (const QIcon& icon : {popover_icon, settings_icon}) {
        const QImage shown = as_shown(icon.pixmap(QSize(512, 512)).toImage());
        ASSERT_EQ(shown.size(), expected.size());
        EXPECT_TRUE(shown == expected);
    }
}

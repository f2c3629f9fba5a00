// test-session: --x --no-keyring --no-watcher --no-notify
// Not a check: pictures of the settings window on the General screen in both looks, on a real X server,
// for people to look at.
#include <gtest/gtest.h>

#include <QDir>
#include <cstdio>

#include "app/opener.hpp"
#include "core/config.hpp"
#include "gui/ui.hpp"
#include "gui/view_support.hpp"
#include "gui/windows.hpp"
#include "settings/settings.hpp"

using namespace tarvelo;
using view_support::settle;
using view_support::wait_for;

class ShotsTest : public view_support::ModelTest {};

TEST_F(ShotsTest, GeneralInBothLooks) {
    config::Config c = config::default_config();
    c.projects = {{"p1", "Storefront"}, {"p2", "Payments & Billing"}, {"p3", "Mobile"}};
    c.accounts = {{"github-1", "acme-inc", "github", empty_extras()},
                  {"vercel-1", "Vercel · acme", "vercel", empty_extras()}};
    ASSERT_TRUE(config::save(c).ok());
    const QString dir = QDir::currentPath() + QStringLiteral("/tests/artifacts");
    QDir().mkpath(dir);
    for (ui::Look look : {ui::Look::Light, ui::Look::Dark}) {
        c.appearance = look == ui::Look::Dark ? config::Appearance::Dark : config::Appearance::Light;
        ASSERT_TRUE(config::save(c).ok());
        windows::open_settings_window();
        QWidget* window = windows::settings_window();
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(wait_for([&] { return window->isActiveWindow() || window->isVisible(); }));
        settle();
        // One failed save, so the banner shows in the picture too.
        windows::settings_view()->current()->set_error("every project needs a name");
        windows::settings_view()->current()->schedule_render();
        settle();
        const QString path = dir + (look == ui::Look::Dark ? QStringLiteral("/settings-general-dark.png")
                                                           : QStringLiteral("/settings-general-light.png"));
        ASSERT_TRUE(window->grab().save(path));
        std::printf("settings picture: %s\n", path.toLocal8Bit().constData());
        window->close();
        settle();
    }
}

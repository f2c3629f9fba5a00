// The two windows: popover toggle and placement, the settings opener with its size, screen and reload,
// and the look that follows the configuration and a desktop portal on the test's private bus.
#include <gtest/gtest.h>

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QWindow>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/opener.hpp"
#include "core/config.hpp"
#include "gui/popover.hpp"
#include "gui/portal.hpp"
#include "gui/ui.hpp"
#include "gui/windows.hpp"
#include "settings/settings.hpp"
#include "view_support.hpp"

using namespace tarvelo;
using view_support::settle;
using view_support::wait_for;

// A stand-in for the desktop portal's Settings interface, answering the colour scheme.
class PortalSettings : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

public:
    PortalSettings(QObject* parent, uint scheme) : QDBusAbstractAdaptor(parent), scheme(scheme) {}
    uint scheme;

public slots:
    QDBusVariant Read(const QString& ns, const QString& key) {
        if (ns == QLatin1String("org.freedesktop.appearance") && key == QLatin1String("color-scheme"))
            return QDBusVariant(QVariant::fromValue(QDBusVariant(scheme)));
        return QDBusVariant(QVariant(0u));
    }

signals:
    void SettingChanged(const QString& ns, const QString& key, const QDBusVariant& value);
};

namespace {

// A portal on a bus connection of its own, so the program reaches it over the bus as it would the real one.
class Portal {
public:
    explicit Portal(uint scheme) : bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, name())) {
        object_ = new QObject();
        adaptor_ = new PortalSettings(object_, scheme);
        EXPECT_TRUE(bus_.registerObject("/org/freedesktop/portal/desktop", object_));
        EXPECT_TRUE(bus_.registerService("org.freedesktop.portal.Desktop"));
    }
    ~Portal() {
        bus_.unregisterService("org.freedesktop.portal.Desktop");
        bus_.unregisterObject("/org/freedesktop/portal/desktop");
        delete object_;
        QDBusConnection::disconnectFromBus(bus_.name());
    }
    void change(uint scheme) {
        adaptor_->scheme = scheme;
        QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/portal/desktop",
                                                         "org.freedesktop.portal.Settings", "SettingChanged");
        signal << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
               << QVariant::fromValue(QDBusVariant(scheme));
        bus_.send(signal);
    }

private:
    static QString name() {
        static int counter = 0;
        return QStringLiteral("portal-standin-%1").arg(++counter);
    }
    QDBusConnection bus_;
    QObject* object_;
    PortalSettings* adaptor_;
};

void save_appearance(config::Appearance appearance) {
    config::Config c = config::default_config();
    c.appearance = appearance;
    ASSERT_TRUE(config::save(c).ok());
}

class WindowsTest : public view_support::ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        save_appearance(config::Appearance::System);
        model->reload();
        windows::install_opener();  // as the launch step does, for the popover's settings buttons
    }
    void TearDown() override {
        ModelTest::TearDown();
        ui::set_scheme_source(nullptr);
    }
};

}  // namespace

// The popover's frame for the screen, the work area its panels leave, the window manager's frame and the
// position a tray host sent: 12 pixels in from the corner of the work area by the icon's panel, and no
// taller than the area less those margins.
TEST(WindowsPlacement, PopoverFrameByTheIconsPanel) {
    struct Case {
        const char* what;
        QRect screen;
        QRect area;  // what the panels leave
        std::optional<QPoint> icon;
        QRect frame;  // where the frame goes
        bool gnome = false;
    };
    const QRect wide(0, 0, 1280, 800), small(0, 0, 1024, 600);
    const QMargins openbox(1, 20, 1, 1);  // the frame is 402 x 575
    const Case cases[] = {
        {"no panel", wide, wide, {}, QRect(866, 12, 402, 575)},
        {"top panel", wide, QRect(0, 32, 1280, 768), {}, QRect(866, 44, 402, 575)},
        {"top panel, icon at the left", wide, QRect(0, 32, 1280, 768), QPoint(40, 10),
         QRect(12, 44, 402, 575)},
        {"bottom panel", wide, QRect(0, 0, 1280, 768), {}, QRect(866, 181, 402, 575)},
        {"bottom panel, icon at the right", wide, QRect(0, 0, 1280, 768), QPoint(1250, 785),
         QRect(866, 181, 402, 575)},
        {"bottom panel, icon at the left", wide, QRect(0, 0, 1280, 768), QPoint(30, 785),
         QRect(12, 181, 402, 575)},
        {"left panel", wide, QRect(40, 0, 1240, 800), {}, QRect(52, 12, 402, 575)},
        {"left panel, icon low", wide, QRect(40, 0, 1240, 800), QPoint(20, 780), QRect(52, 213, 402, 575)},
        {"left panel, icon high", wide, QRect(40, 0, 1240, 800), QPoint(20, 30), QRect(52, 12, 402, 575)},
        {"right panel", wide, QRect(0, 0, 1248, 800), {}, QRect(834, 12, 402, 575)},
        {"right panel, icon low", wide, QRect(0, 0, 1248, 800), QPoint(1264, 780), QRect(834, 213, 402, 575)},
        {"top and bottom panels", wide, QRect(0, 28, 1280, 740), {}, QRect(866, 40, 402, 575)},
        {"top and bottom panels, icon below", wide, QRect(0, 28, 1280, 740), QPoint(1200, 790),
         QRect(866, 181, 402, 575)},
        {"top and left panels", wide, QRect(40, 28, 1240, 772), {}, QRect(866, 40, 402, 575)},
        // Positions that can't be the icon's: the work area is left to tell.
        {"relative to the icon, no panel", wide, wide, QPoint(10, 12), QRect(866, 12, 402, 575)},
        {"relative to the icon, bottom panel", wide, QRect(0, 0, 1280, 768), QPoint(10, 12),
         QRect(866, 181, 402, 575)},
        {"zeros, top panel", wide, QRect(0, 32, 1280, 768), QPoint(0, 0), QRect(866, 44, 402, 575)},
        {"another screen's panel", wide, QRect(0, 0, 1280, 768), QPoint(1400, 10), QRect(866, 181, 402, 575)},
        {"GNOME's top bar, icon at the left", wide, QRect(0, 27, 1280, 773), QPoint(30, 10),
         QRect(866, 39, 402, 575), true},
        {"GNOME with a panel at the bottom", wide, QRect(0, 0, 1280, 760), QPoint(30, 780),
         QRect(866, 12, 402, 575), true},
        // Small screens: the frame gives up height to stay inside the area.
        {"1024x600, bottom panel", small, QRect(0, 0, 1024, 568), {}, QRect(610, 12, 402, 544)},
        {"1024x600, top panel", small, QRect(0, 32, 1024, 568), {}, QRect(610, 44, 402, 544)},
        {"1024x600, left panel, icon low", small, QRect(29, 0, 995, 600), QPoint(14, 590),
         QRect(41, 13, 402, 575)},
        {"800x600, no panel", QRect(0, 0, 800, 600), QRect(0, 0, 800, 600), {}, QRect(386, 12, 402, 575)},
        {"narrower than the frame",
         QRect(0, 0, 310, 800),
         QRect(10, 0, 300, 800),
         {},
         QRect(10, 12, 402, 575)},
    };
    for (const Case& c : cases) {
        const windows::Desk desk{c.screen, c.area, c.gnome};
        const QRect frame = windows::popover_frame(desk, openbox, c.icon);
        EXPECT_EQ(frame, c.frame) << c.what << ": " << frame.x() << "," << frame.y() << " " << frame.width()
                                  << "x" << frame.height();
        if (c.area.width() >= frame.width() + 24) {
            EXPECT_TRUE(c.area.contains(frame)) << c.what;
            EXPECT_TRUE(c.area.top() + 12 == frame.top() || c.area.bottom() - 12 == frame.bottom()) << c.what;
            EXPECT_TRUE(c.area.left() + 12 == frame.left() || c.area.right() - 12 == frame.right()) << c.what;
        }
    }
    // Without a frame the window is the popover's own size; on another screen the area's own corner.
    EXPECT_EQ(
        windows::popover_frame(windows::Desk{QRect(1920, 0, 2560, 1440), QRect(1920, 0, 2560, 1440)}, {}),
        QRect(4068, 12, 400, 554));
    EXPECT_EQ(windows::popover_frame(std::nullopt, openbox), QRect(100, 100, 402, 575));
}

// The settings window's client area, centred in the work area with its frame and no taller than it.
TEST(WindowsPlacement, SettingsGeometry) {
    struct Case {
        const char* what;
        std::optional<QRect> area;
        QMargins frame;
        QRect client;
    };
    const QMargins openbox(1, 20, 1, 1);
    const Case cases[] = {
        {"1280x600, no frame", QRect(0, 0, 1280, 600), {}, QRect(190, 0, 900, 600)},
        {"1920x1080", QRect(0, 0, 1920, 1080), {}, QRect(510, 230, 900, 620)},
        {"1920x1080, framed", QRect(0, 0, 1920, 1080), openbox, QRect(510, 239, 900, 620)},
        {"1024x600, bottom panel", QRect(0, 0, 1024, 568), openbox, QRect(62, 20, 900, 547)},
        {"1024x600, top panel", QRect(0, 32, 1024, 568), openbox, QRect(62, 52, 900, 547)},
        {"1024x600, right panel", QRect(0, 0, 992, 600), openbox, QRect(46, 20, 900, 579)},
        {"800x600", QRect(0, 0, 800, 600), openbox, QRect(1, 20, 798, 579)},
        {"second screen", QRect(1920, 0, 800, 500), {}, QRect(1920, 0, 800, 500)},
        // Below its least size the window keeps that size, its title bar on the screen.
        {"smaller than the least size", QRect(0, 0, 640, 400), openbox, QRect(1, 20, 720, 440)},
        {"no screen", std::nullopt, openbox, QRect(0, 0, 900, 620)},
    };
    for (const Case& c : cases) {
        const QRect client = windows::settings_geometry(c.area, c.frame);
        EXPECT_EQ(client, c.client) << c.what << ": " << client.x() << "," << client.y() << " "
                                    << client.width() << "x" << client.height();
        if (c.area && c.area->width() >= 800 && c.area->height() >= 560) {
            EXPECT_TRUE(c.area->contains(client.marginsAdded(c.frame))) << c.what;
        }
    }
}

TEST_F(WindowsTest, ToggleOpensClosesAndReopensANewPopover) {
    ASSERT_EQ(windows::popover_window(), nullptr);
    windows::toggle_popover();
    QWidget* first = windows::popover_window();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->windowTitle().toStdString(), "tarvelo");
    EXPECT_EQ(first->size(), QSize(400, 554));
    EXPECT_EQ(first->minimumSize(), first->maximumSize());  // not resizable
    // Placed again once its frame is known.
    EXPECT_TRUE(wait_for([&] {
        return first->pos() ==
               windows::popover_frame(windows::desk(), first->windowHandle()->frameMargins()).topLeft();
    }));
    QPointer<Popover> view = first->findChild<Popover*>();
    ASSERT_FALSE(view.isNull());
    // Under server-side decorations the content stands without a bar of its own.
    EXPECT_EQ(first->findChild<QWidget*>("title-bar"), nullptr);

    windows::toggle_popover();
    EXPECT_EQ(windows::popover_window(), nullptr);
    settle();
    EXPECT_TRUE(view.isNull());

    windows::toggle_popover();  // right after a close
    QWidget* again = windows::popover_window();
    ASSERT_NE(again, nullptr);
    // Placed again once its frame is known.
    EXPECT_TRUE(wait_for([&] {
        return again->pos() ==
               windows::popover_frame(windows::desk(), again->windowHandle()->frameMargins()).topLeft();
    }));

    // Closed by other means: the stale handle is ignored and the toggle opens a new one.
    again->close();
    settle();
    windows::toggle_popover();
    ASSERT_NE(windows::popover_window(), nullptr);
    EXPECT_TRUE(windows::popover_window()->isVisible());
}

namespace {

// What a window shows in words, in widget order.
std::vector<std::string> texts_of(QWidget* window) {
    std::vector<std::string> out;
    for (QLabel* label : window->findChildren<QLabel*>()) out.push_back(label->text().toStdString());
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>())
        out.push_back(button->text().toStdString());
    return out;
}

}  // namespace

TEST_F(WindowsTest, AClosedWindowIsGoneWithAllItHeldAndOpensAgainShowingTheSame) {
    config::Config c = config::default_config();
    c.projects.push_back({"web", "Web"});
    ASSERT_TRUE(model->save_config(c).ok());
    model->store_statuses({view_support::row("site", Health::Failing, "Web", 0, "https://site.example"),
                           view_support::row("api", Health::Ok, "Web")});
    struct Case {
        const char* name;
        std::function<void()> open;
        std::function<QWidget*()> window;
        std::function<void()> close;
    };
    const Case cases[] = {
        {"popover toggled", [] { windows::toggle_popover(); }, windows::popover_window,
         [] { windows::toggle_popover(); }},
        {"popover closed", [] { windows::toggle_popover(); }, windows::popover_window,
         [] { windows::popover_window()->close(); }},
        {"settings window", [] { windows::open_settings_window(); }, windows::settings_window,
         [] {
             // A screen the window had moved on to is not kept: the next window starts on General.
             windows::open_settings_window(settings::screen::Updates{});
             windows::settings_window()->close();
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        k.open();
        settle();
        QWidget* window = k.window();
        ASSERT_NE(window, nullptr);
        const std::vector<std::string> shown = texts_of(window);
        EXPECT_FALSE(shown.empty());
        std::vector<QPointer<QObject>> held{window};
        for (QObject* child : window->findChildren<QObject*>()) held.emplace_back(child);

        k.close();
        settle();
        EXPECT_EQ(k.window(), nullptr);
        EXPECT_EQ(windows::settings_view(), nullptr);
        EXPECT_TRUE(
            std::all_of(held.begin(), held.end(), [](const QPointer<QObject>& p) { return p.isNull(); }));

        k.open();
        settle();
        QWidget* again = k.window();
        ASSERT_NE(again, nullptr);
        EXPECT_TRUE(again->isVisible());
        EXPECT_EQ(texts_of(again), shown);
        EXPECT_EQ(again->windowIcon().availableSizes().value(0), QSize(512, 512));
        again->close();
        settle();
    }
}

TEST_F(WindowsTest, PopoverShowsTheModelsListLive) {
    windows::toggle_popover();
    auto* view = windows::popover_window()->findChild<Popover*>();
    ASSERT_NE(view, nullptr);
    EXPECT_NE(view->findChild<QWidget*>("empty-state"), nullptr);
    model->store_statuses({view_support::row("site", Health::Failing, "Web")});
    settle();
    EXPECT_NE(view->findChild<QWidget*>("row-0-0"), nullptr);
    EXPECT_EQ(view->findChild<QWidget*>("empty-state"), nullptr);
}

TEST_F(WindowsTest, SettingsOpenerClosesThePopoverReloadsAndKeepsTheScreen) {
    windows::toggle_popover();
    ASSERT_NE(windows::popover_window(), nullptr);

    // The file changes behind the model's back; opening settings reads it again.
    config::Config changed = config::default_config();
    changed.interval_secs = 300;
    ASSERT_TRUE(config::save(changed).ok());
    windows::open_settings_window();
    EXPECT_EQ(windows::popover_window(), nullptr);
    EXPECT_EQ(windows::Windows::global().popover, nullptr);
    EXPECT_EQ(model->config_snapshot().interval_secs, 300u);

    QWidget* settings = windows::settings_window();
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->windowTitle().toStdString(), "tarvelo");
    EXPECT_EQ(settings->minimumSize(), QSize(720, 440));
    EXPECT_EQ(settings->geometry(), windows::settings_geometry(windows::available_area(),
                                                               settings->windowHandle()->frameMargins()));
    settings::Settings* view = windows::settings_view();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->history(), std::vector<settings::Screen>{settings::screen::General{}});

    // A screen is shown in the open window; without one the window keeps it.
    windows::open_settings_window(settings::screen::Updates{});
    EXPECT_EQ(windows::settings_window(), settings);
    EXPECT_TRUE(std::holds_alternative<settings::selection::Updates>(view->selection()));
    windows::open_settings_window();
    EXPECT_EQ(windows::settings_window(), settings);
    EXPECT_EQ(view->history(), std::vector<settings::Screen>{settings::screen::Updates{}});

    // Closed by the user, then opened with no screen: a new window on General.
    settings->close();
    settle();
    windows::open_settings_window();
    ASSERT_NE(windows::settings_window(), nullptr);
    EXPECT_EQ(windows::settings_view()->history(),
              std::vector<settings::Screen>{settings::screen::General{}});
}

TEST_F(WindowsTest, SetUpInTheEmptyStateOpensSettings) {
    windows::toggle_popover();
    auto* set_up = windows::popover_window()->findChild<QPushButton*>("set-up");
    ASSERT_NE(set_up, nullptr);
    QTest::mouseClick(set_up, Qt::LeftButton);
    EXPECT_EQ(windows::popover_window(), nullptr);
    ASSERT_NE(windows::settings_window(), nullptr);
    settle();  // the popover's pending work must not touch the closed window
}

TEST_F(WindowsTest, AppearanceTable) {
    using A = config::Appearance;
    using L = ui::Look;
    struct Case {
        A appearance;
        std::optional<uint> portal;  // 1 prefers dark, 2 prefers light; nothing: no portal
        L look;
    };
    const Case cases[] = {
        {A::System, 1, L::Dark}, {A::System, 2, L::Light}, {A::System, std::nullopt, L::Light},
        {A::Light, 1, L::Light}, {A::Light, 2, L::Light},  {A::Light, std::nullopt, L::Light},
        {A::Dark, 1, L::Dark},   {A::Dark, 2, L::Dark},    {A::Dark, std::nullopt, L::Dark},
    };
    for (const Case& c : cases) {
        std::optional<Portal> portal;
        if (c.portal) portal.emplace(*c.portal);
        portal::ColorScheme scheme;
        ASSERT_TRUE(wait_for([&] { return !c.portal || scheme.dark() == (*c.portal == 1); }));
        settle();
        ui::set_scheme_source(&scheme);
        save_appearance(c.appearance);
        model->reload();
        ui::set_look(c.look == L::Dark ? L::Light : L::Dark);  // start from the other look
        ui::apply_appearance(nullptr);
        EXPECT_EQ(ui::current_look(), c.look)
            << static_cast<int>(c.appearance) << " " << c.portal.value_or(0);
        EXPECT_EQ(QApplication::palette().color(QPalette::Window), ui::theme(c.look).background);
        ui::set_scheme_source(nullptr);
    }
}

TEST_F(WindowsTest, WindowsFollowTheDesktopTurningDarkUnlessTheLookIsChosen) {
    Portal portal(2);
    portal::ColorScheme scheme;
    ui::set_scheme_source(&scheme);
    settle();
    windows::toggle_popover();
    windows::open_settings_window();
    windows::toggle_popover();
    EXPECT_EQ(ui::current_look(), ui::Look::Light);

    portal.change(1);
    ASSERT_TRUE(wait_for([] { return ui::current_look() == ui::Look::Dark; }));
    settle();  // the palette reaches the widgets through events
    EXPECT_EQ(windows::popover_window()->palette().color(QPalette::Window),
              ui::theme(ui::Look::Dark).background);
    EXPECT_EQ(windows::settings_window()->palette().color(QPalette::Window),
              ui::theme(ui::Look::Dark).background);

    // A chosen light look stays light when the desktop changes (saved and applied as the setting does).
    config::Config light = model->config_snapshot();
    light.appearance = config::Appearance::Light;
    ASSERT_TRUE(model->save_config(light).ok());
    ui::apply_appearance(windows::settings_window());
    EXPECT_EQ(ui::current_look(), ui::Look::Light);
    portal.change(2);
    portal.change(1);
    ASSERT_TRUE(wait_for([&] { return scheme.dark(); }));
    settle();
    EXPECT_EQ(ui::current_look(), ui::Look::Light);
}

#include "windows_test.moc"

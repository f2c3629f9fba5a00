// What the view tests share: one QApplication for the program, a real model on a real runtime, rows,
// and the bounded waits of support/qt_wait.hpp.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QColor>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QRect>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/channel.hpp"
#include "core/runtime.hpp"
#include "core/status.hpp"
#include "gui/model.hpp"
#include "gui/settings_page.hpp"
#include "support/qt_wait.hpp"

namespace view_support {

class QtEnvironment : public testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "tarvelo-test";
        static char* argv[] = {name, nullptr};
        app = new QApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
    }
    QApplication* app = nullptr;
};

inline testing::Environment* const environment = testing::AddGlobalTestEnvironment(new QtEnvironment);

using tarvelo::testing::settle;
using tarvelo::testing::wait_for;

// What the widget paints of itself and its children, on nothing: no window background below it.
inline QImage painted(QWidget* w) {
    QImage image(w->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    w->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image.convertToFormat(QImage::Format_ARGB32);
}

// The box around every pixel the widget paints (for a label: its text), in the widget's coordinates.
inline QRect ink_box(QWidget* w) {
    const QImage image = painted(w);
    QRect box;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y).alpha() > 0) box |= QRect(x, y, 1, 1);
    return box;
}

// Whether a row's name is painted taller than its detail: the name's words painted again in the detail's
// style come out lower. The detail shows the name's words afterwards.
inline bool title_stands_taller(tarvelo::ui::Row* row) {
    QLabel* detail = row->detail_label();
    const int title_height = ink_box(row->title_label()).height();
    detail->setText(row->title_label()->text());
    return title_height > ink_box(detail).height();
}

// The contrast ratio of two colours by their relative luminance, as the accessibility guidelines count it:
// 1 for equal colours, 21 for black on white.
inline double contrast(const QColor& a, const QColor& b) {
    auto luminance = [](const QColor& c) {
        auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double x = luminance(a), y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// Hands every event the widget receives to `seen` while it lives.
class EventTap : public QObject {
public:
    EventTap(QObject* target, std::function<void(QEvent*)> seen) : target_(target), seen_(std::move(seen)) {
        if (target_) target_->installEventFilter(this);
    }
    ~EventTap() override {
        if (target_) target_->removeEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        seen_(event);
        return false;
    }

private:
    QPointer<QObject> target_;
    std::function<void(QEvent*)> seen_;
};

inline void close_all_windows() {
    for (QWidget* w : QApplication::topLevelWidgets()) w->close();
    settle();
}

inline tarvelo::StatusRow row(std::string name, tarvelo::Health health,
                              std::optional<std::string> project = std::nullopt, uint64_t checked_at = 0,
                              std::optional<std::string> link = std::nullopt,
                              std::optional<std::string> account = std::nullopt) {
    tarvelo::StatusRow r;
    r.key = "http::" + name;
    r.name = std::move(name);
    r.detail = "detail of " + r.name;
    r.project = std::move(project);
    r.account = std::move(account);
    r.link = std::move(link);
    r.checked_at = checked_at;
    r.health = health;
    return r;
}

// A model on a runtime of its own, set as the application's model for the test.
class ModelTest : public testing::Test {
protected:
    void SetUp() override {
        poller = std::make_shared<tarvelo::PollerControl>();
        model = std::make_unique<tarvelo::model::Model>(runtime.handle(), nullptr, poller);
        tarvelo::model::AppModel::set(model.get());
    }
    void TearDown() override {
        close_all_windows();
        model.reset();
    }

    tarvelo::runtime::Runtime runtime;
    std::shared_ptr<tarvelo::PollerControl> poller;
    std::unique_ptr<tarvelo::model::Model> model;
};

// A gate that a job waits at until the test opens it. It opens when it goes at the latest, so a test that
// ends early leaves no job waiting.
class Gate {
public:
    Gate() : opened_(promise_.get_future().share()) {}
    ~Gate() { open(); }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    void open() {
        if (!std::exchange(done_, true)) promise_.set_value();
    }
    // What a job waits on; a copy outlives the gate.
    std::shared_future<void> opened() const { return opened_; }

private:
    std::promise<void> promise_;
    std::shared_future<void> opened_;
    bool done_ = false;
};

// The ways a user presses a button.
enum class Press { Return, Space, Click, ScreenReader };
inline constexpr Press every_press[] = {Press::Return, Press::Space, Press::Click, Press::ScreenReader};

inline std::string press_name(Press way) {
    switch (way) {
        case Press::Return:
            return "Return";
        case Press::Space:
            return "Space";
        case Press::Click:
            return "Click";
        case Press::ScreenReader:
            return "ScreenReader";
    }
    return "?";
}

// Presses the button `times` times that way within one turn of the event loop: the keys and clicks are
// posted together and a screen reader's presses made one after the other, so all of them come before
// anything the first one posts (a render) has run. The caller turns the loop.
inline void press(QAbstractButton* button, Press way, int times) {
    ASSERT_NE(button, nullptr);
    if (way == Press::ScreenReader) {
        QAccessibleInterface* heard = QAccessible::queryAccessibleInterface(button);
        ASSERT_NE(heard, nullptr);
        ASSERT_NE(heard->actionInterface(), nullptr);
        for (int i = 0; i < times; ++i)
            heard->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        return;
    }
    if (way != Press::Click) button->setFocus(Qt::OtherFocusReason);
    const QPointF at = QRectF(button->rect()).center();
    const QPointF global = button->mapToGlobal(at);
    const int key = way == Press::Space ? Qt::Key_Space : Qt::Key_Return;
    const QString text = way == Press::Space ? QStringLiteral(" ") : QStringLiteral("\r");
    for (int i = 0; i < times; ++i) {
        if (way == Press::Click) {
            QCoreApplication::postEvent(button, new QMouseEvent(QEvent::MouseButtonPress, at, global,
                                                                Qt::LeftButton, Qt::LeftButton, {}));
            QCoreApplication::postEvent(button, new QMouseEvent(QEvent::MouseButtonRelease, at, global,
                                                                Qt::LeftButton, Qt::NoButton, {}));
        } else {
            QCoreApplication::postEvent(button, new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier, text));
            QCoreApplication::postEvent(button, new QKeyEvent(QEvent::KeyRelease, key, Qt::NoModifier, text));
        }
    }
}

}  // namespace view_support

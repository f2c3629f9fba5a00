#include "gui/windows.hpp"

#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

#include "gui/model.hpp"

namespace tarvelo::windows {

namespace {

// Handles go stale when a window is closed by other means; QPointer notices.
QPointer<QWidget> popover;
QPointer<QWidget> settings;

QWidget* make_window(const char* object_name, int width, int height) {
    auto* window = new QWidget();
    window->setObjectName(object_name);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QStringLiteral("tarvelo"));
    window->resize(width, height);
    auto* layout = new QVBoxLayout(window);
    auto* label = new QLabel(QStringLiteral("tarvelo"), window);
    label->setObjectName(QStringLiteral("page-body"));
    layout->addWidget(label);
    return window;
}

}  // namespace

void toggle_popover() {
    if (popover && popover->isVisible()) {
        popover->close();
        popover = nullptr;
        return;
    }
    popover = make_window("popover", 400, 554);
    popover->setFixedSize(400, 554);
    popover->show();
    popover->activateWindow();
}

void open_settings_window() {
    if (popover) {
        popover->close();
        popover = nullptr;
    }
    model::AppModel::get().reload();
    if (!settings) {
        settings = make_window("settings", 900, 620);
        settings->setMinimumSize(720, 440);
    }
    settings->show();
    settings->raise();
    settings->activateWindow();
}

QWidget* popover_window() { return popover && popover->isVisible() ? popover.data() : nullptr; }
QWidget* settings_window() { return settings && settings->isVisible() ? settings.data() : nullptr; }

}  // namespace tarvelo::windows

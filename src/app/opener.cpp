/*
 * Builds or refocuses the settings window through the shared Windows registry. The popover is
 * closed first, the appearance reapplied and the model reloaded. Then an open settings window is
 * raised, or a new one is built around a settings::Settings view and recorded in the registry.
 * install_opener stores this opener as the registry's open_settings action.
 */
#include "app/opener.hpp"

#include <QLayout>
#include <QWidget>

#include "gui/model.hpp"
#include "gui/ui.hpp"
#include "gui/windows.hpp"
#include "settings/settings.hpp"

namespace tarvelo::windows {

void open_settings_window(std::optional<settings::Screen> screen) {
    Windows& w = Windows::global();
    if (popover_window()) w.popover->close();
    // Cleared whether or not a popover was open.
    w.popover = nullptr;

    ui::apply_appearance(nullptr);
    model::Model& model = model::AppModel::get();
    model.reload();

    if (settings_window()) {
        bring_forward(w.settings);
        if (screen && settings_view()) settings_view()->open_screen(std::move(*screen));
        return;
    }

    QWidget* window = new_window("settings-window");
    window->setMinimumSize(settings_minimum);
    place_window(
        window, [](QMargins frame) { return settings_geometry(available_area(), frame).marginsAdded(frame); },
        {});
    watch_window_appearance(window);
    auto* view = new settings::Settings(window, model);
    // The window is recorded only after it is shown, so settings_window() stays false while it is
    // being built.
    view->reset_to(std::move(screen));
    window->layout()->addWidget(ui::title_bar(view, window));
    window->show();
    w.settings = window;
    w.settings_view = view;
    window->activateWindow();
}

settings::Settings* settings_view() {
    // Null when the stored pointer is null or does not point to a Settings.
    return qobject_cast<settings::Settings*>(Windows::global().settings_view.data());
}

void install_opener() {
    Windows::global().open_settings = [] { open_settings_window(); };
}

}  // namespace tarvelo::windows

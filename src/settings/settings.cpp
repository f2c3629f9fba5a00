#include "settings/settings.hpp"

#include <QVBoxLayout>

#include "gui/model.hpp"

namespace tarvelo::settings {

Settings::Settings(QWidget* window, model::Model& model, QWidget* parent)
    : QWidget(parent), window_(window), model_(model) {
    setObjectName(QStringLiteral("settings-root"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    QObject::connect(&model_, &model::Model::changed, this, [this] { render(); });
}

void Settings::reset_to(std::optional<Screen> screen) {
    if (screen)
        open_screen(std::move(*screen));
    else
        select(selection::General{});
}

void Settings::open_screen(Screen screen) {
    if (std::holds_alternative<screen::General>(screen))
        select(selection::General{});
    else if (auto* project = std::get_if<screen::Project>(&screen))
        select(selection::Project{project->id});
    else if (auto* account = std::get_if<screen::Account>(&screen))
        select(selection::Account{account->id});
    else if (std::holds_alternative<screen::Updates>(screen))
        select(selection::Updates{});
    else
        show_screen(std::move(screen));
}

void Settings::select(Selection selection) {
    Screen screen = screen::General{};
    if (auto* project = std::get_if<selection::Project>(&selection))
        screen = screen::Project{project->id};
    else if (auto* account = std::get_if<selection::Account>(&selection))
        screen = screen::Account{account->id};
    else if (std::holds_alternative<selection::Updates>(selection))
        screen = screen::Updates{};
    selection_ = std::move(selection);
    history_.assign(1, std::move(screen));
    render();
}

void Settings::show_screen(Screen screen) {
    selection_ = selection::None{};
    history_.assign(1, std::move(screen));
    render();
}

void Settings::render() {
    update();
}

}  // namespace tarvelo::settings

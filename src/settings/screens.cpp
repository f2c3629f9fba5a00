// The one place that maps a screen to its view. Each screen's module adds its branch here.
#include <variant>

#include "gui/page.hpp"
#include "settings/accounts.hpp"
#include "settings/general.hpp"
#include "settings/items.hpp"
#include "settings/picker.hpp"
#include "settings/projects.hpp"
#include "settings/settings.hpp"
#include "settings/updates.hpp"

namespace tarvelo::settings {

namespace {

// The page of a screen whose view is not built yet: only the frame, with Back when there is a screen below.
class EmptyScreen : public View {
public:
    using View::View;

protected:
    void render() override { page()->show_page(QString(), back_button(settings()), nullptr, error(), {}); }
};

}  // namespace

View* build_screen(const Screen& screen, const Handle& settings) {
    return std::visit(
        [&](const auto& s) -> View* {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, screen::General>)
                return new general::General(settings);
            else if constexpr (std::is_same_v<S, screen::AddAccount>)
                return new accounts::AddAccount(settings);
            else if constexpr (std::is_same_v<S, screen::Connect>)
                return new accounts::Connect(settings, s.provider);
            else if constexpr (std::is_same_v<S, screen::Account>)
                return new accounts::AccountScreen(settings, s.id);
            else if constexpr (std::is_same_v<S, screen::ReplaceToken>)
                return new accounts::ReplaceToken(settings, s.account);
            else if constexpr (std::is_same_v<S, screen::NewProject>)
                return new projects::NewProject(settings);
            else if constexpr (std::is_same_v<S, screen::Project>)
                return new projects::ProjectScreen(settings, s.id);
            else if constexpr (std::is_same_v<S, screen::AddItem>)
                return new items::AddItem(settings, s.project);
            else if constexpr (std::is_same_v<S, screen::AddCheck>)
                return new items::AddCheck(settings, s.project, s.kind);
            else if constexpr (std::is_same_v<S, screen::AddManual>)
                return new items::AddManual(settings, s.project, s.account);
            else if constexpr (std::is_same_v<S, screen::Item>)
                return new items::ItemScreen(settings, s.index);
            else if constexpr (std::is_same_v<S, screen::PickRemote>)
                return new items::PickRemote(settings, s.project, s.account);
            else if constexpr (std::is_same_v<S, screen::Updates>)
                return new updates::UpdatesScreen(settings);
            else
                return new EmptyScreen(settings);
        },
        screen);
}

}  // namespace tarvelo::settings

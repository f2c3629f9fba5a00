// The one place that maps a screen to its view, and a sidebar selection to its screen and back. Each
// screen's module adds its branches here; a screen or a selection without one is a compile error.
#include <optional>
#include <variant>

#include "settings/accounts.hpp"
#include "settings/general.hpp"
#include "settings/items.hpp"
#include "settings/picker.hpp"
#include "settings/projects.hpp"
#include "settings/settings.hpp"
#include "settings/updates.hpp"

namespace tarvelo::settings {

namespace {

// One call operator per screen, gathered from lambdas.
template <class... Branch>
struct Branches : Branch... {
    using Branch::operator()...;
};
// Deduction guide: Branches{lambda, …} takes the lambdas' types as its bases, so no template
// arguments have to be written.
template <class... Branch>
Branches(Branch...) -> Branches<Branch...>;

}  // namespace

// Builds a new view for the screen with no parent, so the caller takes ownership. There is one
// branch for each of the 13 screen types. Each view gets only ids or an index and looks its
// records up itself.
View* build_screen(const Screen& screen, const Handle& settings) {
    // No branch takes every screen, so a screen without its own view does not compile.
    return std::visit(
        Branches{
            [&](const screen::General&) -> View* { return new general::General(settings); },
            [&](const screen::AddAccount&) -> View* { return new accounts::AddAccount(settings); },
            [&](const screen::Connect& s) -> View* { return new accounts::Connect(settings, s.provider); },
            [&](const screen::Account& s) -> View* { return new accounts::AccountScreen(settings, s.id); },
            [&](const screen::ReplaceToken& s) -> View* {
                // The account id goes to the view as it is; the view does the lookup.
                return new accounts::ReplaceToken(settings, s.account);
            },
            [&](const screen::NewProject&) -> View* { return new projects::NewProject(settings); },
            [&](const screen::Project& s) -> View* { return new projects::ProjectScreen(settings, s.id); },
            [&](const screen::AddItem& s) -> View* { return new items::AddItem(settings, s.project); },
            [&](const screen::AddCheck& s) -> View* {
                // Carries both the project and the chosen check kind into the form.
                return new items::AddCheck(settings, s.project, s.kind);
            },
            [&](const screen::AddManual& s) -> View* {
                // The project and the account whose provider decides the form's fields.
                return new items::AddManual(settings, s.project, s.account);
            },
            [&](const screen::Item& s) -> View* { return new items::ItemScreen(settings, s.index); },
            [&](const screen::PickRemote& s) -> View* {
                // Building this view starts the background listing, because its constructor calls
                // start_listing.
                return new items::PickRemote(settings, s.project, s.account);
            },
            [&](const screen::Updates&) -> View* { return new updates::UpdatesScreen(settings); },
        },
        screen);
}

// Each selection gives a screen. None falls back to General, and a selection with an id keeps it:
// selection::Project{"p1"} gives screen::Project{"p1"}.
Screen screen_of(const Selection& selection) {
    return std::visit(Branches{
                          [](const selection::General&) -> Screen { return screen::General{}; },
                          [](const selection::Project& s) -> Screen { return screen::Project{s.id}; },
                          [](const selection::Account& s) -> Screen { return screen::Account{s.id}; },
                          [](const selection::Updates&) -> Screen { return screen::Updates{}; },
                          [](const selection::None&) -> Screen { return screen::General{}; },
                      },
                      selection);
}

// Only General, Project, Account and Updates name a sidebar entry; every other screen gives none.
// For those four, screen_of(*selection_of(s)) returns s.
std::optional<Selection> selection_of(const Screen& screen) {
    using Found = std::optional<Selection>;
    // Every screen is named, those opened over the sidebar's too: a new one decides which it is.
    return std::visit(Branches{
                          [](const screen::General&) -> Found { return selection::General{}; },
                          [](const screen::Project& s) -> Found { return selection::Project{s.id}; },
                          [](const screen::Account& s) -> Found { return selection::Account{s.id}; },
                          [](const screen::Updates&) -> Found { return selection::Updates{}; },
                          [](const screen::NewProject&) -> Found { return std::nullopt; },
                          [](const screen::AddItem&) -> Found { return std::nullopt; },
                          [](const screen::AddCheck&) -> Found { return std::nullopt; },
                          [](const screen::PickRemote&) -> Found { return std::nullopt; },
                          [](const screen::AddManual&) -> Found { return std::nullopt; },
                          [](const screen::Item&) -> Found { return std::nullopt; },
                          [](const screen::ReplaceToken&) -> Found { return std::nullopt; },
                          [](const screen::AddAccount&) -> Found { return std::nullopt; },
                          [](const screen::Connect&) -> Found { return std::nullopt; },
                      },
                      screen);
}

}  // namespace tarvelo::settings

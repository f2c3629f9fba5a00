// The settings window's root view: the sidebar selection and the history of open screens. The screens
// themselves are filled in by their own modules; until then the root only keeps its navigation state.
#pragma once

#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tarvelo::model {
class Model;
}

namespace tarvelo::settings {

namespace screen {
struct General {
    bool operator==(const General&) const = default;
};
struct Project {
    std::string id;
    bool operator==(const Project&) const = default;
};
struct NewProject {
    bool operator==(const NewProject&) const = default;
};
struct AddItem {
    std::string project;
    bool operator==(const AddItem&) const = default;
};
struct AddCheck {
    std::string project;
    std::string kind;
    bool operator==(const AddCheck&) const = default;
};
struct PickRemote {
    std::string project;
    std::string account;
    bool operator==(const PickRemote&) const = default;
};
struct AddManual {
    std::string project;
    std::string account;
    bool operator==(const AddManual&) const = default;
};
struct Item {
    uint64_t index = 0;
    bool operator==(const Item&) const = default;
};
struct Account {
    std::string id;
    bool operator==(const Account&) const = default;
};
struct ReplaceToken {
    std::string account;
    bool operator==(const ReplaceToken&) const = default;
};
struct Updates {
    bool operator==(const Updates&) const = default;
};
struct AddAccount {
    bool operator==(const AddAccount&) const = default;
};
struct Connect {
    std::string provider;
    bool operator==(const Connect&) const = default;
};
}  // namespace screen

using Screen =
    std::variant<screen::General, screen::Project, screen::NewProject, screen::AddItem, screen::AddCheck,
                 screen::PickRemote, screen::AddManual, screen::Item, screen::Account, screen::ReplaceToken,
                 screen::Updates, screen::AddAccount, screen::Connect>;

namespace selection {
struct General {
    bool operator==(const General&) const = default;
};
struct Project {
    std::string id;
    bool operator==(const Project&) const = default;
};
struct Account {
    std::string id;
    bool operator==(const Account&) const = default;
};
struct Updates {
    bool operator==(const Updates&) const = default;
};
struct None {
    bool operator==(const None&) const = default;
};
}  // namespace selection

using Selection = std::variant<selection::General, selection::Project, selection::Account, selection::Updates,
                               selection::None>;

class Settings : public QWidget {
    Q_OBJECT

public:
    Settings(QWidget* window, model::Model& model, QWidget* parent = nullptr);

    // The first screen of a new window: the given one, else General.
    void reset_to(std::optional<Screen> screen);
    // Shows a screen, highlighting its sidebar entry when it has one.
    void open_screen(Screen screen);
    // Highlights an entry and makes its screen the only one.
    void select(Selection selection);
    // Shows a screen without a sidebar entry as the only one.
    void show_screen(Screen screen);

    const Selection& selection() const { return selection_; }
    const std::vector<Screen>& history() const { return history_; }

private:
    void render();

    QPointer<QWidget> window_;
    model::Model& model_;
    Selection selection_ = selection::General{};
    std::vector<Screen> history_;
};

}  // namespace tarvelo::settings

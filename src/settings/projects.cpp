/*
 * Runs the screens that create a project and that rename, reorder and delete one. Each action
 * takes a fresh copy of the config with config_snapshot, changes it, and hands the whole copy to
 * save_config; a refused save is shown with set_error and a new render. Rendering reads
 * config_in_effect by reference and finds the project by its id on every pass, so a project
 * removed in the meantime renders as an empty page. Items belong to a project through their
 * project id, and each row opens the item by its position in the full item list.
 */
#include "settings/projects.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <algorithm>
#include <optional>
#include <utility>

#include "gui/settings_focus.hpp"
#include "gui/ui.hpp"
#include "providers/catalog.hpp"
#include "settings/form.hpp"

namespace tarvelo::settings::projects {

namespace {

// The position of the first project with this id, or none when no project has it; callers take
// none to mean the project is gone.
std::optional<size_t> project_index(const config::Config& c, const std::string& id) {
    for (size_t i = 0; i < c.projects.size(); ++i)
        if (c.projects[i].id == id) return i;
    // Returning none makes the callers do nothing or show an empty page, so no project index is
    // read past the list.
    return std::nullopt;
}

// The item's row: its name and subtitle; a click opens its screen.
QWidget* item_row(ui::Elements& elements, size_t index, const config::Service& item, const Handle& settings) {
    // Joined rather than formatted by arg(), which parses its pattern anew for every row of a render.
    return link_row(elements, QStringLiteral("item-") + QString::number(index), qs(item.name),
                    qs(providers::kind_subtitle(item.kind, item.extras)),
                    [settings, index] { Settings::navigate(settings, screen::Item{index}); });
}

// The item count for the delete prompt: 1 gives "1 item", 0 gives "0 items", 3 gives "3 items".
QString count_text(size_t count) {
    if (count == 1) return QStringLiteral("1 item");
    return QStringLiteral("%1 items").arg(count);
}

}  // namespace

// The name field starts empty with "My App" as its placeholder; create() reads its text when it
// runs.
NewProject::NewProject(Handle settings, QWidget* parent) : View(std::move(settings), parent) {
    name_ = with_help(
        input_field(QStringLiteral("Name"), QStringLiteral("My App"), QString(), false, this),
        QStringLiteral("Shown as a section title in the popover, for example the name of your app."));
    follow(name_, this);
}

void NewProject::render() {
    ui::Elements& e = elements();
    ui::Button* create_button =
        ui::button(e, QStringLiteral("action"), QStringLiteral("Create"), ui::ButtonStyle::Primary);
    // Create is offered only once a name is typed; create() checks again, since it can be called
    // without the button.
    create_button->setEnabled(!ui::input_text(name_).empty());
    // Saved, the screen is on its way out: a second press before it has gone adds no second project.
    ui::on_work(create_button, [this] { return create(); });
    page()->show_page(QStringLiteral("New Project"), back_button(settings(), e), create_button, error(),
                      {ui::field(e, name_)});
}

// The new project goes at the end of the list, so it comes last in the order. When the save is
// refused, the error shows and false keeps the screen open.
bool NewProject::create() {
    const std::string name = ui::input_text(name_);
    if (name.empty()) return false;
    config::Config c = model().config_snapshot();
    const std::string id = new_id("project");
    c.projects.push_back({id, name});
    Result<void> saved = model().save_config(std::move(c));
    if (!saved.ok()) {
        set_error(saved.error());
        schedule_render();
        return false;
    }
    // After a save the new project is the one selected.
    select_after(settings(), selection::Project{id});
    return true;
}

ProjectScreen::ProjectScreen(Handle settings, std::string project_id, QWidget* parent)
    : View(std::move(settings), parent), project_id_(std::move(project_id)) {
    // The field starts with the project's name as it is at build time, or empty when the id names
    // no project then.
    const config::Config c = model().config_snapshot();
    const std::optional<size_t> at = project_index(c, project_id_);
    name_ = with_help(input_field(QStringLiteral("Name"), QString(),
                                  at ? qs(c.projects[*at].name) : QString(), false, this),
                      QStringLiteral("Shown as a section title in the popover."));
    follow(name_, this);
}

void ProjectScreen::render() {
    // Read, not copied: a project of thousands of items renders on every status round.
    const config::Config& c = model().config_in_effect();
    const std::optional<size_t> at = project_index(c, project_id_);
    // The project is gone: the page has no title, back button, action or content.
    if (!at) {
        page()->show_page(QString(), nullptr, nullptr, std::nullopt, {});
        return;
    }
    const config::Project& project = c.projects[*at];
    ui::Elements& e = elements();

    ui::Button* rename_button = nullptr;
    const std::string typed = ui::input_text(name_);
    // Rename is offered only for a typed name that is not empty and differs from the saved one:
    // typing "App" over a saved "App" shows no button.
    if (!typed.empty() && typed != project.name) {
        rename_button =
            ui::button(e, QStringLiteral("action"), QStringLiteral("Rename"), ui::ButtonStyle::Primary);
        ui::on_click(rename_button, [this] { rename(); });
    }

    std::vector<QWidget*> rows;
    // The index i counts across all items, not only this project's. With items A (p1), B (p2) and
    // C (p1), p1 lists rows item-0 and item-2, and these indices go to the item screen.
    for (size_t i = 0; i < c.services.size(); ++i)
        if (c.services[i].project == project_id_) rows.push_back(item_row(e, i, c.services[i], settings()));
    ui::Button* add = ui::button(e, QStringLiteral("add-item"), QStringLiteral("Add Item"),
                                 ui::ButtonStyle::Plain, ui::Icon::Plus);
    ui::on_click(add, [this] { Settings::navigate(settings(), screen::AddItem{project_id_}); });
    rows.push_back(add);

    ui::Button* up = ui::button(e, QStringLiteral("move-up"), QStringLiteral("↑"));
    ui::Button* down = ui::button(e, QStringLiteral("move-down"), QStringLiteral("↓"));
    // Named once: a screen reader is told of every new name, also the same one again.
    for (auto [arrow, name] :
         {std::pair{up, QStringLiteral("Move up")}, std::pair{down, QStringLiteral("Move down")}})
        if (arrow->accessibleName() != name) arrow->setAccessibleName(name);
    // At the first position up is off, and at the last position down is off: with 3 projects and
    // this one at 2, up is on and down is off.
    up->setEnabled(*at > 0);
    down->setEnabled(*at + 1 < c.projects.size());
    ui::on_click(up, [this] { move_project(*this, -1); });
    ui::on_click(down, [this] { move_project(*this, +1); });
    QWidget* arrows = button_row(e, QStringLiteral("arrows"), {up, down});

    ui::Button* remove = ui::button(e, QStringLiteral("delete-project"), QStringLiteral("Delete Project"),
                                    ui::ButtonStyle::Destructive);
    ui::on_click(remove, [this] { confirm_delete(); });

    page()->show_page(
        qs(project.name), back_button(settings(), e), rename_button, error(),
        {ui::field(e, name_), ui::section(e, QStringLiteral("items"), QStringLiteral("Items"), rows),
         ui::section(
             e, QStringLiteral("position"), QStringLiteral("Position"),
             {ui::setting_row(e, QStringLiteral("order"), QStringLiteral("Order"),
                              QStringLiteral("The sidebar and the popover list projects in this order."),
                              arrows)}),
         ui::caption(e, QStringLiteral("item-note"), qs(providers::ITEM_NOTE)), remove});
}

void ProjectScreen::rename() {
    const std::string name = ui::input_text(name_);
    config::Config c = model().config_snapshot();
    const std::optional<size_t> at = project_index(c, project_id_);
    // The name and the project are checked again on the fresh snapshot, so an empty name or a gone
    // project saves nothing.
    if (!at || name.empty()) return;
    c.projects[*at].name = name;
    Result<void> saved = model().save_config(std::move(c));
    if (saved.ok())
        ui::mark_saved(name_.input);
    else
        set_error(saved.error());
    schedule_render();
}

void ProjectScreen::confirm_delete() {
    const config::Config c = model().config_snapshot();
    const std::optional<size_t> at = project_index(c, project_id_);
    // The prompt counts the project's items as they are now: a project with one item reads "its 1
    // item".
    if (!at) return;
    const size_t count = static_cast<size_t>(
        std::count_if(c.services.begin(), c.services.end(),
                      [&](const config::Service& s) { return s.project == project_id_; }));
    const QString name = qs(c.projects[*at].name);
    Handle handle = settings();
    confirm(QStringLiteral("Delete %1").arg(name),
            QStringLiteral("This deletes \"%1\" and its %2. Accounts are not affected.")
                .arg(name, count_text(count)),
            QStringLiteral("Delete"), [handle, &m = model(), id = project_id_]() -> Result<void> {
                // delete_project takes its own snapshot when the prompt is confirmed, so it
                // removes the project and items as they are then, not as they were counted.
                Result<void> done = delete_project(m, id);
                // On the entry of the screen shown next, where a key goes on moving through the
                // sidebar rather than changing a setting of that screen.
                if (done.ok()) select_after(handle, selection::General{}, FocusTo::Entry);
                return done;
            });
}

// Does nothing when the project is gone or the step would leave the list.
void move_project(ProjectScreen& view, int step) {
    config::Config c = view.model().config_snapshot();
    const std::optional<size_t> at = project_index(c, view.project_id());
    if (!at) return;
    // Signed arithmetic: at index 0 with step -1 the target is -1 and the move stops, where size_t
    // would wrap to a huge number.
    const long target = static_cast<long>(*at) + step;
    if (target < 0 || target >= static_cast<long>(c.projects.size())) return;
    // Only the two neighbours trade places; every other project keeps its position.
    std::swap(c.projects[*at], c.projects[static_cast<size_t>(target)]);
    Result<void> saved = view.model().save_config(std::move(c));
    if (!saved.ok()) view.set_error(saved.error());
    view.schedule_render();
}

// Both removals happen on one copy and go out in one save_config call. An id that no project has
// removes nothing, and the unchanged config is still saved.
Result<void> delete_project(model::Model& model, const std::string& project_id) {
    config::Config c = model.config_snapshot();
    std::erase_if(c.projects, [&](const config::Project& p) { return p.id == project_id; });
    std::erase_if(c.services, [&](const config::Service& s) { return s.project == project_id; });
    return model.save_config(std::move(c));
}

}  // namespace tarvelo::settings::projects

// The project screens: creating a project, and renaming, reordering and deleting one with its items.
// Every action saves at once; a refused save shows as the page's error banner.
#pragma once

#include <string>

#include "core/result.hpp"
#include "gui/settings_page.hpp"
#include "settings/settings.hpp"

namespace tarvelo::settings::projects {

class NewProject : public View {
    Q_OBJECT

public:
    explicit NewProject(Handle settings, QWidget* parent = nullptr);

    // Whether the project was saved; the screen leaves then.
    bool create();

protected:
    void render() override;

private:
    ui::FormField name_;
};

class ProjectScreen : public View {
    Q_OBJECT

public:
    ProjectScreen(Handle settings, std::string project_id, QWidget* parent = nullptr);

    const std::string& project_id() const { return project_id_; }
    void rename();
    void confirm_delete();

protected:
    void render() override;

private:
    ui::FormField name_;
    std::string project_id_;
};

// Swaps the project with its neighbour (step -1: up, +1: down); nothing happens at either end.
void move_project(ProjectScreen& view, int step);
// Removes the project and every item of it; accounts and other projects' items stay.
Result<void> delete_project(model::Model& model, const std::string& project_id);

}  // namespace tarvelo::settings::projects

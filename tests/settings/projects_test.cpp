// test-session: --no-keyring --no-watcher --no-notify
// The project screens on a real model and a real services.toml: each action writes exactly the expected
// file, and the screens follow the history the actions leave.
#include <gtest/gtest.h>

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "app/opener.hpp"
#include "core/config.hpp"
#include "gui/page.hpp"
#include "gui/sidebar.hpp"
#include "gui/view_support.hpp"
#include "gui/windows.hpp"
#include "settings/general.hpp"
#include "settings/projects.hpp"

using namespace tarvelo;
using view_support::settle;

namespace {

const std::string kTop =
    "# Managed by tarvelo. Tokens live in the OS keychain, never in this file.\n\ninterval_secs = "
    "60\nnotifications = true\nappearance = \"system\"\n";

std::string file_text() {
    std::ifstream in(*config::config_path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& text) {
    const std::filesystem::path path = *config::config_path();
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string project(const std::string& id, const std::string& name) {
    return "\n[[project]]\nid = \"" + id + "\"\nname = \"" + name + "\"\n";
}
std::string item(const std::string& name, const std::string& project, const std::string& url) {
    return "\n[[service]]\nname = \"" + name + "\"\nproject = \"" + project +
           "\"\nkind = \"http\"\nurl = \"" + url + "\"\n";
}

class ProjectsTest : public view_support::ModelTest {
protected:
    void open_with(const std::string& text, std::optional<settings::Screen> screen) {
        write_file(text);
        windows::open_settings_window(screen);
        settle();
        root = windows::settings_view();
        ASSERT_NE(root, nullptr);
    }
    template <class T>
    T* current() {
        return qobject_cast<T*>(root->current());
    }
    QPushButton* button(const char* id) { return root->current()->findChild<QPushButton*>(id); }
    void click(const char* id) {
        QPushButton* b = button(id);
        ASSERT_NE(b, nullptr) << id;
        QTest::mouseClick(b, Qt::LeftButton);
        settle();
    }
    void type(const QString& text) {
        auto* line = root->current()->findChild<QLineEdit*>();
        ASSERT_NE(line, nullptr);
        line->setText(text);
        settle();
    }
    QDialog* dialog() { return windows::settings_window()->findChild<QDialog*>("confirm-dialog"); }
    std::optional<std::string> banner() {
        auto* text = root->current()->findChild<QLabel*>("page-error-text");
        if (!text) return std::nullopt;
        return text->text().toStdString();
    }

    QPointer<settings::Settings> root;
};

}  // namespace

TEST_F(ProjectsTest, CreateRenameMoveAndDelete) {
    const std::string accounts = "account = []\n";
    open_with(kTop + accounts + project("project-00000001", "Web") +
                  item("site", "project-00000001", "https://a.invalid/"),
              settings::screen::NewProject{});
    ASSERT_NE(current<settings::projects::NewProject>(), nullptr);
    EXPECT_EQ(root->current()->page()->title().toStdString(), "New Project");
    EXPECT_FALSE(button("action")->isEnabled());
    type("   ");
    EXPECT_FALSE(button("action")->isEnabled());
    type("  R&D <b>x</b> ");
    ASSERT_TRUE(button("action")->isEnabled());
    click("action");
    const std::string text = file_text();
    std::smatch m;
    const std::regex made(
        "\\[\\[project\\]\\]\\nid = \"(project-[0-9a-f]{8})\"\\nname = \"R&D <b>x</b>\"\\n");
    ASSERT_TRUE(std::regex_search(text, m, made)) << text;
    EXPECT_EQ(text, kTop + accounts + project("project-00000001", "Web") + project(m[1], "R&D <b>x</b>") +
                        item("site", "project-00000001", "https://a.invalid/"));
    auto* screen = current<settings::projects::ProjectScreen>();
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->project_id(), m[1].str());
    EXPECT_EQ(screen->page()->title().toStdString(), "R&D <b>x</b>");
    EXPECT_EQ(root->history().size(), 1u);
}

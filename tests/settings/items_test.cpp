// test-session: --no-keyring --no-watcher --no-notify
// The item screens on a real model and a real services.toml: what the add-item screen offers and where
// its rows lead, the exact file after every add, update and delete, the history they leave, and an item
// screen that keeps its hands off the other items when the file was edited by hand and reloaded.
#include <gtest/gtest.h>

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <cstdint>
#include <filesystem>
#include <string>
#include <tuple>

#include "app/opener.hpp"
#include "core/config.hpp"
#include "gui/settings_page.hpp"
#include "gui/view_support.hpp"
#include "gui/windows.hpp"
#include "settings/accounts.hpp"
#include "settings/items.hpp"
#include "settings/projects.hpp"
#include "support/files.hpp"

using namespace tarvelo;
using tarvelo::testing::config_file_text;
using tarvelo::testing::write_config_file;
using view_support::settle;
namespace screen = settings::screen;
namespace items = settings::items;

namespace {

// The top of the file that config_top gives with no arguments, put in front of every text written
// here.
const std::string kTop = tarvelo::testing::config_top();
// The banner for a save refused because services.toml changed on disk after the model last read
// it.
const std::string kRefusal =
    "services.toml changed since tarvelo read it, so it won't overwrite it. Reopen Settings to load it.";

// Values go between the quotes as given, with no escaping, so test names and ids avoid quote
// characters.
std::string account(const std::string& id, const std::string& name, const std::string& kind) {
    return "\n[[account]]\nid = \"" + id + "\"\nname = \"" + name + "\"\nkind = \"" + kind + "\"\n";
}
std::string project(const std::string& id, const std::string& name) {
    return "\n[[project]]\nid = \"" + id + "\"\nname = \"" + name + "\"\n";
}
// An item's table; `params` are its parameter lines, each ending in a newline.
std::string item(const std::string& name, const std::string& kind, const std::string& params,
                 const std::string& account = "", const std::string& project = "p1") {
    // The account line is written only when one is given, and params come last. For example,
    // item("db", "tcp", "port = 5432\n") gives name "db", project "p1", kind "tcp", then the port
    // line.
    return "\n[[service]]\nname = \"" + name + "\"\nproject = \"" + project + "\"\nkind = \"" + kind +
           "\"\n" + (account.empty() ? "" : "account = \"" + account + "\"\n") + params;
}
// A website check: an http item in p1 with only its url parameter.
std::string site(const std::string& name, const std::string& url) {
    return item(name, "http", "url = \"" + url + "\"\n");
}

class ItemsTest : public view_support::ModelTest {
protected:
    // The model is reloaded before the window opens, so the screen given (or the default one when
    // it is empty) is built from this text.
    void open_with(const std::string& text, std::optional<settings::Screen> screen) {
        write_config_file(text);
        model->reload();
        windows::open_settings_window(screen);
        settle();
        root = windows::settings_view();
        ASSERT_NE(root, nullptr);
    }
    // Hand edits while the window is open, read again as the tray's reload would.
    void edit_by_hand(const std::string& text) {
        // Unlike a save, this reload makes the model's copy match the file again, so later saves
        // are not refused as stale.
        write_config_file(text);
        model->reload();
        settle();
    }
    template <class T>
    T* current() {
        return qobject_cast<T*>(root->current());
    }
    QWidget* widget(const QString& id) { return root->current()->findChild<QWidget*>(id); }
    QPushButton* button(const QString& id) { return root->current()->findChild<QPushButton*>(id); }
    // Fails the calling test when no widget has that id, instead of clicking a null pointer;
    // settles so the click's effects land before the next check.
    void click(const QString& id) {
        QWidget* w = widget(id);
        ASSERT_NE(w, nullptr) << id.toStdString();
        QTest::mouseClick(w, Qt::LeftButton);
        settle();
    }
    std::string title() { return root->current()->page()->title().toStdString(); }
    std::optional<std::string> banner() {
        auto* text = root->current()->findChild<QLabel*>("page-error-text");
        if (!text) return std::nullopt;
        return text->text().toStdString();
    }
    // The form's fields in page order: their labels and their inputs.
    // The shown field elements: kept inputs of an earlier render stay, hidden, under the page.
    std::vector<QWidget*> fields() {
        std::vector<QWidget*> out;
        for (QWidget* f : root->current()->findChildren<QWidget*>("field"))
            if (f->isVisibleTo(root->current())) out.push_back(f);
        return out;
    }
    std::vector<std::string> labels() {
        std::vector<std::string> out;
        // Each field is taken to hold a QLabel named "field-label"; the labels come back in page
        // order.
        for (QWidget* f : fields()) out.push_back(f->findChild<QLabel*>("field-label")->text().toStdString());
        return out;
    }
    // Positions count shown fields only; a position past the last one gives null.
    QLineEdit* input(size_t position) {
        const std::vector<QWidget*> shown = fields();
        if (position >= shown.size()) return nullptr;
        return shown[position]->findChild<QLineEdit*>();
    }
    void type(size_t position, const QString& text) {
        QLineEdit* line = input(position);
        ASSERT_NE(line, nullptr) << position;
        // Sets the text directly, with no key events, then settles so the form can react, for
        // example by enabling or hiding the action button.
        line->setText(text);
        settle();
    }
    std::vector<std::string> texts(const QString& id) {
        std::vector<std::string> out;
        for (auto* label : root->current()->findChildren<QLabel*>(id)) {
            // Every label read here must be plain text, so markup in a name like "Work &
            // <b>co</b>" shows as typed and is not rendered.
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
            out.push_back(label->text().toStdString());
        }
        return out;
    }
    // Looks under the settings window, so it is null once the confirm dialog closes.
    QDialog* dialog() { return windows::settings_window()->findChild<QDialog*>("confirm-dialog"); }
    void confirm_dialog() {
        ASSERT_NE(dialog(), nullptr);
        QTest::mouseClick(dialog()->findChild<QPushButton*>("confirm"), Qt::LeftButton);
        settle();
    }
    // Opens the item's screen from its project's row, as the user does.
    void open_item(const std::string& text, size_t index) {
        // The index is the item's position among the file's services, which is also the number in
        // its row's id "item-N".
        open_with(text, screen::Project{"p1"});
        click(QStringLiteral("item-%1").arg(index));
        ASSERT_NE(current<items::ItemScreen>(), nullptr);
    }
    // A page with nothing on it: no title, no buttons, no fields.
    void expect_empty_page() {
        // What a screen shows when its id names nothing: no title, no action or delete button and
        // no form fields.
        EXPECT_EQ(title(), "");
        EXPECT_EQ(button("action"), nullptr);
        EXPECT_EQ(button("delete-item"), nullptr);
        EXPECT_TRUE(labels().empty());
    }

    QPointer<settings::Settings> root;
};

using Screens = std::vector<settings::Screen>;

}  // namespace

TEST_F(ItemsTest, TheAddItemScreenOffersTheChecksAndEveryAccount) {
    // The account "zz" has a kind that no provider here knows, and "gh" has markup in its name
    // that must show as plain text.
    const std::string text = kTop + account("gh", "Work & <b>co</b>", "github") +
                             account("gp", "Play", "googleplay") + account("zz", "Old", "nosuchservice") +
                             project("p1", "Web") + "service = []\n";
    open_with(text, screen::Project{"p1"});
    click("add-item");
    ASSERT_NE(current<items::AddItem>(), nullptr);
    EXPECT_EQ(title(), "Add Item");
    EXPECT_EQ(button("action"), nullptr);
    // The history holds the screens from the project in order, so Back from Add Item returns to
    // the project.
    EXPECT_EQ(root->history(), (Screens{screen::Project{"p1"}, screen::AddItem{"p1"}}));
    for (const char* id : {"check-http", "check-tls", "check-domain", "check-tcp", "check-dns", "from-gh",
                           "from-gp", "from-zz", "add-account"})
        EXPECT_NE(widget(id), nullptr) << id;
    // The five checks come first, then the accounts in file order, including the unknown one.
    EXPECT_EQ(texts("row-title"),
              (std::vector<std::string>{"Website or API", "Certificate expiry", "Domain expiry", "TCP port",
                                        "DNS record", "Work & <b>co</b>", "Play", "Old"}));
    EXPECT_EQ(
        texts("row-subtitle"),
        (std::vector<std::string>{
            "Checks that an address responds", "Warns before a TLS certificate runs out",
            "Warns before a domain registration runs out", "Checks that a port accepts connections",
            "Checks that a name still resolves", "GitHub \u00b7 choose repositories",
            "Google Play \u00b7 add an app by package name", "This version doesn't support that provider"}));

    // A provider this version doesn't know leads nowhere.
    EXPECT_EQ(qobject_cast<QPushButton*>(widget("from-zz")), nullptr);
    click("from-zz");
    EXPECT_EQ(root->history().size(), 2u);

    click("from-gh");
    // A GitHub account leads to picking a remote, while a Google Play account (below) leads to a
    // form typed by hand.
    EXPECT_EQ(root->history().back(), (settings::Screen{screen::PickRemote{"p1", "gh"}}));
    // Going back one screen returns to Add Item, so the next row can be clicked.
    settings::Settings::back(root, 1);
    settle();
    click("from-gp");
    EXPECT_EQ(root->history().back(), (settings::Screen{screen::AddManual{"p1", "gp"}}));
    ASSERT_NE(current<items::AddManual>(), nullptr);
    settings::Settings::back(root, 1);
    settle();
    click("check-tcp");
    EXPECT_EQ(root->history().back(), (settings::Screen{screen::AddCheck{"p1", "tcp"}}));
    settings::Settings::back(root, 1);
    settle();
    click("add-account");
    EXPECT_EQ(root->history().back(), settings::Screen{screen::AddAccount{}});
    EXPECT_NE(current<settings::accounts::AddAccount>(), nullptr);
    settings::Settings::back(root, 1);
    settle();

    // Accounts removed elsewhere: only the Add Account row is left.
    edit_by_hand(kTop + "account = []\n" + project("p1", "Web") + "service = []\n");
    EXPECT_EQ(widget("from-gh"), nullptr);
    // Only the five check rows are left, plus the separate Add Account row found below.
    EXPECT_EQ(texts("row-title").size(), 5u);
    EXPECT_NE(widget("add-account"), nullptr);
}

TEST_F(ItemsTest, EachCheckKindIsAddedWithItsFields) {
    struct Case {
        const char* kind;
        const char* title;
        std::vector<std::string> labels;
        std::vector<QString> typed;
        std::string params;
    };
    const std::vector<Case> cases{
        {"http",
         "Website or API",
         {"Name", "URL"},
         {" https://a.example/health "},
         "url = \"https://a.example/health\"\n"},
        {"tls", "Certificate expiry", {"Name", "Host"}, {"example.com"}, "host = \"example.com\"\n"},
        {"domain", "Domain expiry", {"Name", "Domain"}, {"example.org "}, "domain = \"example.org\"\n"},
        // The port is kept as typed text, after the host.
        {"tcp",
         "TCP port",
         {"Name", "Host", "Port"},
         {"db.example.com", " 5432"},
         "host = \"db.example.com\"\nport = \"5432\"\n"},
        {"dns", "DNS record", {"Name", "Name"}, {"example.net"}, "host = \"example.net\"\n"},
    };
    // An item of project p2 comes first, so each check added to p1 is appended at the end of the
    // file after it.
    std::string expected = kTop + "account = []\n" + project("p1", "Web") + project("p2", "Shop") +
                           item("shop", "http", "url = \"https://s.example/\"\n", "", "p2");
    open_with(expected, screen::Project{"p1"});
    size_t added = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        click("add-item");
        click(QStringLiteral("check-") + c.kind);
        ASSERT_NE(current<items::AddCheck>(), nullptr);
        EXPECT_EQ(title(), c.title);
        EXPECT_EQ(labels(), c.labels);
        EXPECT_EQ(input(0)->text().toStdString(), "") << "the default name is only a placeholder";
        EXPECT_FALSE(button("action")->isEnabled());
        // A name of blanks counts as empty, so Add stays disabled even with every other field
        // filled.
        type(0, "   ");
        for (size_t i = 0; i < c.typed.size(); ++i) type(i + 1, c.typed[i]);
        EXPECT_FALSE(button("action")->isEnabled()) << "a name of blanks";
        // Markup and an ampersand in the name, to show they are saved and shown as typed.
        const std::string name = std::string(c.kind) + " & <b>check</b>";
        // The spaces around the name are trimmed from what is saved.
        type(0, QString::fromStdString("  " + name + " "));
        // Only the tcp case has a third field; blanking it shows that every field the check needs
        // must be filled.
        if (c.typed.size() > 1) {
            type(2, " ");
            EXPECT_FALSE(button("action")->isEnabled()) << "a blank field";
            type(2, c.typed[1]);
        }
        ASSERT_TRUE(button("action")->isEnabled());
        click("action");

        // Added as the project's last item, back on the project screen with the form and the list gone.
        expected += item(name, c.kind, c.params);
        EXPECT_EQ(config_file_text(), expected);
        EXPECT_EQ(root->history(), (Screens{screen::Project{"p1"}}));
        ASSERT_NE(current<settings::projects::ProjectScreen>(), nullptr);
        ++added;
        // Row ids number services across the whole file: "shop" in p2 is item-0, so the k-th check
        // added here is item-k.
        auto* last = widget(QStringLiteral("item-%1").arg(added));
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->findChild<QLabel*>("row-title")->text().toStdString(), name);
    }
}

TEST_F(ItemsTest, AGooglePlayItemIsTypedByHand) {
    const std::string top = kTop + account("gp", "Play & <b>me</b>", "googleplay") + project("p1", "Web");
    open_with(top + "service = []\n", screen::Project{"p1"});
    click("add-item");
    click("from-gp");
    ASSERT_NE(current<items::AddManual>(), nullptr);
    // The form's title is the account's name, shown as is.
    EXPECT_EQ(title(), "Play & <b>me</b>");
    EXPECT_EQ(labels(), (std::vector<std::string>{"Name", "Package name", "Track"}));
    type(0, "Store app");
    EXPECT_FALSE(button("action")->isEnabled());
    type(1, " com.example.shop ");
    EXPECT_TRUE(button("action")->isEnabled()) << "the track is optional";
    click("action");
    // The empty track writes no line, the package is trimmed, and the account line names "gp".
    std::string expected = top + item("Store app", "googleplay", "package = \"com.example.shop\"\n", "gp");
    EXPECT_EQ(config_file_text(), expected);
    EXPECT_EQ(root->history(), (Screens{screen::Project{"p1"}}));

    click("add-item");
    click("from-gp");
    type(0, "Beta app");
    type(1, "com.example.shop");
    // The optional track is trimmed too, and written after the package.
    type(2, " beta ");
    click("action");
    expected += item("Beta app", "googleplay", "package = \"com.example.shop\"\ntrack = \"beta\"\n", "gp");
    EXPECT_EQ(config_file_text(), expected);
}

TEST_F(ItemsTest, AFailedAddKeepsTheFormAndShowsWhy) {
    const std::string text = kTop + "account = []\n" + project("p1", "Web") + "service = []\n";
    open_with(text, screen::Project{"p1"});
    click("add-item");
    click("check-http");
    type(0, "api");
    type(1, "ftp://a.example/");
    click("action");
    // A validation failure starts the banner with the item's name and writes nothing.
    EXPECT_EQ(banner(), "api: the URL must start with http:// or https://");
    EXPECT_EQ(config_file_text(), text);
    // The form stays on show: project, Add Item and the check form are all still in the history.
    EXPECT_EQ(root->history().size(), 3u);

    // Changed by hand since the model read it: refused, the typed values stay.
    const std::string edited = text + "\n";
    write_config_file(edited);
    type(1, "https://a.example/");
    click("action");
    EXPECT_EQ(banner(), kRefusal);
    EXPECT_EQ(config_file_text(), edited);
    // A refused save leaves the typed values in the form.
    EXPECT_EQ(input(0)->text().toStdString(), "api");
    EXPECT_EQ(input(1)->text().toStdString(), "https://a.example/");
    EXPECT_NE(current<items::AddCheck>(), nullptr);
}

TEST_F(ItemsTest, ScreensForIdsThatNameNothingStayEmpty) {
    const std::string text = kTop + account("gh", "GitHub", "github") + account("gp", "Play", "googleplay") +
                             account("zz", "Old", "nosuchservice") + project("p1", "Web") +
                             site("site", "https://a.example/");
    open_with(text, screen::Project{"p1"});
    // Each id names nothing: a missing project, an unknown check kind, a missing or non-manual or
    // unknown account, and service indexes past the only item (1 and UINT64_MAX).
    const std::vector<settings::Screen> nothing{
        screen::AddItem{"gone"},          screen::AddCheck{"p1", "smtp"},
        screen::AddCheck{"gone", "http"}, screen::AddManual{"p1", "gone"},
        screen::AddManual{"p1", "gh"},    screen::AddManual{"p1", "zz"},
        screen::AddManual{"gone", "gp"},  screen::Item{1},
        screen::Item{UINT64_MAX},
    };
    for (const settings::Screen& s : nothing) {
        // The trace uses the screen's index() to tell the cases apart.
        SCOPED_TRACE(s.index());
        settings::Settings::navigate(root, s);
        settle();
        ASSERT_EQ(root->history().back(), s);
        expect_empty_page();
        // add, update and confirm_delete are called directly because the empty page has no
        // buttons; none of them may write the file or open a dialog.
        if (auto* check = current<items::AddCheck>()) check->add();
        if (auto* manual = current<items::AddManual>()) manual->add();
        if (auto* screen = current<items::ItemScreen>()) {
            screen->update();
            screen->confirm_delete();
            EXPECT_EQ(dialog(), nullptr);
        }
        settle();
        EXPECT_EQ(config_file_text(), text);
        // Back from each screen returns to the project, so the next navigation starts from the
        // same place.
        settings::Settings::back(root, 1);
        settle();
    }

    // A form whose account is removed while it is open empties and adds nothing.
    click("add-item");
    click("from-gp");
    type(0, "app");
    type(1, "com.example.app");
    const std::string edited =
        kTop + account("gh", "GitHub", "github") + project("p1", "Web") + site("site", "https://a.example/");
    edit_by_hand(edited);
    expect_empty_page();
    current<items::AddManual>()->add();
    settle();
    EXPECT_EQ(config_file_text(), edited);
}

TEST_F(ItemsTest, UpdateFollowsTheFormAndSavesTrimmedValues) {
    const std::string before = kTop + "account = []\n" + project("p1", "Web");
    // The port is stored as a number; the form shows it as text, and an update writes it back as
    // the string "5432".
    const std::string db = item("db", "tcp", "host = \"db.example.com\"\nport = 5432\n");
    ASSERT_NO_FATAL_FAILURE(open_item(before + site("site", "https://a.example/") + db, 1));
    EXPECT_EQ(title(), "db");
    EXPECT_EQ(labels(), (std::vector<std::string>{"Name", "Host", "Port"}));
    EXPECT_EQ(input(2)->text().toStdString(), "5432") << "a stored number shows as its text";
    // An unchanged form shows no action button at all.
    EXPECT_EQ(button("action"), nullptr) << "unchanged";
    EXPECT_NE(button("delete-item"), nullptr);

    type(0, "db2");
    ASSERT_NE(button("action"), nullptr);
    EXPECT_TRUE(button("action")->isEnabled());
    // Compared after trimming, " db " is the stored name again, so the button disappears.
    type(0, " db ");
    EXPECT_EQ(button("action"), nullptr) << "typed back";
    type(0, "   ");
    ASSERT_NE(button("action"), nullptr);
    EXPECT_FALSE(button("action")->isEnabled()) << "a blank name";
    type(0, "db");

    // Clearing a field the check needs keeps Update from saving a check without it.
    for (size_t field : {1u, 2u}) {
        const QString kept = input(field)->text();
        type(field, " ");
        ASSERT_NE(button("action"), nullptr);
        EXPECT_FALSE(button("action")->isEnabled()) << field;
        // Calling update directly while the button is disabled must not save an item with a
        // missing field.
        current<items::ItemScreen>()->update();
        settle();
        EXPECT_EQ(config_file_text(), before + site("site", "https://a.example/") + db);
        type(field, kept);
    }

    // Both values are trimmed on save; the port goes out as text even though it was a number.
    type(0, "  Database & <b>1</b> ");
    type(1, " db2.example.com ");
    click("action");
    EXPECT_EQ(config_file_text(),
              before + site("site", "https://a.example/") +
                  item("Database & <b>1</b>", "tcp", "host = \"db2.example.com\"\nport = \"5432\"\n"));
    EXPECT_EQ(root->history(), (Screens{screen::Project{"p1"}}));
    // Back on the project screen, the rows show the saved name as plain text.
    EXPECT_EQ(texts("row-title"), (std::vector<std::string>{"site", "Database & <b>1</b>"}));
}

TEST_F(ItemsTest, BranchLookBackAndDetailsFollowTheCatalog) {
    const std::string top = kTop + account("gh", "GitHub Actions", "github") +
                            account("work", "Work", "github") + account("ph", "PostHog", "posthog") +
                            account("gp", "Play", "googleplay") + project("p1", "Web");
    // Only the branch is a form field; repo and workflow are not shown but must be kept in place.
    const std::string ci =
        item("ci", "github", "repo = \"o/r\"\nbranch = \"main\"\nworkflow = \"ci.yml\"\n", "gh");
    const std::string other = item("other", "github", "repo = \"o/s\"\n", "work");
    const std::string events = item("events", "posthog", "minutes = 1440\n", "ph");
    const std::string fresh = item("fresh", "posthog", "", "ph");
    const std::string alert = item("alert", "posthog", "alert_id = \"a1\"\n", "ph");
    const std::string app = item("app", "googleplay", "package = \"com.example.app\"\n", "gp");
    const std::string text = top + ci + other + events + fresh + alert + app;

    // Emptying the branch removes it; the other parameters keep their places.
    ASSERT_NO_FATAL_FAILURE(open_item(text, 0));
    EXPECT_EQ(labels(), (std::vector<std::string>{"Name", "Branch"}));
    EXPECT_EQ(input(1)->text().toStdString(), "main");
    // Reads the texts of every label in the label-value rows, pairs in page order.
    auto details = [&] {
        std::vector<std::string> out;
        for (QWidget* row : root->current()->findChildren<QWidget*>("label-value"))
            for (auto* l : row->findChildren<QLabel*>()) out.push_back(l->text().toStdString());
        return out;
    };
    EXPECT_EQ(details(), (std::vector<std::string>{"Account", "GitHub Actions"}))
        << "named after its provider";
    // A blank branch deletes the branch line, and workflow stays right after repo.
    type(1, "  ");
    click("action");
    const std::string ci_after = item("ci", "github", "repo = \"o/r\"\nworkflow = \"ci.yml\"\n", "gh");
    EXPECT_EQ(config_file_text(), top + ci_after + other + events + fresh + alert + app);

    click("item-1");
    // The account is named differently from its provider, so both are shown: "Work · GitHub
    // Actions". For "gh", whose name is the provider's, only the name was shown.
    EXPECT_EQ(details(), (std::vector<std::string>{"Account", "Work \u00b7 GitHub Actions"}));
    // The trimmed branch is added after repo, since the item had none.
    type(1, "release ");
    click("action");
    const std::string other_after = item("other", "github", "repo = \"o/s\"\nbranch = \"release\"\n", "work");
    EXPECT_EQ(config_file_text(), top + ci_after + other_after + events + fresh + alert + app);

    // The stored window is selected; a pick is saved by Update only.
    click("item-2");
    // PostHog items with a minutes window offer a look-back choice, preset from the stored 1440.
    ASSERT_TRUE(current<items::ItemScreen>()->look_back());
    ASSERT_NE(root->current()->findChild<ui::Choice*>("look-back"), nullptr);
    EXPECT_EQ(root->current()->findChild<ui::Choice*>("look-back")->selected(), "1440");
    EXPECT_EQ(button("action"), nullptr);
    // Picking 60 marks the form changed, but nothing is written until Update.
    click("look-back-60");
    EXPECT_EQ(current<items::ItemScreen>()->minutes(), 60u);
    ASSERT_NE(button("action"), nullptr);
    current<items::ItemScreen>()->set_minutes("ninety");
    // After these two calls the window is 10080, saved as an integer with no quotes.
    current<items::ItemScreen>()->set_minutes("+10080");
    settle();
    EXPECT_EQ(current<items::ItemScreen>()->minutes(), 10080u);
    click("action");
    const std::string events_after = item("events", "posthog", "minutes = 10080\n", "ph");
    EXPECT_EQ(config_file_text(), top + ci_after + other_after + events_after + fresh + alert + app);

    // Without a stored window it counts as changed from the start, with the default one.
    click("item-3");
    EXPECT_EQ(current<items::ItemScreen>()->minutes(), 360u);
    ASSERT_NE(button("action"), nullptr);
    click("action");
    const std::string fresh_after = item("fresh", "posthog", "minutes = 360\n", "ph");
    EXPECT_EQ(config_file_text(), top + ci_after + other_after + events_after + fresh_after + alert + app);

    click("item-4");
    // The alert item has an alert_id, and the screen offers no look-back for it.
    EXPECT_FALSE(current<items::ItemScreen>()->look_back()) << "an alert has no window";
    EXPECT_EQ(widget("look-back"), nullptr);
    EXPECT_EQ(button("action"), nullptr);
    // Update was not clicked, so Back is used to return to the project for the next row.
    settings::Settings::back(root, 1);
    settle();

    click("item-5");
    // The Google Play item shows only its name as a field; the package is not editable here.
    EXPECT_EQ(labels(), (std::vector<std::string>{"Name"}));
    EXPECT_EQ(details(), (std::vector<std::string>{"Account", "Play \u00b7 Google Play"}));
    EXPECT_NE(button("delete-item"), nullptr);
    EXPECT_EQ(button("action"), nullptr);
}

TEST_F(ItemsTest, DeleteRemovesOnlyThatItem) {
    const std::string top = kTop + "account = []\n" + project("p1", "Web");
    const std::string a = site("<b>first</b> & co", "https://a.example/"),
                      b = site("second", "https://b.example/"), c = site("third", "https://c.example/");
    ASSERT_NO_FATAL_FAILURE(open_item(top + a + b + c, 0));
    EXPECT_EQ(title(), "<b>first</b> & co");
    click("delete-item");
    ASSERT_NE(dialog(), nullptr);
    auto* heading = dialog()->findChild<QLabel*>("dialog-title");
    auto* message = dialog()->findChild<QLabel*>("dialog-message");
    // The dialog quotes the item's name with its markup, and both labels are plain text (checked
    // below).
    EXPECT_EQ(heading->text().toStdString(), "Delete <b>first</b> & co");
    EXPECT_EQ(message->text().toStdString(),
              "This stops checking \"<b>first</b> & co\". Its account is not affected.");
    EXPECT_EQ(heading->textFormat(), Qt::PlainText);
    EXPECT_EQ(message->textFormat(), Qt::PlainText);
    // Cancel closes the dialog and leaves all three items in the file.
    QTest::mouseClick(dialog()->findChild<QPushButton*>("cancel"), Qt::LeftButton);
    settle();
    EXPECT_EQ(config_file_text(), top + a + b + c);
    settings::Settings::back(root, 1);
    settle();

    click("item-1");
    click("delete-item");
    // Deleting "second" (item-1) removes only its table; the file keeps a and c in order, and the
    // screen returns to the project.
    confirm_dialog();
    EXPECT_EQ(dialog(), nullptr);
    EXPECT_EQ(config_file_text(), top + a + c);
    EXPECT_EQ(root->history(), (Screens{screen::Project{"p1"}}));
    EXPECT_EQ(texts("row-title"), (std::vector<std::string>{"<b>first</b> & co", "third"}));
    // Indexes shift after a delete: item-1 now names "third".
    click("item-1");
    EXPECT_EQ(title(), "third");
}

TEST_F(ItemsTest, FailedUpdateAndDeleteShowTheBanner) {
    const std::string text =
        kTop + "account = []\n" + project("p1", "Web") + site("site", "https://a.example/");
    ASSERT_NO_FATAL_FAILURE(open_item(text, 0));
    const std::string edited = text + "\n";
    // The model still holds the old text, so both the update and the delete below are refused as
    // stale.
    write_config_file(edited);  // not reloaded: every save is refused
    type(0, "renamed");
    click("action");
    EXPECT_EQ(banner(), kRefusal);
    EXPECT_EQ(input(0)->text().toStdString(), "renamed");
    EXPECT_NE(current<items::ItemScreen>(), nullptr);
    // Clears the update's banner, so the banner checked after the delete comes from the delete.
    current<items::ItemScreen>()->clear_error();

    click("delete-item");
    confirm_dialog();
    // The confirm dialog closes even when the delete it asked for is refused.
    EXPECT_EQ(dialog(), nullptr) << "the dialog closes";
    EXPECT_EQ(banner(), kRefusal);
    EXPECT_NE(current<items::ItemScreen>(), nullptr);
    EXPECT_EQ(config_file_text(), edited);
}

TEST_F(ItemsTest, AScreenActsOnlyOnTheItemItWasOpenedFor) {
    const std::string top = kTop + "account = []\n" + project("p1", "Web");
    const std::string a = site("a", "https://a.example/"), b = site("b", "https://b.example/"),
                      c = site("c", "https://c.example/");
    // The first item removed by hand: index 1 now names c.
    ASSERT_NO_FATAL_FAILURE(open_item(top + a + b + c, 1));
    type(0, "b renamed");
    const std::string without_a = top + b + c;
    edit_by_hand(without_a);
    // The screen was opened for "b" at index 1; after the edit index 1 is "c", so the page empties
    // rather than show another item.
    expect_empty_page();
    // Neither call may rename or delete "c" now at that index; no dialog opens.
    current<items::ItemScreen>()->update();
    current<items::ItemScreen>()->confirm_delete();
    settle();
    EXPECT_EQ(dialog(), nullptr);
    EXPECT_EQ(config_file_text(), without_a);

    // The dialog was open when the file changed: confirming removes nothing.
    root->select(settings::selection::Project{"p1"});
    settle();
    click("item-0");
    click("delete-item");
    ASSERT_NE(dialog(), nullptr);
    // "b" was item-0 when the dialog opened; with "c" now at index 0, confirming must remove
    // nothing.
    const std::string reordered = top + c + b;
    edit_by_hand(reordered);
    confirm_dialog();
    EXPECT_EQ(config_file_text(), reordered);
    ASSERT_NE(current<items::ItemScreen>(), nullptr);
    expect_empty_page();

    // The item itself edited by hand at the same index: not the one the form started from either.
    root->select(settings::selection::Project{"p1"});
    settle();
    click("item-1");
    // The same index now holds an item whose name differs from the one the form opened with, so it
    // is treated as another item.
    const std::string retitled = top + c + site("b by hand", "https://b.example/");
    edit_by_hand(retitled);
    expect_empty_page();
    current<items::ItemScreen>()->update();
    settle();
    EXPECT_EQ(config_file_text(), retitled);

    // Reloaded without a change, or changed and changed back: the screen works on.
    root->select(settings::selection::Project{"p1"});
    settle();
    click("item-1");
    // A reload that changes nothing keeps the form, with the same fields.
    model->reload();
    settle();
    EXPECT_EQ(labels(), (std::vector<std::string>{"Name", "URL"}));
    edit_by_hand(top + c);
    expect_empty_page();
    // With the item back as it was when opened, the screen fills again and its Update works.
    edit_by_hand(retitled);
    EXPECT_EQ(title(), "b by hand");
    EXPECT_EQ(labels(), (std::vector<std::string>{"Name", "URL"}));
    type(0, "b2");
    click("action");
    EXPECT_EQ(config_file_text(), top + c + site("b2", "https://b.example/"));
}

// A value longer than its field is shown from its first characters, as a page opens, until the user moves
// the cursor: the painted field is the field scrolled to its start, not to its end.
TEST_F(ItemsTest, LongValuesAreShownFromTheirStart) {
    const std::string name =
        "API health endpoint of the storefront, checked through the load balancer in front of the cluster "
        "that serves the shop";
    const std::string url =
        "http://127.0.0.1:43855/down/for/a/long/while/behind/the/balancer/of/the/storefront/and/its/shop/"
        "health?probe=1";
    // Two window widths, so the check holds however much of the value fits.
    for (const int width : {900, 720}) {
        SCOPED_TRACE(width);
        // Each width opens the item afresh, so the first paint is the one the page opened with.
        open_item(kTop + "account = []\n" + project("p1", "Web") + site(name, url), 0);
        windows::settings_window()->resize(width, 620);
        settle();
        for (const auto& [position, text] : {std::pair<size_t, std::string>{0, name}, {1, url}}) {
            SCOPED_TRACE(text);
            QLineEdit* line = input(position);
            ASSERT_NE(line, nullptr);
            ASSERT_EQ(line->text().toStdString(), text);
            const QImage shown = view_support::painted(line);
            // Painting after moving to the end must differ from the first paint, showing the value
            // is longer than its field; moving home must match it, showing the page opened
            // scrolled to the start.
            line->end(false);
            const QImage at_end = view_support::painted(line);
            line->home(false);
            EXPECT_TRUE(at_end != shown) << "shown scrolled to its end, or the value fits its field";
            EXPECT_TRUE(view_support::painted(line) == shown) << "not shown from its start";
        }
    }
}

namespace {

// Counts matches that do not overlap, moving past each one. For example, "[[project]]" twice in a
// file gives 2.
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

}  // namespace

// Create on New Project and Add on the add-item forms, pressed twice in one turn of the event loop (the
// second press comes before the screen that the save leads to is shown): one save, one project or item.
class OneSavePerPress : public ItemsTest,
                        public ::testing::WithParamInterface<std::tuple<view_support::Press, std::string>> {};

TEST_P(OneSavePerPress, SavesOnce) {
    // way is how the button is pressed; form picks which form is filled, one of the three names
    // the suite is instantiated with.
    const auto& [way, form] = GetParam();
    const std::string top = kTop + account("gp", "Play", "googleplay") + project("p1", "Web");
    open_with(top + "service = []\n", screen::Project{"p1"});
    if (form == "new-project") {
        settings::Settings::navigate(root, screen::NewProject{});
        settle();
        ASSERT_NE(current<settings::projects::NewProject>(), nullptr);
        type(0, "Docs");
    } else {
        click("add-item");
        click(form == "add-check" ? "check-http" : "from-gp");
        type(0, "site");
        type(1, form == "add-check" ? "https://a.example/" : "com.example.app");
    }
    ASSERT_TRUE(button("action")->isEnabled());
    // Two presses in the chosen way, before settling, so both arrive before the screen changes.
    view_support::press(button("action"), way, 2);
    settle();

    const std::string text = config_file_text();
    if (form == "new-project") {
        // Two tables: the p1 that was already there and exactly one "Docs".
        EXPECT_EQ(occurrences(text, "[[project]]"), 2u) << text;
        EXPECT_EQ(occurrences(text, "name = \"Docs\""), 1u) << text;
        EXPECT_NE(current<settings::projects::ProjectScreen>(), nullptr);
    } else {
        // Exactly one service table, since the file started with "service = []" and none.
        EXPECT_EQ(occurrences(text, "[[service]]"), 1u) << text;
        EXPECT_EQ(root->history(), (Screens{screen::Project{"p1"}}));
    }
}

// Every way of pressing is combined with each of the three forms.
INSTANTIATE_TEST_SUITE_P(EveryPress, OneSavePerPress,
                         ::testing::Combine(::testing::ValuesIn(view_support::every_press),
                                            ::testing::Values("new-project", "add-check", "add-manual")),
                         [](const auto& info) {
                             std::string form = std::get<1>(info.param);
                             // Hyphens are removed because gtest names may hold only letters,
                             // digits and underscores; for example "add-check" becomes "addcheck"
                             // after the press's name and an underscore.
                             std::erase(form, '-');
                             return view_support::press_name(std::get<0>(info.param)) + "_" + form;
                         });

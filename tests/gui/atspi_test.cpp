// test-session: --x --no-keyring --no-watcher --no-notify
// What a screen reader reads over the accessibility bus itself, where Qt's bridge adds to what the widgets'
// interfaces tell: the roles and states of the popover's rows, the roles and names of the settings window's
// screen area and screens, the change of a busy button's state and of a sidebar entry's selection, a
// description's text, a field's attribute runs, a select's choice, a message told as a notification and a
// caption's relations once it was heard.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/opener.hpp"
#include "core/config.hpp"
#include "gui/popover.hpp"
#include "gui/settings_access.hpp"
#include "gui/settings_page.hpp"
#include "gui/sidebar.hpp"
#include "settings/settings.hpp"
#include "support/qt/screen_reader.hpp"
#include "view_support.hpp"

using namespace tarvelo;
using view_support::row;
using view_support::settle;
using view_support::wait_for;

namespace {

constexpr int kTransient = 28;  // ATSPI_STATE_TRANSIENT

// The reply to a call about the widget's object, made as a screen reader makes it: over the bus, to every
// connection that may answer for it, the first that does. The bridge answers on this thread, so the call
// waits with the event loop running.
std::optional<QDBusMessage> bus_ask_at(const QString& path, const QString& interface, const QString& method,
                                       const QList<QVariant>& arguments = {}) {
    QDBusConnection session = QDBusConnection::sessionBus();
    for (const QString& name : session.interface()->registeredServiceNames().value()) {
        if (!name.startsWith(QLatin1Char(':')) || name == session.baseService()) continue;
        QDBusMessage ask = QDBusMessage::createMethodCall(name, path, interface, method);
        ask.setArguments(arguments);
        QDBusPendingCall pending = session.asyncCall(ask, 5000);
        if (!wait_for([&] { return pending.isFinished(); })) continue;
        const QDBusMessage reply = pending.reply();
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) continue;
        return reply;
    }
    return std::nullopt;
}

std::optional<QDBusMessage> bus_ask(QWidget* w, const QString& interface, const QString& method,
                                    const QList<QVariant>& arguments = {}) {
    QAccessibleInterface* heard = QAccessible::queryAccessibleInterface(w);
    if (!heard) return std::nullopt;
    return bus_ask_at(QStringLiteral("/org/a11y/atspi/accessible/%1").arg(QAccessible::uniqueId(heard)),
                      interface, method, arguments);
}

// The state set the bridge gives for the widget.
std::optional<uint64_t> bus_state(QWidget* w) {
    const auto reply = bus_ask(w, QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("GetState"));
    if (!reply) return std::nullopt;
    QList<uint> words;
    reply->arguments().at(0).value<QDBusArgument>() >> words;
    if (words.size() != 2) return std::nullopt;
    return uint64_t(words[0]) | (uint64_t(words[1]) << 32);
}

// The role the bridge gives for the widget (AT-SPI's numbers), and its name.
std::optional<uint> bus_role(QWidget* w) {
    const auto reply = bus_ask(w, QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("GetRole"));
    if (!reply) return std::nullopt;
    return reply->arguments().at(0).toUInt();
}
std::string bus_name_at(const QString& path) {
    const auto reply =
        bus_ask_at(path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                   {QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("Name")});
    return reply ? reply->arguments().at(0).value<QDBusVariant>().variant().toString().toStdString()
                 : std::string("(no answer)");
}

// AT-SPI's roles.
constexpr uint kFiller = 20, kLabel = 29, kLayeredPane = 30, kPanel = 39, kLink = 88, kTableRow = 90,
               kComment = 97, kNotification = 101;

// The object path a screen reader knows the widget by.
QString path_of(QWidget* w) {
    return QStringLiteral("/org/a11y/atspi/accessible/%1")
        .arg(QAccessible::uniqueId(QAccessible::queryAccessibleInterface(w)));
}
std::string bus_name(QWidget* w) {
    return bus_name_at(path_of(w));
}

// The widget's relations as the bridge gives them: each relation's type and the object it names.
constexpr uint kLabelledBy = 2;  // ATSPI_RELATION_LABELLED_BY
std::vector<std::pair<uint, QString>> bus_relations(QWidget* w) {
    std::vector<std::pair<uint, QString>> relations;
    const auto reply =
        bus_ask(w, QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("GetRelationSet"));
    if (!reply) {
        relations.emplace_back(0, QStringLiteral("(no answer)"));
        return relations;
    }
    // a(ua(so)): each relation's type and the objects it names.
    const QDBusArgument set = reply->arguments().at(0).value<QDBusArgument>();
    set.beginArray();
    while (!set.atEnd()) {
        uint type = 0;
        set.beginStructure();
        set >> type;
        set.beginArray();
        while (!set.atEnd()) {
            QString bus;
            QDBusObjectPath target;
            set.beginStructure();
            set >> bus >> target;
            set.endStructure();
            relations.emplace_back(type, target.path());
        }
        set.endArray();
        set.endStructure();
    }
    set.endArray();
    return relations;
}

// What an event of the bus carries: a text as itself, an object as its path.
std::string carried(const QVariant& any) {
    const QVariant inner = any.value<QDBusVariant>().variant();
    if (inner.userType() == QMetaType::QString) return inner.toString().toStdString();
    if (inner.userType() == qMetaTypeId<QDBusArgument>()) {
        const QDBusArgument reference = inner.value<QDBusArgument>();
        QString bus;
        QDBusObjectPath path;
        reference.beginStructure();
        reference >> bus >> path;
        reference.endStructure();
        return "object " + path.path().toStdString();
    }
    return "(" + std::string(inner.typeName() ? inner.typeName() : "nothing") + ")";
}

// The events of one kind sent over the bus while it lives, of the objects they name: a state change as the
// state and whether it is on, any other as its detail and what it carries.
class BusEvents : public QObject {
    Q_OBJECT

public:
    explicit BusEvents(QString member) : member_(std::move(member)) {
        QDBusConnection::sessionBus().connect(QString(), QString(),
                                              QStringLiteral("org.a11y.atspi.Event.Object"), member_, this,
                                              SLOT(changed(QDBusMessage)));
    }
    ~BusEvents() override {
        QDBusConnection::sessionBus().disconnect(QString(), QString(),
                                                 QStringLiteral("org.a11y.atspi.Event.Object"), member_, this,
                                                 SLOT(changed(QDBusMessage)));
    }
    std::vector<std::string> of(const QString& path) const {
        std::vector<std::string> out;
        for (const auto& [at, change] : heard)
            if (at == path) out.push_back(change);
        return out;
    }
    // Every one, of any object.
    const std::vector<std::pair<QString, std::string>>& all() const { return heard; }

public slots:
    void changed(const QDBusMessage& message) {
        const QList<QVariant> args = message.arguments();
        if (args.size() < 4) return;
        const std::string detail = args.at(0).toString().toStdString();
        if (member_ == QLatin1String("StateChanged"))
            heard.emplace_back(message.path(), detail + " " + std::to_string(args.at(1).toInt()));
        else
            heard.emplace_back(message.path(), (detail.empty() ? "" : detail + " ") + carried(args.at(3)));
    }

private:
    QString member_;
    std::vector<std::pair<QString, std::string>> heard;
};

// A window with these controls one under the other, shown.
struct Shown {
    QWidget window;
    explicit Shown(std::initializer_list<QWidget*> controls) {
        auto* layout = new QVBoxLayout(&window);
        for (QWidget* c : controls) layout->addWidget(c);
        window.show();
        settle();
    }
};

}  // namespace

class AccessibilityBusTest : public view_support::ModelTest {
protected:
    // The settings window over a configuration of one project, Web ("p1"); none when it did not open.
    settings::Settings* open_settings_with_web() {
        config::Config c = config::default_config();
        c.projects = {{"p1", "Web"}};
        if (!config::save(c).ok()) return nullptr;
        model->reload();
        windows::open_settings_window();
        return windows::settings_view();
    }
};

// A popover row is kept across rounds and tells its changes: the bus never marks it transient (a
// snapshot a screen reader must not keep), with a link or without. A row with a link is a link; one
// without is a row, never a label, whose description a screen reader would not speak.
TEST_F(AccessibilityBusTest, PopoverRowsAreLinksOrRowsThatAreNotTransient) {
    ASSERT_TRUE(tarvelo::testing::screen_reader_present());
    model->store_statuses({row("deploy", Health::Failing, "Web", 0, "https://ci.example.org/7"),
                           row("db", Health::Warning, "Web")});
    QWidget window;
    window.resize(400, 554);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    popover::Actions actions;
    actions.open_url = [](const QUrl&) {};
    actions.open_settings = [] {};
    auto* view = new Popover(*model, &window, actions);
    layout->addWidget(view);
    window.show();
    settle();
    for (const auto& [id, role] : {std::pair{"row-0-0", kLink}, std::pair{"row-0-1", kTableRow}}) {
        SCOPED_TRACE(id);
        QWidget* row = view->findChild<QWidget*>(id);
        const std::optional<uint64_t> state = bus_state(row);
        ASSERT_TRUE(state.has_value());
        EXPECT_FALSE(*state & (uint64_t(1) << kTransient));
        EXPECT_EQ(bus_role(row), role);
        EXPECT_NE(bus_role(row), kLabel);
    }
}

// A round that re-sorts the rows around the focused one leaves the focus on it, and that row tells only
// what changed of its own item: it stays with the item rather than taking the texts of the item in its
// place. What else the round changes is told as text (the names and descriptions of the rows that show
// other items now, the summary, the footer, the window's name), never as a reference to an object.
TEST_F(AccessibilityBusTest, ARoundTellsTheFocusedRowItsOwnChangeAloneAndEveryChangeAsText) {
    ASSERT_TRUE(tarvelo::testing::screen_reader_present());
    std::vector<StatusRow> rows = {row("a", Health::Ok, "Web", 0, "https://ci.example.org/a"),
                                   row("b", Health::Ok, "Web"), row("c", Health::Ok, "Web")};
    auto store = [&] {
        std::vector<StatusRow> copy;
        for (const StatusRow& r : rows) copy.push_back(r.clone());
        model->store_statuses(std::move(copy));
        settle();
    };
    store();
    QWidget window;
    window.resize(400, 554);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    popover::Actions actions;
    actions.open_url = [](const QUrl&) {};
    actions.open_settings = [] {};
    auto* view = new Popover(*model, &window, actions);
    layout->addWidget(view);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QWidget* focused = view->findChild<QWidget*>(QStringLiteral("row-0-0"));
    ASSERT_NE(focused, nullptr);
    focused->setFocus(Qt::TabFocusReason);
    settle();
    const QString path = path_of(focused);
    const BusEvents properties(QStringLiteral("PropertyChange"));

    // c turns worse and stands first, the focused row going second with a; the same list again; then a
    // change of a's own, which its row tells after whatever the rounds before told.
    rows[2].health = Health::Warning;
    rows[2].detail = "#2 canceled";
    store();
    store();
    rows[0].detail = "#3 passed";
    store();
    EXPECT_TRUE(wait_for([&] { return !properties.of(path).empty(); }));
    settle();
    tarvelo::testing::keep_turning();

    EXPECT_EQ(properties.of(path), std::vector<std::string>{"accessible-description OK, Web, #3 passed"});
    EXPECT_EQ(QApplication::focusWidget(), focused);
    EXPECT_EQ(focused->objectName().toStdString(), "row-0-1");
    QWidget* first = view->findChild<QWidget*>(QStringLiteral("row-0-0"));
    QWidget* last = view->findChild<QWidget*>(QStringLiteral("row-0-2"));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(
        properties.of(path_of(first)),
        (std::vector<std::string>{"accessible-name c", "accessible-description Warning, Web, #2 canceled"}));
    EXPECT_EQ(properties.of(path_of(last)),
              (std::vector<std::string>{"accessible-name b", "accessible-description OK, Web, detail of b"}));
    EXPECT_EQ(properties.of(path_of(view->findChild<QWidget*>(QStringLiteral("summary")))),
              std::vector<std::string>{"accessible-name 1 warning"});
    EXPECT_EQ(properties.of(path_of(&window)), std::vector<std::string>{"accessible-name 1 warning"});
    for (const auto& [at, change] : properties.all())
        EXPECT_EQ(change.find("object "), std::string::npos) << at.toStdString() << ": " << change;
}

// The settings window's screen area is passed over, not a "layered pane" said each time the focus comes
// into it, and each screen is a panel named by its title, said as the focus comes into it. A screen
// reader reads a panel's labels out with it: a help text beneath a control, which it hears as the
// control's description, is a note instead.
TEST_F(AccessibilityBusTest, TheScreenAreaIsPassedOverAndAScreenIsAPanelNamedByItsTitle) {
    ASSERT_TRUE(tarvelo::testing::screen_reader_present());
    settings::Settings* root = open_settings_with_web();
    ASSERT_NE(root, nullptr);
    root->select(settings::selection::Project{"p1"});
    settle();
    QWidget* area = root->findChild<QWidget*>(QStringLiteral("settings-screen"));
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(bus_role(area), kFiller);
    EXPECT_NE(bus_role(area), kLayeredPane);
    EXPECT_EQ(bus_role(root->current()->page()), kPanel);
    EXPECT_EQ(bus_name(root->current()->page()), "Web");
    for (const char* help : {"Shown as a section title in the popover.",
                             "The sidebar and the popover list projects in this order."}) {
        SCOPED_TRACE(help);
        QLabel* shown = nullptr;
        for (QLabel* label : root->current()->findChildren<QLabel*>())
            if (label->text() == QString::fromUtf8(help)) shown = label;
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(bus_role(shown), kComment);
    }
    settings::Settings::navigate(settings::Handle(root), settings::screen::AddItem{"p1"});
    settle();
    EXPECT_EQ(bus_name(root->current()->page()), "Add Item");
}

// A button at work tells a screen reader so over the bus when its work starts and when it ends, as the
// object the reader knows it by; a render that sets the same state again tells nothing.
TEST_F(AccessibilityBusTest, ABusyButtonTellsWhenItsWorkStartsAndEnds) {
    ASSERT_TRUE(tarvelo::testing::screen_reader_present());
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* button = new ui::Button(QStringLiteral("check"), QStringLiteral("Check for updates"));
    layout->addWidget(button);
    window.show();
    settle();
    const QString path = path_of(button);
    const BusEvents changes(QStringLiteral("StateChanged"));
    button->set_loading(true);
    EXPECT_TRUE(wait_for([&] { return !changes.of(path).empty(); }));
    button->set_loading(true);
    button->set_loading(false);
    EXPECT_TRUE(wait_for([&] { return changes.of(path).size() >= 2; }));
    button->set_loading(false);
    settle();
    EXPECT_EQ(changes.of(path), (std::vector<std::string>{"busy 1", "busy 0"}));
}

// A changed description reaches a screen reader as its text, once: Qt's bridge alone would send a reference
// to the object instead, which a reader can't speak. Setting the same one again tells nothing. So for a
// field described, a settings row given another detail, and a popover row whose detail changes in a round.
TEST_F(AccessibilityBusTest, ADescriptionChangeCarriesItsText) {
    ASSERT_TRUE(tarvelo::testing::screen_reader_present());
    ui::hear_controls();
    auto* field = new QLineEdit;
    auto* settings_row =
        new ui::Row(QStringLiteral("item-0"), QStringLiteral("API"), QStringLiteral("Website"), std::nullopt);
    model->store_statuses({row("deploy", Health::Failing, "Web", 0, "https://ci.example.org/7")});
    popover::Actions actions;
    actions.open_url = [](const QUrl&) {};
    actions.open_settings = [] {};
    auto* view = new Popover(*model, nullptr, actions);
    view->setMinimumSize(400, 554);
    Shown shown{field, settings_row, view};
    QWidget* popover_row = view->findChild<QWidget*>(QStringLiteral("row-0-0"));
    ASSERT_NE(popover_row, nullptr);
    const BusEvents changes(QStringLiteral("PropertyChange"));
    struct Case {
        const char* name;
        QWidget* control;
        std::function<void()> change;
        std::string told;  // what the description holds once changed, or part of it
    };
    StatusRow recovered = row("deploy", Health::Ok, "Web", 0, "https://ci.example.org/7");
    recovered.detail = "all green";
    const std::vector<Case> cases = {
        {"field", field, [&] { ui::describe(field, QStringLiteral("GitLab rejected the credentials")); },
         "GitLab rejected the credentials"},
        {"settings row", settings_row,
         [&] { settings_row->set_content(QStringLiteral("API"), QStringLiteral("Port 443"), std::nullopt); },
         "Port 443"},
        {"popover row", popover_row, [&] { model->store_statuses({recovered}); }, "all green"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = path_of(c.control);
        c.change();
        EXPECT_TRUE(wait_for([&] { return !changes.of(path).empty(); }));
        c.change();
        settle();
        tarvelo::testing::keep_turning();
        const QAccessibleInterface* heard = QAccessible::queryAccessibleInterface(c.control);
        ASSERT_NE(heard, nullptr);
        const std::string now = heard->text(QAccessible::Description).toStdString();
        EXPECT_NE(now.find(c.told), std::string::npos) << now;
        EXPECT_EQ(changes.of(path), std::vector<std::string>{"accessible-description " + now});
    }
}

// A field's text, and a select's choice, are one run of attributes from any offset: a reader reads a text
// by its runs, and one empty run at each offset left out the last character.
TEST_F(AccessibilityBusTest, AFieldsTextIsOneRunOfAttributes) {
    ASSERT_TRUE(tarvelo::testing::screen_reader_present());
    ui::hear_controls();
    auto* field = new QLineEdit(QStringLiteral("Storefront"));
    auto* select = new ui::Select(QStringLiteral("select"), {QStringLiteral("Every minute")});
    select->show_index(0);
    Shown shown{field, select};
    for (auto [control, length] : {std::pair<QWidget*, int>{field, 10}, {select, 12}}) {
        for (const int offset : {0, 3, length - 1}) {
            SCOPED_TRACE(offset);
            const auto reply = bus_ask(control, QStringLiteral("org.a11y.atspi.Text"),
                                       QStringLiteral("GetAttributeRun"), {offset, false});
            ASSERT_TRUE(reply.has_value());
            ASSERT_EQ(reply->arguments().size(), 3);
            EXPECT_EQ(reply->arguments().at(1).toInt(), 0);
            EXPECT_EQ(reply->arguments().at(2).toInt(), length);
        }
    }
}

// A choice made with the list closed tells a reader the chosen entry, as the select's active descendant;
// a render that shows a choice tells nothing.
TEST_F(AccessibilityBusTest, ASelectChangedWithItsListClosedTellsTheChosenEntry) {
    ASSERT_TRUE(tarvelo::testing::screen_reader_present());
    auto* select = new ui::Select(QStringLiteral("select"),
                                  {QStringLiteral("Every minute"), QStringLiteral("Every 5 minutes")});
    select->show_index(0);
    Shown shown{select};
    shown.window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&shown.window));
    select->setFocus();
    settle();
    const QString path = path_of(select);
    const BusEvents changes(QStringLiteral("ActiveDescendantChanged"));
    QTest::keyClick(select, Qt::Key_Down);
    ASSERT_TRUE(wait_for([&] { return !changes.of(path).empty(); }));
    const std::string told = changes.of(path).front();
    ASSERT_EQ(told.rfind("object ", 0), 0u) << told;
    EXPECT_EQ(bus_name_at(QString::fromStdString(told.substr(7))), "Every 5 minutes");
    select->show_index(0);
    settle();
    tarvelo::testing::keep_turning();
    EXPECT_EQ(changes.of(path).size(), 1u);
}

// A choice made in the open list tells the select's chosen entry no more: the list told it as the user
// moved there, and the select tells it with its value as the focus comes back to it.
TEST_F(AccessibilityBusTest, ASelectPickedInItsOpenListTellsNoChosenEntry) {
    ASSERT_TRUE(tarvelo::testing::screen_reader_present());
    auto* select = new ui::Select(QStringLiteral("select"),
                                  {QStringLiteral("Every minute"), QStringLiteral("Every 5 minutes")});
    select->show_index(0);
    int picks = 0;
    QObject::connect(select, &QComboBox::activated, [&picks] { ++picks; });
    Shown shown{select};
    shown.window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&shown.window));
    select->setFocus();
    settle();
    const QString path = path_of(select);
    const BusEvents changes(QStringLiteral("ActiveDescendantChanged"));
    select->showPopup();
    ASSERT_TRUE(wait_for([&] { return select->view()->isVisible(); }));
    QTest::keyClick(select->view(), Qt::Key_Down);
    QTest::keyClick(select->view(), Qt::Key_Return);
    ASSERT_TRUE(wait_for([&] { return picks == 1; }));
    EXPECT_EQ(select->currentIndex(), 1);
    EXPECT_FALSE(select->view()->isVisible());
    settle();
    tarvelo::testing::keep_turning();
    EXPECT_EQ(changes.of(path), std::vector<std::string>{});
    // The list closed, a pick with the arrow keys is told again, once the focus is back on the select (its
    // window is active again after the list's, later on a busy machine).
    ASSERT_TRUE(wait_for([&] { return select->hasFocus(); }));
    QTest::keyClick(select, Qt::Key_Up);
    EXPECT_TRUE(wait_for([&] { return !changes.of(path).empty(); }));
}

// A message told to a reader shows as a notification named by it, which takes no focus or click; the next
// one takes its place.
TEST_F(AccessibilityBusTest, AnAnnouncementShowsAsANotification) {
    ASSERT_TRUE(tarvelo::testing::screen_reader_present());
    auto* button = new ui::Button(QStringLiteral("check"), QStringLiteral("Check for updates"));
    Shown shown{button};
    auto announcements = [&] {
        return shown.window.findChildren<QWidget*>(QStringLiteral("announcement"),
                                                   Qt::FindDirectChildrenOnly);
    };
    ui::announce(button, QStringLiteral("GitLab API 500"));
    ASSERT_EQ(announcements().size(), 1);
    QWidget* first = announcements().front();
    // Shown, which a reader hears it by.
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(bus_role(first), std::optional<uint>(kNotification));
    EXPECT_EQ(bus_name(first), "GitLab API 500");
    EXPECT_EQ(first->focusPolicy(), Qt::NoFocus);
    EXPECT_TRUE(first->testAttribute(Qt::WA_TransparentForMouseEvents));

    ui::announce(button, QStringLiteral("Couldn't check for updates: timed out"));
    settle();
    EXPECT_TRUE(first->isHidden());
    EXPECT_EQ(announcements().size(), 2);
    ui::announce(button, QStringLiteral("You're up to date"));
    settle();
    EXPECT_EQ(announcements().size(), 2);
    EXPECT_EQ(bus_name(announcements().back()), "You're up to date");
}

// A page is heard by its title: a new title is told a screen reader as the page's name changed, once; the
// same title set again tells nothing.
std::vector<std::pair<QObject*, QAccessible::Event>> told;
void record(QAccessibleEvent* event) {
    told.emplace_back(event->object(), event->type());
}

TEST_F(AccessibilityBusTest, APageTellsItsNewTitleOnce) {
    ui::hear_controls();
    auto* page = new ui::Page;
    page->set_title(QStringLiteral("Web"));
    Shown shown{page};
    told.clear();
    // What the page tells Qt's bridge, caught before it.
    const QAccessible::UpdateHandler bridge = QAccessible::installUpdateHandler(record);
    page->set_title(QStringLiteral("Add Item"));
    page->set_title(QStringLiteral("Add Item"));
    QAccessible::installUpdateHandler(bridge);
    size_t renamed = 0;
    for (const auto& [object, type] : told)
        if (object == page && type == QAccessible::NameChanged) ++renamed;
    EXPECT_EQ(renamed, 1u);
    EXPECT_EQ(bus_name(page), "Add Item");
}

// A value row's label labels its value: a screen reader finds the label in the value's relations and reads
// the two together, not the value alone among the screen's texts.
TEST_F(AccessibilityBusTest, AValueRowsLabelLabelsItsValue) {
    ASSERT_TRUE(tarvelo::testing::screen_reader_present());
    ui::hear_controls();
    QWidget* value_row = ui::label_value(QStringLiteral("Token"), QStringLiteral("Saved in your keyring"));
    Shown shown{value_row};
    const QList<QLabel*> labels = value_row->findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 2);
    QLabel* label = labels[0]->text() == QStringLiteral("Token") ? labels[0] : labels[1];
    QLabel* value = label == labels[0] ? labels[1] : labels[0];
    ASSERT_EQ(value->text(), QStringLiteral("Saved in your keyring"));
    EXPECT_EQ(bus_relations(value), (std::vector<std::pair<uint, QString>>{{kLabelledBy, path_of(label)}}));
}

// A caption is read out with its screen's panel as the focus comes into it: it stands in no relation.
// Once the focus has left a panel that showed it, its text is heard in the window: the caption, and one
// of the same text on another screen, is labelled by its panel, as a reader reads it with the panel rather
// than out again on a return. Its name stays its text; a caption of another text is not heard yet.
TEST_F(AccessibilityBusTest, ACaptionHeardInItsWindowIsLabelledByItsPanel) {
    ASSERT_TRUE(tarvelo::testing::screen_reader_present());
    ui::hear_controls();
    const QString note = QStringLiteral("An item is one thing that is checked.");
    auto* first = new ui::Page;
    first->set_title(QStringLiteral("Web"));
    auto* in_first = new QPushButton(QStringLiteral("Shop"));
    QWidget* caption = ui::caption(note);
    first->set_content({in_first, caption});
    auto* second = new ui::Page;
    second->set_title(QStringLiteral("Other"));
    QWidget* same = ui::caption(note);
    QWidget* other = ui::caption(QStringLiteral("Choose the repositories to watch in Other."));
    second->set_content({same, other});
    auto* outside = new QPushButton(QStringLiteral("Web"));
    Shown shown{first, second, outside};
    shown.window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&shown.window));
    using Relations = std::vector<std::pair<uint, QString>>;

    EXPECT_EQ(bus_relations(caption), Relations{});
    EXPECT_EQ(bus_role(caption), kLabel);
    in_first->setFocus(Qt::TabFocusReason);
    settle();
    EXPECT_EQ(bus_relations(caption), Relations{});
    outside->setFocus(Qt::TabFocusReason);
    settle();
    EXPECT_EQ(bus_relations(caption), (Relations{{kLabelledBy, path_of(first)}}));
    EXPECT_EQ(bus_name(caption), note.toStdString());
    EXPECT_EQ(bus_relations(same), (Relations{{kLabelledBy, path_of(second)}}));
    EXPECT_EQ(bus_relations(other), Relations{});
}

// A sidebar entry tells over the bus that it became the current one, and the one before that it no longer
// is. Enter on it keeps the focus there and tells the new screen by its title, as a notification.
TEST_F(AccessibilityBusTest, ASidebarEntryTellsItsSelectionAndEnterOnItTheNewScreen) {
    ASSERT_TRUE(tarvelo::testing::screen_reader_present());
    settings::Settings* root = open_settings_with_web();
    ASSERT_NE(root, nullptr);
    QWidget* window = root->window();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    auto* general = root->sidebar()->findChild<QWidget*>(QStringLiteral("nav-general"));
    auto* web = root->sidebar()->findChild<QWidget*>(QStringLiteral("nav-project-0"));
    ASSERT_NE(general, nullptr);
    ASSERT_NE(web, nullptr);
    web->setFocus(Qt::TabFocusReason);
    settle();
    const BusEvents states(QStringLiteral("StateChanged"));
    QTest::keyClick(web, Qt::Key_Return);
    settle();
    ASSERT_TRUE(std::holds_alternative<settings::selection::Project>(root->selection()));
    ASSERT_TRUE(wait_for([&] { return !states.of(path_of(web)).empty(); }));
    tarvelo::testing::keep_turning();
    EXPECT_EQ(states.of(path_of(web)), std::vector<std::string>{"selected 1"});
    EXPECT_EQ(states.of(path_of(general)), std::vector<std::string>{"selected 0"});
    EXPECT_EQ(window->focusWidget(), web);
    const QList<QWidget*> told =
        window->findChildren<QWidget*>(QStringLiteral("announcement"), Qt::FindDirectChildrenOnly);
    ASSERT_FALSE(told.isEmpty());
    EXPECT_TRUE(told.back()->isVisible());
    EXPECT_EQ(bus_role(told.back()), std::optional<uint>(kNotification));
    EXPECT_EQ(bus_name(told.back()), "Web");
}

#include "atspi_test.moc"

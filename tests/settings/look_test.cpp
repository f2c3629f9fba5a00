// test-session: --x --no-keyring --no-watcher --no-notify
// What the settings screens look like in the window's own size on a real X server: the width their content
// column takes, the catalog texts shown whole, the colours rows and buttons are painted in (read back from
// the painted pixels) in both looks, and the rows of the add-account flow.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QEnterEvent>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>
#include <algorithm>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include "app/opener.hpp"
#include "core/config.hpp"
#include "gui/settings_focus.hpp"
#include "gui/settings_page.hpp"
#include "gui/sidebar.hpp"
#include "gui/ui.hpp"
#include "gui/view_support.hpp"
#include "gui/windows.hpp"
#include "providers/catalog.hpp"
#include "settings/accounts.hpp"
#include "settings/settings.hpp"
#include "support/files.hpp"
#include "support/http_server.hpp"
#include "support/qt/screen_reader.hpp"

using namespace tarvelo;
using view_support::settle;
using view_support::wait_for;
namespace screen = settings::screen;

namespace {

// The value changes told of one control.
QObject* told_about = nullptr;
std::vector<std::string> told_values;

// What the widget paints of itself and its children, on nothing: no window background below it.
QImage painted(QWidget* w) {
    QImage image(w->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    w->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image.convertToFormat(QImage::Format_ARGB32);
}

// The unpremultiplied colour of the most opaque pixel the widget paints: for text, the colour its pen
// drew with.
QColor ink_of(QWidget* w) {
    const QImage image = painted(w);
    QColor best(0, 0, 0, 0);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() > best.alpha()) best = c;
        }
    return best;
}

// Colours equal up to the rounding of antialiased pixels.
::testing::AssertionResult near(const QColor& painted, const QColor& expected, int tolerance = 3) {
    const int d =
        std::max({std::abs(painted.red() - expected.red()), std::abs(painted.green() - expected.green()),
                  std::abs(painted.blue() - expected.blue())});
    if (d <= tolerance) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "painted " << painted.name().toStdString() << " (alpha " << painted.alpha() << "), expected "
           << expected.name().toStdString();
}

bool elided(const QLabel* label) {
    return label->fontMetrics().elidedText(label->text(), Qt::ElideRight, label->contentsRect().width()) !=
           label->text();
}

// What the tooltip of `w` reads with the pointer resting on it, as plain text and with its lines joined;
// nothing when no tooltip shows.
std::optional<QString> tooltip_of(QWidget* w) {
    QToolTip::hideText();
    const QPoint at = w->rect().center();
    QHelpEvent event(QEvent::ToolTip, at, w->mapToGlobal(at));
    QApplication::sendEvent(w, &event);
    if (!event.isAccepted() || !QToolTip::isVisible()) return std::nullopt;
    QTextDocument doc;
    if (Qt::mightBeRichText(QToolTip::text()))
        doc.setHtml(QToolTip::text());
    else
        doc.setPlainText(QToolTip::text());
    QString text = doc.toPlainText();
    text.remove(QChar::LineSeparator).remove(QLatin1Char('\n'));
    return text;
}

struct Look {
    ui::Look look;
    const char* name;
};
constexpr Look kLooks[] = {{ui::Look::Light, "light"}, {ui::Look::Dark, "dark"}};

// The rows of the add-account list, the add-item screen, a project and a token's several scopes.
struct RowScreen {
    settings::Screen screen;
    std::optional<providers::Scopes> scopes;  // the Connect screen turned into its choice list
};
const std::vector<RowScreen> kRowScreens{
    {screen::AddAccount{}, std::nullopt},
    {screen::AddItem{"p1"}, std::nullopt},
    {screen::Project{"p1"}, std::nullopt},
    {screen::Connect{"buildkite"}, providers::Scopes{{"acme", "Acme"}, {"", "No slug"}}},
};

class LookTest : public view_support::ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        config::Config c = config::default_config();
        c.projects = {{"p1", "Storefront"}};
        // One account of every provider, so every picker title shows on the add-item screen.
        for (const providers::ProviderInfo& p : providers::PROVIDERS)
            c.accounts.push_back(
                {std::string(p.kind) + "-1", std::string(p.name), std::string(p.kind), empty_extras()});
        for (config::Account& a : c.accounts)
            if (a.kind == "gitlab") a.extras["host"] = "https://a-rather-long-host-name.build.example.com";
        c.services.push_back(
            {"API", "p1", "http", std::nullopt, Extras{{"url", "https://api.example.com/health"}}});
        c.services.push_back({"Builds", "p1", "github", "github-1", Extras{{"repo", "acme/web"}}});
        ASSERT_TRUE(config::save(c).ok());
        model->reload();
        windows::open_settings_window();
        window = windows::settings_window();
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(wait_for([&] { return window->isVisible(); }));
        root = windows::settings_view();
        ASSERT_NE(root, nullptr);
        settle();
    }
    void TearDown() override {
        ui::set_look(ui::Look::Light);
        ModelTest::TearDown();
    }

    // The look as the user picks it: saved, then applied by the window's opener.
    void use_look(ui::Look look) {
        config::Config c = model->config_snapshot();
        c.appearance = look == ui::Look::Dark ? config::Appearance::Dark : config::Appearance::Light;
        ASSERT_TRUE(model->save_config(std::move(c)).ok());
        windows::open_settings_window();
        settle();
        ASSERT_EQ(ui::current_look(), look);
    }
    void show(settings::Screen s) {
        windows::open_settings_window(std::move(s));
        settle();
    }
    template <class T>
    std::vector<T*> shown(const QString& id) {
        std::vector<T*> out;
        for (T* w : root->current()->findChildren<T*>(id))
            if (w->isVisibleTo(root->current())) out.push_back(w);
        return out;
    }
    template <class T>
    T* one(const QString& id) {
        const std::vector<T*> all = shown<T>(id);
        return all.size() == 1 ? all[0] : nullptr;
    }

    std::vector<ui::Row*> shown_rows() {
        std::vector<ui::Row*> out;
        for (ui::Row* row : root->current()->findChildren<ui::Row*>())
            if (row->isVisibleTo(root->current())) out.push_back(row);
        return out;
    }

    // Shows the screen (a Connect screen with its scopes verified) and gives the rows it shows.
    std::vector<ui::Row*> rows_of(const RowScreen& s) {
        show(s.screen);
        if (s.scopes) {
            auto* connect = qobject_cast<settings::accounts::Connect*>(root->current());
            if (!connect) {
                ADD_FAILURE() << "not a Connect screen";
                return {};
            }
            connect->on_verified(*s.scopes);
            settle();
        }
        return shown_rows();
    }

    // Runs `check` on every row of every screen of rows.
    void for_every_row(const std::function<void(ui::Row*)>& check) {
        for (const RowScreen& s : kRowScreens) {
            const auto rows = rows_of(s);
            SCOPED_TRACE(root->current()->page()->title().toStdString());
            ASSERT_FALSE(rows.empty());
            for (ui::Row* row : rows) {
                SCOPED_TRACE(row->objectName().toStdString());
                check(row);
            }
        }
    }

    QWidget* window = nullptr;
    QPointer<settings::Settings> root;
};

}  // namespace

TEST_F(LookTest, TheColumnTakesTheWidthThereIsUpTo640) {
    ASSERT_EQ(window->size(), QSize(900, 620));
    const std::vector<settings::Screen> screens{screen::General{},
                                                screen::Updates{},
                                                screen::Project{"p1"},
                                                screen::NewProject{},
                                                screen::Account{"gitlab-1"},
                                                screen::ReplaceToken{"gitlab-1"},
                                                screen::AddAccount{},
                                                screen::Connect{"jenkins"},
                                                screen::Connect{"posthog"},
                                                screen::AddItem{"p1"},
                                                screen::AddCheck{"p1", "domain"},
                                                screen::AddManual{"p1", "googleplay-1"},
                                                screen::Item{0},
                                                screen::Item{1}};
    // The window's own size, then one narrower than the column's maximum.
    for (const int width : {900, 700}) {
        window->resize(width, 620);
        settle();
        for (const settings::Screen& s : screens) {
            show(s);
            SCOPED_TRACE(width);
            SCOPED_TRACE(root->current()->page()->title().toStdString());
            auto* body = one<QScrollArea>(QStringLiteral("page-body"));
            auto* column = one<QWidget>(QStringLiteral("page-column"));
            ASSERT_NE(body, nullptr);
            ASSERT_NE(column, nullptr);
            const int available = body->viewport()->width();
            EXPECT_GT(available, 400);
            EXPECT_EQ(column->width(), std::min(640, available));
            EXPECT_EQ(column->mapTo(body->viewport(), QPoint(0, 0)).x(), 0);
        }
    }
}

TEST_F(LookTest, CatalogTextsOnTheAddScreensAreShownWhole) {
    struct Case {
        settings::Screen screen;
        size_t rows;  // rows with a title and a second line
    };
    const Case cases[] = {
        {screen::AddAccount{}, providers::PROVIDERS.size()},
        {screen::AddItem{"p1"}, providers::CHECK_KINDS.size() + providers::PROVIDERS.size()},
    };
    for (const Case& c : cases) {
        show(c.screen);
        SCOPED_TRACE(root->current()->page()->title().toStdString());
        const auto titles = shown<QLabel>(QStringLiteral("row-title"));
        const auto details = shown<QLabel>(QStringLiteral("row-subtitle"));
        EXPECT_EQ(titles.size(), c.rows);
        EXPECT_EQ(details.size(), c.rows);
        for (const auto& labels : {titles, details})
            for (QLabel* label : labels) EXPECT_FALSE(elided(label)) << label->text().toStdString();
    }
}

TEST_F(LookTest, RowSubtitlesArePaintedMutedAndTitlesInTheTextColour) {
    const std::vector<std::pair<settings::Screen, QString>> cases{
        {screen::AddItem{"p1"}, QStringLiteral("check-http")},
        {screen::AddItem{"p1"}, QStringLiteral("from-github-1")},
        {screen::AddAccount{}, QStringLiteral("provider-github")},
        {screen::Project{"p1"}, QStringLiteral("item-0")},
    };
    for (const Look& look : kLooks) {
        use_look(look.look);
        const ui::Theme& t = ui::theme(look.look);
        for (const auto& [s, id] : cases) {
            show(s);
            SCOPED_TRACE(look.name);
            SCOPED_TRACE(id.toStdString());
            auto* row = one<QWidget>(id);
            ASSERT_NE(row, nullptr);
            auto* title = row->findChild<QLabel*>(QStringLiteral("row-title"));
            auto* subtitle = row->findChild<QLabel*>(QStringLiteral("row-subtitle"));
            ASSERT_NE(title, nullptr);
            ASSERT_NE(subtitle, nullptr);
            const QColor sub_ink = ink_of(subtitle), title_ink = ink_of(title);
            EXPECT_GT(sub_ink.alpha(), 200);
            EXPECT_TRUE(near(sub_ink, t.muted_foreground));
            EXPECT_TRUE(near(title_ink, t.foreground));
        }
    }
}

TEST_F(LookTest, ProviderAndScopeRowsAreRowsThatHighlightOnHover) {
    show(screen::AddAccount{});
    const auto rows =
        root->current()->findChildren<ui::Row*>(QRegularExpression(QStringLiteral("^provider-")));
    ASSERT_EQ(rows.size(), providers::PROVIDERS.size());
    for (const providers::ProviderInfo& p : providers::PROVIDERS) {
        SCOPED_TRACE(std::string(p.kind));
        auto* row =
            one<ui::Row>(QStringLiteral("provider-") + QString::fromUtf8(p.kind.data(), p.kind.size()));
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->title_label()->text().toStdString(), p.name);
        ASSERT_NE(row->detail_label(), nullptr);
        EXPECT_EQ(row->detail_label()->text().toStdString(), p.description);
        EXPECT_EQ(row->detail_label()->font().pixelSize(), ui::rem(0.75));
        // The name over its description, the chevron after both at the row's end.
        ASSERT_NE(row->end_label(), nullptr);
        EXPECT_LT(row->title_label()->geometry().bottom(), row->detail_label()->geometry().top() + 1);
        EXPECT_GE(row->end_label()->geometry().left(), row->detail_label()->geometry().right());
        EXPECT_GE(row->end_label()->geometry().left(), row->title_label()->geometry().right());
        EXPECT_GT(row->end_label()->geometry().right(), row->width() - ui::rem(1) - 16);
        EXPECT_GT(row->width(), 500);
    }

    settings::Settings::navigate(settings::Handle(root), screen::Connect{"buildkite"});
    settle();
    auto* connect = qobject_cast<settings::accounts::Connect*>(root->current());
    ASSERT_NE(connect, nullptr);
    connect->on_verified(providers::Scopes{{"acme", "Acme"}, {"", "No slug"}});
    settle();
    auto* first = one<ui::Row>(QStringLiteral("choice-0"));
    auto* second = one<ui::Row>(QStringLiteral("choice-1"));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->title_label()->text(), QStringLiteral("Acme"));
    ASSERT_NE(first->detail_label(), nullptr);
    EXPECT_EQ(first->detail_label()->text(), QStringLiteral("acme"));
    EXPECT_EQ(second->detail_label(), nullptr);

    for (const Look& look : kLooks) {
        SCOPED_TRACE(look.name);
        use_look(look.look);
        for (QString id : {QStringLiteral("choice-0"), QStringLiteral("choice-1")}) {
            auto* row = one<ui::Row>(id);
            ASSERT_NE(row, nullptr);
            const QPoint spot(4, row->height() / 2);
            EXPECT_EQ(painted(row).pixelColor(spot).alpha(), 0);
            const QPointF at(spot);
            QEnterEvent enter(at, at, QPointF(row->mapToGlobal(spot)));
            QApplication::sendEvent(row, &enter);
            EXPECT_TRUE(near(painted(row).pixelColor(spot), ui::theme(look.look).muted, 0));
            QEvent leave(QEvent::Leave);
            QApplication::sendEvent(row, &leave);
            EXPECT_EQ(painted(row).pixelColor(spot).alpha(), 0);
        }
    }
}

TEST_F(LookTest, EveryButtonThatOpensADeleteDialogIsPaintedDestructive) {
    const std::vector<std::pair<settings::Screen, QString>> cases{
        {screen::Project{"p1"}, QStringLiteral("delete-project")},
        {screen::Account{"github-1"}, QStringLiteral("remove-account")},
        {screen::Item{0}, QStringLiteral("delete-item")},
    };
    for (const Look& look : kLooks) {
        use_look(look.look);
        for (const auto& [s, id] : cases) {
            show(s);
            SCOPED_TRACE(look.name);
            SCOPED_TRACE(id.toStdString());
            auto* button = one<ui::Button>(id);
            ASSERT_NE(button, nullptr);
            const QImage image = painted(button);
            // Inside the border, above the label.
            EXPECT_TRUE(
                near(image.pixelColor(image.width() / 2, 3), ui::theme(look.look).destructive.background, 0));
        }
    }
}

// A row's name stands at the page's text size over its smaller detail: the same words painted in the
// detail's style come out lower than in the title's.
TEST_F(LookTest, RowTitlesArePaintedTallerThanTheirDetails) {
    for_every_row([](ui::Row* row) {
        if (!row->detail_label()) return;
        EXPECT_TRUE(view_support::title_stands_taller(row));
    });
}

// A screen reader hears each row as one button named by its title, its detail as the description; the
// labels and the icon inside are not read out apart from it, and pressing it does what a click does.
TEST_F(LookTest, RowsAreHeardByTheirTitleAndDetail) {
    for_every_row([](ui::Row* row) {
        QAccessibleInterface* heard = QAccessible::queryAccessibleInterface(row);
        ASSERT_NE(heard, nullptr);
        EXPECT_FALSE(row->title_label()->text().isEmpty());
        EXPECT_EQ(heard->text(QAccessible::Name), row->title_label()->text());
        EXPECT_EQ(heard->text(QAccessible::Description),
                  row->detail_label() ? row->detail_label()->text() : QString());
        EXPECT_EQ(heard->role(), QAccessible::Button);
        EXPECT_FALSE(heard->state().checkable);
        EXPECT_EQ(heard->childCount(), 0);
    });
    show(screen::AddAccount{});
    EXPECT_EQ(shown_rows().size(), providers::PROVIDERS.size());
    auto* github = one<ui::Row>(QStringLiteral("provider-github"));
    ASSERT_NE(github, nullptr);
    QAccessibleInterface* heard = QAccessible::queryAccessibleInterface(github);
    ASSERT_NE(heard, nullptr);
    EXPECT_EQ(heard->text(QAccessible::Name).toStdString(), providers::provider_name("github"));
    ASSERT_NE(heard->actionInterface(), nullptr);
    ASSERT_TRUE(heard->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    heard->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    settle();
    EXPECT_EQ(root->history().back(), (settings::Screen{screen::Connect{"github"}}));
}

namespace {

// What a screen reader is given of a control: name, role, checked or not, the label it is labelled by, and
// its description.
struct Heard {
    QString name;
    QAccessible::Role role;
    bool checked = false;
    QString labelled_by = {};
    QString description = {};
    bool operator==(const Heard&) const = default;
};

void PrintTo(const Heard& h, std::ostream* out) {
    *out << "{\"" << h.name.toStdString() << "\", role " << h.role << (h.checked ? ", checked" : "")
         << ", labelled by \"" << h.labelled_by.toStdString() << "\", \"" << h.description.toStdString()
         << "\"}";
}

Heard heard_of(QWidget* w) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    if (!a) return {QStringLiteral("(nothing)"), QAccessible::NoRole};
    Heard h{a->text(QAccessible::Name),
            a->role(),
            bool(a->state().checked),
            {},
            a->text(QAccessible::Description)};
    for (const auto& [label, relation] : a->relations(QAccessible::Label))
        h.labelled_by += label->text(QAccessible::Name);
    return h;
}

// Every control the current screen shows (buttons, fields, selects and groups of choices), as heard, in
// the order of their names.
std::vector<Heard> heard_controls(QWidget* view) {
    std::vector<Heard> out;
    for (QWidget* w : view->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(view)) continue;
        if (qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) || qobject_cast<QComboBox*>(w) ||
            qobject_cast<QPlainTextEdit*>(w) || qobject_cast<ui::Choice*>(w))
            out.push_back(heard_of(w));
    }
    std::sort(out.begin(), out.end(), [](const Heard& a, const Heard& b) {
        return std::pair(a.name, int(a.role)) < std::pair(b.name, int(b.role));
    });
    return out;
}

}  // namespace

// Every control of the General screen, an item's screen and the connect forms is named by its visible
// label and labelled by it, with its help as the description and nothing else (a filled field without
// help is not described by its hidden placeholder); the appearance and region buttons are radio buttons,
// the chosen one checked.
TEST_F(LookTest, ControlsAreHeardByTheirLabels) {
    using A = QAccessible;
    const auto help = [](std::string_view text) {
        return QString::fromUtf8(text.data(), qsizetype(text.size()));
    };
    const QString keyring = QStringLiteral("It is saved in your keyring once the connection works.");
    const Heard connect{QStringLiteral("Connect"), A::Button};
    struct Case {
        settings::Screen screen;
        const char* click;  // a button clicked before listening, or none
        std::vector<Heard> heard;
    };
    const Case cases[] = {
        {screen::General{},
         nullptr,
         {{QStringLiteral("Appearance"), A::Grouping, false, QStringLiteral("Appearance"),
           QStringLiteral("Light, dark, or whatever your desktop is set to.")},
          {QStringLiteral("Check"), A::ComboBox, false, QStringLiteral("Check"),
           QStringLiteral("How often tarvelo looks at everything. Slow-changing items are checked less often "
                          "than this.")},
          {QStringLiteral("Dark"), A::RadioButton},
          {QStringLiteral("Light"), A::RadioButton},
          {QStringLiteral("Notify when something fails"), A::CheckBox, true,
           QStringLiteral("Notify when something fails"),
           QStringLiteral("You're alerted after two failed checks in a row, and again when it recovers.")},
          {QStringLiteral("System"), A::RadioButton, true}}},
        {screen::Item{1},
         nullptr,
         {{QStringLiteral("Branch"), A::EditableText, false, QStringLiteral("Branch"),
           help(providers::provider_info("github")->item_option.help)},
          {QStringLiteral("Delete Item"), A::Button},
          {QStringLiteral("Name"), A::EditableText, false, QStringLiteral("Name"),
           QStringLiteral("Shown in the popover. Renaming doesn't change what is checked.")}}},
        {screen::Item{0},
         nullptr,
         {{QStringLiteral("Delete Item"), A::Button},
          {QStringLiteral("Name"), A::EditableText, false, QStringLiteral("Name"),
           QStringLiteral("Shown in the popover. Renaming doesn't change what is checked.")},
          {QStringLiteral("URL"), A::EditableText, false, QStringLiteral("URL")}}},
        {screen::Connect{"posthog"},
         "custom",
         {{QStringLiteral("API token"), A::EditableText, false, QStringLiteral("API token"),
           QStringLiteral("Read-only scopes are enough. ") + keyring},
          connect,
          {QStringLiteral("Custom"), A::RadioButton, true},
          {QStringLiteral("EU"), A::RadioButton},
          {QStringLiteral("Host"), A::EditableText, false, QStringLiteral("Host"),
           QStringLiteral("The address of your self-hosted PostHog.")},
          {QStringLiteral("Region"), A::Grouping, false, QStringLiteral("Region")},
          {QStringLiteral("US"), A::RadioButton}}},
        {screen::Connect{"jenkins"},
         nullptr,
         {{QStringLiteral("API token"), A::EditableText, false, QStringLiteral("API token"),
           QStringLiteral("It is used with your user name. ") + keyring},
          // Without help, no description: the placeholder is an example, and hidden once there is text.
          {QStringLiteral("Address"), A::EditableText, false, QStringLiteral("Address")},
          connect,
          {QStringLiteral("User name"), A::EditableText, false, QStringLiteral("User name")}}},
    };
    for (const Case& c : cases) {
        show(c.screen);
        if (c.click) {
            QAbstractButton* button = nullptr;
            for (QAbstractButton* b : root->current()->findChildren<QAbstractButton*>())
                if (b->objectName().endsWith(QLatin1Char('-') + QLatin1String(c.click))) button = b;
            ASSERT_NE(button, nullptr) << c.click;
            button->click();
            settle();
        }
        SCOPED_TRACE(root->current()->page()->title().toStdString());
        EXPECT_EQ(heard_controls(root->current()), c.heard);
    }
}

// The interval select tells its choice as a desktop's combo box does: named by its label whatever is
// chosen, with the chosen interval as its value and its text, and the entry of its list that is chosen
// selected, that one alone, while the list is closed. A pick is told as a change of its value; a render
// that changes nothing tells nothing.
TEST_F(LookTest, TheIntervalSelectTellsItsChoice) {
    ASSERT_TRUE(tarvelo::testing::screen_reader_present());
    show(screen::General{});
    auto* select = one<QComboBox>(QStringLiteral("select"));
    ASSERT_NE(select, nullptr);
    QAccessibleInterface* heard = QAccessible::queryAccessibleInterface(select);
    ASSERT_NE(heard, nullptr);
    QAccessible::installUpdateHandler([](QAccessibleEvent* event) {
        if (event->type() == QAccessible::ValueChanged && event->object() == told_about)
            told_values.push_back(
                static_cast<QAccessibleValueChangeEvent*>(event)->value().toString().toStdString());
    });
    told_about = select;
    told_values.clear();
    const std::pair<const char*, const char*> picks[] = {
        {"Every minute", "Every 5 minutes"}, {"Every 5 minutes", "Every hour"}, {"Every hour", nullptr}};
    for (const auto& [then, next] : picks) {
        SCOPED_TRACE(then);
        EXPECT_EQ(heard->text(QAccessible::Name).toStdString(), "Check");
        EXPECT_EQ(heard->text(QAccessible::Value).toStdString(), then);
        QAccessibleTextInterface* text = heard->textInterface();
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->text(0, text->characterCount()).toStdString(), then);
        ASSERT_EQ(heard->childCount(), 1);
        QAccessibleInterface* list = heard->child(0);
        ASSERT_NE(list, nullptr);
        std::vector<std::string> selected;
        for (int i = 0; i < list->childCount(); ++i)
            if (list->child(i)->state().selected)
                selected.push_back(list->child(i)->text(QAccessible::Name).toStdString());
        EXPECT_EQ(selected, std::vector<std::string>{then});
        // Poll rounds render the screen again: nothing to tell.
        told_values.clear();
        model->store_statuses({});
        settle();
        EXPECT_TRUE(told_values.empty());
        select->setFocus(Qt::TabFocusReason);
        QTest::keyClick(select, Qt::Key_Down);
        settle();
        // The last entry: Down goes nowhere.
        EXPECT_EQ(told_values, next ? std::vector<std::string>{next} : std::vector<std::string>{});
    }
    QAccessible::installUpdateHandler(nullptr);
    EXPECT_EQ(model->config_snapshot().interval_secs, 3600u);
}

// Of the sidebar's entries, a screen reader hears the current one selected, and that one alone.
TEST_F(LookTest, OnlyTheCurrentSidebarEntryIsHeardSelected) {
    const std::pair<settings::Screen, const char*> cases[] = {
        {screen::General{}, "nav-general"},
        {screen::Project{"p1"}, "nav-project-0"},
        {screen::Account{std::string(providers::PROVIDERS.front().kind) + "-1"}, "nav-account-0"},
        {screen::AddAccount{}, nullptr},
    };
    for (const auto& [s, current] : cases) {
        show(s);
        SCOPED_TRACE(current ? current : "none");
        std::vector<std::string> selected;
        for (ui::SidebarButton* entry : root->sidebar()->entries()) {
            QAccessibleInterface* heard = QAccessible::queryAccessibleInterface(entry);
            ASSERT_NE(heard, nullptr);
            if (heard->state().selected) selected.push_back(entry->objectName().toStdString());
        }
        EXPECT_EQ(selected, current ? std::vector<std::string>{current} : std::vector<std::string>{});
    }
}

// Picking another appearance tells a screen reader that both buttons changed, as radio buttons do.
TEST_F(LookTest, APickedAppearanceIsAnnounced) {
    ASSERT_TRUE(tarvelo::testing::screen_reader_present());
    show(screen::General{});
    static std::vector<QObject*> changed;
    changed.clear();
    QAccessible::installUpdateHandler([](QAccessibleEvent* event) {
        if (event->type() == QAccessible::StateChanged &&
            static_cast<QAccessibleStateChangeEvent*>(event)->changedStates().checked)
            changed.push_back(event->object());
    });
    auto* light = one<QAbstractButton>(QStringLiteral("appearance-light"));
    ASSERT_NE(light, nullptr);
    light->click();
    settle();
    QAccessible::installUpdateHandler(nullptr);
    std::vector<QObject*> expected{one<QAbstractButton>(QStringLiteral("appearance-system")), light};
    std::sort(changed.begin(), changed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(changed, expected);
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(light)->state().checked);
}

TEST_F(LookTest, TheNotificationsSwitchShowsBothStatesOnItsCard) {
    show(screen::General{});
    for (const Look& look : kLooks) {
        use_look(look.look);
        for (const bool on : {false, true}) {
            SCOPED_TRACE(look.name);
            SCOPED_TRACE(on ? "on" : "off");
            config::Config c = model->config_snapshot();
            c.notifications = on;
            ASSERT_TRUE(model->save_config(std::move(c)).ok());
            settle();
            auto* toggle = one<QAbstractButton>(QStringLiteral("notifications"));
            ASSERT_NE(toggle, nullptr);
            ASSERT_EQ(toggle->isChecked(), on);
            QWidget* view = root->current();
            const QImage image = painted(view);
            const int w = toggle->width(), h = toggle->height();
            auto at = [&](int x, int y) { return image.pixelColor(toggle->mapTo(view, QPoint(x, y))); };
            const QColor card = at(-4, h / 2);
            // The middle of the track's top edge, inside the room for the focus ring.
            const QColor edge = at(w / 2, ui::focus_ring_width + 1);
            const QColor knob = on ? at(w - h / 2, h / 2) : at(h / 2, h / 2);
            const QColor track = on ? at(h / 2, h / 2) : at(w - h / 2, h / 2);
            EXPECT_GE(view_support::contrast(edge, card), 3.0)
                << edge.name().toStdString() << " on " << card.name().toStdString();
            EXPECT_GE(view_support::contrast(knob, track), 3.0)
                << knob.name().toStdString() << " on " << track.name().toStdString();
        }
    }
}

TEST_F(LookTest, AScrollBarsThumbIsWhatStandsOut) {
    window->resize(900, 440);
    for (const Look& look : kLooks) {
        use_look(look.look);
        show(screen::AddAccount{});
        SCOPED_TRACE(look.name);
        auto* body = one<QScrollArea>(QStringLiteral("page-body"));
        ASSERT_NE(body, nullptr);
        QScrollBar* bar = body->verticalScrollBar();
        ASSERT_TRUE(bar->isVisibleTo(window));
        QStyleOptionSlider option;
        option.initFrom(bar);
        option.subControls = QStyle::SC_All;
        option.orientation = bar->orientation();
        option.minimum = bar->minimum();
        option.maximum = bar->maximum();
        option.sliderPosition = bar->sliderPosition();
        option.sliderValue = bar->value();
        option.singleStep = bar->singleStep();
        option.pageStep = bar->pageStep();
        const QRect thumb =
            bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar);
        const QRect rest =
            bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarAddPage, bar);
        ASSERT_GT(rest.height(), 4);
        QWidget* view = root->current();
        const QImage image = painted(view);
        auto at = [&](QPoint p) { return image.pixelColor(bar->mapTo(view, p)); };
        const QColor thumb_colour = at(thumb.center()), track = at(rest.center());
        const QColor page = ui::theme(look.look).background;
        EXPECT_GE(view_support::contrast(thumb_colour, track), 3.0)
            << thumb_colour.name().toStdString() << " on " << track.name().toStdString();
        EXPECT_GE(view_support::contrast(thumb_colour, page), 3.0) << thumb_colour.name().toStdString();
    }
}

TEST_F(LookTest, ATextFieldsEdgeStandsOutFromThePage) {
    const std::vector<settings::Screen> screens{screen::NewProject{}, screen::Connect{"jenkins"},
                                                screen::Item{0}};
    for (const Look& look : kLooks) {
        use_look(look.look);
        for (const settings::Screen& s : screens) {
            show(s);
            SCOPED_TRACE(look.name);
            SCOPED_TRACE(root->current()->page()->title().toStdString());
            if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
            const auto fields = shown<QLineEdit>(QString());
            ASSERT_FALSE(fields.empty());
            QWidget* view = root->current();
            const QImage image = painted(view);
            for (QLineEdit* field : fields) {
                const int w = field->width(), h = field->height();
                auto at = [&](int x, int y) { return image.pixelColor(field->mapTo(view, QPoint(x, y))); };
                // Down the middle of the left edge and across the middle of the top edge.
                for (const auto& [edge, page] :
                     {std::pair{at(0, h / 2), at(-1, h / 2)}, {at(w / 2, 0), at(w / 2, -1)}}) {
                    EXPECT_EQ(page.name().toStdString(),
                              ui::theme(look.look).background.name().toStdString());
                    EXPECT_GE(view_support::contrast(edge, page), 3.0)
                        << edge.name().toStdString() << " on " << page.name().toStdString();
                }
            }
        }
    }
}

// A text cut with "…" tells itself whole in a tooltip, as plain text: a long item name and its address on
// a project's row, the project's name in the header and in the sidebar. A text shown whole has none.
TEST_F(LookTest, ACutTextTellsItsWholeTextInItsTooltip) {
    const std::string project = "Storefront <b>checkout</b> & payments of the European regions, production";
    const std::string name = "Checkout API health endpoint behind the regional load balancer & <i>cache</i>";
    const std::string url = "https://checkout.example.com/api/v2/health?region=eu-central-1&deep=true";
    config::Config c = model->config_snapshot();
    c.projects[0].name = project;
    c.services.push_back({name, "p1", "http", std::nullopt, Extras{{"url", url}}});
    ASSERT_TRUE(model->save_config(std::move(c)).ok());
    window->resize(720, 620);
    show(screen::Project{"p1"});
    auto* long_row = one<ui::Row>(QStringLiteral("item-2"));
    auto* short_row = one<ui::Row>(QStringLiteral("item-0"));
    auto* title = one<ui::ElidedLabel>(QStringLiteral("page-title"));
    ASSERT_NE(long_row, nullptr);
    ASSERT_NE(short_row, nullptr);
    ASSERT_NE(title, nullptr);
    ASSERT_NE(long_row->detail_label(), nullptr);
    ui::SidebarButton* entry = nullptr;
    for (ui::SidebarButton* b : root->sidebar()->entries())
        if (b->label().toStdString() == project) entry = b;
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(long_row->detail_label()->text().contains(QString::fromStdString(url)));
    struct Case {
        const char* what;
        QWidget* target;
        std::optional<QString> tip;
    };
    const Case cases[] = {
        {"item name", long_row->title_label(), QString::fromStdString(name)},
        {"item address", long_row->detail_label(), long_row->detail_label()->text()},
        {"header", title, QString::fromStdString(project)},
        {"sidebar", entry, QString::fromStdString(project)},
        {"short name", short_row->title_label(), std::nullopt},
        {"short address", short_row->detail_label(), std::nullopt},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        if (auto* label = dynamic_cast<ui::ElidedLabel*>(k.target)) {
            EXPECT_EQ(label->cut(), k.tip.has_value()) << label->shown_text().toStdString();
        }
        const std::optional<QString> tip = tooltip_of(k.target);
        EXPECT_EQ(tip.has_value(), k.tip.has_value());
        if (tip && k.tip) {
            EXPECT_EQ(tip->toStdString(), k.tip->toStdString());
        }
    }
    // The keyboard is told the same: a control that cuts a text shows it whole as Tab brings the focus.
    const Case focused[] = {
        {"item row", long_row, QString::fromStdString(name) + long_row->detail_label()->text()},
        {"sidebar", entry, QString::fromStdString(project)},
        {"short row", short_row, std::nullopt},
    };
    for (const Case& k : focused) {
        SCOPED_TRACE(k.what);
        QToolTip::hideText();
        k.target->setFocus(Qt::TabFocusReason);
        settle();
        ASSERT_TRUE(k.target->hasFocus());
        EXPECT_EQ(QToolTip::isVisible(), k.tip.has_value());
        if (k.tip && QToolTip::isVisible()) {
            QTextDocument doc;
            doc.setHtml(QToolTip::text());
            QString shown = doc.toPlainText();
            shown.remove(QChar::LineSeparator).remove(QLatin1Char('\n'));
            EXPECT_EQ(shown.toStdString(), k.tip->toStdString());
        }
    }
    QToolTip::hideText();
}

namespace {

// The alerts a screen reader is sent, in the order they come.
std::vector<QObject*>& alerts() {
    static std::vector<QObject*> seen;
    return seen;
}

// Catches the alerts the widgets send a screen reader, for as long as it lives.
class HeardAlerts {
public:
    HeardAlerts() {
        alerts().clear();
        QAccessible::installUpdateHandler([](QAccessibleEvent* event) {
            if (event->type() == QAccessible::Alert) alerts().push_back(event->object());
        });
    }
    ~HeardAlerts() { QAccessible::installUpdateHandler(nullptr); }
    HeardAlerts(const HeardAlerts&) = delete;
    HeardAlerts& operator=(const HeardAlerts&) = delete;
};

}  // namespace

// A refused token, a failed listing and a failed save, as a screen reader is given them: each is an alert
// named by its text, announced once as it comes up, and a Tab stop. From the button that acted (by Enter)
// the focus goes to the error; a button at work keeps the focus until then. The refused token also
// describes the token field.
TEST_F(LookTest, TheErrorsAreHeard) {
    ASSERT_TRUE(tarvelo::testing::screen_reader_present());
    tarvelo::testing::HttpServer server;
    view_support::Gate verify_gate;
    server.on("GET", "/api/v4/user", [opened = verify_gate.opened()](const tarvelo::testing::Request&) {
        opened.wait();
        return tarvelo::testing::Reply::with_status(401);
    });
    auto focus = [this] { return window->focusWidget(); };
    // Enter on the screen's main button.
    auto enter_on_action = [&] {
        auto* action = one<ui::Button>(QStringLiteral("action"));
        ASSERT_NE(action, nullptr);
        ASSERT_TRUE(action->isEnabled());
        action->setFocus();
        QTest::keyClick(action, Qt::Key_Return);
        settle();
    };
    auto inputs = [this](QLineEdit::EchoMode mode) {
        std::vector<QLineEdit*> out;
        for (QLineEdit* e : shown<QLineEdit>(QString()))
            if (e->echoMode() == mode) out.push_back(e);
        return out;
    };

    struct Case {
        std::string name;
        std::function<void()> provoke;
        QString element;
        std::string text;
        bool focused;  // the focus goes to it
    };
    const Case cases[] = {
        {"refused token",
         [&] {
             show(screen::Connect{"gitlab"});
             const std::vector<QLineEdit*> hosts = inputs(QLineEdit::Normal);
             const std::vector<QLineEdit*> tokens = inputs(QLineEdit::Password);
             ASSERT_EQ(hosts.size(), 1u);
             ASSERT_EQ(tokens.size(), 1u);
             // GitLab is asked at the host the form names: the loopback service.
             hosts[0]->setText(QString::fromStdString(server.origin()));
             tokens[0]->setText(QStringLiteral("glpat-wrong"));
             settle();
             enter_on_action();
             ASSERT_TRUE(server.wait_for_requests(1));
             settle();
             auto* busy = qobject_cast<ui::Button*>(focus());
             ASSERT_NE(busy, nullptr);
             EXPECT_EQ(busy->objectName().toStdString(), "action");
             QAccessibleInterface* heard = QAccessible::queryAccessibleInterface(busy);
             EXPECT_TRUE(heard->state().busy);
             EXPECT_EQ(heard->text(QAccessible::Name).toStdString(), "Connect");
             verify_gate.open();
             ASSERT_TRUE(wait_for([&] { return root->current()->error().has_value(); }));
             settle();
             QAccessibleInterface* field = QAccessible::queryAccessibleInterface(tokens[0]);
             EXPECT_EQ(field->text(QAccessible::Description).toStdString(),
                       "GitLab rejected the credentials");
         },
         QStringLiteral("page-error"), "GitLab rejected the credentials", true},
        {"failed listing",
         [&] {
             show(screen::PickRemote{"p1", "gone-1"});
             ASSERT_TRUE(wait_for([&] { return one<QLabel>(QStringLiteral("listing-error")) != nullptr; }));
             settle();
         },
         QStringLiteral("listing-error"), "that account no longer exists", false},
        {"failed save",
         [&] {
             show(screen::NewProject{});
             const std::vector<QLineEdit*> names = inputs(QLineEdit::Normal);
             ASSERT_EQ(names.size(), 1u);
             names[0]->setText(QStringLiteral("Docs"));
             settle();
             // Changed on disk since it was read: the save is refused.
             tarvelo::testing::write_config_file(tarvelo::testing::config_file_text() + "\n");
             enter_on_action();
         },
         QStringLiteral("page-error"),
         "services.toml changed since tarvelo read it, so it won't overwrite it. Reopen Settings to load it.",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HeardAlerts heard;
        c.provoke();
        QWidget* error = one<QWidget>(c.element);
        ASSERT_NE(error, nullptr);
        QAccessibleInterface* alert = QAccessible::queryAccessibleInterface(error);
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->role(), QAccessible::AlertMessage);
        EXPECT_EQ(alert->text(QAccessible::Name).toStdString(), c.text);
        EXPECT_EQ(alerts(), std::vector<QObject*>{error});
        const std::vector<QWidget*> stops = ui::tab_stops(root->current());
        EXPECT_NE(std::find(stops.begin(), stops.end(), error), stops.end());
        if (c.focused) {
            EXPECT_EQ(focus(), error);
        }
    }
}
// The error banner's message reads at 4.5:1 or more on the banner's tint, as the page paints them, in both
// looks.
TEST_F(LookTest, TheErrorBannersMessageReadsAtFourAndAHalfToOne) {
    for (const Look& look : kLooks) {
        SCOPED_TRACE(look.name);
        use_look(look.look);
        show(screen::NewProject{});
        root->current()->set_error("services.toml changed since tarvelo read it");
        root->current()->schedule_render();
        settle();
        auto* banner = one<ui::ErrorBanner>(QStringLiteral("page-error"));
        ASSERT_NE(banner, nullptr);
        auto* text = banner->findChild<QLabel*>(QStringLiteral("page-error-text"));
        ASSERT_NE(text, nullptr);
        // The page under the banner, as the window shows it.
        ui::Page* page = root->current()->page();
        const QImage image = page->grab(QRect(banner->mapTo(page, QPoint(0, 0)), banner->size()))
                                 .toImage()
                                 .convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(image.size(), banner->size());
        // The tint in the banner's right margin, beside the message; the message's ink is the pixel that
        // stands out from it most.
        const QColor fill = image.pixelColor(image.width() - ui::rem(0.375), image.height() / 2);
        EXPECT_NE(fill.name(), ui::theme(look.look).background.name()) << "the banner is tinted";
        const QRect box(text->mapTo(banner, QPoint(0, 0)), text->size());
        QColor ink = fill;
        for (int y = box.top(); y <= box.bottom(); ++y)
            for (int x = box.left(); x <= box.right(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (view_support::contrast(c, fill) > view_support::contrast(ink, fill)) ink = c;
            }
        EXPECT_GE(view_support::contrast(ink, fill), 4.5)
            << ink.name().toStdString() << " on " << fill.name().toStdString();
    }
}

namespace {

// Whether all of `w` is in sight in `window`, with a pixel around it: no scroll area cuts it.
bool wholly_shown(QWidget* w, QWidget* window) {
    if (!w->isVisible()) return false;
    for (QWidget* up = w->parentWidget(); up; up = up->parentWidget())
        if (!up->rect().contains(QRect(w->mapTo(up, QPoint(0, 0)), w->size()))) return false;
    const QRect around(w->mapTo(window, QPoint(-1, -1)), w->size() + QSize(2, 2));
    return window->rect().contains(around);
}

}  // namespace

// The focus ring of every control of the window, as it stands there: across the middle of each straight
// edge, its two pixel lines are the accent colour and reach 3:1 against what lies on either side of them,
// whatever is beside the control (the page, the sidebar, a card's border line, the next button of a row of
// choices), in both looks.
TEST_F(LookTest, BothLinesOfTheFocusRingStandOutWhereverTheControlIs) {
    const std::vector<settings::Screen> screens{screen::General{}, screen::Project{"p1"},
                                                screen::Connect{"posthog"}, screen::Item{0}};
    for (const Look& look : kLooks) {
        use_look(look.look);
        const QColor accent = ui::theme(look.look).accent;
        for (const settings::Screen& s : screens) {
            show(s);
            SCOPED_TRACE(look.name);
            SCOPED_TRACE(root->current()->page()->title().toStdString());
            std::vector<QWidget*> controls;
            for (QWidget* w : root->findChildren<QWidget*>())
                if ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && wholly_shown(w, window))
                    controls.push_back(w);
            ASSERT_GT(controls.size(), 4u);
            for (QWidget* control : controls) {
                SCOPED_TRACE(control->objectName().toStdString());
                control->setFocus(Qt::TabFocusReason);
                settle();
                ASSERT_TRUE(control->hasFocus());
                const QImage image = window->grab().toImage();
                const int w = control->width(), h = control->height();
                const std::pair<const char*, std::function<QPoint(int)>> edges[] = {
                    {"top", [&](int i) { return QPoint(w / 2, i); }},
                    {"bottom", [&](int i) { return QPoint(w / 2, h - 1 - i); }},
                    {"left", [&](int i) { return QPoint(i, h / 2); }},
                    {"right", [&](int i) { return QPoint(w - 1 - i, h / 2); }},
                };
                for (const auto& [name, at] : edges) {
                    SCOPED_TRACE(name);
                    // A switch's ends are round.
                    if (qobject_cast<ui::Switch*>(control) && (name[0] == 'l' || name[0] == 'r')) continue;
                    // From the pixel outside the control inwards, past the room of the mark.
                    std::vector<QColor> across;
                    for (int i = -1; i <= ui::focus_ring_width; ++i)
                        across.push_back(image.pixelColor(control->mapTo(window, at(i))));
                    // The ring's pixels, inside the control.
                    std::vector<size_t> ring;
                    for (size_t i = 1; i + 1 < across.size(); ++i)
                        if (across[i] == accent) ring.push_back(i);
                    ASSERT_EQ(ring.size(), 2u);
                    ASSERT_EQ(ring[1], ring[0] + 1);
                    for (const QColor& beside : {across[ring[0] - 1], across[ring[1] + 1]})
                        EXPECT_GE(view_support::contrast(accent, beside), 3.0)
                            << "beside " << beside.name().toStdString();
                }
            }
        }
    }
}

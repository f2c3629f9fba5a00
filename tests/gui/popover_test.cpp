// The status popover: summary, groups and order, rows, ages, the empty state, the update banner with its
// install button, "Check everything now", links, and rebuilds that keep the reader's place.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QDir>
#include <QGroupBox>
#include <QHelpEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <future>
#include <mutex>

#include "gui/popover.hpp"
#include "gui/ui.hpp"
#include "view_support.hpp"

using namespace tarvelo;
using view_support::row;
using view_support::settle;
using view_support::wait_for;

namespace {

constexpr uint64_t now = 1'800'000'000;

QString label_text(QWidget* parent, const char* name) {
    auto* label = parent->findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<missing %1>").arg(QString::fromLatin1(name));
}

// The texts a row draws: name, account, detail, tag.
QString role_text(QWidget* row, const char* role) {
    return row ? row->property(role).toString() : QString();
}

std::vector<QString> group_names(QWidget* view) {
    std::vector<QString> names;
    for (auto* label : view->findChildren<QLabel*>())
        if (label->property("role").toString() == QLatin1String("group")) names.push_back(label->text());
    return names;
}

class PopoverTest : public view_support::ModelTest {
protected:
    // A popover in a window of its own, with actions that record what they were asked.
    Popover& open(std::vector<StatusRow> rows = {}) {
        model->store_statuses(std::move(rows));
        window = new QWidget();
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->resize(400, 554);
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        popover::Actions actions;
        actions.install = [this](const updater::UpdateCheck& check) {
            // Counted once the call is over: a test waits for it before it replaces install_job.
            struct Ended {
                std::atomic<int>& count;
                ~Ended() { ++count; }
            } ended{jobs_ended};
            return install_job(check);
        };
        actions.open_url = [this](const QUrl& url) { opened.push_back(url.toString()); };
        actions.open_settings = [this] { ++settings_opened; };
        actions.clock = [this] { return clock; };
        view = new Popover(*model, window, actions);
        layout->addWidget(view);
        window->show();
        settle();
        return *view;
    }

    std::function<Result<void>(const updater::UpdateCheck&)> install_job = [](const updater::UpdateCheck&) {
        return Result<void>();
    };
    std::atomic<int> jobs_ended{0};
    std::vector<QString> opened;
    int settings_opened = 0;
    std::optional<uint64_t> clock = now;
    QPointer<QWidget> window;
    QPointer<Popover> view;
};

// What a user reads with the pointer resting on `w`: the tooltip's texts, each read from a line at the
// tooltip's left edge on over the indented lines after it; its widest line and its own width, in
// average characters of its font. Nothing when no tooltip shows.
struct Tip {
    std::vector<std::string> texts;
    double widest = 0;
    double width = 0;
};
std::optional<Tip> hover(QWidget* w) {
    const QPoint at = w->rect().center();
    QHelpEvent event(QEvent::ToolTip, at, w->mapToGlobal(at));
    QApplication::sendEvent(w, &event);
    if (!event.isAccepted()) return std::nullopt;
    QLabel* label = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->objectName() == QLatin1String("qtooltip_label") && top->isVisible())
            label = qobject_cast<QLabel*>(top);
    if (!label) return Tip{{"<no tooltip shown>"}};
    QTextDocument doc;
    doc.setDefaultFont(label->font());
    doc.setDocumentMargin(0);
    if (Qt::mightBeRichText(label->text()))
        doc.setHtml(label->text());
    else
        doc.setPlainText(label->text());
    // Laid out as the label lays it out: in its contents less its margin and indent.
    doc.setTextWidth(label->contentsRect().width() - 2 * label->margin() - std::max(label->indent(), 0));
    doc.size();  // lays the whole document out
    const qreal ch = QFontMetricsF(label->font()).averageCharWidth();
    std::vector<std::pair<qreal, QString>> lines;  // left edge, text
    Tip tip;
    tip.width = label->width() / ch;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        const QTextLayout* layout = b.layout();
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            lines.emplace_back(layout->position().x() + line.x(),
                               b.text().mid(line.textStart(), line.textLength()));
            tip.widest = std::max(tip.widest, line.naturalTextWidth() / ch);
        }
    }
    qreal left = lines.empty() ? 0 : lines.front().first;
    for (const auto& [x, text] : lines) left = std::min(left, x);
    for (const auto& [x, text] : lines) {
        const std::string line = QString(text).remove(QChar::LineSeparator).toStdString();
        if (x < left + 0.5 || tip.texts.empty())
            tip.texts.push_back(line);
        else
            tip.texts.back() += line;
    }
    return tip;
}

updater::UpdateCheck offered(std::optional<std::string> notes) {
    updater::Update update;
    update.version = "0.3.0";
    update.notes = std::move(notes);
    return updater::UpdateCheck{update, "0.2.0"};
}

}  // namespace

TEST(PopoverSummary, FirstMatchingCaseWins) {
    struct Case {
        std::vector<Health> rows;
        const char* text;
        Health tone;
    };
    using H = Health;
    const Case cases[] = {
        {{}, "No services", H::Unknown},
        {{H::Failing, H::Failing, H::Warning, H::Warning, H::Warning},
         "2 failing \u00b7 3 warning",
         H::Failing},
        {{H::Failing, H::Failing, H::Ok}, "2 failing", H::Failing},
        {{H::Warning, H::Unknown, H::Unknown, H::Unknown, H::Unknown}, "1 warning", H::Warning},
        {{H::Unknown, H::Unknown, H::Unknown, H::Running, H::Running}, "3 unknown", H::Unknown},
        {{H::Running, H::Ok, H::Running}, "2 building", H::Running},
        {{H::Ok, H::Ok}, "All systems operational", H::Ok},
    };
    for (const Case& c : cases) {
        std::vector<StatusRow> rows;
        for (Health h : c.rows) rows.push_back(row("r", h));
        const popover::Summary s = popover::summary(rows);
        EXPECT_EQ(s.text.toStdString(), c.text);
        EXPECT_EQ(s.tone, c.tone) << c.text;
    }
}

TEST(PopoverGroups, FirstAppearanceOrderAndOneOtherGroup) {
    const std::vector<StatusRow> rows = {
        row("A", Health::Ok, "P"), row("B", Health::Ok),          row("C", Health::Ok, "Q"),
        row("D", Health::Ok, "P"), row("E", Health::Ok, "Other"),
    };
    const auto groups = popover::groups(rows);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].name, "P");
    EXPECT_EQ(groups[1].name, "Other");
    EXPECT_EQ(groups[2].name, "Q");
    auto names = [](const popover::Group& g) {
        std::string out;
        for (const auto& r : g.rows) out += r.name;
        return out;
    };
    EXPECT_EQ(names(groups[0]), "AD");
    EXPECT_EQ(names(groups[1]), "BE");  // no project and a project named Other share the group
    EXPECT_EQ(names(groups[2]), "C");
}

TEST(PopoverGroups, WorstFirstKeepingPollerOrderAmongEquals) {
    std::vector<StatusRow> rows = {row("ok", Health::Ok),     row("f1", Health::Failing),
                                   row("u", Health::Unknown), row("f2", Health::Failing),
                                   row("w", Health::Warning), row("b", Health::Running)};
    popover::sort_by_health(rows);
    std::string order;
    for (const auto& r : rows) order += r.name + " ";
    EXPECT_EQ(order, "f1 f2 w u b ok ");
}

TEST(PopoverAge, Texts) {
    struct Case {
        std::optional<uint64_t> age;  // nothing: no row was checked
        const char* text;
    };
    const Case cases[] = {
        {9, "just now"},   {10, "10 s ago"},    {59, "59 s ago"},    {60, "1 min ago"},  {3599, "59 min ago"},
        {3600, "1 h ago"}, {90000, "25 h ago"}, {86400, "24 h ago"}, {std::nullopt, ""},
    };
    for (const Case& c : cases) {
        std::vector<StatusRow> rows = {row("never", Health::Ok)};
        if (c.age) rows.push_back(row("newest", Health::Ok, std::nullopt, now - *c.age));
        rows.push_back(row("older", Health::Ok, std::nullopt, now - c.age.value_or(0) - 500));
        if (!c.age) rows.pop_back();
        EXPECT_EQ(popover::age_text(rows, now).toStdString(), c.text);
    }
    // A result stamped in the future (the clock was set back) is just now; a clock before 1970 shows nothing.
    EXPECT_EQ(popover::age_text({row("x", Health::Ok, std::nullopt, now + 5)}, now).toStdString(),
              "just now");
    EXPECT_EQ(popover::age_text({row("x", Health::Ok, std::nullopt, now)}, std::nullopt).toStdString(), "");
}

TEST(PopoverLinks, OnlyWebPagesOpen) {
    const std::pair<const char*, bool> cases[] = {
        {"https://github.com/o/r/actions", true},
        {"http://127.0.0.1:8080/x", true},
        {"HTTPS://EXAMPLE.ORG", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://host/x", false},
        {"/relative/path", false},
        {"https:", false},
    };
    for (const auto& [link, allowed] : cases)
        EXPECT_EQ(popover::may_open(QUrl(QString::fromLatin1(link), QUrl::StrictMode)), allowed) << link;
}

TEST_F(PopoverTest, RowsDrawnByGroupWorstFirstWithTags) {
    Popover& p = open({row("ok", Health::Ok, "Web", now - 30, std::nullopt, "acme"),
                       row("fail-1", Health::Failing, "Web"), row("unknown", Health::Unknown, "Web"),
                       row("fail-2", Health::Failing, "Web"), row("loose", Health::Running),
                       row("warn", Health::Warning, "Other")});
    EXPECT_EQ(group_names(&p), (std::vector<QString>{"Web", "Other"}));
    const std::pair<const char*, std::array<const char*, 3>> expected[] = {
        {"row-0-0", {"fail-1", "", "Failing"}},  {"row-0-1", {"fail-2", "", "Failing"}},
        {"row-0-2", {"unknown", "", "Unknown"}}, {"row-0-3", {"ok", "acme", ""}},
        {"row-1-0", {"warn", "", "Warning"}},    {"row-1-1", {"loose", "", "Building"}},
    };
    for (const auto& [id, texts] : expected) {
        auto* r = p.findChild<QWidget*>(QString::fromLatin1(id));
        ASSERT_NE(r, nullptr) << id;
        EXPECT_EQ(role_text(r, "name").toStdString(), texts[0]) << id;
        EXPECT_EQ(role_text(r, "account").toStdString(), texts[1]) << id;
        EXPECT_EQ(role_text(r, "tag").toStdString(), texts[2]) << id;
        EXPECT_EQ(role_text(r, "detail").toStdString(), "detail of " + std::string(texts[0])) << id;
    }
    EXPECT_EQ(p.findChild<QWidget*>("row-0-4"), nullptr);
    EXPECT_EQ(label_text(&p, "summary").toStdString(), "2 failing \u00b7 1 warning");
    EXPECT_EQ(label_text(&p, "footer-count").toStdString(), "6 checked");
    EXPECT_EQ(label_text(&p, "footer-age").toStdString(), "30 s ago");
}

// Every tag's text reads at 4.5:1 or more on its fill, in the theme and as the row paints it.
TEST_F(PopoverTest, EveryTagReadsAtFourAndAHalfToOne) {
    struct Case {
        Health health;
        const ui::TagColours& (*colours)(const ui::Theme&);
    };
    const Case cases[] = {
        {Health::Running, [](const ui::Theme& t) -> const ui::TagColours& { return t.tag_info; }},
        {Health::Unknown, [](const ui::Theme& t) -> const ui::TagColours& { return t.tag_secondary; }},
        {Health::Warning, [](const ui::Theme& t) -> const ui::TagColours& { return t.tag_warning; }},
        {Health::Failing, [](const ui::Theme& t) -> const ui::TagColours& { return t.tag_danger; }},
    };
    for (ui::Look look : {ui::Look::Light, ui::Look::Dark}) {
        ui::set_look(look);
        std::vector<StatusRow> rows;
        for (const Case& c : cases) rows.push_back(row("item", c.health));
        Popover& p = open(rows);
        for (size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(look == ui::Look::Dark ? "dark" : "light");
            SCOPED_TRACE(static_cast<int>(cases[i].health));
            const ui::TagColours& pair = cases[i].colours(ui::theme(look));
            EXPECT_GE(view_support::contrast(pair.foreground, pair.background), 4.5);

            // Rows are sorted worst first: the cases stand in reverse.
            auto* r = p.findChild<QWidget*>(QStringLiteral("row-0-%1").arg(std::size(cases) - 1 - i));
            ASSERT_NE(r, nullptr);
            ASSERT_FALSE(role_text(r, "tag").isEmpty());
            const QImage image = view_support::painted(r);
            // The tag's fill beside its text, at its right end; its text is the pixel that stands out most.
            const int right = image.width() - ui::rem(0.5);
            const QColor fill = image.pixelColor(right - 4, image.height() / 2);
            QColor ink = fill;
            for (int y = 0; y < image.height(); ++y)
                for (int x = right - ui::rem(5); x < right; ++x) {
                    const QColor c = image.pixelColor(x, y);
                    if (c.alpha() == 255 &&
                        view_support::contrast(c, fill) > view_support::contrast(ink, fill))
                        ink = c;
                }
            EXPECT_EQ(fill.name().toStdString(), pair.background.name().toStdString());
            EXPECT_GE(view_support::contrast(ink, fill), 4.5)
                << ink.name().toStdString() << " on " << fill.name().toStdString();
        }
        window->close();
        settle();
    }
    ui::set_look(ui::Look::Light);
}

TEST_F(PopoverTest, OutsideTextsArePlainAndInsertedOnce) {
    model->store_update(offered("Fixes %1 and <b>bold</b>"));
    Popover& p = open({row("<b>name</b> &amp; %2", Health::Failing, "<i>proj</i>")});
    for (auto* label : p.findChildren<QLabel*>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    auto* r = p.findChild<QWidget*>("row-0-0");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(role_text(r, "name").toStdString(), "<b>name</b> &amp; %2");
    EXPECT_EQ(group_names(&p), (std::vector<QString>{"<i>proj</i>"}));
    EXPECT_EQ(label_text(&p, "update-notes").toStdString(), "You have 0.2.0. Fixes %1 and <b>bold</b>");
}

TEST_F(PopoverTest, EmptyStateAndSetUp) {
    Popover& p = open();
    EXPECT_EQ(label_text(&p, "summary").toStdString(), "No services");
    auto* empty = p.findChild<QWidget*>("empty-state");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->findChild<QLabel*>()->text().toStdString(), "Nothing to show yet.");
    EXPECT_EQ(label_text(&p, "footer-count").toStdString(), "0 checked");
    EXPECT_EQ(label_text(&p, "footer-age").toStdString(), "");
    auto* set_up = p.findChild<QPushButton*>("set-up");
    ASSERT_NE(set_up, nullptr);
    EXPECT_EQ(set_up->text().toStdString(), "Set Up");
    QTest::mouseClick(set_up, Qt::LeftButton);
    EXPECT_EQ(settings_opened, 1);
    QTest::mouseClick(p.findChild<QPushButton*>("settings"), Qt::LeftButton);
    EXPECT_EQ(settings_opened, 2);
}

// The list is kept across renders: it moves between the empty state and rows, rows change, come and go,
// and each render leaves it laid out, so a click right after it lands where the widget is drawn.
TEST_F(PopoverTest, ListMovesBetweenEmptyAndRowsInPlace) {
    Popover& p = open();
    // Shown, of some height, top to bottom in the given order.
    auto laid_out_in_order = [&](const std::vector<QWidget*>& widgets) {
        int bottom = -1;
        for (QWidget* w : widgets) {
            if (!w || !w->isVisible() || w->height() <= 0) return false;
            const int top = w->mapTo(&p, QPoint(0, 0)).y();
            if (top < bottom) return false;
            bottom = top + w->height();
        }
        return true;
    };
    auto rows_of = [&](std::vector<const char*> ids) {
        std::vector<QWidget*> out;
        for (const char* id : ids) out.push_back(p.findChild<QWidget*>(QString::fromLatin1(id)));
        return out;
    };
    auto set_up_opens_settings = [&] {
        auto* set_up = p.findChild<QPushButton*>("set-up");
        if (!set_up || !laid_out_in_order({set_up})) return false;
        const int before = settings_opened;
        QTest::mouseClick(set_up, Qt::LeftButton);
        return settings_opened == before + 1;
    };
    auto texts = [](QWidget* r) {
        return r ? role_text(r, "name") + "|" + role_text(r, "detail") + "|" + role_text(r, "tag")
                 : QString();
    };
    // Group names top to bottom as drawn.
    auto group_names_in_place = [&] {
        std::vector<std::pair<int, QString>> placed;
        for (auto* label : p.findChildren<QLabel*>())
            if (label->property("role").toString() == QLatin1String("group"))
                placed.emplace_back(label->mapTo(&p, QPoint(0, 0)).y(), label->text());
        std::sort(placed.begin(), placed.end());
        std::vector<QString> names;
        for (const auto& [y, name] : placed) names.push_back(name);
        return names;
    };
    auto show = [&](std::vector<StatusRow> rows) {
        model->store_statuses(std::move(rows));
        p.render();
    };

    EXPECT_TRUE(set_up_opens_settings());
    for (int pass = 0; pass < 2; ++pass) {
        show({row("a", Health::Ok, "P"), row("b", Health::Failing, "P"), row("c", Health::Warning)});
        EXPECT_EQ(p.findChild<QWidget*>("empty-state"), nullptr);
        EXPECT_EQ(p.findChild<QPushButton*>("set-up"), nullptr);
        EXPECT_EQ(group_names_in_place(), (std::vector<QString>{"P", "Other"}));
        EXPECT_EQ(texts(p.findChild<QWidget*>("row-0-0")), "b|detail of b|Failing");
        EXPECT_EQ(texts(p.findChild<QWidget*>("row-0-1")), "a|detail of a|");
        EXPECT_EQ(texts(p.findChild<QWidget*>("row-1-0")), "c|detail of c|Warning");
        EXPECT_TRUE(laid_out_in_order(rows_of({"row-0-0", "row-0-1", "row-1-0"})));

        // b recovers with a new detail, a goes, d comes in a new group between the two.
        std::vector<StatusRow> next = {row("b", Health::Ok, "P"), row("d", Health::Running, "Q"),
                                       row("e", Health::Unknown, "Q"), row("c", Health::Warning)};
        next[0].detail = "recovered";
        show(std::move(next));
        EXPECT_EQ(group_names_in_place(), (std::vector<QString>{"P", "Q", "Other"}));
        EXPECT_EQ(texts(p.findChild<QWidget*>("row-0-0")), "b|recovered|");
        EXPECT_EQ(p.findChild<QWidget*>("row-0-1"), nullptr);
        EXPECT_EQ(texts(p.findChild<QWidget*>("row-1-0")), "e|detail of e|Unknown");
        EXPECT_EQ(texts(p.findChild<QWidget*>("row-1-1")), "d|detail of d|Building");
        EXPECT_EQ(texts(p.findChild<QWidget*>("row-2-0")), "c|detail of c|Warning");
        EXPECT_TRUE(laid_out_in_order(rows_of({"row-0-0", "row-1-0", "row-1-1", "row-2-0"})));
        EXPECT_EQ(label_text(&p, "summary").toStdString(), "1 warning");
        EXPECT_EQ(label_text(&p, "footer-count").toStdString(), "4 checked");

        // The groups change places: their rows go with them.
        show({row("d", Health::Running, "Q"), row("b", Health::Ok, "P"), row("c", Health::Warning)});
        EXPECT_EQ(group_names_in_place(), (std::vector<QString>{"Q", "P", "Other"}));
        EXPECT_EQ(texts(p.findChild<QWidget*>("row-0-0")), "d|detail of d|Building");
        EXPECT_EQ(p.findChild<QWidget*>("row-0-1"), nullptr);
        EXPECT_EQ(texts(p.findChild<QWidget*>("row-1-0")), "b|detail of b|");
        EXPECT_EQ(texts(p.findChild<QWidget*>("row-2-0")), "c|detail of c|Warning");
        EXPECT_TRUE(laid_out_in_order(rows_of({"row-0-0", "row-1-0", "row-2-0"})));

        // A group goes and the rows after it move up.
        show({row("c", Health::Failing)});
        EXPECT_EQ(group_names_in_place(), (std::vector<QString>{"Other"}));
        EXPECT_EQ(texts(p.findChild<QWidget*>("row-0-0")), "c|detail of c|Failing");
        EXPECT_EQ(p.findChild<QWidget*>("row-1-0"), nullptr);
        EXPECT_TRUE(laid_out_in_order(rows_of({"row-0-0"})));

        show({});
        EXPECT_EQ(p.findChild<QWidget*>("row-0-0"), nullptr);
        EXPECT_TRUE(group_names(&p).empty());
        EXPECT_EQ(label_text(&p, "summary").toStdString(), "No services");
        EXPECT_TRUE(set_up_opens_settings());
        // A change of look restyles the empty state; its button still answers.
        ui::set_look(pass == 0 ? ui::Look::Dark : ui::Look::Light);
        settle();
        EXPECT_TRUE(set_up_opens_settings());
    }
    settle();
}

TEST_F(PopoverTest, ConfigurationFailureRowStandsUnderOther) {
    StatusRow failure;
    failure.key = "config";
    failure.name = "services.toml";
    failure.detail = "/home/u/.config/services.toml: expected a value";
    failure.health = Health::Warning;
    Popover& p = open({failure});
    EXPECT_EQ(group_names(&p), (std::vector<QString>{"Other"}));
    EXPECT_EQ(label_text(&p, "summary").toStdString(), "1 warning");
    EXPECT_EQ(label_text(&p, "footer-count").toStdString(), "1 checked");
    EXPECT_EQ(label_text(&p, "footer-age").toStdString(), "");
}

TEST_F(PopoverTest, BannerWithAndWithoutNotes) {
    struct Case {
        std::optional<updater::UpdateCheck> check;
        const char* line;  // nullptr: no banner
    };
    const Case cases[] = {
        {offered("Faster polling."), "You have 0.2.0. Faster polling."},
        {offered(std::nullopt), "You have 0.2.0."},
        {updater::UpdateCheck{std::nullopt, "0.2.0"}, nullptr},
        {std::nullopt, nullptr},
    };
    Popover& p = open();
    for (const Case& c : cases) {
        if (c.check) model->store_update(*c.check);
        settle();
        auto* banner = p.findChild<QGroupBox*>("update-banner");
        if (!c.line) {
            EXPECT_EQ(banner, nullptr);
            continue;
        }
        ASSERT_NE(banner, nullptr);
        EXPECT_EQ(banner->title().toStdString(), "tarvelo 0.3.0 is out");
        EXPECT_EQ(label_text(banner, "update-notes").toStdString(), c.line);
        EXPECT_EQ(banner->findChild<QPushButton*>("install")->text().toStdString(), "Install and restart");
        // The banner stands above the empty state.
        auto* empty = p.findChild<QWidget*>("empty-state");
        ASSERT_NE(empty, nullptr);
        EXPECT_LT(banner->mapTo(&p, QPoint(0, 0)).y(), empty->mapTo(&p, QPoint(0, 0)).y());
    }
}

TEST_F(PopoverTest, InstallStatesWithAScriptedJob) {
    std::mutex mutex;
    std::vector<std::shared_ptr<std::promise<Result<void>>>> pending;
    std::vector<std::string> versions;
    install_job = [&](const updater::UpdateCheck& check) {
        auto promise = std::make_shared<std::promise<Result<void>>>();
        auto future = promise->get_future();
        {
            std::lock_guard lock(mutex);
            pending.push_back(promise);
            versions.push_back(check.update ? check.update->version : "");
        }
        return future.get();
    };
    auto finish = [&](size_t index, Result<void> outcome) {
        std::lock_guard lock(mutex);
        pending.at(index)->set_value(std::move(outcome));
    };
    auto started = [&](size_t n) {
        std::lock_guard lock(mutex);
        return pending.size() == n;
    };

    Popover& p = open();
    // Before any successful check the button isn't there and install does nothing.
    p.install();
    settle();
    EXPECT_FALSE(p.installing);

    model->store_update(offered(std::nullopt));
    settle();
    auto install = [&] { return p.findChild<QPushButton*>("install"); };
    ASSERT_TRUE(install()->isEnabled());
    // By the keyboard: the button keeps the focus through its work, so the next key works it again.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    install()->setFocus();
    QTest::keyClick(install(), Qt::Key_Space);
    settle();
    EXPECT_FALSE(install()->isEnabled());
    EXPECT_TRUE(install()->property("loading").toBool());
    ASSERT_TRUE(wait_for([&] { return started(1); }));
    EXPECT_EQ(versions.at(0), "0.3.0");

    finish(0, fail("The update couldn't be installed. Try again in a moment."));
    ASSERT_TRUE(wait_for([&] { return !p.installing; }));
    settle();
    ASSERT_TRUE(install()->isEnabled());
    EXPECT_EQ(label_text(&p, "install-error").toStdString(),
              "The update couldn't be installed. Try again in a moment.");
    EXPECT_EQ(QApplication::focusWidget(), install());

    // Again, by Enter: the error goes and the button shows it is at work.
    QTest::keyClick(install(), Qt::Key_Return);
    settle();
    EXPECT_EQ(p.findChild<QLabel*>("install-error"), nullptr);
    EXPECT_FALSE(install()->isEnabled());
    ASSERT_TRUE(wait_for([&] { return started(2); }));
    finish(1, Result<void>());
    ASSERT_TRUE(wait_for([&] { return !p.installing; }));
    settle();
    EXPECT_TRUE(install()->isEnabled());
    EXPECT_EQ(p.findChild<QLabel*>("install-error"), nullptr);

    // A job that throws reports its failure text.
    ASSERT_TRUE(wait_for([&] { return jobs_ended == 2; }));
    install_job = [](const updater::UpdateCheck&) -> Result<void> { throw std::runtime_error("disk gone"); };
    Popover& again = open();
    again.install();
    ASSERT_TRUE(wait_for([&] { return !again.installing; }));
    settle();
    EXPECT_NE(label_text(&again, "install-error").toStdString().find("disk gone"), std::string::npos);
}

// Two presses of the install button in one turn of the event loop, one more while it works, and one in
// a popover opened again meanwhile, start one install, and nothing but that install reports back.
class OneInstallPerPress : public PopoverTest, public ::testing::WithParamInterface<view_support::Press> {};

TEST_P(OneInstallPerPress, StartsOneInstall) {
    view_support::Gate gate;
    const std::shared_future<void> released = gate.opened();
    std::atomic<int> calls{0};
    install_job = [&calls, released](const updater::UpdateCheck&) {
        ++calls;
        released.wait();
        return Result<void>();
    };
    model->store_update(offered(std::nullopt));
    Popover& p = open();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    auto install = [&] { return p.findChild<QPushButton*>("install"); };

    view_support::press(install(), GetParam(), 2);
    ASSERT_TRUE(wait_for([&] { return calls > 0; }));
    settle();
    EXPECT_TRUE(p.installing);
    view_support::press(install(), GetParam(), 1);
    settle();
    EXPECT_TRUE(p.installing);

    // Closed and opened again while it works: the new popover shows it busy, and a press starts nothing.
    window->close();
    settle();
    Popover& again = open();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    auto again_install = [&] { return again.findChild<QPushButton*>("install"); };
    ASSERT_NE(again_install(), nullptr);
    EXPECT_TRUE(again_install()->property("loading").toBool());
    EXPECT_FALSE(again_install()->isEnabled());
    view_support::press(again_install(), GetParam(), 1);
    again.install();
    settle();
    EXPECT_FALSE(again.installing);
    gate.open();
    // Once it has ended, the popover that didn't start it is at rest.
    ASSERT_TRUE(wait_for([&] { return again_install() && again_install()->isEnabled(); }));
    // Every job started has now ended and reported; one that never ran reports its cancellation.
    ASSERT_TRUE(runtime.shutdown(std::chrono::seconds(30)));
    settle();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_FALSE(again.install_error);
    EXPECT_FALSE(again_install()->property("loading").toBool());
}

INSTANTIATE_TEST_SUITE_P(EveryPress, OneInstallPerPress, ::testing::ValuesIn(view_support::every_press),
                         [](const auto& info) { return view_support::press_name(info.param); });

TEST_F(PopoverTest, InstallOutcomeForAClosedPopoverIsDropped) {
    view_support::Gate release;
    std::atomic<bool> running{false};
    install_job = [&running, released = release.opened()](const updater::UpdateCheck&) -> Result<void> {
        running = true;
        released.wait();
        return fail("The update couldn't be installed. Try again in a moment.");
    };
    model->store_update(offered(std::nullopt));
    Popover& p = open();
    p.install();
    ASSERT_TRUE(wait_for([&] { return running.load(); }));
    window->close();
    settle();
    ASSERT_TRUE(view.isNull());
    release.open();
    // Ends once the job has handed over its outcome; the interface thread then drops it.
    ASSERT_TRUE(runtime.shutdown(std::chrono::seconds(30)));
    EXPECT_EQ(jobs_ended, 1);
    settle();
    // A new popover starts idle.
    install_job = [](const updater::UpdateCheck&) { return Result<void>(); };
    Popover& fresh = open();
    settle();
    EXPECT_FALSE(fresh.installing);
    EXPECT_EQ(fresh.findChild<QLabel*>("install-error"), nullptr);
}

TEST_F(PopoverTest, CheckEverythingNowSetsRefreshThenWakes) {
    Popover& p = open({row("a", Health::Ok)});
    const int renders = p.render_count();
    ASSERT_FALSE(poller->refresh.load());
    ASSERT_FALSE(poller->wake.wait_for(std::chrono::milliseconds(0)));
    auto* refresh = p.findChild<QPushButton*>("refresh");
    ASSERT_NE(refresh, nullptr);
    EXPECT_EQ(refresh->accessibleName().toStdString(), "Check everything now");
    QTest::mouseClick(refresh, Qt::LeftButton);
    EXPECT_TRUE(poller->refresh.load());
    EXPECT_TRUE(poller->wake.wait_for(std::chrono::milliseconds(0)));
    settle();
    EXPECT_EQ(p.render_count(), renders);
}

TEST_F(PopoverTest, RowClicksOpenOnlyTheirWebLink) {
    Popover& p = open({row("linked", Health::Failing, std::nullopt, 0, "https://ci.example.org/run/7"),
                       row("bare", Health::Warning),
                       row("script", Health::Unknown, std::nullopt, 0, "javascript:alert(1)")});
    auto* linked = p.findChild<QWidget*>("row-0-0");
    auto* bare = p.findChild<QWidget*>("row-0-1");
    auto* script = p.findChild<QWidget*>("row-0-2");
    ASSERT_TRUE(linked && bare && script);
    EXPECT_EQ(linked->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_TRUE(linked->testAttribute(Qt::WA_Hover));
    // A link the popover won't open makes a row like one without a link.
    for (QWidget* r : {bare, script}) {
        EXPECT_NE(r->cursor().shape(), Qt::PointingHandCursor) << r->objectName().toStdString();
        EXPECT_FALSE(r->testAttribute(Qt::WA_Hover)) << r->objectName().toStdString();
        EXPECT_FALSE(hover(r)) << r->objectName().toStdString();
    }
    QTest::mouseClick(bare, Qt::LeftButton);
    QTest::mouseClick(script, Qt::LeftButton);
    EXPECT_TRUE(opened.empty());
    QTest::mouseClick(linked, Qt::LeftButton);
    EXPECT_EQ(opened, (std::vector<QString>{"https://ci.example.org/run/7"}));
}

// Whether the focused widget paints a ring its unfocused self doesn't: changed pixels near each of its
// four edges.
bool paints_focus_ring(QWidget* w) {
    w->clearFocus();
    const QImage plain = view_support::painted(w);
    w->setFocus();
    const QImage focused = view_support::painted(w);
    bool top = false, bottom = false, left = false, right = false;
    for (int y = 0; y < plain.height(); ++y)
        for (int x = 0; x < plain.width(); ++x) {
            if (plain.pixel(x, y) == focused.pixel(x, y)) continue;
            top |= y < 3;
            bottom |= y >= plain.height() - 3;
            left |= x < 3;
            right |= x >= plain.width() - 3;
        }
    return top && bottom && left && right;
}

// The keyboard alone reaches every row and opens its link: Tab goes from the header's buttons on through
// the rows in the order they stand and round again, the arrow keys go from row to row, Enter and Space
// open the focused row's link (a row without one does nothing), and Escape closes the popover. A focused
// row shows its ring. When a round moves the focused item, the focus moves with it; when the item goes,
// the row in its place takes the focus.
TEST_F(PopoverTest, TheKeyboardReachesEveryRowAndOpensItsLink) {
    std::vector<StatusRow> rows = {row("a", Health::Failing, "Web", 0, "https://ci.example.org/a"),
                                   row("b", Health::Ok, "Web"),
                                   row("c", Health::Warning, "Ops", 0, "https://ci.example.org/c")};
    Popover& p = open(rows);
    // A row that comes later stands among the first ones: its widget is new, the order is the list's.
    rows.push_back(row("d", Health::Ok, "Web"));
    model->store_statuses(rows);
    settle();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    auto focused = [] {
        QWidget* f = QApplication::focusWidget();
        if (!f) return std::string("(none)");
        const QString name = f->property("name").toString();
        return (name.isEmpty() ? f->objectName() : name).toStdString();
    };
    auto press = [&](Qt::Key key) {
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window.data(), key);
        settle();
        return focused();
    };
    p.findChild<QPushButton*>("refresh")->setFocus();
    for (const char* next : {"settings", "a", "b", "d", "c", "refresh"}) EXPECT_EQ(press(Qt::Key_Tab), next);
    EXPECT_EQ(press(Qt::Key_Backtab), "c");
    for (const auto& [key, then] :
         {std::pair{Qt::Key_Up, "d"}, std::pair{Qt::Key_Up, "b"}, std::pair{Qt::Key_Up, "a"},
          std::pair{Qt::Key_Up, "a"}, std::pair{Qt::Key_End, "c"}, std::pair{Qt::Key_Home, "a"},
          std::pair{Qt::Key_Down, "b"}})
        EXPECT_EQ(press(key), then);

    // b has no link: Enter and Space do nothing there; on a and c they open the link.
    press(Qt::Key_Return);
    press(Qt::Key_Space);
    EXPECT_TRUE(opened.empty());
    press(Qt::Key_Up);
    press(Qt::Key_Return);
    press(Qt::Key_End);
    press(Qt::Key_Space);
    EXPECT_EQ(opened, (std::vector<QString>{"https://ci.example.org/a", "https://ci.example.org/c"}));

    auto* first = p.findChild<QWidget*>("row-0-0");
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(paints_focus_ring(first));

    // a recovers and b fails: b now stands first, and the focused row keeps a and goes second with it,
    // drawn below b's.
    EXPECT_EQ(focused(), "a");
    rows[0].health = Health::Ok;
    rows[1].health = Health::Failing;
    model->store_statuses(rows);
    settle();
    EXPECT_EQ(focused(), "a");
    EXPECT_EQ(QApplication::focusWidget(), first);
    EXPECT_EQ(first->objectName().toStdString(), "row-0-1");
    QWidget* above = p.findChild<QWidget*>("row-0-0");
    ASSERT_NE(above, nullptr);
    EXPECT_EQ(role_text(above, "name").toStdString(), "b");
    EXPECT_EQ(first->y(), above->geometry().bottom() + 1);
    EXPECT_TRUE(paints_focus_ring(first));
    // a goes: the row that takes its place in the list, d's, takes the focus.
    model->store_statuses({rows[1].clone(), rows[2].clone(), rows[3].clone()});
    settle();
    EXPECT_EQ(focused(), "d");

    press(Qt::Key_Escape);
    EXPECT_TRUE(window.isNull() || !window->isVisible());
}

// What a screen reader hears of a row: a link when it has one the popover opens (pressing it opens it),
// else a text to read; named by the item, its health word, project, account and detail in the
// description.
TEST_F(PopoverTest, RowsAreHeardWithTheirHealthProjectAccountAndLink) {
    Popover& p =
        open({row("deploy", Health::Failing, "Web", 0, "https://ci.example.org/7", "octo & co"),
              row("db", Health::Warning, "Web", 0, "javascript:alert(1)", "ops"),
              row("api", Health::Ok, "Web"), row("build", Health::Running, "Web"), row("lone", Health::Ok)});
    struct Case {
        const char* id;
        const char* name;
        QAccessible::Role role;
        const char* description;
        const char* opens;
    };
    const Case cases[] = {
        {"row-0-0", "deploy", QAccessible::Link, "Failing, Web, octo & co, detail of deploy",
         "https://ci.example.org/7"},
        {"row-0-1", "db", QAccessible::Row, "Warning, Web, ops, detail of db", nullptr},
        {"row-0-2", "build", QAccessible::Row, "Building, Web, detail of build", nullptr},
        {"row-0-3", "api", QAccessible::Row, "OK, Web, detail of api", nullptr},
        {"row-1-0", "lone", QAccessible::Row, "OK, detail of lone", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        QWidget* w = p.findChild<QWidget*>(c.id);
        ASSERT_NE(w, nullptr);
        QAccessibleInterface* heard = QAccessible::queryAccessibleInterface(w);
        ASSERT_NE(heard, nullptr);
        EXPECT_EQ(heard->text(QAccessible::Name).toStdString(), c.name);
        EXPECT_EQ(heard->text(QAccessible::Description).toStdString(), c.description);
        EXPECT_EQ(heard->role(), c.role);
        EXPECT_TRUE(heard->state().focusable);
        EXPECT_EQ(bool(heard->state().linked), c.opens != nullptr);
        ASSERT_NE(heard->actionInterface(), nullptr);
        const bool presses =
            heard->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction());
        EXPECT_EQ(presses, c.opens != nullptr);
        opened.clear();
        if (presses) heard->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        EXPECT_EQ(opened, c.opens ? std::vector<QString>{c.opens} : std::vector<QString>{});
    }
}

// A screen reader hears the popover's window by its summary, and the header's buttons by their labels
// with no description that says them again.
TEST_F(PopoverTest, TheWindowIsHeardByItsSummary) {
    Popover& p = open();
    const std::pair<std::vector<StatusRow>, std::string> cases[] = {
        {{}, "No services"},
        {{row("a", Health::Failing), row("b", Health::Warning), row("c", Health::Ok)},
         "1 failing \u00b7 1 warning"},
        {{row("a", Health::Ok)}, "All systems operational"},
    };
    for (const auto& [rows, summary] : cases) {
        model->store_statuses(rows);
        settle();
        QAccessibleInterface* heard = QAccessible::queryAccessibleInterface(window);
        ASSERT_NE(heard, nullptr);
        EXPECT_EQ(heard->text(QAccessible::Name).toStdString(), summary);
    }
    for (const auto& [id, label] :
         {std::pair{"refresh", "Check everything now"}, std::pair{"settings", "Settings"}}) {
        QAccessibleInterface* heard = QAccessible::queryAccessibleInterface(p.findChild<QPushButton*>(id));
        ASSERT_NE(heard, nullptr);
        EXPECT_EQ(heard->text(QAccessible::Name).toStdString(), label);
        EXPECT_EQ(heard->text(QAccessible::Description).toStdString(), "");
        EXPECT_EQ(heard->role(), QAccessible::Button);
        ASSERT_NE(heard->actionInterface(), nullptr);
        EXPECT_TRUE(
            heard->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    }
    const int wakes = settings_opened;
    QAccessible::queryAccessibleInterface(p.findChild<QPushButton*>("settings"))
        ->actionInterface()
        ->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(settings_opened, wakes + 1);
}

// The header's buttons are icons that tell their labels by tooltip and to assistive tools, and leave
// the summary room for its usual texts at the popover's width.
TEST_F(PopoverTest, HeaderButtonsLeaveTheSummaryWhole) {
    std::vector<StatusRow> many;
    for (int i = 0; i < 12; ++i) many.push_back(row("f" + std::to_string(i), Health::Failing));
    for (int i = 0; i < 34; ++i) many.push_back(row("w" + std::to_string(i), Health::Warning));
    const std::pair<std::vector<StatusRow>, QString> cases[] = {
        {{}, QStringLiteral("No services")},
        {{row("a", Health::Ok)}, QStringLiteral("All systems operational")},
        {many, QStringLiteral("12 failing \u00b7 34 warning")},
    };
    Popover& p = open();
    ASSERT_EQ(p.width(), 400);
    auto* summary = p.findChild<QLabel*>("summary");
    auto* refresh = p.findChild<QPushButton*>("refresh");
    auto* settings = p.findChild<QPushButton*>("settings");
    ASSERT_TRUE(summary && refresh && settings);
    for (const auto& [button, label] :
         {std::pair{refresh, "Check everything now"}, std::pair{settings, "Settings"}}) {
        EXPECT_TRUE(button->text().isEmpty()) << label;
        EXPECT_EQ(button->toolTip().toStdString(), label);
        EXPECT_EQ(button->accessibleName().toStdString(), label);
        EXPECT_FALSE(button->icon().isNull()) << label;
        EXPECT_TRUE(button->isVisible()) << label;
    }
    const auto left = [&](QWidget* w) { return w->mapTo(&p, QPoint(0, 0)).x(); };
    EXPECT_LE(left(summary) + summary->width(), left(refresh));
    EXPECT_LE(left(refresh) + refresh->width(), left(settings));
    EXPECT_LE(left(settings) + settings->width(), p.width());
    for (const auto& [rows, text] : cases) {
        model->store_statuses(rows);
        settle();
        EXPECT_EQ(summary->text().toStdString(), text.toStdString());
        // What the label draws in the room it has.
        const int room = summary->contentsRect().width();
        EXPECT_EQ(summary->fontMetrics().elidedText(text, Qt::ElideRight, room).toStdString(),
                  text.toStdString());
        EXPECT_GE(room, std::ceil(QFontMetricsF(summary->font()).horizontalAdvance(text)))
            << text.toStdString();
    }
}

// A cut text tells itself whole in a tooltip: a row whose name, account or detail is cut tells them all,
// each from the start of a line of its own with the link below them, broken at a readable width; a row
// that shows everything tells its link alone, or nothing; a cut group heading tells its name.
TEST_F(PopoverTest, ACutTextTellsItsWholeTextInItsTooltip) {
    const std::string parse_error =
        "/home/someone/.config/tarvelo/services.toml: expected a value after '=', saw '<' at line 12, "
        "column 8 (in the table [[items]])";
    const std::string long_name =
        "Deploy the storefront to production in the eu-central region, blue and green";
    const std::string long_account = "Acme Corporation International Holdings, billing and payments";
    const std::string long_project =
        "Storefront, checkout and payments of the European and the Asian regions, production";
    const std::string link = "https://ci.example.org/run/7?a=1&b=2";
    struct Case {
        QString target;                // a row's id, or a group heading's text
        std::vector<std::string> tip;  // as the user reads it, one text a line; empty: no tooltip
    };
    StatusRow config = row("services.toml", Health::Warning);
    config.detail = parse_error;
    StatusRow named = row(long_name, Health::Failing, std::nullopt, 0, link, "acme");
    named.detail = "#482 failed";
    const std::vector<StatusRow> rows = {
        config,
        named,
        row("linked", Health::Ok, std::nullopt, 0, link),
        row("bare", Health::Ok),
        row("web", Health::Ok, std::nullopt, 0, std::nullopt, long_account),
        row("shop", Health::Ok, long_project),
    };
    const Case cases[] = {
        {"row-0-1", {"services.toml", parse_error}},
        {"row-0-0", {long_name, "acme", "#482 failed", link}},
        {"row-0-2", {link}},
        {"row-0-3", {}},
        {"row-0-4", {"web", long_account, "detail of web"}},
        {QString::fromStdString(long_project), {long_project}},
        {"Other", {}},
        {"row-1-0", {}},
    };
    Popover& p = open(rows);
    auto find = [&](const QString& target) -> QWidget* {
        if (auto* r = p.findChild<QWidget*>(target)) return r;
        for (auto* label : p.findChildren<QLabel*>())
            if (label->property("role").toString() == QLatin1String("group") && label->text() == target)
                return label;
        return nullptr;
    };
    for (const Case& c : cases) {
        QWidget* w = find(c.target);
        ASSERT_NE(w, nullptr) << c.target.toStdString();
        const std::optional<Tip> tip = hover(w);
        if (c.tip.empty()) {
            EXPECT_FALSE(tip) << c.target.toStdString();
            continue;
        }
        if (!tip) {
            ADD_FAILURE() << "no tooltip on " << c.target.toStdString();
            continue;
        }
        EXPECT_EQ(tip->texts, c.tip) << c.target.toStdString();
        // As wide as its widest line, and no wider than people read with ease.
        EXPECT_GE(tip->width, tip->widest) << c.target.toStdString();
        EXPECT_LE(tip->width, 72) << c.target.toStdString();
        // A text too long for one line is broken near that width, not at a third of it.
        if (c.target == QLatin1String("row-0-1")) {
            EXPECT_GE(tip->widest, 48);
        }
    }
    // The keyboard is told what the pointer is: a row that cuts a text shows the tooltip as Tab brings the
    // focus, a row that cuts nothing shows none (its link alone is for the pointer).
    for (const auto& [id, tip] : {std::pair{"row-0-1", true}, std::pair{"row-0-2", false}}) {
        QToolTip::hideText();
        QWidget* w = find(id);
        w->setFocus(Qt::TabFocusReason);
        settle();
        EXPECT_EQ(QToolTip::isVisible(), tip) << id;
        if (tip) {
            EXPECT_TRUE(
                QToolTip::text().contains(QString::fromStdString(parse_error).left(40).toHtmlEscaped()))
                << id;
        }
    }
    QToolTip::hideText();

    // The tooltip follows the row's width: wide enough, the detail is whole again and the tooltip goes.
    auto* first = find("row-0-1");
    window->resize(1280, 554);
    settle();
    ASSERT_GT(first->width(),
              QFontMetricsF(ui::font_px(0.75)).horizontalAdvance(QString::fromStdString(parse_error)) + 150);
    EXPECT_FALSE(hover(first));
    window->resize(400, 554);
    settle();
    const std::optional<Tip> again = hover(first);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->texts, (std::vector<std::string>{"services.toml", parse_error}));
}

TEST_F(PopoverTest, ALongGroupNameIsElidedAndNothingScrollsSideways) {
    const std::string long_name(300, 'W');
    Popover& p = open({row("first", Health::Failing, long_name, 0, std::nullopt, "account"),
                       row("second with a name that is long enough to need eliding in a row of 400 pixels",
                           Health::Ok, "Short")});
    auto* body = p.findChild<QScrollArea*>("popover-body");
    ASSERT_NE(body, nullptr);
    const int room = body->viewport()->width();
    ASSERT_GT(room, 300);
    EXPECT_EQ(body->horizontalScrollBar()->maximum(), 0);
    EXPECT_LE(body->widget()->width(), room);
    for (const char* id : {"row-0-0", "row-1-0"}) {
        auto* r = p.findChild<QWidget*>(id);
        ASSERT_NE(r, nullptr) << id;
        EXPECT_LE(r->mapTo(body->viewport(), QPoint(r->width(), 0)).x(), room) << id;
    }
    QLabel* group = nullptr;
    for (auto* label : p.findChildren<QLabel*>())
        if (label->text() == QString::fromStdString(long_name)) group = label;
    ASSERT_NE(group, nullptr);
    EXPECT_LE(group->mapTo(body->viewport(), QPoint(group->width(), 0)).x(), room);
    // What the label draws in the room it has.
    const QString shown =
        group->fontMetrics().elidedText(group->text(), Qt::ElideRight, group->contentsRect().width());
    EXPECT_TRUE(shown.endsWith(QStringLiteral("\u2026"))) << shown.toStdString();
    EXPECT_GT(shown.size(), 5);
}

TEST_F(PopoverTest, BurstRebuildsOnceAndKeepsTheScrollPosition) {
    std::vector<StatusRow> rows;
    for (int i = 0; i < 60; ++i) rows.push_back(row("item " + std::to_string(i), Health::Ok, "P"));
    Popover& p = open(rows);
    auto* body = p.findChild<QScrollArea*>("popover-body");
    ASSERT_NE(body, nullptr);
    QScrollBar* bar = body->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 300);
    bar->setValue(300);

    const int before = p.render_count();
    for (int i = 0; i < 20; ++i) {
        rows[0].detail = "round " + std::to_string(i);
        model->store_statuses(rows);
    }
    settle();
    EXPECT_EQ(p.render_count(), before + 1);
    EXPECT_EQ(role_text(p.findChild<QWidget*>("row-0-0"), "detail").toStdString(), "round 19");
    EXPECT_EQ(bar->value(), 300);
}

// What the screen shows of a row: a change repaints a row in sight at once, and a row changed out of
// sight shows its new state when it is scrolled into sight.
TEST_F(PopoverTest, ChangedRowsShowTheirNewStateOnScreen) {
    std::vector<StatusRow> rows;
    for (int i = 0; i < 60; ++i) rows.push_back(row("item " + std::to_string(i), Health::Ok, "P"));
    Popover& p = open(rows);
    QScrollBar* bar = p.findChild<QScrollArea*>("popover-body")->verticalScrollBar();
    // Whether the window's pixels on screen hold the colour inside the row's place.
    auto shows = [&](const char* id, const QColor& colour) {
        auto* r = p.findChild<QWidget*>(QString::fromLatin1(id));
        if (!r || !r->isVisible()) return false;
        const QImage shot = window->screen()->grabWindow(window->winId()).toImage();
        const QRect place(r->mapTo(window, QPoint(0, 0)), r->size());
        for (int y = place.top(); y <= place.bottom(); ++y)
            for (int x = place.left(); x <= place.right(); ++x)
                if (shot.pixelColor(x, y).rgb() == colour.rgb()) return true;
        return false;
    };
    const QColor danger = ui::health_colour(Health::Failing);
    const QColor warning = ui::health_colour(Health::Warning);
    ASSERT_FALSE(shows("row-0-0", danger));

    bar->setValue(bar->maximum());
    settle();
    rows[0].health = Health::Failing;
    model->store_statuses(rows);
    settle();
    bar->setValue(0);
    settle();
    EXPECT_TRUE(shows("row-0-0", danger));

    rows[1].health = Health::Warning;
    model->store_statuses(rows);
    settle();
    EXPECT_TRUE(shows("row-0-1", warning));
    EXPECT_TRUE(shows("row-0-0", danger));
}

// Not a check: pictures of both looks for people to look at.
TEST_F(PopoverTest, ScreenshotsOfBothLooks) {
    std::vector<StatusRow> rows = {
        row("Deploy production", Health::Ok, "Storefront", now - 42, "https://x.test", "acme-inc"),
        row("CI main", Health::Failing, "Storefront", now - 42, "https://x.test", "acme"),
        row("Checkout API", Health::Warning, "Storefront", now - 50),
        row("Nightly e2e", Health::Running, "Storefront", now - 60, "https://x.test"),
        row("Stripe webhooks", Health::Ok, "Payments", now - 61, std::nullopt, "stripe live"),
        row("Sentry issues", Health::Unknown, "Payments", now - 70),
        row("shop.example.com certificate", Health::Ok, "Payments", now - 100),
        row("Android build", Health::Ok, "Mobile", now - 120),
        row("App Store review with a very long name that will not fit", Health::Running, "Mobile", now - 200),
        row("postgres:5432", Health::Failing, std::nullopt, now - 300),
        row("Mail bounces", Health::Ok, std::nullopt, now - 400),
        row("DNS MX record", Health::Ok, std::nullopt, now - 500),
    };
    rows[1].detail = "#482 · fix flaky checkout test · failure";
    rows[2].detail = "p95 1840 ms · degraded";
    model->store_update(offered("Faster rounds and a dark look."));
    // ctest runs tests in the build folder.
    const QString dir = QDir::currentPath() + QStringLiteral("/tests/artifacts");
    QDir().mkpath(dir);
    for (ui::Look look : {ui::Look::Light, ui::Look::Dark}) {
        ui::set_look(look);
        Popover& p = open(rows);
        settle();
        const QString path = dir + (look == ui::Look::Dark ? QStringLiteral("/popover-dark.png")
                                                           : QStringLiteral("/popover-light.png"));
        ASSERT_TRUE(window->grab().save(path));
        std::printf("popover picture: %s\n", path.toLocal8Bit().constData());
        window->close();
        settle();
        (void)p;
    }
    ui::set_look(ui::Look::Light);
}

// test-session: --orca --no-keyring --no-watcher --no-notify
// What Orca speaks of the popover's rows as the keyboard reaches them and as rounds change them: a row
// without a link is heard with its health, project, account and detail after its name, as a row with a
// link is, and a round speaks the focused row's own change alone. Real keys through the X server, every
// utterance read from Orca's log.
#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "gui/view_support.hpp"
#include "gui/windows.hpp"
#include "support/qt/orca.hpp"

using namespace tarvelo;
using view_support::settle;
using view_support::wait_for;
namespace orca = tarvelo::testing::orca;

namespace {

tarvelo::StatusRow status(const char* name, Health health, const char* detail,
                          std::optional<std::string> link) {
    tarvelo::StatusRow r = view_support::row(name, health, "Web", 0, std::move(link), "Alice Example");
    r.detail = detail;
    return r;
}

// The name and description changes Orca was sent after `mark` that carried an object where the text
// belongs: its log shows what an event carries last, an object in brackets ("[link | acme/api]").
std::vector<std::string> changes_carrying_objects(size_t mark) {
    static const std::regex kObject(
        R"(EVENT MANAGER: object:property-change:accessible-(name|description) for .*\(-?\d+, -?\d+, \[)");
    std::vector<std::string> out;
    std::ifstream log(std::getenv("TARVELO_TEST_ORCA_LOG"), std::ios::binary);
    log.seekg(std::streamoff(mark));
    for (std::string line; std::getline(log, line);)
        // The marks the Orca helper names its own widget with are not the program's.
        if (std::regex_search(line, kObject) && line.find("orca-mark-") == std::string::npos)
            out.push_back(line);
    return out;
}

}  // namespace

class PopoverSpeechTest : public view_support::ModelTest {};

TEST_F(PopoverSpeechTest, EveryRowIsHeardWithItsHealthProjectAndAccount) {
    ASSERT_TRUE(orca::present()) << "no Orca in this session";
    model->store_statuses({status("acme/web", Health::Failing, "3 failing jobs", "https://ci.example.org/7"),
                           status("acme/docs", Health::Unknown, "no pipelines yet", std::nullopt)});
    windows::toggle_popover();
    QWidget* popover = windows::popover_window();
    ASSERT_NE(popover, nullptr);
    ASSERT_TRUE(wait_for([&] { return popover->isActiveWindow(); }, std::chrono::seconds(30)));
    settle();
    orca::wait_until_done();
    // From the header's last button, Tab goes to the rows in turn.
    QWidget* settings = popover->findChild<QWidget*>(QStringLiteral("settings"));
    ASSERT_NE(settings, nullptr);
    settings->setFocus(Qt::TabFocusReason);
    settle();
    orca::wait_until_done();

    struct Stop {
        const char* name;
        const char* heard;
    };
    for (const Stop& stop : {Stop{"acme/web link", "Failing, Web, Alice Example, 3 failing jobs"},
                             Stop{"acme/docs", "Unknown, Web, Alice Example, no pipelines yet"}}) {
        SCOPED_TRACE(stop.name);
        const size_t mark = orca::mark();
        ASSERT_TRUE(orca::press("Tab"));
        const std::vector<std::string> said = orca::heard_after(mark, stop.heard);
        EXPECT_EQ(orca::count_holding(said, stop.name), 1u) << orca::lines(said);
        EXPECT_EQ(orca::count_holding(said, stop.heard), 1u) << orca::lines(said);
        EXPECT_EQ(orca::count_holding(said, "label"), 0u) << orca::lines(said);
    }
}

// A round while the focus is on a row speaks that row's own new status, once, and nothing when nothing it
// shows changed, however the list re-sorts around it: the row keeps its item, and no other row's texts
// or an object in place of a name or a description reach Orca. An item moved to another project takes
// the focus with it and is heard with its own status.
TEST_F(PopoverSpeechTest, ARoundSpeaksOnlyTheFocusedRowsOwnNewStatus) {
    ASSERT_TRUE(orca::present()) << "no Orca in this session";
    std::vector<StatusRow> rows = {
        status("acme/web", Health::Ok, "#4806 passed · main", "https://ci.example.org/w"),
        status("acme/api", Health::Ok, "#4805 passed · main", "https://ci.example.org/a"),
        status("acme/docs", Health::Ok, "#4804 passed · main", std::nullopt)};
    model->store_statuses(rows);
    windows::toggle_popover();
    QWidget* popover = windows::popover_window();
    ASSERT_NE(popover, nullptr);
    ASSERT_TRUE(wait_for([&] { return popover->isActiveWindow(); }, std::chrono::seconds(30)));
    settle();
    orca::wait_until_done();
    QWidget* settings = popover->findChild<QWidget*>(QStringLiteral("settings"));
    ASSERT_NE(settings, nullptr);
    settings->setFocus(Qt::TabFocusReason);
    settle();
    orca::wait_until_done();
    {
        const size_t mark = orca::mark();
        ASSERT_TRUE(orca::press("Tab"));
        const std::vector<std::string> said = orca::heard_after(mark, "OK, Web, Alice Example, #4806");
        ASSERT_EQ(orca::count_holding(said, "acme/web link"), 1u) << orca::lines(said);
    }

    // Each round, then what Orca speaks for it: a round that speaks nothing is heard as nothing before
    // the next round's words.
    struct Round {
        const char* name;
        std::function<void()> change;
        const char* heard;  // nullptr: nothing
    };
    const std::vector<Round> rounds = {
        {"another row turns worse and stands above it",
         [&] {
             rows[1].health = Health::Warning;
             rows[1].detail = "#4807 canceled · main";
         },
         nullptr},
        {"the same list again", [] {}, nullptr},
        {"it fails and stands first",
         [&] {
             rows[0].health = Health::Failing;
             rows[0].detail = "#4808 failed · main";
         },
         "Failing, Web, Alice Example, #4808 failed · main"},
        {"a row below it changes", [&] { rows[2].detail = "#4809 passed · main"; }, nullptr},
        {"it recovers and goes below the warning", [&] { rows[0].health = Health::Ok; },
         "OK, Web, Alice Example, #4808 failed · main"},
    };
    const size_t start = orca::mark();
    size_t mark = start;
    std::vector<std::string> expected;
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.name);
        round.change();
        std::vector<StatusRow> copy;
        for (const StatusRow& r : rows) copy.push_back(r.clone());
        model->store_statuses(std::move(copy));
        settle();
        if (!round.heard) {
            orca::wait_until_done();
            continue;
        }
        expected.push_back(round.heard);
        const std::vector<std::string> said = orca::heard_after(mark, round.heard);
        EXPECT_EQ(said, expected) << orca::lines(said);
        EXPECT_FALSE(orca::logged_since(mark, "bad content sent to speak()"));
        mark = orca::mark();
        expected.clear();
    }
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    EXPECT_EQ(focused->property("name").toString().toStdString(), "acme/web");

    // Moved to another project, the item takes the focus to its new group and is heard there.
    rows[0].project = "Ops";
    model->store_statuses(rows);
    settle();
    const std::vector<std::string> said =
        orca::heard_after(mark, "OK, Ops, Alice Example, #4808 failed · main");
    EXPECT_EQ(orca::count_holding(said, "OK, Ops, Alice Example, #4808 failed · main"), 1u)
        << orca::lines(said);
    EXPECT_EQ(orca::count_holding(said, "Web, Alice Example"), 0u) << orca::lines(said);
    EXPECT_FALSE(orca::logged_since(mark, "bad content sent to speak()"));
    EXPECT_EQ(changes_carrying_objects(start), std::vector<std::string>{});
}

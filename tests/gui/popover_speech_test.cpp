// test-session: --orca --no-keyring --no-watcher --no-notify
// What Orca speaks of the popover's rows as the keyboard reaches them: a row without a link is heard with
// its health, project, account and detail after its name, as a row with a link is. Real keys through the X
// server, every utterance read from Orca's log.
#include <gtest/gtest.h>

#include <QWidget>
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

// test-session: --orca --keyring --no-watcher --no-notify
// What Orca, the screen reader, speaks of the settings window as a user who can't see it hears it: real
// keys through the X server, every utterance read from Orca's log. One Orca serves every case in turn. The
// window talks to a loopback GitLab that refuses every token but one and fails its listing, and to an
// update check that fails; the listing and the check wait for the case to let them end.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPointer>
#include <QWidget>
#include <string>
#include <vector>

#include "app/opener.hpp"
#include "core/config.hpp"
#include "core/secrets.hpp"
#include "gui/sidebar.hpp"
#include "gui/view_support.hpp"
#include "gui/windows.hpp"
#include "settings/settings.hpp"
#include "settings/updates.hpp"
#include "speech_support.hpp"
#include "support/files.hpp"
#include "support/http_server.hpp"
#include "support/qt/orca.hpp"

using namespace tarvelo;
using tarvelo::testing::Reply;
using view_support::Gate;
using view_support::settle;
using view_support::wait_for;
namespace screen = settings::screen;
namespace orca = tarvelo::testing::orca;

namespace {

constexpr char kCheckFailed[] =
    "Couldn't check for updates: Could not fetch a valid release JSON from the remote";

class SpeechTest : public view_support::ModelTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(orca::present()) << "no Orca in this session";
        ModelTest::SetUp();
        // Refuses every token but a good one.
        server.on("GET", "/api/v4/user", [](const tarvelo::testing::Request& request) {
            if (request.header("authorization") == "Bearer glpat-good")
                return Reply::json(R"({"username":"lab","name":"Acme Lab"})");
            return Reply::json(R"({"message":"401 Unauthorized"})", 401);
        });
        server.on("GET", "/api/v4/projects", [held = listing.opened()](const tarvelo::testing::Request&) {
            held.wait();
            return Reply::json(R"({"message":"500 Internal Server Error"})", 500);
        });
        config::Config c = config::default_config();
        c.projects = {{"p1", "Storefront"}};
        c.accounts = {{"gitlab-1", "GitLab", "gitlab", Extras{{"host", server.origin()}}}};
        ASSERT_TRUE(config::save(c).ok());
        ASSERT_TRUE(secrets::set_secret("gitlab-1", "glpat-123").ok());
        model->reload();
        settings::updates::Jobs jobs;
        jobs.check = [gate = check.opened()]() -> Result<updater::UpdateCheck> {
            gate.wait();
            return fail(kCheckFailed);
        };
        jobs.install = [](const updater::UpdateCheck&) -> Result<void> { return fail("not in this test"); };
        settings::updates::set_jobs(jobs);

        // The window is active and Orca has read it, up to the focused select, before a case begins.
        std::vector<std::string> said;
        ASSERT_NO_FATAL_FAILURE(speech_support::open_settings_heard(window, root, said));
        ASSERT_EQ(orca::count_holding(said, "Check combo box"), 1u) << orca::lines(said);
    }
    void TearDown() override {
        listing.open();
        check.open();
        ModelTest::TearDown();
        settings::updates::set_jobs(settings::updates::Jobs::standard());
    }

    // What Orca speaks after the keys, once it has spoken `expected` (or waited long for it) and is done.
    std::vector<std::string> hear(const std::string& keys, const std::string& expected) {
        const size_t mark = orca::mark();
        EXPECT_TRUE(orca::press(keys)) << keys;
        return orca::heard_after(mark, expected);
    }
    // Opens the screen as the window's opener does, and lets Orca read it.
    void show(settings::Screen s) {
        windows::open_settings_window(std::move(s));
        settle();
        orca::wait_until_done();
    }
    std::vector<QLineEdit*> fields() const {
        std::vector<QLineEdit*> out;
        for (QLineEdit* f : root->current()->findChildren<QLineEdit*>())
            if (f->isVisibleTo(root->current())) out.push_back(f);
        return out;
    }
    QWidget* focus() const { return window->focusWidget(); }
    // GitLab's Connect form with the loopback server as its host and `token` in its token field, once
    // Orca has read it; its two fields, host and token (fewer when the form is not as expected).
    std::vector<QLineEdit*> filled_connect(const QString& token) {
        show(screen::Connect{"gitlab"});
        std::vector<QLineEdit*> form = fields();
        if (form.size() != 2) return form;
        form[0]->setText(QString::fromStdString(server.origin()));
        form[1]->setText(token);
        settle();
        orca::wait_until_done();
        return form;
    }

    tarvelo::testing::HttpServer server;
    Gate listing, check;
    QWidget* window = nullptr;
    QPointer<settings::Settings> root;
};

// Each utterance that holds `text`, exactly one.
::testing::AssertionResult once(const std::vector<std::string>& said, const std::string& text) {
    if (orca::count_holding(said, text) == 1) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << text << "\" not spoken once; Orca said:\n"
                                         << orca::lines(said);
}

}  // namespace

// The interval select is read by its label, role and choice as the focus comes to it.
TEST_F(SpeechTest, TheIntervalSelectIsReadWithItsChoiceOnFocus) {
    hear("Tab", "Notify when something fails");
    const std::vector<std::string> said = hear("shift+Tab", "Every minute");
    EXPECT_TRUE(once(said, "Check combo box"));
    EXPECT_TRUE(once(said, "Every minute"));
}

// Down and Up with the list closed change the interval, and the new choice is spoken each time.
TEST_F(SpeechTest, TheIntervalChangedWithTheArrowKeysIsSpoken) {
    EXPECT_TRUE(once(hear("Down", "Every 5 minutes"), "Every 5 minutes"));
    EXPECT_TRUE(wait_for([&] { return model->config_snapshot().interval_secs == 300; }));
    EXPECT_TRUE(once(hear("Down", "Every hour"), "Every hour"));
    EXPECT_TRUE(once(hear("Up", "Every 5 minutes"), "Every 5 minutes"));
    // The focus stayed on the select, read with its choice when it comes back to it.
    hear("Tab", "Notify when something fails");
    EXPECT_TRUE(once(hear("shift+Tab", "Check combo box"), "Every 5 minutes"));
}

// A field is read whole as the focus comes to it, its last character too.
TEST_F(SpeechTest, AFieldIsReadWhole) {
    show(screen::Project{"p1"});
    hear("shift+Tab", "push button");
    const std::vector<std::string> said = hear("Tab", "Name text");
    EXPECT_TRUE(once(said, "Storefront selected."));
}

// A token refused on Enter in its field is spoken once, from the field that keeps the focus and is
// described by it; the masked token is read as as many characters as it has.
TEST_F(SpeechTest, ARefusedTokenIsSpokenOnceFromItsField) {
    const std::vector<QLineEdit*> form = filled_connect(QStringLiteral("glpat-abc"));
    ASSERT_EQ(form.size(), 2u);
    EXPECT_TRUE(once(hear("Tab", "API token"), "9 black circle characters selected"));
    ASSERT_EQ(focus(), form[1]);
    const size_t mark = orca::mark();
    EXPECT_TRUE(once(hear("Return", "rejected"), "GitLab rejected the credentials"));
    EXPECT_EQ(focus(), form[1]);
    // The field's description change came with its text, and only so.
    EXPECT_FALSE(orca::logged_since(mark, "bad content sent to speak()"));
}

// Connect pressed again in the token field after a refusal reads nothing of the field's help: the field
// stays described by the refusal until the answer comes. A second refusal is spoken once, and a good token
// is answered by the account's screen alone.
TEST_F(SpeechTest, AConnectAfterARefusalReadsNotTheFieldsHelp) {
    const std::string help = "Read-only access is enough.";
    const std::vector<QLineEdit*> form = filled_connect(QStringLiteral("glpat-abc"));
    ASSERT_EQ(form.size(), 2u);
    EXPECT_TRUE(once(hear("Tab", "API token"), help));
    ASSERT_EQ(focus(), form[1]);
    EXPECT_TRUE(once(hear("Return", "rejected"), "GitLab rejected the credentials"));
    // The same token again.
    std::vector<std::string> said = hear("Return", "rejected");
    EXPECT_TRUE(once(said, "GitLab rejected the credentials"));
    EXPECT_EQ(orca::count_holding(said, help), 0u) << orca::lines(said);
    EXPECT_EQ(focus(), form[1]);
    // A good one.
    form[1]->setText(QStringLiteral("glpat-good"));
    settle();
    orca::wait_until_done();
    said = hear("Return", "Acme Lab panel");
    EXPECT_TRUE(once(said, "Acme Lab panel"));
    EXPECT_EQ(orca::count_holding(said, help), 0u) << orca::lines(said);
    EXPECT_EQ(orca::count_holding(said, "rejected"), 0u) << orca::lines(said);
}

// A choice made in the open interval list is said once: the list says it as the user moves to it, and the
// select with it as the focus comes back.
TEST_F(SpeechTest, AChoiceInTheOpenIntervalListIsSaidOnce) {
    hear("alt+Down", "List");
    hear("Down", "Every 5 minutes");
    const std::vector<std::string> said = hear("Return", "Check combo box");
    EXPECT_TRUE(once(said, "Every 5 minutes"));
    EXPECT_TRUE(wait_for([&] { return model->config_snapshot().interval_secs == 300; }));
}

// A form refused on Enter in a field is spoken once; the focus stays in the field.
TEST_F(SpeechTest, ARefusedFormIsSpokenOnceWhereTheFocusStays) {
    show(screen::AddCheck{"p1", "http"});
    std::vector<QLineEdit*> form = fields();
    ASSERT_EQ(form.size(), 2u);
    form[0]->setText(QStringLiteral("API"));
    form[1]->setText(QStringLiteral("ftp://example"));
    settle();
    orca::wait_until_done();
    EXPECT_TRUE(once(hear("Tab", "URL"), "ftp://example selected."));
    ASSERT_EQ(focus(), form[1]);
    EXPECT_TRUE(once(hear("Return", "https://"), "API: the URL must start with http:// or https://"));
    EXPECT_EQ(focus(), form[1]);
}

// The picker's first failed listing is spoken once as it comes, without the user moving: the focus goes on
// to it from the text that told the listing loads.
TEST_F(SpeechTest, TheFirstFailedListingIsSpokenOnceAsItComes) {
    show(screen::AddItem{"p1"});
    show(screen::PickRemote{"p1", "gitlab-1"});
    ASSERT_NE(focus(), nullptr);
    ASSERT_EQ(focus()->objectName().toStdString(), "loading");
    const size_t mark = orca::mark();
    listing.open();
    EXPECT_TRUE(once(orca::heard_after(mark, "500"), "GitLab API 500"));
    ASSERT_NE(focus(), nullptr);
    EXPECT_EQ(focus()->objectName().toStdString(), "listing-error");
}

// With the focus elsewhere while the listing loads, the failure is spoken once and the focus stays.
TEST_F(SpeechTest, TheFirstFailedListingIsSpokenOnceWhereTheFocusStays) {
    show(screen::AddItem{"p1"});
    show(screen::PickRemote{"p1", "gitlab-1"});
    // Back to the sidebar's last entry, whichever it is.
    ASSERT_FALSE(root->sidebar()->entries().empty());
    ui::SidebarButton* entry = root->sidebar()->entries().back();
    hear("shift+Tab", entry->label().toStdString() + " push button");
    ASSERT_EQ(focus(), entry);
    const size_t mark = orca::mark();
    listing.open();
    EXPECT_TRUE(once(orca::heard_after(mark, "500"), "GitLab API 500"));
    EXPECT_EQ(focus(), entry);
}

// A failed update check is spoken once as it comes, on opening the screen and after Check for updates;
// the focus stays on the button.
TEST_F(SpeechTest, AFailedUpdateCheckIsSpokenOnceAsItComes) {
    show(screen::Updates{});
    QWidget* button = focus();
    ASSERT_NE(button, nullptr);
    ASSERT_EQ(button->objectName().toStdString(), "check");
    size_t mark = orca::mark();
    check.open();
    EXPECT_TRUE(once(orca::heard_after(mark, "Couldn't check"), kCheckFailed));
    EXPECT_EQ(focus(), button);
    EXPECT_TRUE(once(hear("Return", "Couldn't check"), kCheckFailed));
    EXPECT_EQ(focus(), button);
}

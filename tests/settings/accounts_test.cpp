// test-session: --keyring --no-watcher --no-notify
// The account screens on a real model, the session's keyring and a loopback service: connecting an
// account, the verified token being the one stored, leaving while verifying, renaming and removing.
#include <gtest/gtest.h>

// libsecret's headers use `signals` as a name, which Qt's headers define as a keyword.
#include <libsecret/secret.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <atomic>
#include <filesystem>
#include <future>

#include "../providers/fixture_support.hpp"
#include "../providers/key_support.hpp"
#include "../providers/service_support.hpp"
#include "app/opener.hpp"
#include "core/config.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"
#include "fmt/format.h"
#include "gui/dialog.hpp"
#include "gui/settings_page.hpp"
#include "gui/sidebar.hpp"
#include "gui/view_support.hpp"
#include "gui/windows.hpp"
#include "providers/catalog.hpp"
#include "settings/accounts.hpp"
#include "settings/settings.hpp"
#include "support/http_server.hpp"

using namespace tarvelo;
using tarvelo::testing::HttpServer;
using tarvelo::testing::Reply;
using view_support::settle;
using view_support::wait_for;
namespace screen = settings::screen;
namespace selection = settings::selection;

namespace {

// Reads the keyring through a client of its own, past the process's token cache.
std::optional<std::string> stored_token(const std::string& id) {
    secrets::SecretServiceKeyring fresh(std::chrono::seconds(5));
    auto read = fresh.read(secrets::service_name, id);
    return read.ok() ? read.value() : std::nullopt;
}

// How many of the program's tokens the keyring holds, whatever their account id. A service connection of
// its own: the shared one may still list items that were deleted since.
size_t stored_token_count() {
    static const SecretSchema schema = {
        "any",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    GError* error = nullptr;
    SecretService* service =
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &error);
    GList* found = nullptr;
    if (service) {
        GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(attributes, const_cast<char*>("service"),
                            const_cast<char*>(secrets::service_name));
        found = secret_service_search_sync(service, &schema, attributes, SECRET_SEARCH_ALL, nullptr, &error);
        g_hash_table_unref(attributes);
        g_object_unref(service);
    }
    if (error) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
    const size_t n = g_list_length(found);
    g_list_free_full(found, g_object_unref);
    return n;
}

// The session's keyring, refusing writes or removals on demand.
class RefusingKeyring : public secrets::Keyring {
public:
    bool refuse_writes = false, refuse_removes = false;
    secrets::SecretServiceKeyring real{std::chrono::seconds(5)};

    Result<std::optional<std::string>> read(const std::string& s, const std::string& a) override {
        return real.read(s, a);
    }
    Result<void> write(const std::string& s, const std::string& a, const std::string& secret) override {
        if (refuse_writes) return fail("the keyring is locked");
        return real.write(s, a, secret);
    }
    Result<void> remove(const std::string& s, const std::string& a) override {
        if (refuse_removes) return fail("the keyring is locked");
        return real.remove(s, a);
    }
};

class AccountsTest : public view_support::ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        config::Config c = config::default_config();
        c.projects = {{"p1", "Web"}};
        ASSERT_TRUE(config::save(c).ok());
        model->reload();
        windows::open_settings_window();
        root = windows::settings_view();
        ASSERT_NE(root, nullptr);
        settle();
    }

    template <class T>
    // The one on the page: a render's old widgets may still await their deletion.
    T* child(const char* id) const {
        if (!root->current()) return nullptr;
        for (T* w : root->current()->findChildren<T*>(QString::fromLatin1(id)))
            if (w->isVisibleTo(root)) return w;
        return nullptr;
    }
    QLineEdit* masked_input() const {
        for (auto* e : root->current()->findChildren<QLineEdit*>())
            if (e->echoMode() == QLineEdit::Password) return e;
        return nullptr;
    }
    // The form's plain inputs that are on the page, in their order.
    std::vector<QLineEdit*> plain_inputs() const {
        std::vector<QLineEdit*> out;
        for (auto* e : root->current()->findChildren<QLineEdit*>())
            if (e->echoMode() == QLineEdit::Normal && e->isVisibleTo(root)) out.push_back(e);
        return out;
    }

    HttpServer server;
    tarvelo::testing::DefaultClientAt at{server};
    QPointer<settings::Settings> root;
};

}  // namespace

TEST_F(AccountsTest, TheVerifiedTokenIsStoredAndTheNewAccountSelected) {
    view_support::Gate release;
    server.on("GET", "/user", [released = release.opened()](const tarvelo::testing::Request&) {
        released.wait();
        return Reply::json(R"({"login":"octo","name":"Octo Cat"})");
    });
    const settings::Handle h(root);
    settings::Settings::navigate(h, screen::AddAccount{});
    settle();
    QTest::mouseClick(child<QPushButton>("provider-github"), Qt::LeftButton);
    settle();
    QLineEdit* token = masked_input();
    ASSERT_NE(token, nullptr);
    auto* action = child<ui::Button>("action");
    ASSERT_NE(action, nullptr);
    EXPECT_FALSE(action->isEnabled());
    token->setText("  verified-token \n");
    settle();
    action = child<ui::Button>("action");
    ASSERT_TRUE(action->isEnabled());
    QTest::mouseClick(action, Qt::LeftButton);
    ASSERT_TRUE(server.wait_for_requests(1));
    // Edited while the service is asked: the edit must not reach the keyring.
    token->setText("edited-later");
    release.open();
    ASSERT_TRUE(wait_for([&] { return std::holds_alternative<selection::Account>(root->selection()); }));
    const std::string id = std::get<selection::Account>(root->selection()).id;
    EXPECT_EQ(id.rfind("github-", 0), 0u);
    ASSERT_EQ(root->history().size(), 1u);
    EXPECT_EQ(server.last().header("authorization").value_or(""), "Bearer verified-token");
    EXPECT_EQ(stored_token(id), "verified-token");
    const config::Config c = config::load().value();
    ASSERT_EQ(c.accounts.size(), 1u);
    EXPECT_EQ(c.accounts[0].name, "Octo Cat");
    EXPECT_EQ(c.accounts[0].kind, "github");
}

TEST_F(AccountsTest, BackWhileVerifyingCreatesNothing) {
    view_support::Gate release;
    server.on("GET", "/user", [released = release.opened()](const tarvelo::testing::Request&) {
        released.wait();
        return Reply::json(R"({"login":"octo"})");
    });
    const settings::Handle h(root);
    settings::Settings::navigate(h, screen::Connect{"github"});
    settle();
    masked_input()->setText("tok");
    settle();
    QTest::mouseClick(child<ui::Button>("action"), Qt::LeftButton);
    ASSERT_TRUE(server.wait_for_requests(1));
    QTest::mouseClick(child<QPushButton>("back"), Qt::LeftButton);
    release.open();
    runtime.shutdown();
    settle();
    EXPECT_TRUE(config::load().value().accounts.empty());
    EXPECT_TRUE(std::holds_alternative<selection::General>(root->selection()));
}

TEST_F(AccountsTest, RenameReplaceTokenAndRemove) {
    config::Account a{"github-1", "Acme", "github", empty_extras()};
    ASSERT_TRUE(model->add_account(a, "old").ok());
    config::Config c = model->config_snapshot();
    c.services.push_back({"Site", "p1", "github", std::string("github-1"), Extras{{"repo", "a/b"}}});
    ASSERT_TRUE(model->save_config(c).ok());
    root->select(selection::Account{"github-1"});
    settle();
    EXPECT_EQ(child<ui::Button>("action"), nullptr);

    auto* name = root->current()->findChild<QLineEdit*>();
    name->setText("  Acme CI ");
    settle();
    QTest::mouseClick(child<ui::Button>("action"), Qt::LeftButton);
    settle();
    EXPECT_EQ(config::load().value().accounts[0].name, "Acme CI");
    EXPECT_EQ(child<ui::Button>("action"), nullptr);

    QTest::mouseClick(child<QPushButton>("replace-token"), Qt::LeftButton);
    settle();
    masked_input()->setText("\n new-token \n");
    settle();
    QTest::mouseClick(child<ui::Button>("action"), Qt::LeftButton);
    settle();
    EXPECT_EQ(stored_token("github-1"), "new-token");
    EXPECT_EQ(root->history().size(), 1u);

    EXPECT_EQ(settings::accounts::remove_message("Acme", 0).toStdString(),
              "This removes \"Acme\", deletes its token from your keyring.");
    EXPECT_EQ(settings::accounts::remove_message("Acme", 3).toStdString(),
              "This removes \"Acme\", deletes its token from your keyring and stops checking its 3 items.");
    ASSERT_TRUE(settings::accounts::remove_account_action(settings::Handle(root), "github-1").ok());
    settle();
    EXPECT_TRUE(std::holds_alternative<selection::General>(root->selection()));
    const config::Config after = config::load().value();
    EXPECT_TRUE(after.accounts.empty());
    EXPECT_TRUE(after.services.empty());
    EXPECT_EQ(stored_token("github-1"), std::nullopt);

    // Replacing the token of an account that is gone offers nothing to press.
    settings::Settings::navigate(settings::Handle(root), screen::ReplaceToken{"github-1"});
    settle();
    masked_input()->setText("orphan");
    settle();
    EXPECT_EQ(child<ui::Button>("action"), nullptr);
    EXPECT_EQ(stored_token("github-1"), std::nullopt);
}

TEST_F(AccountsTest, SeveralScopesShowTheChoiceListAndTheChosenOneIsCreated) {
    server.on("GET", "/v2/organizations",
              Reply::json(R"([{"slug":"acme","name":"Acme"},{"slug":"beta","name":"Beta"},)"
                          R"({"slug":"","name":"No slug"}])"));
    const settings::Handle h(root);
    settings::Settings::navigate(h, screen::Connect{"buildkite"});
    settle();
    masked_input()->setText("bk-token");
    settle();
    QTest::mouseClick(child<ui::Button>("action"), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return child<QPushButton>("choice-2") != nullptr; }));
    EXPECT_EQ(root->current()->page()->title(), "Choose Organization");
    EXPECT_TRUE(config::load().value().accounts.empty());

    // Back to the form keeps what was typed; connecting again shows the list again.
    QTest::mouseClick(child<QPushButton>("back"), Qt::LeftButton);
    settle();
    EXPECT_EQ(child<QPushButton>("choice-0"), nullptr);
    ASSERT_EQ(masked_input()->text(), "bk-token");
    QTest::mouseClick(child<ui::Button>("action"), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return child<QPushButton>("choice-1") != nullptr; }));
    QTest::mouseClick(child<QPushButton>("choice-1"), Qt::LeftButton);
    settle();
    ASSERT_TRUE(std::holds_alternative<selection::Account>(root->selection()));
    const config::Config c = config::load().value();
    ASSERT_EQ(c.accounts.size(), 1u);
    EXPECT_EQ(c.accounts[0].name, "Beta");
    EXPECT_EQ(stored_token(c.accounts[0].id), "bk-token");
}

// A refused token's field is described by the refusal until the next answer comes: Connect pressed again
// leaves it so while it verifies (a screen reader speaks a change of the focused field's description, which
// would sound like the answer), and a token that works gives it its help back.
TEST_F(AccountsTest, ARefusedTokensFieldIsDescribedByTheRefusalUntilTheNextAnswer) {
    view_support::Gate gate;
    std::atomic<int> asked{0};
    server.on("GET", "/v2/organizations",
              [&asked, released = gate.opened()](const tarvelo::testing::Request&) {
                  if (asked++ == 0) return Reply::json(R"({"message":"Unauthorized"})", 401);
                  released.wait();
                  return Reply::json(R"([{"slug":"acme","name":"Acme"},{"slug":"beta","name":"Beta"}])");
              });
    settings::Settings::navigate(settings::Handle(root), screen::Connect{"buildkite"});
    settle();
    QLineEdit* token = masked_input();
    ASSERT_NE(token, nullptr);
    const QString help = token->accessibleDescription();
    ASSERT_TRUE(help.startsWith(QStringLiteral("Read-only access is enough."))) << help.toStdString();
    token->setText("bk-token");
    settle();
    QTest::mouseClick(child<ui::Button>("action"), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return root->current()->error().has_value(); }));
    settle();
    const QString refusal = token->accessibleDescription();
    EXPECT_EQ(refusal.toStdString(), *root->current()->error());

    QTest::mouseClick(child<ui::Button>("action"), Qt::LeftButton);
    ASSERT_TRUE(server.wait_for_requests(2));
    settle();
    EXPECT_TRUE(child<ui::Button>("action")->loading());
    EXPECT_EQ(token->accessibleDescription(), refusal);

    gate.open();
    ASSERT_TRUE(wait_for([&] { return child<QPushButton>("choice-1") != nullptr; }));
    QTest::mouseClick(child<QPushButton>("back"), Qt::LeftButton);
    settle();
    ASSERT_EQ(masked_input(), token);
    EXPECT_EQ(token->accessibleDescription(), help);
}

// Two presses of Connect in one turn of the event loop, and one more while it verifies, ask the service
// once: the button stays at work, and the banner tells that verification's outcome alone.
class OneVerificationPerPress : public AccountsTest,
                                public ::testing::WithParamInterface<view_support::Press> {};

TEST_P(OneVerificationPerPress, AsksOnce) {
    view_support::Gate gate;
    const std::shared_future<void> released = gate.opened();
    server.on("GET", "/user", [released](const tarvelo::testing::Request&) {
        released.wait();
        return Reply::with_status(401);
    });
    settings::Settings::navigate(settings::Handle(root), screen::Connect{"github"});
    settle();
    root->window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(root->window()));
    masked_input()->setText("tok");
    settle();
    QPointer<settings::accounts::Connect> view = dynamic_cast<settings::accounts::Connect*>(root->current());
    ASSERT_NE(view, nullptr);

    view_support::press(child<ui::Button>("action"), GetParam(), 2);
    settle();
    ASSERT_TRUE(server.wait_for_requests(1));
    ASSERT_NE(child<ui::Button>("action"), nullptr);
    EXPECT_TRUE(child<ui::Button>("action")->loading());
    view_support::press(child<ui::Button>("action"), GetParam(), 1);
    settle();
    EXPECT_TRUE(view->busy());
    gate.open();
    ASSERT_TRUE(wait_for([&] { return !view->busy(); }));
    // Every job started has now ended and reported; one that never ran reports its cancellation.
    ASSERT_TRUE(runtime.shutdown(std::chrono::seconds(30)));
    settle();
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(view->error(), "GitHub rejected the token");
    EXPECT_FALSE(child<ui::Button>("action")->loading());
}

INSTANTIATE_TEST_SUITE_P(EveryPress, OneVerificationPerPress, ::testing::ValuesIn(view_support::every_press),
                         [](const auto& info) { return view_support::press_name(info.param); });

// After Enter on Connect the focus goes where the result leads: one scope opens the new account's screen
// at its first control, several the choice list at its first entry.
TEST_F(AccountsTest, AfterConnectTheFocusGoesWhereTheResultLeads) {
    server.on("GET", "/user", Reply::json(R"({"login":"octo","name":"Octo Cat"})"));
    server.on("GET", "/v2/organizations",
              Reply::json(R"([{"slug":"acme","name":"Acme"},{"slug":"beta","name":"Beta"}])"));
    const struct {
        std::string provider;
        std::string first;
    } cases[] = {{"github", "QLineEdit"}, {"buildkite", "choice-0"}};
    QWidget* window = root->window();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        root->select(selection::General{});
        settings::Settings::navigate(settings::Handle(root), screen::Connect{c.provider});
        settle();
        masked_input()->setText("tok");
        settle();
        auto* action = child<ui::Button>("action");
        ASSERT_NE(action, nullptr);
        action->setFocus();
        QTest::keyClick(action, Qt::Key_Return);
        ASSERT_TRUE(wait_for([&] {
            return std::holds_alternative<selection::Account>(root->selection()) ||
                   child<QPushButton>("choice-1") != nullptr;
        }));
        settle();
        QWidget* focus = window->focusWidget();
        ASSERT_NE(focus, nullptr);
        EXPECT_TRUE(root->current()->isAncestorOf(focus));
        EXPECT_EQ(focus->objectName().isEmpty() ? std::string(focus->metaObject()->className())
                                                : focus->objectName().toStdString(),
                  c.first);
    }
}

// The region buttons start on US; a cloud fills in its host, Custom asks for one, and the button follows.
TEST_F(AccountsTest, TheRegionChoiceFillsInTheHostOrAsksForIt) {
    settings::Settings::navigate(settings::Handle(root), screen::Connect{"posthog"});
    settle();
    auto* connect = qobject_cast<settings::accounts::Connect*>(root->current());
    ASSERT_NE(connect, nullptr);
    auto* group = child<ui::Choice>("region");
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->selected(), "us");
    EXPECT_TRUE(plain_inputs().empty());
    masked_input()->setText("phx");
    settle();
    const struct {
        const char* region;
        const char* typed;  // into the Host field, when there is one
        const char* host;
        bool ready;
    } cases[] = {
        {"us", nullptr, "https://us.posthog.com", true},
        {"eu", nullptr, "https://eu.posthog.com", true},
        {"custom", "", "", false},
        {"custom", "  https://ph.example.org ", "https://ph.example.org", true},
        {"us", nullptr, "https://us.posthog.com", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.region) + " " + (c.typed ? c.typed : "-"));
        group = child<ui::Choice>("region");
        ASSERT_NE(group, nullptr);
        QTest::mouseClick(group->button(c.region), Qt::LeftButton);
        settle();
        EXPECT_EQ(child<ui::Choice>("region")->selected(), c.region);
        const std::vector<QLineEdit*> inputs = plain_inputs();
        ASSERT_EQ(inputs.size(), c.typed ? 1u : 0u);
        if (c.typed) {
            EXPECT_EQ(inputs[0]->placeholderText(), "https://posthog.example.com");
            inputs[0]->setText(c.typed);
            settle();
        }
        const Extras params = connect->account_params();
        EXPECT_EQ(params.value("region", ""), c.region);
        EXPECT_EQ(params.value("host", ""), c.host);
        EXPECT_EQ(child<ui::Button>("action")->isEnabled(), c.ready);
    }
}

TEST_F(AccountsTest, EveryProvidersTokenFieldIsMasked) {
    const settings::Handle h(root);
    for (const providers::ProviderInfo& p : providers::PROVIDERS) {
        SCOPED_TRACE(std::string(p.kind));
        settings::Settings::navigate(h, screen::Connect{std::string(p.kind)});
        settle();
        int masked = 0;
        for (auto* e : root->current()->findChildren<QLineEdit*>())
            if (e->echoMode() == QLineEdit::Password) ++masked;
        EXPECT_EQ(masked, 1);
        EXPECT_TRUE(root->current()->findChildren<QPlainTextEdit*>().empty());
        // A key pasted through the clipboard keeps its line breaks; only its ends are trimmed.
        const QString key =
            QStringLiteral("-----BEGIN PRIVATE KEY-----\nQUJD\tREVG\n-----END PRIVATE KEY-----");
        QGuiApplication::clipboard()->setText(QStringLiteral(" \n") + key + QStringLiteral("\n\n "));
        QLineEdit* token = masked_input();
        ASSERT_NE(token, nullptr);
        token->paste();
        EXPECT_EQ(token->text().trimmed(), key);
        // Nor does the token leave the field again through the clipboard.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        token->selectAll();
        token->copy();
        EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
        EXPECT_EQ(token->text().trimmed(), key);
        settings::Settings::back(h, 1);
        settle();
    }
}

TEST_F(AccountsTest, KeyringFailures) {
    auto refusing = std::make_shared<RefusingKeyring>();
    const std::shared_ptr<secrets::Keyring> saved = secrets::keyring();
    secrets::set_keyring(refusing);
    server.on("GET", "/user", Reply::json(R"({"login":"octo"})"));

    // A refused write leaves no account and shows the keyring's text on the form.
    refusing->refuse_writes = true;
    const settings::Handle h(root);
    settings::Settings::navigate(h, screen::Connect{"github"});
    settle();
    masked_input()->setText("tok");
    settle();
    QTest::mouseClick(child<ui::Button>("action"), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return root->current()->error().has_value(); }));
    EXPECT_EQ(*root->current()->error(), "the keyring is locked");
    EXPECT_TRUE(config::load().value().accounts.empty());
    EXPECT_TRUE(std::holds_alternative<selection::General>(root->selection()));

    // A removal whose keyring step fails: the account is gone from the file and the sidebar, and General
    // shows why.
    refusing->refuse_writes = false;
    ASSERT_TRUE(model->add_account({"github-2", "Acme", "github", empty_extras()}, "t").ok());
    root->select(selection::Account{"github-2"});
    settle();
    ASSERT_NE(root->sidebar()->findChild<QWidget*>("nav-account-0"), nullptr);
    refusing->refuse_removes = true;
    EXPECT_TRUE(settings::accounts::remove_account_action(h, "github-2").ok());
    settle();
    secrets::set_keyring(saved);
    EXPECT_TRUE(std::holds_alternative<selection::General>(root->selection()));
    EXPECT_EQ(root->current()->error().value_or(""), "the keyring is locked");
    EXPECT_TRUE(config::load().value().accounts.empty());
    EXPECT_EQ(root->sidebar()->findChild<QWidget*>("nav-account-0"), nullptr);
    (void)secrets::delete_secret("github-2");
}

TEST_F(AccountsTest, ClosingTheWindowWhileVerifyingCreatesNothing) {
    view_support::Gate release;
    server.on("GET", "/user", [released = release.opened()](const tarvelo::testing::Request&) {
        released.wait();
        return Reply::json(R"({"login":"octo"})");
    });
    const size_t tokens = stored_token_count();
    settings::Settings::navigate(settings::Handle(root), screen::Connect{"github"});
    settle();
    masked_input()->setText("tok");
    settle();
    QTest::mouseClick(child<ui::Button>("action"), Qt::LeftButton);
    ASSERT_TRUE(server.wait_for_requests(1));
    // The outcome arrives while the closed window's views still await their deletion.
    root->window()->close();
    release.open();
    runtime.shutdown();
    settle();
    EXPECT_TRUE(config::load().value().accounts.empty());
    EXPECT_EQ(stored_token_count(), tokens);
}

// A host typed into the form is checked before the token goes anywhere.
TEST_F(AccountsTest, ATypedPlainHttpHostElsewhereIsRefusedBeforeAnyConnection) {
    HttpServer other({.host = "127.0.0.2"});
    other.fallback(Reply::json(R"({"username":"ada"})"));
    settings::Settings::navigate(settings::Handle(root), screen::Connect{"gitlab"});
    settle();
    // Only the form's own fields are on the page: no input of another provider's form sits on it.
    const std::vector<QLineEdit*> plain = plain_inputs();
    ASSERT_EQ(plain.size(), 1u);
    plain[0]->setText(QString::fromStdString(fmt::format("http://127.0.0.2:{}", other.port())));
    masked_input()->setText("glpat-tok");
    settle();
    QTest::mouseClick(child<ui::Button>("action"), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return root->current()->error().has_value(); }));
    EXPECT_EQ(*root->current()->error(), "the host must start with https://");
    EXPECT_EQ(other.request_count(), 0u);
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_TRUE(config::load().value().accounts.empty());
}

// Key files are pasted, not typed: what reaches the keyring is the pasted text, trimmed at both ends only.
TEST_F(AccountsTest, APastedKeyReachesTheKeyringByteForByte) {
    using tarvelo::testing::fixture;
    using tarvelo::testing::signing_keys;
    server.on("GET", "/v1/apps", Reply::json(fixture("appstore", "apps").dump()));
    server.on("POST", "/token", Reply::json(fixture("googleplay", "token").dump()));
    Value key_file = fixture("googleplay", "key");
    key_file["client_email"] = "paste@tide-tables-412907.iam.gserviceaccount.com";
    key_file["private_key"] = signing_keys().text("rsa.p8");
    const struct {
        std::string provider;
        std::vector<std::string> fields;
        std::string key;
    } cases[] = {
        {"appstore", {"2X9R4HXF34", "69a6de7e-0000-47e3-e053-5b8c7c11a4d1"}, signing_keys().text("ec256.p8")},
        {"googleplay", {}, key_file.dump(2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        root->select(selection::General{});
        settle();
        settings::Settings::navigate(settings::Handle(root), screen::Connect{c.provider});
        settle();
        const std::vector<QLineEdit*> plain = plain_inputs();
        ASSERT_EQ(plain.size(), c.fields.size());
        for (size_t i = 0; i < plain.size(); ++i) plain[i]->setText(QString::fromStdString(c.fields[i]));
        QGuiApplication::clipboard()->setText(QString::fromStdString("\t\n " + c.key + "\r\n\n "));
        masked_input()->paste();
        settle();
        QTest::mouseClick(child<ui::Button>("action"), Qt::LeftButton);
        ASSERT_TRUE(wait_for([&] { return std::holds_alternative<selection::Account>(root->selection()); }));
        const std::string id = std::get<selection::Account>(root->selection()).id;
        EXPECT_EQ(stored_token(id), std::string(text::trim(c.key)));
        EXPECT_NE(stored_token(id).value_or("").find('\n'), std::string::npos);
    }
}

// A 200 reply whose GraphQL error is 1 MiB long: the banner shows the text cut as a status is, and the
// page lays it out and paints it with the whole banner in view.
TEST_F(AccountsTest, AMegabyteVerificationErrorReachesTheBannerCut) {
    using tarvelo::testing::fixture;
    using tarvelo::testing::patched;
    // 1 MiB of words of four characters, so that the text can wrap; the cut keeps 294 characters of it.
    std::string message;
    while (message.size() < 1024 * 1024) message += "\u00e9t\u00e9s ";
    server.fallback(Reply::json(patched(fixture("eas", "errors"), "/errors/0/message", message).dump()));
    std::string cut = "Expo: ";
    for (int i = 0; i < 58; ++i) cut += "\u00e9t\u00e9s ";
    cut += "\u00e9t\u00e9s\u2026";
    settings::Settings::navigate(settings::Handle(root), screen::Connect{"eas"});
    settle();
    masked_input()->setText("expo-tok");
    settle();
    QTest::mouseClick(child<ui::Button>("action"), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return child<QLabel>("page-error-text") != nullptr; }));
    // The render that made the banner has posted its layout's request; let it run before measuring.
    settle();
    const std::string shown = child<QLabel>("page-error-text")->text().toStdString();
    EXPECT_TRUE(shown == cut) << shown.size() << " bytes, expected " << cut.size();
    // Painted now, with every line of the text inside the window.
    const QImage shot = root->grab().toImage();
    ASSERT_FALSE(shot.isNull());
    QLabel* text = child<QLabel>("page-error-text");
    EXPECT_LE(text->heightForWidth(text->width()), text->height());
    EXPECT_TRUE(
        QRect(QPoint(0, 0), shot.size()).contains(QRect(text->mapTo(root, QPoint(0, 0)), text->size())));
}

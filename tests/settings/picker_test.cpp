// test-session: --keyring --no-watcher --no-notify
// The remote item picker on a real model, the session's keyring and a loopback service: every built
// listing shown with its already-watched marks, picking and adding with the exact file written, the
// failed listing and its retry, leaving while the listing runs, and the look-back of an events item.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "../providers/fixture_support.hpp"
#include "../providers/key_support.hpp"
#include "../providers/service_support.hpp"
#include "app/opener.hpp"
#include "core/config.hpp"
#include "gui/settings_page.hpp"
#include "gui/view_support.hpp"
#include "gui/windows.hpp"
#include "providers/catalog.hpp"
#include "providers/registry.hpp"
#include "providers/verify.hpp"
#include "settings/picker.hpp"
#include "settings/projects.hpp"
#include "settings/settings.hpp"
#include "support/files.hpp"
#include "support/http_server.hpp"

using namespace tarvelo;
using tarvelo::testing::config_file_text;
using tarvelo::testing::fixture;
using tarvelo::testing::HttpServer;
using tarvelo::testing::Reply;
using view_support::settle;
using view_support::wait_for;
namespace screen = settings::screen;
namespace selection = settings::selection;
namespace listing = settings::items::listing;

namespace {

// A GitHub listing of three repositories, the first private.
constexpr const char* kThreeRepos = R"([
        {"id":1,"full_name":"acme/web","private":true,"owner":{"login":"acme"}},
        {"id":2,"full_name":"acme/api","private":false,"owner":{"login":"acme"}},
        {"id":3,"full_name":"acme/docs","private":false,"owner":{"login":"acme"}}])";

std::string serialized(config::Config c) {
    EXPECT_TRUE(config::validate(c).ok());
    auto text = config::serialize(c);
    EXPECT_TRUE(text.ok());
    return text.ok() ? *text : std::string();
}

Extras options(uint64_t minutes = 360) {
    Extras o = Extras::object();
    o["minutes"] = minutes;
    return o;
}

// A service's list reply with one more entry: a copy of the first with other values at the pointers.
Value with_copy(Value reply, const std::string& array, std::vector<std::pair<std::string, Value>> changes) {
    Value& list = array.empty() ? reply : reply[Value::json_pointer(array)];
    Value copy = list.at(0);
    for (auto& [at, value] : changes) copy[Value::json_pointer(at)] = std::move(value);
    list.push_back(std::move(copy));
    return reply;
}

class PickerTest : public view_support::ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        windows::open_settings_window();
        root = windows::settings_view();
        ASSERT_NE(root, nullptr);
        settle();
    }

    // Writes the file with projects Web (p1) and Other (p2), the account and these items, and reads it in.
    config::Config seed(const config::Account& account, std::vector<config::Service> items = {}) {
        config::Config c = config::default_config();
        c.projects = {{"p1", "Web"}, {"p2", "Other"}};
        c.accounts = {account};
        c.services = std::move(items);
        EXPECT_TRUE(config::validate(c).ok());
        EXPECT_TRUE(config::save(c).ok());
        model->reload();
        return c;
    }

    // The project screen, the add-item screen above it, and the picker on top.
    void open_picker(const std::string& account) {
        root->select(selection::Project{"p1"});
        const settings::Handle h(root);
        settings::Settings::navigate(h, screen::AddItem{"p1"});
        settings::Settings::navigate(h, screen::PickRemote{"p1", account});
        settle();
    }

    // The picker of a Bitbucket account of workspace "acme", its window active, once its first listing
    // is back.
    void open_bitbucket_picker() {
        tarvelo::testing::store_token("bitbucket-1", "bb");
        seed({"bitbucket-1", "Acme", "bitbucket", {{"workspace", "acme"}}});
        open_picker("bitbucket-1");
        QWidget* window = windows::settings_window();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        ASSERT_TRUE(wait_for([&] { return loaded(); }));
        settle();
    }

    settings::items::PickRemote* picker() const {
        return root ? dynamic_cast<settings::items::PickRemote*>(root->current()) : nullptr;
    }
    bool loaded() const { return picker() && !std::holds_alternative<listing::Loading>(picker()->listing()); }
    QPushButton* row(const std::string& id) const {
        return root->current()->findChild<QPushButton*>(QStringLiteral("remote-") +
                                                        QString::fromStdString(id));
    }
    std::string second_line(const std::string& id) const {
        QPushButton* r = row(id);
        auto* label = r ? r->findChild<QLabel*>(QStringLiteral("remote-detail")) : nullptr;
        return label ? label->text().toStdString() : "";
    }
    bool marked(const std::string& id) const {
        QPushButton* r = row(id);
        return r && r->findChild<QLabel*>(QStringLiteral("remote-picked"));
    }
    ui::Button* action() const { return root->current()->findChild<ui::Button*>(QStringLiteral("action")); }
    std::string action_label() const { return action() ? action()->label().toStdString() : "(none)"; }
    std::vector<std::string> captions() const {
        std::vector<std::string> out;
        for (auto* l : root->current()->findChildren<QLabel*>()) out.push_back(l->text().toStdString());
        return out;
    }
    bool shows(const std::string& text) const {
        const auto all = captions();
        return std::find(all.begin(), all.end(), text) != all.end();
    }
    void click(QAbstractButton* button) {
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
        settle();
    }

    HttpServer server;
    tarvelo::testing::DefaultClientAt at{server};
    QPointer<settings::Settings> root;
};

struct ListingCase {
    std::string kind;
    std::function<Extras(const HttpServer&)> params;
    std::function<void(HttpServer&)> serve;
    std::string token = "tok";
};

std::vector<ListingCase> listing_cases() {
    using tarvelo::testing::signing_keys;
    auto none = [](const HttpServer&) { return empty_extras(); };
    auto get = [](std::string path, std::function<Value()> body) {
        return [path, body](HttpServer& s) { s.on("GET", path, Reply::json(body().dump())); };
    };
    auto post = [](std::string path, std::function<Value()> body) {
        return [path, body](HttpServer& s) { s.on("POST", path, Reply::json(body().dump())); };
    };
    return {
        {"appstore",
         [](const HttpServer&) {
             return Extras{{"key_id", "2X9R4HXF34"}, {"issuer_id", "69a6de7e-0000-47e3-e053-5b8c7c11a4d1"}};
         },
         get("/v1/apps", [] { return fixture("appstore", "apps"); }), signing_keys().text("ec256.p8")},
        {"betterstack", none, get("/api/v2/monitors", [] { return fixture("betterstack", "monitors"); })},
        {"bitbucket",
         [](const HttpServer&) {
             return Extras{{"workspace", "acme"}};
         },
         get("/2.0/repositories/acme",
             [] {
                 return Value::parse(R"({"values":[{"type":"repository","slug":"web","name":"Web"},
                                                   {"type":"repository","slug":"api","name":"API"}]})");
             })},
        {"buildkite",
         [](const HttpServer&) {
             return Extras{{"org", "acme"}};
         },
         get("/v2/organizations/acme/pipelines",
             [] {
                 return Value::parse(R"([{"id":"p0","slug":"web","name":"Web","repository":"git@x"},
                                         {"id":"p1","slug":"api","name":"API","repository":"git@y"}])");
             })},
        {"checkly",
         [](const HttpServer&) {
             return Extras{{"account_id", "acc-1"}};
         },
         get("/v1/check-statuses", [] { return fixture("checkly", "check-statuses"); })},
        {"cloudflare",
         [](const HttpServer&) {
             return Extras{{"account_id", "acc1"}};
         },
         get("/client/v4/accounts/acc1/pages/projects",
             [] {
                 return with_copy(fixture("cloudflare", "projects"), "/result", {{"/name", "docs"}});
             })},
        {"eas", none, post("/graphql", [] { return fixture("eas", "me"); })},
        {"fly",
         [](const HttpServer&) {
             return Extras{{"org", "acme"}};
         },
         get("/v1/apps", [] { return fixture("fly", "apps"); })},
        {"github", none,
         get("/user/repos",
             [] {
                 return Value::parse(
                     R"([{"id":1,"full_name":"acme/web","private":true,"owner":{"login":"acme"}},
                                         {"id":2,"full_name":"acme/api","private":false,"owner":{"login":"acme"}}])");
             })},
        {"gitlab",
         [](const HttpServer& s) {
             return Extras{{"host", s.url("/")}};
         },
         get("/api/v4/projects",
             [] {
                 return Value::parse(
                     R"([{"id":42,"name":"web","path_with_namespace":"acme/web","web_url":"x"},
                                         {"id":43,"name":"api","path_with_namespace":"acme/api","web_url":"y"}])");
             })},
        {"jenkins",
         [](const HttpServer& s) {
             return Extras{{"host", s.url("/ci")}, {"username", "ada"}};
         },
         get("/ci/api/json",
             [] {
                 return Value::parse(R"({"jobs":[{"_class":"hudson.model.FreeStyleProject","name":"build"},
                                                 {"name":"deploy"}]})");
             })},
        {"neon", none, get("/api/v2/projects", [] { return fixture("neon", "projects"); })},
        {"netlify", none,
         get("/api/v1/sites",
             [] {
                 return with_copy(fixture("netlify", "sites"), "",
                                  {{"/id", "site-docs"}, {"/site_id", "site-docs"}, {"/name", "acme-docs"}});
             })},
        {"posthog",
         [](const HttpServer& s) {
             return Extras{{"host", s.origin()}, {"project_id", "12345"}};
         },
         get("/api/projects/12345/alerts/", [] { return fixture("posthog", "alerts"); })},
        {"postmark", none, [](HttpServer&) {}},
        {"railway",
         [](const HttpServer&) {
             return Extras{{"project_id", "p-1"}};
         },
         post("/graphql/v2", [] { return fixture("railway", "services"); })},
        {"render",
         [](const HttpServer&) {
             return Extras{{"owner_id", "tea-1"}};
         },
         get("/v1/services",
             [] {
                 return with_copy(fixture("render", "services"), "",
                                  {{"/service/id", "srv-docs"}, {"/service/name", "acme-docs"}});
             })},
        {"resend", none, [](HttpServer&) {}},
        {"sentry",
         [](const HttpServer&) {
             return Extras{{"org", "acme"}};
         },
         get("/api/0/organizations/acme/projects/", [] { return fixture("sentry", "projects"); })},
        {"stripe", none, get("/v1/webhook_endpoints", [] { return fixture("stripe", "webhook_endpoints"); })},
        {"supabase", none, get("/v1/projects", [] { return fixture("supabase", "projects"); })},
        {"uptimerobot", none, post("/v2/getMonitors", [] { return fixture("uptimerobot", "getMonitors"); })},
        {"vercel", none, get("/v9/projects", [] { return fixture("vercel", "projects"); })},
    };
}

}  // namespace

// The table above is written by hand: a service that gains a listing must gain its case there too.
TEST(PickerCases, EveryServiceThatListsHasACase) {
    std::set<std::string> covered;
    for (const ListingCase& c : listing_cases()) covered.insert(c.kind);
    for (const providers::Descriptor* d : providers::services()) {
        if (!d->list) continue;
        EXPECT_TRUE(covered.contains(std::string(d->info.kind)))
            << d->info.kind << " lists its items but has no case in listing_cases";
    }
}

// Each built listing is shown in its order, the entry an item of the account already watches (in another
// project) is marked and can't be picked, and the one picked is added with the catalog's parameters and
// marked when listed again.
TEST_F(PickerTest, EveryBuiltListingIsShownMarkedAndAdded) {
    for (const ListingCase& c : listing_cases()) {
        SCOPED_TRACE(c.kind);
        const providers::ProviderInfo* provider = providers::provider_info(c.kind);
        ASSERT_NE(provider, nullptr);
        c.serve(server);
        const std::string id = c.kind + "-1";
        tarvelo::testing::store_token(id, c.token);
        const config::Account account{id, "Acme " + c.kind, c.kind, c.params(server)};
        seed(account);
        // What the listing gives, asked directly: the screen must show exactly this.
        const auto direct = providers::list_remote(id);
        ASSERT_TRUE(direct.ok()) << direct.error();
        ASSERT_FALSE(direct->empty());
        const providers::RemoteItems& entries = *direct;
        // With more than one entry the first is watched already, from another project.
        const bool one_watched = entries.size() > 1;
        std::vector<config::Service> items;
        if (one_watched)
            items.push_back(
                {"watched", "p2", c.kind, id, provider->remote_item_params(entries[0], options())});
        const config::Config before = seed(account, items);

        open_picker(id);
        ASSERT_TRUE(wait_for([&] { return loaded(); }));
        settle();
        ASSERT_TRUE(std::holds_alternative<listing::Loaded>(picker()->listing()))
            << std::get<listing::Failed>(picker()->listing()).error;
        EXPECT_EQ(root->current()->page()->title().toStdString(), "Acme " + c.kind);
        const auto rows = root->current()->findChildren<QPushButton*>(QRegularExpression("^remote-"));
        ASSERT_EQ(rows.size(), static_cast<qsizetype>(entries.size()));
        for (size_t i = 0; i < entries.size(); ++i) {
            ASSERT_NE(row(entries[i].id), nullptr) << entries[i].id;
            EXPECT_EQ(row(entries[i].id)->findChild<QLabel*>("remote-name")->text().toStdString(),
                      entries[i].name);
            EXPECT_EQ(second_line(entries[i].id),
                      i == 0 && one_watched ? "Already added" : entries[i].detail.value_or(""));
        }
        EXPECT_TRUE(shows("Choose the " + std::string(provider->noun) + " to watch in Web."));

        if (one_watched) {
            click(row(entries[0].id));
            EXPECT_TRUE(picker()->picked().empty());
            EXPECT_EQ(action_label(), "Add");
            EXPECT_FALSE(action()->isEnabled());
        }
        const providers::RemoteItem& pick = entries.back();
        click(row(pick.id));
        EXPECT_TRUE(marked(pick.id));
        EXPECT_EQ(action_label(), "Add 1");
        ASSERT_TRUE(action()->isEnabled());
        click(action());

        config::Config expected = before;
        expected.services.push_back(
            {pick.name, "p1", c.kind, id, provider->remote_item_params(pick, options())});
        EXPECT_EQ(config_file_text(), serialized(expected));
        ASSERT_EQ(root->history().size(), 1u);
        EXPECT_EQ(root->history()[0], settings::Screen(screen::Project{"p1"}));

        // Listed again, the entry just added is marked.
        open_picker(id);
        ASSERT_TRUE(wait_for([&] { return loaded(); }));
        settle();
        EXPECT_EQ(second_line(pick.id), "Already added");
        server.clear_requests();
    }
}

// Picking B then A adds A then B (listing order), each named after its entry; a GitHub repository gets
// `repo` alone, its null branch dropped. Clicking a row twice unpicks it; the label follows the count.
TEST_F(PickerTest, PickedEntriesAreAddedInListingOrderWithTheExactFile) {
    server.on("GET", "/user/repos", Reply::json(kThreeRepos));
    tarvelo::testing::store_token("github-1", "ghp");
    seed({"github-1", "Acme", "github", empty_extras()});
    open_picker("github-1");
    ASSERT_TRUE(wait_for([&] { return loaded(); }));
    settle();

    click(row("acme/docs"));
    EXPECT_EQ(action_label(), "Add 1");
    click(row("acme/docs"));
    EXPECT_EQ(action_label(), "Add");
    EXPECT_FALSE(marked("acme/docs"));
    click(row("acme/api"));
    click(row("acme/web"));
    EXPECT_EQ(picker()->picked(), (std::vector<std::string>{"acme/api", "acme/web"}));
    EXPECT_TRUE(marked("acme/api"));
    EXPECT_TRUE(marked("acme/web"));
    EXPECT_EQ(second_line("acme/web"), "Private");
    EXPECT_EQ(action_label(), "Add 2");
    click(action());

    EXPECT_EQ(
        config_file_text(),
        tarvelo::testing::config_top() +
            "\n[[account]]\nid = \"github-1\"\nname = \"Acme\"\nkind = \"github\"\n\n"
            "[[project]]\nid = \"p1\"\nname = \"Web\"\n\n[[project]]\nid = \"p2\"\nname = \"Other\"\n\n"
            "[[service]]\nname = \"acme/web\"\nproject = \"p1\"\nkind = \"github\"\naccount = \"github-1\"\n"
            "repo = \"acme/web\"\n\n"
            "[[service]]\nname = \"acme/api\"\nproject = \"p1\"\nkind = \"github\"\naccount = \"github-1\"\n"
            "repo = \"acme/api\"\n");
    ASSERT_EQ(root->history().size(), 1u);
    auto* project = dynamic_cast<settings::projects::ProjectScreen*>(root->current());
    ASSERT_NE(project, nullptr);
    EXPECT_EQ(project->project_id(), "p1");
}

// The count and the add cover only what would be added now: picked ids missing from a fresh list count
// for nothing, and an entry that became watched between the render and the click is not added twice.
TEST_F(PickerTest, TheAddCountsAndAddsOnlyWhatIsListedAndUnwatched) {
    std::string repos = R"([{"id":1,"full_name":"acme/web","private":false,"owner":{"login":"acme"}},
                            {"id":2,"full_name":"acme/api","private":false,"owner":{"login":"acme"}},
                            {"id":3,"full_name":"acme/docs","private":false,"owner":{"login":"acme"}}])";
    std::mutex guard;
    std::optional<std::shared_future<void>> gate;  // holds a listing's reply until the test has looked
    server.on("GET", "/user/repos", [&](const tarvelo::testing::Request&) {
        std::unique_lock lock(guard);
        const std::string reply = repos;
        const auto wait = gate;
        lock.unlock();
        if (wait) wait->wait();
        return Reply::json(reply);
    });
    tarvelo::testing::store_token("github-1", "ghp");
    const config::Account account{"github-1", "Acme", "github", empty_extras()};
    seed(account);
    open_picker("github-1");
    ASSERT_TRUE(wait_for([&] { return loaded(); }));
    settle();
    click(row("acme/web"));
    click(row("acme/api"));
    click(row("acme/docs"));
    EXPECT_EQ(action_label(), "Add 3");

    // A fresh listing without acme/docs: while it runs nothing can be added, then two count.
    view_support::Gate release;
    {
        std::lock_guard lock(guard);
        repos = R"([{"id":1,"full_name":"acme/web","private":false,"owner":{"login":"acme"}},
                    {"id":2,"full_name":"acme/api","private":false,"owner":{"login":"acme"}}])";
        gate = release.opened();
    }
    picker()->start_listing();
    settle();
    EXPECT_EQ(action_label(), "Add");
    EXPECT_FALSE(action()->isEnabled());
    release.open();
    ASSERT_TRUE(wait_for([&] { return loaded(); }));
    settle();
    EXPECT_EQ(action_label(), "Add 2");

    // acme/web gets watched elsewhere; the button of the last render is clicked before the next one.
    config::Config c = model->config_snapshot();
    c.services.push_back({"web", "p2", "github", "github-1", {{"repo", "acme/web"}}});
    ASSERT_TRUE(model->save_config(c).ok());
    ui::Button* stale = action();
    ASSERT_NE(stale, nullptr);
    QTest::mouseClick(stale, Qt::LeftButton);
    settle();
    const config::Config saved = config::load().value();
    ASSERT_EQ(saved.services.size(), 2u);
    EXPECT_EQ(saved.services[0].name, "web");
    EXPECT_EQ(saved.services[1].name, "acme/api");
    EXPECT_EQ(root->history().size(), 1u);
}

// Repositories ordered by last push move between pages while they are read: one pushed meanwhile is
// listed on both. The picker keeps its first entry: one row, one count, one item written.
TEST_F(PickerTest, AnIdListedOnTwoPagesIsOneEntry) {
    auto repo = [](const std::string& name, bool is_private) {
        return fmt::format(R"({{"id":1,"full_name":"{}","private":{},"owner":{{"login":"acme"}}}})", name,
                           is_private);
    };
    server.on("GET", "/user/repos", [&](const tarvelo::testing::Request& r) {
        std::string page;
        if (r.query.ends_with("&page=1")) {
            page = repo("acme/moved", true);
            for (int i = 0; i < 99; ++i) page += "," + repo(fmt::format("acme/r{:02}", i), false);
        } else {
            page = repo("acme/moved", false) + "," + repo("acme/last", false);
        }
        return Reply::json("[" + page + "]");
    });
    tarvelo::testing::store_token("github-1", "ghp");
    seed({"github-1", "Acme", "github", empty_extras()});
    open_picker("github-1");
    ASSERT_TRUE(wait_for([&] { return loaded(); }));
    settle();
    ASSERT_EQ(server.request_count(), 2u);
    const auto& items = std::get<listing::Loaded>(picker()->listing()).items;
    ASSERT_EQ(items.size(), 101u);
    EXPECT_EQ(items.front().id, "acme/moved");
    EXPECT_EQ(items.back().id, "acme/last");
    EXPECT_EQ(root->current()->findChildren<QPushButton*>(QRegularExpression("^remote-")).size(), 101);
    EXPECT_EQ(root->current()->findChildren<QPushButton*>(QStringLiteral("remote-acme/moved")).size(), 1);
    EXPECT_EQ(second_line("acme/moved"), "Private");

    click(row("acme/moved"));
    EXPECT_EQ(action_label(), "Add 1");
    click(action());
    const config::Config saved = config::load().value();
    ASSERT_EQ(saved.services.size(), 1u);
    EXPECT_EQ(saved.services[0].name, "acme/moved");
    EXPECT_EQ(root->history().size(), 1u);
}

// A refused save shows its text as the banner and keeps the list and the picks.
TEST_F(PickerTest, ARefusedSaveKeepsTheListAndThePicks) {
    server.on("GET", "/user/repos",
              Reply::json(R"([{"id":1,"full_name":"acme/web","private":false,"owner":{"login":"a"}}])"));
    tarvelo::testing::store_token("github-1", "ghp");
    seed({"github-1", "Acme", "github", empty_extras()});
    open_picker("github-1");
    ASSERT_TRUE(wait_for([&] { return loaded(); }));
    settle();
    click(row("acme/web"));
    // The project goes away meanwhile: an item can't be added to it.
    config::Config c = model->config_snapshot();
    c.projects.erase(c.projects.begin());
    ASSERT_TRUE(model->save_config(c).ok());
    const std::string before = config_file_text();
    settle();
    click(action());
    EXPECT_EQ(config_file_text(), before);
    ASSERT_TRUE(picker());
    EXPECT_EQ(picker()->error(), "acme/web: its project no longer exists");
    auto* banner = root->current()->findChild<QWidget*>(QStringLiteral("page-error"));
    EXPECT_NE(banner, nullptr);
    EXPECT_EQ(picker()->picked(), (std::vector<std::string>{"acme/web"}));
    EXPECT_TRUE(std::holds_alternative<listing::Loaded>(picker()->listing()));
    EXPECT_EQ(root->history().size(), 3u);
}

// A failed listing shows its text and "Try Again"; the retry shows the loading text while it runs. Worked
// from the keyboard, Try Again hands the focus to the loading text, and that to what the listing brings:
// the error after another failure, the first row once it lists.
TEST_F(PickerTest, AFailedListingOffersTryAgain) {
    // The server's replies never wait past the test, whatever it stops at.
    view_support::Gate release_second, release_third;
    std::shared_future<void> second_open = release_second.opened();
    std::shared_future<void> third_open = release_third.opened();
    std::atomic<int> calls{0};
    server.on(
        "GET", "/2.0/repositories/acme", [&, second_open, third_open](const tarvelo::testing::Request&) {
            const int call = calls++;
            if (call == 0) return Reply::with_status(500);
            if (call == 1) {
                second_open.wait();
                return Reply::with_status(500);
            }
            third_open.wait();
            return Reply::json(R"({"values":[{"slug":"web","name":"Web"},{"slug":"api","name":"API"}]})");
        });
    ASSERT_NO_FATAL_FAILURE(open_bitbucket_picker());
    ASSERT_TRUE(std::holds_alternative<listing::Failed>(picker()->listing()));
    EXPECT_TRUE(shows("Bitbucket API 500"));
    EXPECT_FALSE(action()->isEnabled());
    auto retry = [&] { return root->current()->findChild<ui::Button*>(QStringLiteral("retry")); };
    ASSERT_NE(retry(), nullptr);
    EXPECT_EQ(retry()->label().toStdString(), "Try Again");
    auto space_on_retry = [&] {
        retry()->setFocus();
        QTest::keyClick(retry(), Qt::Key_Space);
        settle();
        EXPECT_TRUE(shows("Loading repositories…"));
        EXPECT_EQ(retry(), nullptr);
        EXPECT_EQ(QApplication::focusWidget(),
                  root->current()->findChild<QWidget*>(QStringLiteral("loading")));
    };
    space_on_retry();
    release_second.open();
    ASSERT_TRUE(wait_for([&] { return loaded(); }));
    settle();
    ASSERT_NE(retry(), nullptr);
    EXPECT_EQ(QApplication::focusWidget(),
              root->current()->findChild<QWidget*>(QStringLiteral("listing-error")));

    space_on_retry();
    release_third.open();
    ASSERT_TRUE(wait_for([&] { return loaded(); }));
    settle();
    EXPECT_NE(row("web"), nullptr);
    EXPECT_EQ(QApplication::focusWidget(), row("web"));
    EXPECT_EQ(calls.load(), 3);
}

// A picker opens with the focus on the text that tells it lists, which the keyboard reaches; once the
// listing is back the focus goes on to its first entry, or stays where the user took it meanwhile.
TEST_F(PickerTest, APickerOpensOnItsLoadingTextAndTheListingTakesTheFocusOn) {
    for (const bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "focus moved to Back meanwhile" : "focus left on the loading text");
        view_support::Gate gate;
        server.on("GET", "/2.0/repositories/acme", [held = gate.opened()](const tarvelo::testing::Request&) {
            held.wait();
            return Reply::json(R"({"values":[{"slug":"web","name":"Web"},{"slug":"api","name":"API"}]})");
        });
        tarvelo::testing::store_token("bitbucket-1", "bb");
        seed({"bitbucket-1", "Acme", "bitbucket", {{"workspace", "acme"}}});
        QWidget* window = windows::settings_window();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        root->select(selection::Project{"p1"});
        const settings::Handle h(root);
        settings::Settings::navigate(h, screen::AddItem{"p1"});
        root->current()
            ->findChild<QWidget*>(QStringLiteral("from-bitbucket-1"))
            ->setFocus(Qt::TabFocusReason);
        settle();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        settle();
        ASSERT_NE(picker(), nullptr);
        auto* loading = qobject_cast<QLabel*>(QApplication::focusWidget());
        ASSERT_NE(loading, nullptr);
        EXPECT_EQ(loading->objectName().toStdString(), "loading");
        EXPECT_EQ(loading->text().toStdString(), "Loading repositories…");
        EXPECT_TRUE(loading->focusPolicy() & Qt::TabFocus);
        QWidget* back = root->current()->findChild<QWidget*>(QStringLiteral("back"));
        if (moved) back->setFocus(Qt::BacktabFocusReason);
        gate.open();
        ASSERT_TRUE(wait_for([&] { return loaded(); }));
        settle();
        EXPECT_EQ(QApplication::focusWidget(), moved ? back : row("web"));
    }
}

// Two presses of Try Again in one turn of the event loop list once: nothing but that listing reports back.
class OneListingPerPress : public PickerTest, public ::testing::WithParamInterface<view_support::Press> {};

TEST_P(OneListingPerPress, ListsOnce) {
    view_support::Gate gate;
    const std::shared_future<void> released = gate.opened();
    std::atomic<int> calls{0};
    server.on("GET", "/2.0/repositories/acme", [&calls, released](const tarvelo::testing::Request&) {
        if (calls++ == 0) return Reply::with_status(500);
        released.wait();
        return Reply::json(R"({"values":[{"slug":"web","name":"Web"}]})");
    });
    ASSERT_NO_FATAL_FAILURE(open_bitbucket_picker());
    auto* retry = root->current()->findChild<ui::Button*>(QStringLiteral("retry"));
    ASSERT_NE(retry, nullptr);

    view_support::press(retry, GetParam(), 2);
    settle();
    EXPECT_TRUE(shows("Loading repositories…"));
    ASSERT_TRUE(server.wait_for_requests(2));
    gate.open();
    ASSERT_TRUE(wait_for([&] { return loaded(); }));
    // Every job started has now ended and reported; one that never ran reports its cancellation.
    ASSERT_TRUE(runtime.shutdown(std::chrono::seconds(30)));
    settle();
    EXPECT_EQ(calls.load(), 2);
    EXPECT_TRUE(std::holds_alternative<listing::Loaded>(picker()->listing()));
    EXPECT_NE(row("web"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(EveryPress, OneListingPerPress, ::testing::ValuesIn(view_support::every_press),
                         [](const auto& info) { return view_support::press_name(info.param); });

// Two presses of Add in one turn of the event loop, before the project screen it leads to is shown, add
// the picked entry once.
class OneAddPerPress : public PickerTest, public ::testing::WithParamInterface<view_support::Press> {};

TEST_P(OneAddPerPress, AddsOnce) {
    server.on("GET", "/user/repos", Reply::json(kThreeRepos));
    tarvelo::testing::store_token("github-1", "ghp");
    seed({"github-1", "Acme", "github", empty_extras()});
    open_picker("github-1");
    ASSERT_TRUE(wait_for([&] { return loaded(); }));
    settle();
    click(row("acme/api"));
    ASSERT_EQ(action_label(), "Add 1");

    view_support::press(action(), GetParam(), 2);
    settle();
    const config::Config saved = config::load().value();
    ASSERT_EQ(saved.services.size(), 1u);
    EXPECT_EQ(saved.services[0].name, "acme/api");
    EXPECT_EQ(root->history(), std::vector<settings::Screen>{screen::Project{"p1"}});
}

INSTANTIATE_TEST_SUITE_P(EveryPress, OneAddPerPress, ::testing::ValuesIn(view_support::every_press),
                         [](const auto& info) { return view_support::press_name(info.param); });

// A listing that fails again before the screen has shown it loading leaves Try Again ready for the next
// press: the button at work from its press is back at rest once the failure is shown.
TEST_F(PickerTest, AFailureBackBeforeTheLoadingRenderLeavesTryAgainReady) {
    std::atomic<int> calls{0};
    server.on("GET", "/2.0/repositories/acme", [&calls](const tarvelo::testing::Request&) {
        ++calls;
        return Reply::with_status(500);
    });
    ASSERT_NO_FATAL_FAILURE(open_bitbucket_picker());
    ASSERT_TRUE(std::holds_alternative<listing::Failed>(picker()->listing()));
    auto* retry = root->current()->findChild<ui::Button*>(QStringLiteral("retry"));
    ASSERT_NE(retry, nullptr);
    retry->click();
    ASSERT_TRUE(retry->loading());
    // The outcome comes back before the render that shows the listing loading has run.
    picker()->on_listed(Result<providers::RemoteItems>(fail("bitbucket unreachable")));
    ASSERT_TRUE(wait_for([&] { return calls.load() == 2; }));
    ASSERT_TRUE(runtime.shutdown(std::chrono::seconds(30)));
    settle();
    ASSERT_TRUE(std::holds_alternative<listing::Failed>(picker()->listing()));
    retry = root->current()->findChild<ui::Button*>(QStringLiteral("retry"));
    ASSERT_NE(retry, nullptr);
    EXPECT_FALSE(retry->loading());
}

// Back while the listing runs: the outcome is dropped, nothing is added, the project screen stays.
TEST_F(PickerTest, BackWhileLoadingAddsNothing) {
    view_support::Gate gate;
    server.on("GET", "/user/repos", [opened = gate.opened()](const tarvelo::testing::Request&) {
        opened.wait();
        return Reply::json(R"([{"id":1,"full_name":"acme/web","private":false,"owner":{"login":"a"}}])");
    });
    tarvelo::testing::store_token("github-1", "ghp");
    seed({"github-1", "Acme", "github", empty_extras()});
    const std::string before = config_file_text();
    open_picker("github-1");
    EXPECT_TRUE(shows("Loading repositories…"));
    EXPECT_EQ(action_label(), "Add");
    EXPECT_FALSE(action()->isEnabled());
    ASSERT_TRUE(server.wait_for_requests(1));
    QPointer<settings::items::PickRemote> left = picker();
    ASSERT_NE(left, nullptr);
    // Left from the test's own code, the released view still waits for its deletion when the reply comes.
    settings::Settings::back(settings::Handle(root), 1);
    const int renders = left ? left->render_count() : 0;
    gate.open();
    // Ends once the listing job has handed over its outcome; the interface thread then drops it.
    ASSERT_TRUE(runtime.shutdown(std::chrono::seconds(30)));
    tarvelo::testing::keep_turning();
    if (left) {
        EXPECT_TRUE(std::holds_alternative<listing::Loading>(left->listing()));
        EXPECT_EQ(left->render_count(), renders);
    }
    settle();
    EXPECT_EQ(config_file_text(), before);
    ASSERT_EQ(root->history().size(), 2u);
    EXPECT_EQ(root->history()[1], settings::Screen(screen::AddItem{"p1"}));
}

// PostHog's events entry offers the look-back while picked; the chosen window goes into the new item,
// and an alert gets its id and no window.
TEST_F(PickerTest, TheEventsEntryTakesTheLookBack) {
    server.on("GET", "/api/projects/12345/alerts/", Reply::json(fixture("posthog", "alerts").dump()));
    tarvelo::testing::store_token("posthog-1", "phx");
    seed({"posthog-1", "Acme", "posthog", {{"host", server.origin()}, {"project_id", "12345"}}});
    open_picker("posthog-1");
    ASSERT_TRUE(wait_for([&] { return loaded(); }));
    settle();
    ASSERT_TRUE(std::holds_alternative<listing::Loaded>(picker()->listing()));
    const std::string alert = "01937c1e-9a2b-7c3d-8e4f-5a6b7c8d9e0f";
    auto look_back = [&] { return root->current()->findChild<ui::Choice*>(QStringLiteral("look-back")); };
    EXPECT_EQ(look_back(), nullptr);
    click(row(alert));
    EXPECT_EQ(look_back(), nullptr);
    click(row("events"));
    ASSERT_NE(look_back(), nullptr);
    EXPECT_EQ(look_back()->selected(), "360");
    std::vector<std::string> labels;
    for (const char* v : {"60", "360", "1440", "10080", "43200"})
        labels.push_back(look_back()->button(v) ? look_back()->button(v)->text().toStdString() : "(none)");
    EXPECT_EQ(labels, (std::vector<std::string>{"1 h", "6 h", "24 h", "7 d", "1 mo"}));
    EXPECT_TRUE(shows("Fails when no event arrived within this time."));
    click(look_back()->button("1440"));
    EXPECT_EQ(picker()->minutes(), 1440u);
    EXPECT_EQ(look_back()->selected(), "1440");
    click(row("events"));
    EXPECT_EQ(look_back(), nullptr);
    click(row("events"));
    ASSERT_NE(look_back(), nullptr);
    EXPECT_EQ(look_back()->selected(), "1440");  // the window outlives the unpick
    click(action());
    const std::string file = config_file_text();
    EXPECT_NE(file.find("[[service]]\nname = \"Events arriving\"\nproject = \"p1\"\nkind = \"posthog\"\n"
                        "account = \"posthog-1\"\nminutes = 1440\n\n"
                        "[[service]]\nname = \"Sign-ups dropped\"\nproject = \"p1\"\nkind = \"posthog\"\n"
                        "account = \"posthog-1\"\nalert_id = \"" +
                        alert + "\"\n"),
              std::string::npos)
        << file;
}

// The look-back takes unsigned decimal values (a leading "+" too) and ignores anything else.
TEST_F(PickerTest, LookBackValues) {
    // The host is the loopback server, so a listing of its own, once there, stays on this machine.
    seed({"posthog-1", "Acme", "posthog", {{"host", server.url("")}, {"project_id", "7"}}});
    open_picker("posthog-1");
    ASSERT_NE(picker(), nullptr);
    const struct {
        const char* value;
        uint64_t minutes;
    } cases[] = {{"60", 60},    {"+10080", 10080}, {"", 10080},
                 {"-5", 10080}, {"1 h", 10080},    {"99999999999999999999", 10080},
                 {"0", 0}};
    for (const auto& c : cases) {
        picker()->set_minutes(c.value);
        EXPECT_EQ(picker()->minutes(), c.minutes) << c.value;
    }
}

// Space twice on a row picks and unpicks it: the focus stays on the row while the list is rebuilt.
TEST_F(PickerTest, SpaceTwiceOnARowPicksAndUnpicksIt) {
    server.on("GET", "/user/repos", Reply::json(kThreeRepos));
    tarvelo::testing::store_token("github-1", "ghp");
    seed({"github-1", "Acme", "github", empty_extras()});
    open_picker("github-1");
    ASSERT_TRUE(wait_for([&] { return loaded(); }));
    settle();
    QWidget* window = windows::settings_window();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    row("acme/api")->setFocus();
    for (const auto& [label, picked] : {std::pair{"Add 1", true}, std::pair{"Add", false}}) {
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        settle();
        EXPECT_EQ(action_label(), label);
        EXPECT_EQ(marked("acme/api"), picked);
        EXPECT_TRUE(row("acme/api")->isChecked() == picked);
        EXPECT_EQ(QApplication::focusWidget(), row("acme/api"));
    }
    EXPECT_EQ(root->history().size(), 3u);
}

// Rows are heard as check boxes named by their entry, their second line as the description, checked while
// picked, and pressing one through the screen reader does what a click does; an entry already added is
// heard checked and unavailable, offers nothing to press, and looks as before: no check mark, not greyed.
// Their names stand taller than the second line, as on every other row.
TEST_F(PickerTest, RowsAreHeardPickedOrNot) {
    server.on("GET", "/user/repos", Reply::json(kThreeRepos));
    tarvelo::testing::store_token("github-1", "ghp");
    seed({"github-1", "Acme", "github", empty_extras()},
         {{"docs", "p2", "github", "github-1", Extras{{"repo", "acme/docs"}}}});
    open_picker("github-1");
    ASSERT_TRUE(wait_for([&] { return loaded(); }));
    settle();
    click(row("acme/web"));
    auto heard = [&](const std::string& id) {
        QPushButton* r = row(id);
        return r ? QAccessible::queryAccessibleInterface(r) : nullptr;
    };

    struct Case {
        std::string id;
        QString description;
        bool checked;
        bool unavailable;
    };
    const Case cases[] = {
        {"acme/web", QStringLiteral("Private"), true, false},
        {"acme/api", QStringLiteral("Public"), false, false},
        {"acme/docs", QStringLiteral("Already added"), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        QAccessibleInterface* row_heard = heard(c.id);
        ASSERT_NE(row_heard, nullptr);
        EXPECT_EQ(row_heard->text(QAccessible::Name).toStdString(), c.id);
        EXPECT_EQ(row_heard->text(QAccessible::Description), c.description);
        EXPECT_EQ(row_heard->role(), QAccessible::CheckBox);
        EXPECT_TRUE(row_heard->state().checkable);
        EXPECT_EQ(bool(row_heard->state().checked), c.checked);
        EXPECT_EQ(bool(row_heard->state().disabled), c.unavailable);
        ASSERT_NE(row_heard->actionInterface(), nullptr);
        EXPECT_EQ(
            row_heard->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()),
            !c.unavailable);
        EXPECT_EQ(row_heard->childCount(), 0);
    }
    auto* docs = qobject_cast<ui::Row*>(row("acme/docs"));
    ASSERT_NE(docs, nullptr);
    EXPECT_EQ(docs->end_label(), nullptr);
    EXPECT_TRUE(docs->isEnabled());

    auto* web = qobject_cast<ui::Row*>(row("acme/web"));
    ASSERT_NE(web, nullptr);
    ASSERT_NE(web->detail_label(), nullptr);
    EXPECT_TRUE(view_support::title_stands_taller(web));

    for (const std::string id : {"acme/api", "acme/docs"}) {
        ASSERT_NE(heard(id), nullptr);
        ASSERT_NE(heard(id)->actionInterface(), nullptr);
        heard(id)->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
        settle();
    }
    EXPECT_EQ(picker()->picked(), (std::vector<std::string>{"acme/web", "acme/api"}));
    ASSERT_NE(heard("acme/api"), nullptr);
    EXPECT_TRUE(heard("acme/api")->state().checked);
    EXPECT_TRUE(heard("acme/docs")->state().checked);
}

// An item typed by hand as Acme/Web watches the repository that GitHub lists as acme/web, GitHub's names
// being blind to case: the picker shows it "Already added" and adds it no second time, while another
// repository is added as usual.
TEST_F(PickerTest, AlreadyAddedComparesIdsAsTheServiceDoes) {
    server.on("GET", "/user/repos",
              Reply::json(R"([{"id":1,"full_name":"acme/web","private":false,"owner":{"login":"acme"}},
                              {"id":2,"full_name":"acme/api","private":false,"owner":{"login":"acme"}}])"));
    tarvelo::testing::store_token("github-1", "ghp");
    seed({"github-1", "Acme", "github", empty_extras()},
         {{"Web", "p2", "github", "github-1", {{"repo", "Acme/Web"}}}});
    open_picker("github-1");
    ASSERT_TRUE(wait_for([&] { return loaded(); }));
    settle();
    auto* web = qobject_cast<ui::Row*>(row("acme/web"));
    auto* api = qobject_cast<ui::Row*>(row("acme/api"));
    ASSERT_NE(web, nullptr);
    ASSERT_NE(api, nullptr);
    EXPECT_TRUE(web->taken());
    EXPECT_EQ(second_line("acme/web"), "Already added");
    EXPECT_FALSE(api->taken());
    click(web);
    EXPECT_EQ(action_label(), "Add");
    click(api);
    EXPECT_EQ(action_label(), "Add 1");
    click(action());
    const config::Config saved = config::load().value();
    ASSERT_EQ(saved.services.size(), 2u);
    EXPECT_EQ(saved.services[0].extras.at("repo"), "Acme/Web");
    EXPECT_EQ(saved.services[1].extras.at("repo"), "acme/api");
}

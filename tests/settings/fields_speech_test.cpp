// test-session: --orca --keyring --no-watcher --no-notify
// What a screen reader is told and speaks of the settings window's text fields, as a user who can't see it
// hears them: real keys through the X server, every utterance read from Orca's log, and what reaches the
// reader over the accessibility bus read there as well. The first Tab into a field speaks it, empty or
// filled: its focus is told before its caret, selection or text. A masked field never gives its token
// away, typed, erased or pasted: only its marks.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QLineEdit>
#include <QPointer>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/opener.hpp"
#include "core/config.hpp"
#include "core/secrets.hpp"
#include "gui/view_support.hpp"
#include "gui/windows.hpp"
#include "settings/settings.hpp"
#include "speech_support.hpp"
#include "support/qt/orca.hpp"

using namespace tarvelo;
using view_support::settle;
using view_support::wait_for;
namespace screen = settings::screen;
namespace orca = tarvelo::testing::orca;

namespace {

const QString kMark = QString(QChar(0x25CF));  // the mark a masked field shows for each character

// The accessibility bus, as the screen reader listens to it: every event the program's bridge sends of
// a field's focus, caret, selection and text, in the order it sent them.
class ReaderBus : public QObject {
    Q_OBJECT

public:
    struct Told {
        QString path, member, detail;
        int on = 0;
        QString text;  // what a text change carries
    };

    ReaderBus() {
        QDBusMessage ask =
            QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                           QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress"));
        const QDBusMessage reply = QDBusConnection::sessionBus().call(ask, QDBus::Block, 10000);
        const QString address = reply.arguments().value(0).toString();
        bus_ = QDBusConnection::connectToBus(address, QStringLiteral("fields-reader"));
        for (const char* member : {"StateChanged", "TextChanged", "TextCaretMoved", "TextSelectionChanged"})
            bus_.connect(QString(), QString(), QStringLiteral("org.a11y.atspi.Event.Object"),
                         QString::fromLatin1(member), this, SLOT(heard(QDBusMessage)));
        bus_.connect(QString(), QString(), QStringLiteral("org.a11y.atspi.Event.Focus"),
                     QStringLiteral("Focus"), this, SLOT(heard(QDBusMessage)));
        bus_.connect(QString(), QString(), kSyncInterface, QStringLiteral("Sync"), this,
                     SLOT(synced(QDBusMessage)));
    }
    ~ReaderBus() override {
        bus_ = QDBusConnection(QString());
        QDBusConnection::disconnectFromBus(QStringLiteral("fields-reader"));
    }
    bool connected() const { return bus_.isConnected(); }

    // What was told of the control, in order.
    std::vector<Told> of(QWidget* control) const {
        const QString path = QStringLiteral("/org/a11y/atspi/accessible/%1")
                                 .arg(QAccessible::uniqueId(QAccessible::queryAccessibleInterface(control)));
        std::vector<Told> out;
        for (const Told& t : told_)
            if (t.path == path) out.push_back(t);
        return out;
    }
    void clear() { told_.clear(); }

    // Waits until everything the bridge sent so far has come: a signal sent after it on the bridge's own
    // connection comes after it.
    bool sync() {
        const int asked = ++asked_;
        QDBusConnection bridge(QStringLiteral("a11y"));
        QDBusMessage mark = QDBusMessage::createSignal(QStringLiteral("/dev/tarvelo/test"), kSyncInterface,
                                                       QStringLiteral("Sync"));
        mark << asked;
        if (!bridge.send(mark)) return false;
        return wait_for([&] { return synced_ >= asked; }, std::chrono::seconds(30));
    }

public slots:
    void heard(const QDBusMessage& message) {
        // Only what the program's own bridge sends.
        if (message.service() != QDBusConnection(QStringLiteral("a11y")).baseService()) return;
        const QList<QVariant> args = message.arguments();
        Told t{message.path(), message.member(), args.value(0).toString(), args.value(1).toInt(), QString()};
        if (args.size() > 3) t.text = args.at(3).value<QDBusVariant>().variant().toString();
        told_.push_back(std::move(t));
    }

    void synced(const QDBusMessage& message) {
        synced_ = std::max(synced_, message.arguments().value(0).toInt());
    }

private:
    static inline const QString kSyncInterface = QStringLiteral("dev.tarvelo.Test");
    int asked_ = 0, synced_ = 0;
    QDBusConnection bus_{QString()};
    std::vector<Told> told_;
};

bool is_focus(const ReaderBus::Told& t) {
    return t.member == QLatin1String("Focus") ||
           (t.member == QLatin1String("StateChanged") && t.detail == QLatin1String("focused") && t.on == 1);
}
bool is_text(const ReaderBus::Told& t) {
    return t.member.startsWith(QLatin1String("Text"));
}
bool is_place(const ReaderBus::Told& t) {
    return t.member == QLatin1String("TextCaretMoved") || t.member == QLatin1String("TextSelectionChanged");
}
std::string trail(const std::vector<ReaderBus::Told>& told) {
    std::string out;
    for (const ReaderBus::Told& t : told)
        out += "  " + t.member.toStdString() + " " + t.detail.toStdString() + " " + std::to_string(t.on) +
               " '" + t.text.toStdString() + "'\n";
    return out.empty() ? "  (nothing)\n" : out;
}

// Whether an utterance tells nothing but marks: the marks themselves, or how many there are.
bool marks_only(const std::string& said) {
    QString rest = QString::fromStdString(said);
    rest.remove(QStringLiteral("black circle characters"));
    rest.remove(QStringLiteral("black circle"));
    rest.remove(kMark);
    for (const QChar c : rest)
        if (!c.isSpace() && !(c >= QLatin1Char('0') && c <= QLatin1Char('9'))) return false;
    return true;
}

// Each utterance that holds `text`, exactly one.
::testing::AssertionResult once(const std::vector<std::string>& said, const std::string& text) {
    if (orca::count_holding(said, text) == 1) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << text << "\" not spoken once; Orca said:\n"
                                         << orca::lines(said);
}

class FieldsSpeechTest : public view_support::ModelTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(orca::present()) << "no Orca in this session";
        ModelTest::SetUp();
        config::Config c = config::default_config();
        c.projects = {{"p1", "Storefront"}};
        c.accounts = {{"gitlab-1", "GitLab", "gitlab", Extras{{"host", "https://gitlab.example.com"}}}};
        ASSERT_TRUE(config::save(c).ok());
        ASSERT_TRUE(secrets::set_secret("gitlab-1", "glpat-123").ok());
        model->reload();
        std::vector<std::string> said;
        ASSERT_NO_FATAL_FAILURE(speech_support::open_settings_heard(window, root, said));
    }

    // Opens the screen over General, as a user does (its Back leads there), and lets Orca read it.
    void open(settings::Screen s) {
        root->select(settings::selection::General{});
        settle();
        settings::Settings::navigate(settings::Handle(root), std::move(s));
        settle();
        orca::wait_until_done();
    }
    QWidget* control(const char* id) const {
        return root->current()->findChild<QWidget*>(QString::fromLatin1(id));
    }
    // The field of the current screen a screen reader knows by that label.
    QLineEdit* field(const char* label) const {
        for (QLineEdit* line : root->current()->findChildren<QLineEdit*>()) {
            QAccessibleInterface* heard = QAccessible::queryAccessibleInterface(line);
            if (line->isVisibleTo(root->current()) && heard &&
                heard->text(QAccessible::Name) == QString::fromUtf8(label))
                return line;
        }
        return nullptr;
    }
    // Puts the focus on the control without a key, and lets Orca be done with it.
    void focus_on(QWidget* w) {
        ASSERT_NE(w, nullptr);
        w->setFocus(Qt::OtherFocusReason);
        settle();
        orca::wait_until_done();
    }
    std::vector<std::string> hear(const std::string& keys, const std::string& expected) {
        const size_t mark = orca::mark();
        EXPECT_TRUE(orca::press(keys)) << keys;
        return orca::heard_after(mark, expected);
    }

    QWidget* window = nullptr;
    QPointer<settings::Settings> root;
};

}  // namespace

// The first Tab into a field speaks it with its help, empty or filled, once, and nothing of a field being
// left ("Text unselected") comes before it.
TEST_F(FieldsSpeechTest, TheFirstTabIntoAFieldSpeaksIt) {
    struct Moment {
        const char* name;
        settings::Screen screen;
        std::function<QWidget*()> from;  // the control the Tab starts from
        const char* picked;              // a choice pressed there first, or nothing
        const char* heard;               // the field as it is spoken
        const char* help;
        const char* value;  // a filled field's text, spoken once with the field
    };
    const Moment moments[] = {
        {"New Project's Name", screen::NewProject{}, [&] { return control("back"); }, nullptr, "Name text",
         "Shown as a section title in the popover, for example the name of your app.", nullptr},
        {"a website check's Name", screen::AddCheck{"p1", "http"}, [&] { return control("back"); }, nullptr,
         "Name text", "Shown in the popover.", nullptr},
        {"a website check's URL, from its Name", screen::AddCheck{"p1", "http"},
         [&] { return static_cast<QWidget*>(field("Name")); }, nullptr, "URL text",
         "Healthy when it answers with a 2xx status.", nullptr},
        {"GitLab's API token, from Host", screen::Connect{"gitlab"},
         [&] { return static_cast<QWidget*>(field("Host")); }, nullptr, "API token password text",
         "Read-only access is enough.", nullptr},
        {"PostHog's Host, once Custom is chosen", screen::Connect{"posthog"},
         [&] { return control("region-custom"); }, "space", "Host text",
         "The address of your self-hosted PostHog.", nullptr},
        {"GitLab's Host, filled in", screen::Connect{"gitlab"}, [&] { return control("back"); }, nullptr,
         "Host text", "Change it for a self-hosted GitLab.", "https://gitlab.com"},
    };
    for (const Moment& m : moments) {
        SCOPED_TRACE(m.name);
        open(m.screen);
        ASSERT_NO_FATAL_FAILURE(focus_on(m.from()));
        if (m.picked) {
            ASSERT_TRUE(orca::press(m.picked));
            settle();
            orca::wait_until_done();
        }
        const std::vector<std::string> said = hear("Tab", m.heard);
        ASSERT_NE(qobject_cast<QLineEdit*>(window->focusWidget()), nullptr);
        EXPECT_TRUE(once(said, m.heard));
        EXPECT_TRUE(once(said, m.help));
        if (m.value) {
            EXPECT_TRUE(once(said, m.value));
        }
        EXPECT_EQ(orca::count_holding(said, "unselected"), 0u) << orca::lines(said);
    }
}

// Over the bus, a field's focus comes before anything of its caret, selection or text, on the first Tab
// into it and on the next; the field the focus leaves tells nothing of its caret or selection.
TEST_F(FieldsSpeechTest, AFieldsFocusIsToldBeforeItsCaretSelectionAndText) {
    ReaderBus reader;
    ASSERT_TRUE(reader.connected());
    struct Move {
        const char* name;
        settings::Screen screen;
        const char* from;  // the label of the field the Tab starts from, or the id of a control
        bool from_field;
        const char* to;  // the field's label
    };
    const Move moves[] = {
        {"into an empty field", screen::NewProject{}, "back", false, "Name"},
        {"into a filled field", screen::Connect{"gitlab"}, "back", false, "Host"},
        {"from a filled field into a masked one", screen::Connect{"gitlab"}, "Host", true, "API token"},
    };
    for (const Move& m : moves) {
        SCOPED_TRACE(m.name);
        open(m.screen);
        QWidget* from = m.from_field ? static_cast<QWidget*>(field(m.from)) : control(m.from);
        QLineEdit* to = field(m.to);
        ASSERT_NE(from, nullptr);
        ASSERT_NE(to, nullptr);
        // Twice: the first Tab into the field, and the one after coming back. A field Tab starts from has
        // its text selected, as after a Tab into it, so that leaving it drops a selection.
        for (const int visit : {1, 2}) {
            SCOPED_TRACE(visit);
            from->setFocus(Qt::TabFocusReason);
            settle();
            ASSERT_TRUE(reader.sync());
            reader.clear();
            ASSERT_TRUE(orca::press("Tab"));
            ASSERT_TRUE(wait_for([&] { return QApplication::focusWidget() == to; }))
                << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString()
                                                : "-");
            settle();
            ASSERT_TRUE(reader.sync());
            const std::vector<ReaderBus::Told> told = reader.of(to);
            const auto first_focus = std::find_if(told.begin(), told.end(), is_focus);
            ASSERT_NE(first_focus, told.end()) << trail(told);
            // On a Tab the field selects its text, which the bridge tells as its selection and caret.
            EXPECT_TRUE(std::any_of(first_focus, told.end(), is_text)) << trail(told);
            EXPECT_TRUE(std::none_of(told.begin(), first_focus, is_text)) << trail(told);
            if (m.from_field) {
                const std::vector<ReaderBus::Told> left = reader.of(from);
                EXPECT_TRUE(std::none_of(left.begin(), left.end(), is_place)) << trail(left);
            }
        }
    }
}

// A token typed at a human pace, a character erased and a token pasted are spoken as marks or not at all,
// in every masked field; nothing Orca is sent or speaks holds the token, and over the bus every text change
// of the field carries a mark for each character, as its text and value do.
TEST_F(FieldsSpeechTest, ATokenTypedOrPastedIsNeverSpoken) {
    ReaderBus reader;
    ASSERT_TRUE(reader.connected());
    struct Masked {
        settings::Screen screen;
        const char* label;
    };
    const Masked fields[] = {
        {screen::Connect{"gitlab"}, "API token"},
        {screen::Connect{"appstore"}, "Private key (.p8)"},
        {screen::Connect{"googleplay"}, "Service account key (JSON)"},
        {screen::ReplaceToken{"gitlab-1"}, "New API token"},
    };
    const QString pasted = QStringLiteral("glpat-secret42");
    for (const Masked& m : fields) {
        SCOPED_TRACE(m.label);
        open(m.screen);
        QLineEdit* line = field(m.label);
        ASSERT_NE(line, nullptr);
        ASSERT_EQ(line->echoMode(), QLineEdit::Password);
        ASSERT_NO_FATAL_FAILURE(focus_on(line));
        reader.clear();
        const size_t start = orca::mark();
        // Each key's speech on its own, as a user types: g, l, a dash, then an erased character, then a
        // paste.
        struct Key {
            const char* keys;
            QString after;                   // the field's text once the key went through
            std::vector<std::string> clear;  // the character typed or erased, as Orca would say it
        };
        const Key keys[] = {{"g", QStringLiteral("g"), {"g"}},
                            {"l", QStringLiteral("gl"), {"l"}},
                            {"minus", QStringLiteral("gl-"), {"-", "dash", "minus"}},
                            {"BackSpace", QStringLiteral("gl"), {"-", "dash", "minus"}},
                            {"ctrl+v", QStringLiteral("gl") + pasted, {pasted.toStdString()}}};
        QGuiApplication::clipboard()->setText(pasted);
        for (const Key& k : keys) {
            SCOPED_TRACE(k.keys);
            const size_t mark = orca::mark();
            ASSERT_TRUE(orca::press(k.keys));
            ASSERT_TRUE(wait_for([&] { return line->text() == k.after; })) << line->text().toStdString();
            orca::wait_until_done();
            const std::vector<std::string> said = orca::spoken_since(mark);
            for (const std::string& s : said)
                EXPECT_TRUE(marks_only(s)) << "Orca said:\n" << orca::lines(said);
            // Nor as its key echo, which the utterances above leave out.
            for (const std::string& c : k.clear) {
                EXPECT_FALSE(orca::logged_since(mark, "SPEECH OUTPUT: '" + c + "'")) << c;
                EXPECT_FALSE(orca::logged_since(mark, "SPEECH OUTPUT: '" + c + " '")) << c;
            }
        }
        // Neither an event Orca was sent nor anything it spoke held the token.
        EXPECT_FALSE(orca::logged_since(start, "secret42"));
        ASSERT_TRUE(reader.sync());

        // Every text change a reader was sent: marks, one for each character typed, erased or pasted.
        const std::vector<ReaderBus::Told> told = reader.of(line);
        size_t changes = 0;
        for (const ReaderBus::Told& t : told) {
            if (t.member != QLatin1String("TextChanged")) continue;
            ++changes;
            EXPECT_FALSE(t.text.isEmpty()) << trail(told);
            EXPECT_EQ(t.text, QString(t.text.size(), kMark[0])) << trail(told);
        }
        EXPECT_GE(changes, 5u) << trail(told);
        // What a reader asks of the field: its text and value are marks, its name and description its own.
        QAccessibleInterface* heard = QAccessible::queryAccessibleInterface(line);
        ASSERT_NE(heard, nullptr);
        ASSERT_NE(heard->textInterface(), nullptr);
        const QString marks(line->text().size(), kMark[0]);
        EXPECT_EQ(heard->textInterface()->text(0, heard->textInterface()->characterCount()), marks);
        EXPECT_EQ(heard->text(QAccessible::Value), marks);
        EXPECT_EQ(line->displayText(), marks);  // the marks it shows
        EXPECT_EQ(heard->text(QAccessible::Name), QString::fromUtf8(m.label));
        for (const QAccessible::Text t : {QAccessible::Name, QAccessible::Description, QAccessible::Help})
            EXPECT_FALSE(heard->text(t).contains(QStringLiteral("secret"))) << heard->text(t).toStdString();
        line->clear();
        settle();
    }
}

#include "fields_speech_test.moc"

#include "gui/settings_access.hpp"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QStyle>
#include <QTimer>
#include <QVariant>
#include <algorithm>
#include <vector>

#include "gui/settings_page.hpp"
#include "gui/sidebar.hpp"

namespace tarvelo::ui {

namespace {

constexpr char kIconButton[] = "tarvelo-icon-button";
constexpr char kPassedOver[] = "tarvelo-passed-over";
constexpr char kDescription[] = "tarvelo-description";
constexpr char kPanel[] = "tarvelo-panel";
constexpr char kAnnouncement[] = "tarvelo-announcement";  // the message of an announcement
constexpr char kHearOnce[] = "tarvelo-hear-once";
constexpr char kHeardTexts[] = "tarvelo-heard-texts";  // on a window: the captions' texts heard in it

// The panel a screen reader reads the widget's texts out with as the focus comes into it: the page of a
// screen, or a panel inside one.
QWidget* panel_around(QWidget* w) {
    for (QWidget* up = w ? w->parentWidget() : nullptr; up && !up->isWindow(); up = up->parentWidget())
        if (qobject_cast<Page*>(up) || up->property(kPanel).toBool()) return up;
    return nullptr;
}

// Whether the caption's text was heard in its window already.
bool heard(const QLabel* caption) {
    const QWidget* window = caption->window();
    return window && window->property(kHeardTexts).toStringList().contains(caption->text());
}

// The focus has left `panel`: the texts of the captions it shows count as heard in its window.
void note_heard(QWidget* panel) {
    QWidget* window = panel->window();
    if (!window) return;
    QStringList texts = window->property(kHeardTexts).toStringList();
    const qsizetype before = texts.size();
    for (QLabel* caption : panel->findChildren<QLabel*>()) {
        if (!caption->property(kHearOnce).toBool() || !caption->isVisibleTo(panel)) continue;
        if (!caption->text().isEmpty() && !texts.contains(caption->text())) texts.append(caption->text());
    }
    if (texts.size() != before) window->setProperty(kHeardTexts, texts);
}

// As the focus moves, each panel it leaves (the innermost first, out to the one it stays in) has been heard.
void focus_moved(QWidget* old, QWidget* now) {
    for (QWidget* panel = panel_around(old); panel; panel = panel_around(panel)) {
        if (now && panel->isAncestorOf(now)) break;
        note_heard(panel);
    }
}

// A masked field (a token, a key) tells a screen reader a mark for each of its characters, never the
// characters: the same marks it shows, also while the field would show the last one typed for a moment.
bool masked(const QLineEdit* line) {
    return line->echoMode() != QLineEdit::Normal;
}
QString marks(const QLineEdit* line, qsizetype count) {
    if (line->echoMode() == QLineEdit::NoEcho) return {};
    return QString(count,
                   QChar(line->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, line)));
}

// A single-line text field: its label's name, its text (a masked one as its marks) as its value, its help as
// its description. Qt's own interface describes a field without help by its placeholder, which is an example
// and hidden once there is text.
class LineAccessible : public QAccessibleWidget,
                       public QAccessibleTextInterface,
                       public QAccessibleEditableTextInterface {
public:
    explicit LineAccessible(QLineEdit* line) : QAccessibleWidget(line, QAccessible::EditableText) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
        if (type == QAccessible::EditableTextInterface)
            return static_cast<QAccessibleEditableTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text which) const override {
        switch (which) {
            case QAccessible::Value:
                return shown();
            case QAccessible::Description:
                return line()->accessibleDescription();
            default:
                return QAccessibleWidget::text(which);
        }
    }
    void setText(QAccessible::Text which, const QString& text) override {
        if (which != QAccessible::Value) return QAccessibleWidget::setText(which, text);
        if (!line()->isReadOnly()) line()->setText(text);
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.editable = !line()->isReadOnly();
        state.readOnly = line()->isReadOnly();
        state.selectableText = true;
        state.passwordEdit = line()->echoMode() != QLineEdit::Normal;
        return state;
    }

    // Text
    void selection(int index, int* start, int* end) const override {
        *start = *end = 0;
        if (index != 0 || !line()->hasSelectedText()) return;
        *start = line()->selectionStart();
        *end = line()->selectionEnd();
    }
    int selectionCount() const override { return line()->hasSelectedText() ? 1 : 0; }
    void addSelection(int start, int end) override { setSelection(0, start, end); }
    void removeSelection(int index) override {
        if (index == 0) line()->deselect();
    }
    void setSelection(int index, int start, int end) override {
        if (index == 0) line()->setSelection(start, end - start);
    }
    int cursorPosition() const override { return line()->cursorPosition(); }
    void setCursorPosition(int position) override { line()->setCursorPosition(position); }
    QString text(int start, int end) const override {
        if (start < 0 || end < start) return {};
        return shown().mid(start, end - start);
    }
    int characterCount() const override { return int(shown().size()); }
    QRect characterRect(int offset) const override {
        // Where the field puts a character is its own; it tells the offset at a point, so the left edge
        // of a character is found by halving the field's width.
        const QRect area = line()->contentsRect();
        int low = area.left(), high = area.right() + 1;
        while (low < high) {
            const int mid = (low + high) / 2;
            if (line()->cursorPositionAt(QPoint(mid, area.center().y())) < offset + 1)
                low = mid + 1;
            else
                high = mid;
        }
        const QFontMetrics metrics(line()->font());
        const QString shown_text = shown();
        const int width = offset < shown_text.size() ? metrics.horizontalAdvance(shown_text.at(offset)) : 1;
        const int left = std::max(area.left(), low - width / 2);
        const QRect local(left, area.top(), width, area.height());
        return QRect(line()->mapToGlobal(local.topLeft()), local.size());
    }
    int offsetAtPoint(const QPoint& point) const override {
        return line()->cursorPositionAt(line()->mapFromGlobal(point));
    }
    void scrollToSubstring(int start, int end) override {
        line()->setCursorPosition(end);
        line()->setCursorPosition(start);
    }
    QString attributes(int, int* start, int* end) const override {
        // No attributes, in one run over the whole text: a reader joins the runs it is given, and an
        // empty run at each offset leaves out the last character.
        *start = 0;
        *end = characterCount();
        return {};
    }

    // Editable text
    void deleteText(int start, int end) override {
        if (line()->isReadOnly()) return;
        line()->setSelection(start, end - start);
        line()->del();
    }
    void insertText(int offset, const QString& text) override {
        if (line()->isReadOnly()) return;
        line()->setCursorPosition(offset);
        line()->insert(text);
    }
    void replaceText(int start, int end, const QString& text) override {
        if (line()->isReadOnly()) return;
        line()->setSelection(start, end - start);
        line()->insert(text);
    }

private:
    QLineEdit* line() const { return static_cast<QLineEdit*>(widget()); }
    // What the field shows: a masked one tells its marks, never the text behind them.
    QString shown() const {
        return masked(line()) ? marks(line(), line()->text().size()) : line()->displayText();
    }
};

// A select, named by the label pointed at it and holding the chosen option as its value and as its
// text, which is what reaches a screen reader over the bus (it carries no text value of its own). Qt's
// own interface names a select by its value on Linux, so its name would change with every choice.
class SelectAccessible : public PressableAccessible, public QAccessibleTextInterface {
public:
    explicit SelectAccessible(Select* select) : PressableAccessible(select, QAccessible::ComboBox) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
        return PressableAccessible::interface_cast(type);
    }

    // Text: the choice shown, read-only and never selected.
    void selection(int, int* start, int* end) const override { *start = *end = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    QString text(int start, int end) const override {
        if (start < 0 || end < start) return {};
        return select()->currentText().mid(start, end - start);
    }
    int characterCount() const override { return int(select()->currentText().size()); }
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int, int* start, int* end) const override {
        *start = 0;
        *end = characterCount();
        return {};
    }

    QString text(QAccessible::Text which) const override {
        if (which == QAccessible::Value) return select()->currentText();
        if (which == QAccessible::Description) return select()->accessibleDescription();
        return PressableAccessible::text(which);
    }
    QAccessible::State state() const override {
        QAccessible::State state = PressableAccessible::state();
        state.expandable = true;
        state.expanded = select()->view()->isVisible();
        return state;
    }
    // The list it opens, as Qt's own interface offers it.
    int childCount() const override { return 1; }
    QAccessibleInterface* child(int index) const override {
        return index == 0 ? QAccessible::queryAccessibleInterface(select()->view()) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return child && child->object() == select()->view() ? 0 : -1;
    }

protected:
    QStringList press_actions() const override { return {showMenuAction(), pressAction()}; }
    bool presses(const QString& action) const override {
        return action == showMenuAction() || action == pressAction();
    }
    void press() override {
        if (select()->view()->isVisible())
            select()->hidePopup();
        else
            select()->showPopup();
    }

private:
    Select* select() const { return static_cast<Select*>(widget()); }
};

// A sidebar entry: a button whose entry is the current one is selected.
class SidebarEntryAccessible : public PressableAccessible {
public:
    explicit SidebarEntryAccessible(SidebarButton* entry) : PressableAccessible(entry, QAccessible::Button) {}

    QAccessible::State state() const override {
        QAccessible::State state = PressableAccessible::state();
        state.selectable = true;
        state.selected = entry()->highlighted();
        return state;
    }

private:
    SidebarButton* entry() const { return static_cast<SidebarButton*>(widget()); }
};

// A button shown as an icon: its tooltip is its label, which is its name already.
class IconButtonAccessible : public PressableAccessible {
public:
    explicit IconButtonAccessible(QAbstractButton* button)
        : PressableAccessible(button, QAccessible::Button) {}

    QString text(QAccessible::Text which) const override {
        if (which == QAccessible::Description) return widget()->accessibleDescription();
        return PressableAccessible::text(which);
    }
};

// What a screen reader hears of a row: one button (a check box when it can be picked) with the title as
// its name and the detail as its description. The labels and the end icon inside are the row's own
// texts and mark, so they are not offered again as children of their own.
class PageRowAccessible : public PressableAccessible {
public:
    explicit PageRowAccessible(Row* row) : PressableAccessible(row, QAccessible::Button) {}

    QAccessible::Role role() const override {
        return row()->isCheckable() ? QAccessible::CheckBox : QAccessible::Button;
    }
    QAccessible::State state() const override {
        QAccessible::State state = PressableAccessible::state();
        if (row()->isCheckable()) {
            state.checkable = true;
            state.checked = row()->isChecked() || row()->taken();
        }
        if (row()->taken()) state.disabled = true;
        return state;
    }
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

protected:
    QStringList press_actions() const override {
        // A taken row offers nothing to do.
        if (row()->taken()) return {};
        return {row()->isCheckable() ? toggleAction() : pressAction()};
    }
    bool presses(const QString& action) const override {
        return action == pressAction() || action == toggleAction();
    }
    void press() override {
        if (!row()->taken()) row()->click();
    }

private:
    Row* row() const { return static_cast<Row*>(widget()); }
};

// A button is heard by its label, busy while it is at work, when it offers no press.
class ButtonAccessible : public PressableAccessible {
public:
    explicit ButtonAccessible(Button* button) : PressableAccessible(button, QAccessible::Button) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && button()->accessibleName().isEmpty()) return button()->label();
        return PressableAccessible::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State state = PressableAccessible::state();
        state.busy = button()->loading();
        if (button()->isCheckable()) {
            state.checkable = true;
            state.checked = button()->isChecked();
        }
        state.defaultButton = button()->isDefault();
        return state;
    }

protected:
    QStringList press_actions() const override {
        if (button()->loading()) return {};
        return PressableAccessible::press_actions();
    }
    void press() override {
        if (!button()->loading() && button()->isEnabled()) button()->click();
    }

private:
    Button* button() const { return static_cast<Button*>(widget()); }
};

// An alert is heard by its message alone: the banner's icon and text label are its own parts.
class AlertAccessible : public QAccessibleWidget {
public:
    explicit AlertAccessible(QWidget* alert) : QAccessibleWidget(alert, QAccessible::AlertMessage) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty()) {
            if (auto* banner = qobject_cast<const ErrorBanner*>(widget())) return banner->message();
            if (auto* label = qobject_cast<const QLabel*>(widget())) return label->text();
        }
        return QAccessibleWidget::text(t);
    }
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
};

// A choice is heard as a group, named by the label pointed at it.
class ChoiceAccessible : public QAccessibleWidget {
public:
    explicit ChoiceAccessible(Choice* choice) : QAccessibleWidget(choice, QAccessible::Grouping) {}
};

// A button of a choice is heard as one of a group of radio buttons, checked while it is the one chosen.
// The button itself stays a plain push button: a click reports the pick and the owner decides.
class ChoiceButtonAccessible : public PressableAccessible {
public:
    explicit ChoiceButtonAccessible(QAbstractButton* button)
        : PressableAccessible(button, QAccessible::RadioButton) {}

    QAccessible::State state() const override {
        QAccessible::State state = PressableAccessible::state();
        state.checkable = true;
        state.checked = chosen();
        return state;
    }

protected:
    QStringList press_actions() const override { return {toggleAction()}; }
    bool presses(const QString& action) const override {
        return action == pressAction() || action == toggleAction();
    }

private:
    bool chosen() const {
        const auto* button = static_cast<const QAbstractButton*>(widget());
        const auto* choice = static_cast<const Choice*>(button->parentWidget());
        return choice->button(choice->selected()) == button;
    }
};

// A screen's page is heard as a panel named by its title: a screen reader says the title as the focus
// comes into the screen from elsewhere, and not again while the focus moves inside it.
class PageAccessible : public QAccessibleWidget {
public:
    explicit PageAccessible(Page* page) : QAccessibleWidget(page, QAccessible::Grouping) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return static_cast<const Page*>(widget())->title();
        return QAccessibleWidget::text(t);
    }
};

// A help text heard as a note beside its control rather than as a label: a screen reader reads a panel's
// labels out as the focus comes into it, and it hears this text as the control's description already.
class DescriptionAccessible : public QAccessibleWidget {
public:
    explicit DescriptionAccessible(QLabel* help) : QAccessibleWidget(help, QAccessible::Note) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return static_cast<const QLabel*>(widget())->text();
        return QAccessibleWidget::text(t);
    }
};

// A caption: a label of the screen's text, labelled by its panel once its text was heard in the window, as
// Qt labels a control by the titled group around it.
class CaptionAccessible : public QAccessibleWidget {
public:
    explicit CaptionAccessible(QLabel* caption) : QAccessibleWidget(caption, QAccessible::StaticText) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty()) return caption()->text();
        return QAccessibleWidget::text(t);
    }
    QList<QPair<QAccessibleInterface*, QAccessible::Relation>> relations(
        QAccessible::Relation match) const override {
        QList<QPair<QAccessibleInterface*, QAccessible::Relation>> out = QAccessibleWidget::relations(match);
        if (!(match & QAccessible::Label) || !heard(caption())) return out;
        if (QAccessibleInterface* panel = QAccessible::queryAccessibleInterface(panel_around(caption())))
            out.append({panel, QAccessible::Label});
        return out;
    }

private:
    QLabel* caption() const { return static_cast<QLabel*>(widget()); }
};

// A message told to a screen reader as a notification: it has no look, its message is its name.
class AnnouncementAccessible : public QAccessibleWidget {
public:
    explicit AnnouncementAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Notification) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return widget()->property(kAnnouncement).toString();
        return {};
    }
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
};

QAccessibleInterface* control_accessible(const QString& class_name, QObject* object) {
    // Asked first by the widget's own class, whichever it is. Passed over: Qt's role of a plain widget,
    // which the bus calls a filler.
    if (object && object->isWidgetType() && object->property(kPassedOver).toBool())
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Client);
    if (object && object->isWidgetType() && object->property(kPanel).toBool())
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Grouping);
    if (object && object->property(kDescription).toBool()) {
        if (auto* help = qobject_cast<QLabel*>(object)) return new DescriptionAccessible(help);
    }
    if (object && object->property(kHearOnce).toBool()) {
        if (auto* caption = qobject_cast<QLabel*>(object)) return new CaptionAccessible(caption);
    }
    if (class_name == QLatin1String(Page::staticMetaObject.className())) {
        auto* page = qobject_cast<Page*>(object);
        return page ? new PageAccessible(page) : nullptr;
    }
    if (class_name == QLatin1String(QLineEdit::staticMetaObject.className())) {
        auto* line = qobject_cast<QLineEdit*>(object);
        return line ? new LineAccessible(line) : nullptr;
    }
    if (class_name == QLatin1String(Select::staticMetaObject.className())) {
        auto* select = qobject_cast<Select*>(object);
        return select ? new SelectAccessible(select) : nullptr;
    }
    if (class_name == QLatin1String(SidebarButton::staticMetaObject.className())) {
        auto* entry = qobject_cast<SidebarButton*>(object);
        return entry ? new SidebarEntryAccessible(entry) : nullptr;
    }
    if (class_name == QLatin1String(Row::staticMetaObject.className())) {
        auto* row = qobject_cast<Row*>(object);
        return row ? new PageRowAccessible(row) : nullptr;
    }
    if (class_name == QLatin1String(Button::staticMetaObject.className())) {
        auto* button = qobject_cast<Button*>(object);
        return button ? new ButtonAccessible(button) : nullptr;
    }
    if (class_name == QLatin1String(ErrorBanner::staticMetaObject.className()) ||
        class_name == QLatin1String(AlertLabel::staticMetaObject.className())) {
        auto* alert = qobject_cast<QWidget*>(object);
        return alert ? new AlertAccessible(alert) : nullptr;
    }
    if (class_name == QLatin1String(Choice::staticMetaObject.className())) {
        auto* choice = qobject_cast<Choice*>(object);
        return choice ? new ChoiceAccessible(choice) : nullptr;
    }
    if (class_name == QLatin1String(QPushButton::staticMetaObject.className())) {
        auto* button = qobject_cast<QPushButton*>(object);
        if (button && qobject_cast<Choice*>(button->parentWidget()))
            return new ChoiceButtonAccessible(button);
    }
    if (object && object->isWidgetType() && object->property(kAnnouncement).isValid())
        return new AnnouncementAccessible(static_cast<QWidget*>(object));
    // Asked first by the button's own class, whichever it is.
    if (object && object->property(kIconButton).toBool()) {
        if (auto* button = qobject_cast<QAbstractButton*>(object)) return new IconButtonAccessible(button);
    }
    return nullptr;
}

}  // namespace

QAccessible::State PressableAccessible::state() const {
    QAccessible::State state = QAccessibleWidget::state();
    if (auto* button = qobject_cast<QAbstractButton*>(widget())) state.pressed = button->isDown();
    return state;
}

QStringList PressableAccessible::actionNames() const {
    return press_actions() + QAccessibleWidget::actionNames();
}

void PressableAccessible::doAction(const QString& action) {
    if (presses(action))
        press();
    else
        QAccessibleWidget::doAction(action);
}

void PressableAccessible::press() {
    if (auto* button = qobject_cast<QAbstractButton*>(widget())) button->click();
}

namespace {

// Every event Qt tells a screen reader passes through tell_event() on its way to the bridge, which would
// send a text field's events on as Qt makes them:
// - a masked field's text changes carry its characters, so a reader would speak each one typed, erased or
//   pasted; they go on with a mark for each character instead;
// - a field is told of its focus, and selects its text on a Tab, before Qt tells a reader that the focus
//   moved; a reader that hears of the field's caret, selection or text first moves to it without a word
//   and then passes over its focus. They wait for the focus to be told;
// - a field that the focus leaves drops its selection while a reader is still in it ("Text unselected"
//   before the next control is heard); the caret and selection of a field without the focus are nobody's
//   place, and go nowhere.

// A field's caret, selection or text event, as it goes to the bridge.
struct FieldEvent {
    QPointer<QObject> field;
    QAccessible::Event type = QAccessible::TextCaretMoved;
    int position = 0;        // the caret's, or where the text changed
    int start = 0, end = 0;  // a selection
    QString removed, inserted;
};

// The last object a reader was told has the focus, and the events waiting for a field's focus to be told.
QPointer<QObject> told_focus;
std::vector<FieldEvent> waiting;

bool field_event(QAccessible::Event type) {
    return type == QAccessible::TextCaretMoved || type == QAccessible::TextSelectionChanged ||
           type == QAccessible::TextInserted || type == QAccessible::TextRemoved ||
           type == QAccessible::TextUpdated;
}

// What the event tells, a masked field's text as its marks.
FieldEvent field_event_of(QAccessibleEvent* event, const QLineEdit* line) {
    FieldEvent told;
    told.field = event->object();
    told.type = event->type();
    switch (event->type()) {
        case QAccessible::TextCaretMoved:
            told.position = static_cast<QAccessibleTextCursorEvent*>(event)->cursorPosition();
            break;
        case QAccessible::TextSelectionChanged: {
            auto* selection = static_cast<QAccessibleTextSelectionEvent*>(event);
            told.position = selection->cursorPosition();
            told.start = selection->selectionStart();
            told.end = selection->selectionEnd();
            break;
        }
        case QAccessible::TextInserted: {
            auto* insert = static_cast<QAccessibleTextInsertEvent*>(event);
            told.position = insert->changePosition();
            told.inserted = insert->textInserted();
            break;
        }
        case QAccessible::TextRemoved: {
            auto* remove = static_cast<QAccessibleTextRemoveEvent*>(event);
            told.position = remove->changePosition();
            told.removed = remove->textRemoved();
            break;
        }
        case QAccessible::TextUpdated: {
            auto* update = static_cast<QAccessibleTextUpdateEvent*>(event);
            told.position = update->changePosition();
            told.removed = update->textRemoved();
            told.inserted = update->textInserted();
            break;
        }
        default:
            break;
    }
    if (masked(line)) {
        told.removed = marks(line, told.removed.size());
        told.inserted = marks(line, told.inserted.size());
    }
    return told;
}

void tell_event(QAccessibleEvent* event);

// Hands the event to the bridge: Qt gives an event to the bridge only while no handler is installed.
void to_bridge(QAccessibleEvent* event) {
    const QAccessible::UpdateHandler before = QAccessible::installUpdateHandler(nullptr);
    QAccessible::updateAccessibility(event);
    QAccessible::installUpdateHandler(before);
}

void to_bridge(const FieldEvent& told) {
    QObject* field = told.field;
    if (!field) return;
    switch (told.type) {
        case QAccessible::TextCaretMoved: {
            QAccessibleTextCursorEvent event(field, told.position);
            to_bridge(&event);
            break;
        }
        case QAccessible::TextSelectionChanged: {
            QAccessibleTextSelectionEvent event(field, told.start, told.end);
            event.setCursorPosition(told.position);
            to_bridge(&event);
            break;
        }
        case QAccessible::TextInserted: {
            QAccessibleTextInsertEvent event(field, told.position, told.inserted);
            to_bridge(&event);
            break;
        }
        case QAccessible::TextRemoved: {
            QAccessibleTextRemoveEvent event(field, told.position, told.removed);
            to_bridge(&event);
            break;
        }
        case QAccessible::TextUpdated: {
            QAccessibleTextUpdateEvent event(field, told.position, told.removed, told.inserted);
            to_bridge(&event);
            break;
        }
        default:
            break;
    }
}

// Sends on what waits for the field's focus (for every field, without one), in the order it came.
void release(const QObject* field) {
    std::vector<FieldEvent> now;
    std::vector<FieldEvent> still;
    for (FieldEvent& told : waiting) (!field || told.field == field ? now : still).push_back(std::move(told));
    waiting = std::move(still);
    for (const FieldEvent& told : now) to_bridge(told);
}

void tell_event(QAccessibleEvent* event) {
    if (!QAccessible::isActive()) return;
    switch (event->type()) {
        case QAccessible::TableModelChanged:
            // Its one effect, the table's cache of its cells, is made before a handler is asked, and the
            // bridge sends nothing for it: going through again would move the cache twice.
            return;
        case QAccessible::Focus:
            told_focus = event->object();
            to_bridge(event);
            release(event->object());
            return;
        default:
            break;
    }
    auto* line = field_event(event->type()) ? qobject_cast<QLineEdit*>(event->object()) : nullptr;
    if (!line) return to_bridge(event);
    if (!line->hasFocus() &&
        (event->type() == QAccessible::TextCaretMoved || event->type() == QAccessible::TextSelectionChanged))
        return;
    FieldEvent told = field_event_of(event, line);
    if (line->hasFocus() && told_focus != line) {
        // Sent on once its focus is told, or at the next turn of the event loop should that never come.
        if (waiting.empty()) QTimer::singleShot(0, QCoreApplication::instance(), [] { release(nullptr); });
        waiting.push_back(std::move(told));
        return;
    }
    to_bridge(told);
}

}  // namespace

void hear_controls() {
    static const bool installed = (QAccessible::installFactory(control_accessible), true);
    (void)installed;
    // In place unless another handler is (a test's that hears the events itself, or describe()'s).
    const QAccessible::UpdateHandler before = QAccessible::installUpdateHandler(tell_event);
    if (before && before != tell_event) QAccessible::installUpdateHandler(before);
}

void tell_state(QWidget* control, const QString& state, bool on) {
    if (!control || !QAccessible::isActive()) return;
    QAccessibleInterface* heard = QAccessible::queryAccessibleInterface(control);
    if (!heard) return;
    // The bridge's own connection, by the name it gives it: an event is taken from the sender that
    // answers for the object it names.
    QDBusConnection bus(QStringLiteral("a11y"));
    if (!bus.isConnected()) return;
    const QString path = QStringLiteral("/org/a11y/atspi/accessible/%1").arg(QAccessible::uniqueId(heard));
    QDBusMessage event = QDBusMessage::createSignal(path, QStringLiteral("org.a11y.atspi.Event.Object"),
                                                    QStringLiteral("StateChanged"));
    // The state, on or off, with no further detail, and the null object as the reference the event ends with.
    QDBusArgument origin;
    origin.beginStructure();
    origin << bus.baseService() << QDBusObjectPath(QStringLiteral("/org/a11y/atspi/null"));
    origin.endStructure();
    event << state << int(on) << 0 << QVariant::fromValue(QDBusVariant(0)) << QVariant::fromValue(origin);
    bus.send(event);
}

void pass_over(QWidget* container) {
    hear_controls();
    container->setProperty(kPassedOver, true);
}

void hear_as_description(QWidget* help) {
    hear_controls();
    help->setProperty(kDescription, true);
}

void hear_once(QLabel* caption) {
    hear_controls();
    static const bool watching =
        (QObject::connect(qApp, &QApplication::focusChanged, qApp, &focus_moved), true);
    (void)watching;
    caption->setProperty(kHearOnce, true);
}

void hear_as_panel(QWidget* container, const QString& name) {
    hear_controls();
    container->setProperty(kPanel, true);
    container->setAccessibleName(name);
}

namespace {

// Where the events that setting a description sends go while describe() sets it: to a handler installed
// before (a test's), not to the bridge.
QAccessible::UpdateHandler held_handler = nullptr;
void hold_event(QAccessibleEvent* event) {
    if (held_handler && held_handler != tell_event) held_handler(event);
}

// The bridge's own connection, by the name it gives it: an event is taken from the sender that answers
// for the object it names. Not connected while no screen reader listens.
QDBusConnection bridge_bus() {
    return QDBusConnection(QStringLiteral("a11y"));
}

// The reference to no object that an event of the bus ends with.
QVariant null_origin(const QDBusConnection& bus) {
    QDBusArgument origin;
    origin.beginStructure();
    origin << bus.baseService() << QDBusObjectPath(QStringLiteral("/org/a11y/atspi/null"));
    origin.endStructure();
    return QVariant::fromValue(origin);
}

QString bus_path(QAccessibleInterface* heard) {
    return QStringLiteral("/org/a11y/atspi/accessible/%1").arg(QAccessible::uniqueId(heard));
}

}  // namespace

void describe(QWidget* control, const QString& description) {
    if (!control || control->accessibleDescription() == description) return;
    held_handler = QAccessible::installUpdateHandler(hold_event);
    control->setAccessibleDescription(description);
    QAccessible::installUpdateHandler(held_handler);
    held_handler = nullptr;
    tell_description(control);
}

namespace {

// A property's new text, sent as the bridge would send it had it sent the text and not the object.
void tell_text(QWidget* control, const QString& property, QAccessible::Text which) {
    // A control not shown yet is read whole when it is.
    if (!control || !QAccessible::isActive() || !control->isVisible()) return;
    QAccessibleInterface* heard = QAccessible::queryAccessibleInterface(control);
    QDBusConnection bus = bridge_bus();
    if (!heard || !bus.isConnected()) return;
    QDBusMessage event = QDBusMessage::createSignal(
        bus_path(heard), QStringLiteral("org.a11y.atspi.Event.Object"), QStringLiteral("PropertyChange"));
    event << property << 0 << 0 << QVariant::fromValue(QDBusVariant(heard->text(which))) << null_origin(bus);
    bus.send(event);
}

}  // namespace

void tell_description(QWidget* control) {
    tell_text(control, QStringLiteral("accessible-description"), QAccessible::Description);
}

void tell_name(QWidget* control) {
    tell_text(control, QStringLiteral("accessible-name"), QAccessible::Name);
}

void set_name(QWidget* control, const QString& name) {
    if (!control || control->accessibleName() == name) return;
    held_handler = QAccessible::installUpdateHandler(hold_event);
    control->setAccessibleName(name);
    QAccessible::installUpdateHandler(held_handler);
    held_handler = nullptr;
    tell_name(control);
}

void set_text(QLabel* label, const QString& text) {
    if (!label || label->text() == text) return;
    held_handler = QAccessible::installUpdateHandler(hold_event);
    label->setText(text);
    QAccessible::installUpdateHandler(held_handler);
    held_handler = nullptr;
    // A label named apart from its text keeps its name.
    if (label->accessibleName().isEmpty()) tell_name(label);
}

void tell_choice(QComboBox* select) {
    if (!select || !select->hasFocus() || select->view()->isVisible() || !QAccessible::isActive()) return;
    QAccessibleInterface* heard = QAccessible::queryAccessibleInterface(select);
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(select->view());
    QAccessibleInterface* entry =
        list && select->currentIndex() >= 0 ? list->child(select->currentIndex()) : nullptr;
    QDBusConnection bus = bridge_bus();
    if (!heard || !entry || !bus.isConnected()) return;
    QDBusArgument chosen;
    chosen.beginStructure();
    chosen << bus.baseService() << QDBusObjectPath(bus_path(entry));
    chosen.endStructure();
    QDBusMessage event =
        QDBusMessage::createSignal(bus_path(heard), QStringLiteral("org.a11y.atspi.Event.Object"),
                                   QStringLiteral("ActiveDescendantChanged"));
    event << QString() << 0 << 0 << QVariant::fromValue(QDBusVariant(QVariant::fromValue(chosen)))
          << null_origin(bus);
    bus.send(event);
}

void announce(QWidget* control, const QString& message) {
    QWidget* window = control ? control->window() : nullptr;
    if (!window || message.isEmpty()) return;
    hear_controls();
    // The one before stays a while, hidden, for a reader that has yet to read it; older ones go.
    for (QWidget* old : window->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (!old->property(kAnnouncement).isValid()) continue;
        if (old->isHidden())
            old->deleteLater();
        else
            old->hide();
    }
    auto* told = new QWidget(window);
    told->setProperty(kAnnouncement, message);
    told->setObjectName(QStringLiteral("announcement"));
    told->setFocusPolicy(Qt::NoFocus);
    told->setAttribute(Qt::WA_TransparentForMouseEvents);
    told->setGeometry(0, 0, 1, 1);
    // Shown, it tells a screen reader; it paints nothing.
    told->show();
}

void label_icon_button(QAbstractButton* button, const QString& label) {
    hear_controls();
    button->setProperty(kIconButton, true);
    button->setToolTip(label);
    button->setAccessibleName(label);
}

}  // namespace tarvelo::ui

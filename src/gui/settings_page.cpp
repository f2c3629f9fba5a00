#include "gui/settings_page.hpp"

#include <QAbstractItemView>
#include <QAccessible>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPainter>
#include <QScrollArea>
#include <QSet>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "gui/settings_access.hpp"
#include "gui/settings_focus.hpp"

namespace tarvelo::ui {

namespace {

QString css(const QColor& c) {
    return c.name(QColor::HexArgb);
}

// Every role a label may paint with: inside a push button its foreground is the button-text colour.
void set_text_colour(QWidget* w, const QColor& colour) {
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, colour);
    p.setColor(QPalette::Text, colour);
    p.setColor(QPalette::ButtonText, colour);
    w->setPalette(p);
}

enum class Ink : uint8_t { Foreground, Muted, Danger };

QColor ink_colour(Ink ink) {
    const Theme& t = current_theme();
    switch (ink) {
        case Ink::Muted:
            return t.muted_foreground;
        case Ink::Danger:
            return t.danger_text;
        case Ink::Foreground:
            break;
    }
    return t.foreground;
}

// Gives the widget's text the ink's colour, now and after every change of look.
void follow_ink(QWidget* w, Ink ink) {
    set_text_colour(w, ink_colour(ink));
    QObject::connect(&ThemeNotifier::instance(), &ThemeNotifier::changed, w,
                     [w, ink] { set_text_colour(w, ink_colour(ink)); });
}

// A label of plain text whose colour follows the look.
QLabel* plain_label(const QString& text, double size, int weight, Ink ink, bool wrap) {
    auto* label = new QLabel();
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(font_px(size, weight));
    label->setWordWrap(wrap);
    follow_ink(label, ink);
    return label;
}

// A help text beneath a control, heard as the control's description. Told so before its text is set: a
// text set makes a screen reader's view of the label, which stays as it was made.
QLabel* help_label(const QString& text) {
    QLabel* label = plain_label(QString(), 0.75, 400, Ink::Muted, true);
    hear_as_description(label);
    label->setText(text);
    return label;
}

// An icon at a row's end, redrawn in the new colour after a change of look. A check mark is a choice
// made, so it takes the accent; anything else is a hint and stays muted.
QLabel* end_icon(Icon which) {
    auto* mark = new QLabel();
    mark->setObjectName(QStringLiteral("row-end"));
    auto paint = [mark, which] {
        const Theme& t = current_theme();
        mark->setPixmap(
            icon(which, which == Icon::Check ? t.accent : t.muted_foreground, 16, mark->devicePixelRatioF()));
    };
    paint();
    QObject::connect(&ThemeNotifier::instance(), &ThemeNotifier::changed, mark, paint);
    return mark;
}

struct RowParts {
    QLabel* title = nullptr;
    QLabel* detail = nullptr;
    QLabel* end = nullptr;
};

// Lays out a row: the title over its detail, taking the width, and the icon at the end.
RowParts fill_row(QWidget* row, const QString& title, const QString& detail, std::optional<Icon> end) {
    RowParts parts;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(rem(0.75), rem(0.5), rem(0.75), rem(0.5));
    layout->setSpacing(rem(0.75));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    parts.title = new ElidedLabel(title);
    parts.title->setObjectName(QStringLiteral("row-title"));
    // The page's text size, so the name stands out from the smaller detail beneath it by more than colour.
    parts.title->setFont(font_px(0.875));
    follow_ink(parts.title, Ink::Foreground);
    texts->addWidget(parts.title);
    if (!detail.isEmpty()) {
        parts.detail = new ElidedLabel(detail);
        parts.detail->setObjectName(QStringLiteral("row-subtitle"));
        parts.detail->setFont(font_px(0.75));
        follow_ink(parts.detail, Ink::Muted);
        texts->addWidget(parts.detail);
    }
    layout->addLayout(texts, 1);
    if (end) {
        parts.end = end_icon(*end);
        layout->addWidget(parts.end, 0, Qt::AlignVCenter);
    }
    // Rows with and without a detail line stand equally high.
    row->setMinimumHeight(parts.title->sizeHint().height() * 2 + rem(1));
    return parts;
}

// A strip with a one-pixel line at its bottom edge.
class HeaderBar : public QWidget {
public:
    explicit HeaderBar(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(QRect(0, height() - 1, width(), 1), current_theme().border);
    }
};

// A rounded box around a section's rows, with a line under every row but the last.
class Card : public QWidget {
public:
    explicit Card(QWidget* parent = nullptr) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(current_theme().border, 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    }
};

class RowWrap : public QWidget {
public:
    RowWrap(bool line, QWidget* parent) : QWidget(parent), line_(line) { setProperty("separated", line); }
    bool has_line() const { return line_; }
    void set_line(bool line) {
        if (line == line_) return;
        line_ = line;
        setProperty("separated", line);
        layout()->setContentsMargins(0, 0, 0, line ? 1 : 0);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!line_) return;
        QPainter p(this);
        p.fillRect(QRect(0, height() - 1, width(), 1), current_theme().border);
    }

private:
    bool line_;
};

// A titled group of rows, a line under every row but the last. Rows handed in again keep their wraps,
// so a row stays where it is (with its focus) while others come and go around it.
class Section : public QWidget {
public:
    Section(Elements& elements, const std::optional<QString>& title) : elements_(elements) {
        setObjectName(QStringLiteral("section"));
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(rem(0.5));
        if (title) {
            heading_ = plain_label(*title, 0.75, 600, Ink::Foreground, false);
            heading_->setObjectName(QStringLiteral("section-title"));
            column->addWidget(heading_);
        }
        card_ = new Card(this);
        mark_group(card_);
        card_rows_ = new QVBoxLayout(card_);
        card_rows_->setContentsMargins(1, 1, 1, 1);
        card_rows_->setSpacing(0);
        column->addWidget(card_);
    }

    void set_title(const std::optional<QString>& title) {
        if (heading_ && title && heading_->text() != *title) heading_->setText(*title);
    }

    void set_rows(const std::vector<QWidget*>& rows) {
        if (std::equal(rows.begin(), rows.end(), rows_.begin(), rows_.end(),
                       [](QWidget* w, const QPointer<QWidget>& old) { return w == old.data(); }))
            return;
        std::vector<QWidget*> before;
        before.reserve(rows_.size());
        for (const QPointer<QWidget>& old : rows_)
            if (old) before.push_back(old);
        placed_where_moved(before, rows);
        while (card_rows_->count() > 0) {
            QLayoutItem* item = card_rows_->takeAt(card_rows_->count() - 1);
            // Out of the layout now: added again, it isn't looked for in the layout first, a search of
            // every row for each row.
            if (QWidget* wrap = item->widget()) wrap->setAttribute(Qt::WA_LaidOut, false);
            delete item;
        }
        // The wraps the card stands in now; one left out before, still on its way out, is not among them.
        QSet<RowWrap*> standing;
        standing.reserve(static_cast<qsizetype>(wraps_.size()));
        for (const QPointer<RowWrap>& old : wraps_)
            if (old) standing.insert(old.data());
        std::vector<QPointer<RowWrap>> wraps;
        wraps.reserve(rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            QWidget* row = rows[i];
            const bool line = i + 1 < rows.size();
            // A row still in a wrap of this card keeps it.
            auto* wrap = dynamic_cast<RowWrap*>(row->parentWidget());
            if (!wrap || !standing.contains(wrap)) {
                wrap = new RowWrap(line, card_);
                wrap->setObjectName(QStringLiteral("section-row"));
                auto* inner = new QVBoxLayout(wrap);
                inner->setContentsMargins(0, 0, 0, line ? 1 : 0);
                elements_.adopt(row, wrap);
                inner->addWidget(row);
                wrap->show();
            }
            wrap->set_line(line);
            card_rows_->addWidget(wrap);
            wraps.emplace_back(wrap);
        }
        // The wraps of rows not handed in again go, and their rows with them unless they are kept; looked
        // up in a set, so a card of ten thousand rows costs ten thousand steps.
        QSet<RowWrap*> staying;
        staying.reserve(static_cast<qsizetype>(wraps.size()));
        for (const QPointer<RowWrap>& wrap : wraps) staying.insert(wrap.data());
        for (const QPointer<RowWrap>& old : wraps_)
            if (old && !staying.contains(old.data())) elements_.discard(old);
        wraps_ = std::move(wraps);
        rows_.assign(rows.begin(), rows.end());
    }

private:
    Elements& elements_;
    QLabel* heading_ = nullptr;
    Card* card_;
    QVBoxLayout* card_rows_;
    std::vector<QPointer<QWidget>> rows_;
    std::vector<QPointer<RowWrap>> wraps_;
};

// The one connection a button's handlers run through.
class ClickHandler : public QObject {
public:
    explicit ClickHandler(QAbstractButton* button) : QObject(button) {
        setObjectName(QStringLiteral("tarvelo-click"));
        QObject::connect(button, &QAbstractButton::clicked, this, [this] {
            // A copy: the handler may render, and a render replaces it.
            if (std::function<void()> run = handler) run();
        });
    }
    std::function<void()> handler;
};

}  // namespace

QString button_text(const QString& label) {
    QString shown = label;
    shown.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return shown;
}

// --- Button ---

Button::Button(const QString& id, const QString& label, ButtonStyle style, std::optional<Icon> icon,
               QWidget* parent)
    : QPushButton(parent), style_(style), icon_(icon) {
    hear_controls();
    setObjectName(id);
    setCursor(Qt::PointingHandCursor);
    click_on_enter(this);
    show_focus_ring(this);
    set_label(label);
    restyle();
    QObject::connect(&ThemeNotifier::instance(), &ThemeNotifier::changed, this, [this] { restyle(); });
}

void Button::set_label(const QString& label) {
    if (label == label_ && !text().isEmpty()) return;
    label_ = label;
    setText(button_text(label));
}

void Button::set_look(ButtonStyle style, std::optional<Icon> icon) {
    if (style == style_ && icon == icon_) return;
    style_ = style;
    icon_ = icon;
    restyle();
}

void Button::set_loading(bool loading) {
    if (loading == loading_) return;
    loading_ = loading;
    // Left enabled, so that the focus stays with it; it refuses the second click itself. Enter reads the
    // mark too.
    if (loading) setDown(false);
    setProperty("loading", loading);
    restyle();
    QAccessible::State changed;
    changed.busy = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
    tell_state(this, QStringLiteral("busy"), loading);
}

bool Button::hitButton(const QPoint& pos) const {
    return !loading_ && QPushButton::hitButton(pos);
}

void Button::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Space:
        case Qt::Key_Select:
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (loading_) {
                event->accept();
                return;
            }
            break;
        default:
            break;
    }
    QPushButton::keyPressEvent(event);
}

void Button::restyle() {
    const Theme& t = current_theme();
    const ButtonColours& colours = style_ == ButtonStyle::Primary       ? t.primary
                                   : style_ == ButtonStyle::Destructive ? t.destructive
                                                                        : t.plain;
    const QColor back = colours.background, text = colours.foreground, border = colours.border,
                 hover = colours.hover;
    QColor disabled_back = back;
    if (style_ != ButtonStyle::Plain) disabled_back.setAlpha(150);
    setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 6px;"
                       " padding: 5px 12px; font-size: %4px; }"
                       "QPushButton:hover { background: %5; }"
                       "QPushButton:disabled, QPushButton[loading=\"true\"] { background: %6; color: %7; }")
            .arg(css(back), css(text), css(border), QString::number(rem(0.875)), css(hover),
                 css(disabled_back), css(style_ == ButtonStyle::Plain ? t.muted_foreground : text)));
    const std::optional<Icon> shown = loading_ ? std::optional<Icon>(Icon::Loader) : icon_;
    if (shown) {
        setIcon(QIcon(ui::icon(*shown, text, 14, devicePixelRatioF())));
        setIconSize(QSize(14, 14));
    } else {
        setIcon(QIcon());
    }
}

// --- Row ---

Row::Row(const QString& id, const QString& title, const QString& detail, std::optional<Icon> end,
         QWidget* parent)
    : QPushButton(parent) {
    hear_controls();
    setObjectName(id);
    setAccessibleName(title);
    setAccessibleDescription(detail);
    setCursor(Qt::PointingHandCursor);
    // A click doesn't leave a focus ring behind; the keyboard still reaches the row.
    setFocusPolicy(Qt::TabFocus);
    click_on_enter(this);
    show_focus_ring(this);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    const RowParts parts = fill_row(this, title, detail, end);
    title_ = parts.title;
    detail_ = parts.detail;
    end_ = parts.end;
    end_icon_ = end;
    title_text_ = title;
    detail_text_ = detail;
    QObject::connect(&ThemeNotifier::instance(), &ThemeNotifier::changed, this, [this] { update(); });
}

void Row::set_content(const QString& title, const QString& detail, std::optional<Icon> end) {
    // Compared with what the row was given last rather than read back from its labels, and its layout
    // looked into only for a new detail line: a render of thousands of rows that changes none touches
    // nothing but the rows themselves.
    if (title_text_ != title) {
        title_text_ = title;
        title_->setText(title);
        setAccessibleName(title);
    }
    if (detail_text_ != detail) {
        detail_text_ = detail;
        if (detail.isEmpty()) {
            delete detail_;
            detail_ = nullptr;
        } else if (!detail_) {
            auto* texts = static_cast<QVBoxLayout*>(layout()->itemAt(0)->layout());
            detail_ = new ElidedLabel(detail);
            detail_->setObjectName(QStringLiteral("row-subtitle"));
            detail_->setFont(font_px(0.75));
            follow_ink(detail_, Ink::Muted);
            texts->addWidget(detail_);
        } else {
            detail_->setText(detail);
        }
    }
    describe(this, detail);
    if (end != end_icon_) {
        delete end_;
        end_ = nullptr;
        end_icon_ = end;
        if (end) {
            end_ = end_icon(*end);
            static_cast<QHBoxLayout*>(layout())->addWidget(end_, 0, Qt::AlignVCenter);
        }
    }
}

void Row::set_pickable(bool picked, bool taken) {
    setCheckable(true);
    setChecked(picked);
    if (taken != taken_) {
        taken_ = taken;
        QAccessible::State changed;
        changed.disabled = true;
        changed.checked = true;
        QAccessibleStateChangeEvent event(this, changed);
        QAccessible::updateAccessibility(&event);
    }
}

QSize Row::sizeHint() const {
    return QWidget::sizeHint();
}

QSize Row::minimumSizeHint() const {
    return QWidget::minimumSizeHint();
}

void Row::paintEvent(QPaintEvent*) {
    const Theme& t = current_theme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF area = QRectF(rect()).adjusted(2, 2, -2, -2);
    if (isEnabled() && (hovered_ || isDown())) {
        p.setPen(Qt::NoPen);
        p.setBrush(t.muted);
        p.drawRoundedRect(area, 6, 6);
    }
}

void Row::nextCheckState() {
    // The owner decides what a click picks and shows it on the next render.
}

void Row::focusInEvent(QFocusEvent* event) {
    QPushButton::focusInEvent(event);
    // The texts cut with "…", whole, as a pointer resting on them is told.
    QStringList cut;
    for (QLabel* label : {title_, detail_})
        if (auto* text = dynamic_cast<ElidedLabel*>(label); text && text->cut()) cut.push_back(text->text());
    show_tooltip_on_focus(event, this, cut);
}

void Row::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QPushButton::enterEvent(event);
}

void Row::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QPushButton::leaveEvent(event);
}

QWidget* text_row(const QString& id, const QString& title, const QString& detail) {
    auto* row = new QWidget();
    row->setObjectName(id);
    row->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    fill_row(row, title, detail, std::nullopt);
    return row;
}

// --- Switch ---

Switch::Switch(const QString& id, QWidget* parent) : QAbstractButton(parent) {
    setObjectName(id);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    click_on_enter(this);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    show_focus_ring(this, sizeHint().height() / 2.0);
    QObject::connect(&ThemeNotifier::instance(), &ThemeNotifier::changed, this, [this] { update(); });
}

QSize Switch::sizeHint() const {
    // The track, 36 by 20, and room around it for the focus ring.
    return QSize(36, 20) + QSize(focus_ring_width, focus_ring_width) * 2;
}

void Switch::paintEvent(QPaintEvent*) {
    const Theme& t = current_theme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal inset = focus_ring_width + 1;
    const QRectF track = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    const qreal d = track.height() - 4;
    const QPointF centre(isChecked() ? track.right() - 2 - d / 2 : track.left() + 2 + d / 2,
                         track.center().y());
    // On: a filled track with a knob in the text colour of a selected button. Off: a bare track in a
    // firm outline with a smaller knob of the same ink. Either stands out from the card it sits on.
    if (isChecked()) {
        p.setPen(Qt::NoPen);
        p.setBrush(t.accent);
    } else {
        // Two pixels wide on whole pixels, so the straight edges are solid.
        p.setPen(QPen(t.muted_foreground, 2));
        p.setBrush(t.muted);
    }
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    p.setPen(Qt::NoPen);
    p.setBrush(isChecked() ? t.selected.foreground : t.muted_foreground);
    const qreal r = isChecked() ? d / 2 : d / 2 - 2;
    p.drawEllipse(centre, r, r);
}

// --- Choice ---

Choice::Choice(const QString& id, std::vector<std::pair<std::string, QString>> options, QWidget* parent)
    : QWidget(parent) {
    hear_controls();
    setObjectName(id);
    mark_group(this);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    for (auto& [value, label] : options) {
        auto* b = new QPushButton(button_text(label), this);
        b->setObjectName(id + QLatin1Char('-') + QString::fromStdString(value));
        b->setAccessibleName(label);
        b->setCursor(Qt::PointingHandCursor);
        click_on_enter(b);
        show_focus_ring(b);
        b->installEventFilter(this);
        row->addWidget(b);
        QObject::connect(b, &QPushButton::clicked, this, [this, value = value] { emit picked(value); });
        buttons_.emplace_back(value, b);
    }
    restyle();
    QObject::connect(&ThemeNotifier::instance(), &ThemeNotifier::changed, this, [this] { restyle(); });
}

void Choice::set_selected(const std::string& value) {
    if (value == selected_) return;
    QAbstractButton* was = button(selected_);
    selected_ = value;
    restyle();
    // A screen reader hears the pick change on both buttons, as it would on radio buttons.
    for (QAbstractButton* b : {was, button(selected_)}) {
        if (!b) continue;
        QAccessible::State changed;
        changed.checked = true;
        QAccessibleStateChangeEvent event(b, changed);
        QAccessible::updateAccessibility(&event);
    }
}

bool Choice::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
    int step = 0;
    switch (key->key()) {
        case Qt::Key_Left:
        case Qt::Key_Up:
            step = -1;
            break;
        case Qt::Key_Right:
        case Qt::Key_Down:
            step = 1;
            break;
        default:
            return false;
    }
    const auto at = std::find_if(buttons_.begin(), buttons_.end(),
                                 [watched](const auto& entry) { return entry.second == watched; });
    if (at == buttons_.end() || buttons_.empty()) return false;
    // Round the ends, as radio buttons do.
    const auto n = static_cast<long>(buttons_.size());
    const long place = ((at - buttons_.begin()) + step + n) % n;
    const auto& [value, target] = buttons_[static_cast<size_t>(place)];
    target->setFocus(Qt::TabFocusReason);
    emit picked(value);
    return true;
}

QAbstractButton* Choice::button(const std::string& value) const {
    for (const auto& [v, b] : buttons_)
        if (v == value) return b;
    return nullptr;
}

void Choice::restyle() {
    const Theme& t = current_theme();
    const size_t n = buttons_.size();
    QAbstractButton* stop = button(selected_);
    if (!stop && !buttons_.empty()) stop = buttons_.front().second;
    for (size_t i = 0; i < n; ++i) {
        auto* b = buttons_[i].second;
        const bool on = buttons_[i].first == selected_;
        // Tab stops at the group once; a click still puts the focus on the button clicked.
        const Qt::FocusPolicy policy = b == stop ? Qt::StrongFocus : Qt::ClickFocus;
        if (b == stop && b->focusPolicy() != policy) placed(b);
        b->setFocusPolicy(policy);
        b->setProperty("selected", on);
        const ButtonColours& c = on ? t.selected : t.plain;
        const QString radius = QStringLiteral(
                                   "border-top-left-radius: %1px; border-bottom-left-radius: %1px;"
                                   "border-top-right-radius: %2px; border-bottom-right-radius: %2px;")
                                   .arg(i == 0 ? 6 : 0)
                                   .arg(i + 1 == n ? 6 : 0);
        b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; %4"
                                        " padding: 5px 14px; font-size: %5px; %6 }"
                                        "QPushButton:hover { background: %7; }")
                             .arg(css(c.background), css(c.foreground), css(c.border), radius,
                                  QString::number(rem(0.875)),
                                  i == 0 ? QString() : QStringLiteral("border-left: none;"), css(c.hover)));
    }
}

// --- Select ---

Select::Select(const QString& id, const QStringList& labels, QWidget* parent) : QComboBox(parent) {
    hear_controls();
    setObjectName(id);
    addItems(labels);
    setSizeAdjustPolicy(QComboBox::AdjustToContents);
    show_focus_ring(this, 4);
    // Qt selects the entry in the list only when the list opens.
    QObject::connect(this, &QComboBox::currentIndexChanged, this, [this] { select_shown(); });
    // A pick with the list closed is told to a screen reader, which hears it from the list otherwise.
    QObject::connect(this, &QComboBox::activated, this, [this] {
        if (!closing_list_) tell_choice(this);
    });
    show_index(-1);
}

void Select::show_index(int index) {
    {
        const QSignalBlocker quiet(this);
        setCurrentIndex(index);
    }
    select_shown();
}

void Select::hidePopup() {
    // A pick in the list closes it and is reported on the way out, in the same turn of the event loop.
    closing_list_ = true;
    QComboBox::hidePopup();
    QMetaObject::invokeMethod(
        this, [this] { closing_list_ = false; }, Qt::QueuedConnection);
}

void Select::select_shown() {
    QItemSelectionModel* selection = view()->selectionModel();
    if (!selection) return;
    const QModelIndex shown = model()->index(currentIndex(), modelColumn(), rootModelIndex());
    // Only a change is made, and so told to a screen reader.
    if (!shown.isValid()) {
        if (selection->hasSelection()) selection->clearSelection();
        return;
    }
    const QModelIndexList now = selection->selectedIndexes();
    if (now.size() == 1 && now.front() == shown) return;
    selection->select(shown, QItemSelectionModel::ClearAndSelect);
}

// --- Page ---

Page::Page(QWidget* parent) : QWidget(parent) {
    hear_controls();
    setObjectName(QStringLiteral("page"));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    header_ = new HeaderBar(this);
    header_->setObjectName(QStringLiteral("page-header"));
    header_->setFixedHeight(44);
    // Back and the header's button are neighbours: a header button that turns off hands the focus to Back.
    mark_group(header_);
    header_row_ = new QHBoxLayout(header_);
    header_row_->setContentsMargins(rem(1), 0, rem(1), 1);
    header_row_->setSpacing(rem(0.5));
    title_ = new ElidedLabel(QString(), header_);
    title_->setObjectName(QStringLiteral("page-title"));
    title_->setFont(font_px(0.875, 600));
    title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    header_row_->addWidget(title_, 1, Qt::AlignVCenter);
    root->addWidget(header_);

    body_ = scroll_body(QStringLiteral("page-body"), this);
    auto* holder = new QWidget();
    holder->setAutoFillBackground(false);
    auto* holder_row = new QHBoxLayout(holder);
    holder_row->setContentsMargins(0, 0, 0, 0);
    column_ = new QWidget(holder);
    column_->setObjectName(QStringLiteral("page-column"));
    column_->setMaximumWidth(640);
    column_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    column_layout_ = new QVBoxLayout(column_);
    column_layout_->setContentsMargins(rem(1), rem(1), rem(1), rem(1));
    column_layout_->setSpacing(rem(1));
    column_layout_->addStretch(1);
    // The column takes the width there is, up to its maximum; only what is left goes to the stretch.
    holder_row->addWidget(column_, 1);
    holder_row->addStretch(0);
    body_->setWidget(holder);
    root->addWidget(body_, 1);

    restyle();
    QObject::connect(&ThemeNotifier::instance(), &ThemeNotifier::changed, this, [this] { restyle(); });
}

void Page::restyle() {
    set_text_colour(title_, current_theme().foreground);
    update();
}

void Page::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), current_theme().background);
}

void Page::set_title(const QString& title) {
    if (title_->text() == title) return;
    title_->setText(title);
    title_->update();
    // The page is heard by its title.
    QAccessibleEvent renamed(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&renamed);
}

QString Page::title() const {
    return title_->text();
}

void Page::replace_slot(QPointer<QWidget>& slot, QWidget* element, int position) {
    if (slot == element) return;
    elements_.discard(slot);
    slot = element;
    if (!element) return;
    elements_.adopt(element, header_);
    header_row_->insertWidget(position, element, 0, Qt::AlignVCenter);
}

void Page::set_left(QWidget* element) {
    replace_slot(left_, element, 0);
}

void Page::set_right(QWidget* element) {
    replace_slot(right_, element, header_row_->count());
}

void Page::set_error(const std::optional<std::string>& error) {
    if (!error) {
        if (banner_) column_layout_->removeWidget(banner_);
        elements_.discard(banner_);
        banner_ = nullptr;
        return;
    }
    const QString message = QString::fromStdString(*error);
    if (banner_) {
        if (banner_->message() == message) return;
        banner_->set_message(message);
        error_news_ = true;
        return;
    }
    banner_ = new ErrorBanner(message);
    elements_.adopt(banner_, column_);
    column_layout_->insertWidget(0, banner_);
    announce_alert(banner_);
    error_news_ = true;
}

void Page::set_content(const std::vector<QWidget*>& content) {
    if (content.size() == content_.size() &&
        std::equal(content.begin(), content.end(), content_.begin(),
                   [](QWidget* w, const QPointer<QWidget>& old) { return w == old.data(); }))
        return;
    std::vector<QWidget*> before;
    for (const QPointer<QWidget>& old : content_)
        if (old) before.push_back(old);
    placed_where_moved(before, content);
    for (const QPointer<QWidget>& old : content_) {
        if (old && std::find(content.begin(), content.end(), old.data()) == content.end()) {
            column_layout_->removeWidget(old);
            elements_.discard(old);
        }
    }
    content_.clear();
    int position = banner_ ? 1 : 0;
    for (QWidget* w : content) {
        if (!w) continue;
        column_layout_->removeWidget(w);
        elements_.adopt(w, column_);
        column_layout_->insertWidget(position++, w);
        content_.emplace_back(w);
    }
}

void Page::show_page(const QString& title, QWidget* left, QWidget* right,
                     const std::optional<std::string>& error, const std::vector<QWidget*>& content) {
    set_title(title);
    set_left(left);
    set_right(right);
    set_error(error);
    set_content(content);
}

// --- Text pieces ---

ErrorBanner::ErrorBanner(const QString& message, QWidget* parent) : QWidget(parent) {
    hear_controls();
    setObjectName(QStringLiteral("page-error"));
    // Reached by Tab, and given the focus when it tells how an action ended.
    setFocusPolicy(Qt::TabFocus);
    show_focus_ring(this);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(rem(0.75), rem(0.625), rem(0.75), rem(0.625));
    row->setSpacing(rem(0.5));
    icon_ = new QLabel(this);
    paint_icon();
    QObject::connect(&ThemeNotifier::instance(), &ThemeNotifier::changed, this, [this] { paint_icon(); });
    row->addWidget(icon_, 0, Qt::AlignTop);
    text_ = plain_label(message, 0.875, 400, Ink::Danger, true);
    text_->setObjectName(QStringLiteral("page-error-text"));
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(text_, 1);
}

QString ErrorBanner::message() const {
    return text_->text();
}

void ErrorBanner::set_message(const QString& message) {
    if (message == text_->text()) return;
    text_->setText(message);
    QAccessibleEvent renamed(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&renamed);
    announce_alert(this);
}

void ErrorBanner::paintEvent(QPaintEvent*) {
    const Theme& t = current_theme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = t.danger;
    fill.setAlpha(28);
    p.setBrush(fill);
    p.setPen(QPen(t.danger, 1));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
}

void ErrorBanner::paint_icon() {
    icon_->setPixmap(icon(Icon::CircleX, current_theme().danger, 16, devicePixelRatioF()));
}

AlertLabel::AlertLabel(const QString& id, const QString& text, QWidget* parent) : QLabel(parent) {
    hear_controls();
    setObjectName(id);
    setTextFormat(Qt::PlainText);
    setText(text);
    setWordWrap(true);
    setFocusPolicy(Qt::TabFocus);
    // Room for the focus ring around the text.
    setContentsMargins(focus_ring_width + 2, focus_ring_width + 2, focus_ring_width + 2,
                       focus_ring_width + 2);
    show_focus_ring(this, 4);
}

void announce_alert(QWidget* alert) {
    if (!alert) return;
    QAccessibleEvent event(alert, QAccessible::Alert);
    QAccessible::updateAccessibility(&event);
}

QWidget* caption(const QString& text) {
    // A caption may be long (a release's notes): its height is laid out once for each width. Told to be a
    // caption before its text is set, as a help text is.
    auto* label = new WrappedLabel(QString());
    hear_once(label);
    label->setText(text);
    label->setFont(font_px(0.75, 400));
    follow_ink(label, Ink::Muted);
    label->setContentsMargins(0, rem(0.25), 0, rem(0.25));
    return label;
}

QWidget* help_caption(const QString& text) {
    QLabel* label = help_label(text);
    label->setContentsMargins(0, rem(0.25), 0, rem(0.25));
    return label;
}

QWidget* status_note(const QString& id, const QString& text) {
    QLabel* label = plain_label(text, 0.75, 400, Ink::Muted, true);
    label->setObjectName(id);
    label->setFocusPolicy(Qt::TabFocus);
    // Room for the focus ring around the text.
    label->setContentsMargins(focus_ring_width + 2, focus_ring_width + 2, focus_ring_width + 2,
                              focus_ring_width + 2);
    show_focus_ring(label, 4);
    return label;
}

void label_control(QLabel* label, const QString& text, QWidget* control, const QString& help) {
    // A label with a buddy takes "&" for the mark of a shortcut key; doubled, it shows as itself.
    label->setText(button_text(text));
    label->setBuddy(control);
    // A screen reader speaks a focused control's new description, also the same one again.
    describe(control, help);
}

QLabel* field_label(const QString& text) {
    QLabel* label = plain_label(text, 0.75, 600, Ink::Foreground, false);
    label->setContentsMargins(0, rem(0.25), 0, rem(0.25));
    return label;
}

QWidget* label_value(const QString& label, const QString& value) {
    auto* row = new QWidget();
    row->setObjectName(QStringLiteral("label-value"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(rem(0.75), rem(0.5), rem(0.75), rem(0.5));
    layout->setSpacing(rem(0.75));
    QLabel* l = plain_label(label, 0.875, 400, Ink::Foreground, false);
    QLabel* v = plain_label(value, 0.875, 400, Ink::Muted, true);
    v->setAlignment(Qt::AlignRight | Qt::AlignTop);
    v->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The label labels its value for a screen reader, which then reads the value with it, not alone
    // among the screen's texts ("Saved in your keyring").
    l->setText(button_text(label));
    l->setBuddy(v);
    layout->addWidget(l, 0, Qt::AlignTop);
    // The value takes all the room the label leaves, so a long one wraps at the row's width rather than
    // into the narrow column a wrapping label asks for; its text keeps to the right end.
    layout->addWidget(v, 1);
    return row;
}

// --- Elements of a render ---

void on_click(QAbstractButton* button, std::function<void()> handler) {
    // Made after the button's own parts, the handler is mostly its last child: looked for from the end,
    // a render of thousands of rows doesn't read every part of every row to find it.
    ClickHandler* clicks = nullptr;
    const QObjectList& children = button->children();
    for (auto it = children.rbegin(); it != children.rend() && !clicks; ++it)
        clicks = dynamic_cast<ClickHandler*>(*it);
    if (!clicks) clicks = new ClickHandler(button);
    clicks->handler = std::move(handler);
}

void on_work(Button* button, std::function<bool()> start) {
    on_click(button, [button = QPointer<Button>(button), start = std::move(start)] {
        // A click made in code takes the same refusal as a press.
        if (!button || button->loading()) return;
        if (start() && button) button->set_loading(true);
    });
}

Elements::Kept* Elements::kept_entry(const QWidget* widget) {
    // Only a live widget is compared: a kept one that is gone matches nothing.
    for (Kept& k : kept_)
        if (k.widget && k.widget.data() == widget) return &k;
    return nullptr;
}

void Elements::keep(QWidget* widget) {
    if (!widget || kept_entry(widget)) return;
    kept_.erase(std::remove_if(kept_.begin(), kept_.end(), [](const Kept& k) { return k.widget.isNull(); }),
                kept_.end());
    // Held back until a render puts it somewhere: one made inside the view for a part of the screen that
    // isn't shown yet would otherwise sit on top of the page.
    const bool held_back = widget->parentWidget() != nullptr;
    if (held_back) widget->hide();
    kept_.push_back(Kept{widget, held_back});
}

void Elements::adopt(QWidget* widget, QWidget* parent) {
    const bool moved = widget->parentWidget() != parent;
    if (moved) widget->setParent(parent);
    Kept* k = kept_entry(widget);
    const bool shelved = k && std::exchange(k->shelved, false);
    const bool shown = shelved || !widget->testAttribute(Qt::WA_WState_ExplicitShowHide);
    if (shown) widget->show();
    if (moved || shown) placed(widget);
}

void Elements::shelve(Kept& k) {
    k.widget->hide();
    k.shelved = true;
    k.widget->setParent(shelter_);
}

void Elements::discard(QWidget* widget) {
    if (!widget) return;
    if (Kept* k = kept_entry(widget)) {
        shelve(*k);
        return;
    }
    // The kept widgets inside go to the shelter first, so they outlive it; one inside another kept one
    // goes along with that one.
    for (Kept& k : kept_) {
        if (!k.widget || !widget->isAncestorOf(k.widget)) continue;
        bool nested = false;
        for (QWidget* up = k.widget->parentWidget(); up && up != widget; up = up->parentWidget())
            if (kept_entry(up)) nested = true;
        if (!nested) shelve(k);
    }
    widget->hide();
    widget->deleteLater();
}

void Elements::end() {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->used == round_) {
            ++it;
            continue;
        }
        discard(it->widget);
        it = entries_.erase(it);
    }
}

Button* button(Elements& elements, const QString& id, const QString& label, ButtonStyle style,
               std::optional<Icon> icon) {
    Button* b = elements.get<Button>(id, [&] { return new Button(id, label, style, icon); });
    b->set_label(label);
    b->set_look(style, icon);
    return b;
}

Row* row(Elements& elements, const QString& id, const QString& title, const QString& detail,
         std::optional<Icon> end) {
    Row* r = elements.get<Row>(id, [&] { return new Row(id, title, detail, end); });
    r->set_content(title, detail, end);
    return r;
}

QWidget* text_row(Elements& elements, const QString& id, const QString& title, const QString& detail) {
    return elements.get_same(id, title + QChar(0) + detail, [&] { return text_row(id, title, detail); });
}

QWidget* caption(Elements& elements, const QString& key, const QString& text) {
    return elements.get_same(key, text, [&] { return caption(text); });
}

QWidget* status_note(Elements& elements, const QString& id, const QString& text) {
    return elements.get_same(id, text, [&] { return status_note(id, text); });
}

QWidget* label_value(Elements& elements, const QString& key, const QString& label, const QString& value) {
    return elements.get_same(key, label + QChar(0) + value, [&] { return label_value(label, value); });
}

QWidget* section(Elements& elements, const QString& key, const std::optional<QString>& title,
                 const std::vector<QWidget*>& rows) {
    Section* group = elements.get<Section>(key, [&] { return new Section(elements, title); });
    group->set_title(title);
    group->set_rows(rows);
    return group;
}

QWidget* panel(Elements& elements, const QString& key, const QString& name,
               const std::vector<QWidget*>& parts) {
    return elements.get_same(key, name, parts, [&] {
        auto* group = new QWidget();
        group->setObjectName(key);
        hear_as_panel(group, name);
        auto* column = new QVBoxLayout(group);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(rem(1));
        for (QWidget* part : parts) {
            elements.adopt(part, group);
            column->addWidget(part);
        }
        return group;
    });
}

QWidget* setting_row(Elements& elements, const QString& key, const QString& label, const QString& help,
                     QWidget* control) {
    return elements.get_same(key, label + QChar(0) + help, {control}, [&] {
        auto* row = new QWidget();
        row->setObjectName(QStringLiteral("setting-row"));
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(rem(0.75), rem(0.75), rem(0.75), rem(0.75));
        layout->setSpacing(rem(1));
        auto* texts = new QVBoxLayout();
        texts->setSpacing(rem(0.125));
        QLabel* title = plain_label(label, 0.875, 500, Ink::Foreground, false);
        texts->addWidget(title);
        if (!help.isEmpty()) texts->addWidget(help_label(help));
        layout->addLayout(texts, 1);
        if (control) {
            elements.adopt(control, row);
            layout->addWidget(control, 0, Qt::AlignVCenter);
            label_control(title, label, control, help);
        }
        return row;
    });
}

// --- Form fields ---

QWidget* field(Elements& elements, FormField& f) {
    hear_controls();
    if (!f.element) {
        auto* element = new QWidget();
        element->setObjectName(QStringLiteral("field"));
        auto* column = new QVBoxLayout(element);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(rem(0.375));
        QLabel* label = plain_label(QString(), 0.875, 500, Ink::Foreground, false);
        label->setObjectName(QStringLiteral("field-label"));
        column->addWidget(label);
        if (f.input) {
            show_focus_ring(f.input);
            form_field_keys(f.input, [input = f.input]() -> QAbstractButton* {
                for (QWidget* up = input ? input->parentWidget() : nullptr; up; up = up->parentWidget()) {
                    auto* page = qobject_cast<Page*>(up);
                    if (!page) continue;
                    // The button as the text typed so far leaves it, not as the last render did.
                    page->catch_up();
                    auto* button = qobject_cast<QAbstractButton*>(page->right());
                    // A button at work takes nothing.
                    if (auto* own = qobject_cast<Button*>(button); own && own->loading()) return nullptr;
                    return button;
                }
                return nullptr;
            });
            f.input->setParent(element);
            column->addWidget(f.input);
            f.input->show();
        }
        QLabel* help = help_label(QString());
        help->setObjectName(QStringLiteral("field-help"));
        column->addWidget(help);
        f.element = element;
        // The screen holds the field for its life: a render that leaves it out shelves it with its text.
        elements.keep(element);
    }
    auto* label = f.element->findChild<QLabel*>(QStringLiteral("field-label"), Qt::FindDirectChildrenOnly);
    auto* help = f.element->findChild<QLabel*>(QStringLiteral("field-help"), Qt::FindDirectChildrenOnly);
    if (f.input)
        label_control(label, f.label, f.input, f.error.isEmpty() ? f.help : f.error);
    else
        label->setText(f.label);
    help->setText(f.help);
    help->setVisible(!f.help.isEmpty());
    return f.element;
}

std::string raw_input_text(const FormField& f) {
    if (auto* line = qobject_cast<QLineEdit*>(f.input.data())) return line->text().toStdString();
    return {};
}

std::string input_text(const FormField& f) {
    if (auto* line = qobject_cast<QLineEdit*>(f.input.data())) return line->text().trimmed().toStdString();
    return {};
}

}  // namespace tarvelo::ui

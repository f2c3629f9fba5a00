#include "gui/sidebar.hpp"

#include <QAccessible>
#include <QHash>
#include <QHelpEvent>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <exception>
#include <functional>
#include <utility>

#include "gui/settings_access.hpp"
#include "gui/settings_focus.hpp"

namespace tarvelo::ui {

namespace {
constexpr int kEntryHeight = 30;
constexpr int kIconSize = 15;
}  // namespace

SidebarButton::SidebarButton(const SidebarEntry& entry, QWidget* parent)
    : QAbstractButton(parent), label_(entry.label), icon_(entry.icon), highlighted_(entry.highlighted) {
    hear_controls();
    setObjectName(entry.id);
    click_ = entry.click;
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::TabFocus);
    click_on_enter(this);
    show_focus_ring(this, 6, &Theme::title_bar);
    setAccessibleName(label_);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    QObject::connect(this, &QAbstractButton::clicked, this, [this] {
        // A copy: the click renders the sidebar, which may hand the entry another one.
        const std::function<void()> click = click_;
        if (!click) return;
        try {
            click();
        } catch (const std::exception&) {
        }
    });
}

void SidebarButton::set_entry(const SidebarEntry& entry) {
    click_ = entry.click;
    if (entry.label == label_ && entry.icon == icon_ && entry.highlighted == highlighted_) return;
    if (entry.label != label_) {
        label_ = entry.label;
        setAccessibleName(label_);
    }
    icon_ = entry.icon;
    if (entry.highlighted != highlighted_) {
        highlighted_ = entry.highlighted;
        // The entry stays the same widget: a screen reader is told that it is the current one now, or
        // no longer; over the bus too, since Qt's bridge does not pass this state's change on.
        QAccessible::State changed;
        changed.selected = true;
        QAccessibleStateChangeEvent event(this, changed);
        QAccessible::updateAccessibility(&event);
        tell_state(this, QStringLiteral("selected"), highlighted_);
    }
    update();
}

bool SidebarButton::event(QEvent* event) {
    // The label whole, as plain text: a name from the file is never read as markup.
    if (event->type() != QEvent::ToolTip) return QAbstractButton::event(event);
    show_tooltip(static_cast<QHelpEvent*>(event), this, {label_});
    return true;
}

bool SidebarButton::cut() const {
    // The label's room as paintEvent lays it out.
    const int pad = rem(0.5);
    const int room = width() - (pad + kIconSize + rem(0.5)) - pad;
    const QFontMetrics metrics(font_px(0.875, highlighted_ ? 600 : 400));
    return metrics.elidedText(one_line(label_), Qt::ElideRight, room) != one_line(label_);
}

void SidebarButton::focusInEvent(QFocusEvent* event) {
    QAbstractButton::focusInEvent(event);
    if (cut()) show_tooltip_on_focus(event, this, {label_});
}

QSize SidebarButton::sizeHint() const {
    return QSize(100, kEntryHeight);
}

void SidebarButton::paintEvent(QPaintEvent*) {
    const Theme& t = current_theme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0, 1, 0, -1);
    if (highlighted_ || isDown() || underMouse()) {
        p.setPen(Qt::NoPen);
        QColor fill = highlighted_ ? t.border : t.muted;
        p.setBrush(fill);
        p.drawRoundedRect(box, 6, 6);
    }
    const int pad = rem(0.5);
    const QColor ink = highlighted_ ? t.foreground : t.foreground;
    p.drawPixmap(
        pad, (height() - kIconSize) / 2,
        ui::icon(icon_, highlighted_ ? t.foreground : t.muted_foreground, kIconSize, devicePixelRatioF()));
    p.setPen(ink);
    QFont f = font_px(0.875, highlighted_ ? 600 : 400);
    p.setFont(f);
    const int text_x = pad + kIconSize + rem(0.5);
    const QRect text_box(text_x, 0, width() - text_x - pad, height());
    p.drawText(text_box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               QFontMetrics(f).elidedText(one_line(label_), Qt::ElideRight, text_box.width()));
}

Sidebar::Sidebar(const QString& id, int width, QWidget* parent) : QWidget(parent) {
    setObjectName(id);
    setFixedWidth(width);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 1, 0);
    column->setSpacing(0);
    list_ = new QScrollArea(this);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setFocusPolicy(Qt::NoFocus);
    list_->setWidgetResizable(true);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->viewport()->setAutoFillBackground(false);
    // The sidebar's own shade shows through the list.
    list_->setStyleSheet(
        QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    column->addWidget(list_, 1);
    footer_ = new QLabel(this);
    footer_->setObjectName(QStringLiteral("settings-version"));
    footer_->setTextFormat(Qt::PlainText);
    footer_->setFont(font_px(0.75));
    footer_->setContentsMargins(rem(0.75), rem(0.25), rem(0.75), rem(0.25));
    footer_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    column->addWidget(footer_);
}

void Sidebar::set_groups(std::vector<SidebarGroup> groups, const QString& footer) {
    const Theme& t = current_theme();
    if (!content_) {
        content_ = new QWidget();
        content_->setAutoFillBackground(false);
        // An entry that goes hands the focus to another entry, never out of the sidebar.
        mark_group(content_);
        column_ = new QVBoxLayout(content_);
        column_->setContentsMargins(rem(0.5), rem(0.5), rem(0.5), rem(0.5));
        column_->setSpacing(0);
        list_->setWidget(content_);
    }
    const int position = list_->verticalScrollBar()->value();
    QHash<QString, SidebarButton*> old;
    for (SidebarButton* b : entries_) old.insert(b->objectName(), b);
    std::vector<SidebarButton*> entries;
    std::vector<QWidget*> shown;
    for (size_t g = 0; g < groups.size(); ++g) {
        const SidebarGroup& group = groups[g];
        if (g == headings_.size()) {
            auto* heading = new QLabel(content_);
            heading->setObjectName(QStringLiteral("nav-group"));
            heading->setTextFormat(Qt::PlainText);
            heading->setFont(font_px(0.75, 600));
            heading->setContentsMargins(rem(0.5), g == 0 ? rem(0.25) : rem(1), rem(0.5), rem(0.375));
            headings_.push_back(heading);
        }
        QLabel* heading = headings_[g];
        if (heading->text() != group.label) heading->setText(group.label);
        QPalette pal = heading->palette();
        pal.setColor(QPalette::WindowText, t.muted_foreground);
        heading->setPalette(pal);
        shown.push_back(heading);
        for (const SidebarEntry& entry : group.entries) {
            SidebarButton* b = old.take(entry.id);
            if (b) {
                b->set_entry(entry);
            } else {
                b = new SidebarButton(entry, content_);
            }
            entries.push_back(b);
            shown.push_back(b);
        }
    }
    while (headings_.size() > groups.size()) {
        headings_.back()->deleteLater();
        headings_.back()->hide();
        headings_.pop_back();
    }
    // The entries gone may be inside their own click handler: they go on the next turn of the loop.
    for (SidebarButton* gone : std::as_const(old)) {
        gone->hide();
        gone->deleteLater();
    }
    entries_ = std::move(entries);
    if (shown != shown_) {
        // New entries among them: they take their place in the Tab order as the moved ones do.
        placed_where_moved(shown_, shown);
        while (column_->count() > 0) delete column_->takeAt(column_->count() - 1);
        for (QWidget* w : shown) {
            column_->addWidget(w);
            w->show();
        }
        column_->addStretch(1);
        shown_ = std::move(shown);
        content_->layout()->activate();
        list_->verticalScrollBar()->setValue(position);
    }

    if (footer_->text() != footer) footer_->setText(footer);
    QPalette pal = footer_->palette();
    pal.setColor(QPalette::WindowText, t.muted_foreground);
    footer_->setPalette(pal);
    update();
}

bool Sidebar::focusNextPrevChild(bool next) {
    // While the entries are brought up to date, an entry that goes keeps the focus until the keeper
    // hands it on.
    if (holding_focus(this)) return true;
    return QWidget::focusNextPrevChild(next);
}

std::vector<SidebarButton*> Sidebar::entries() const {
    return entries_;
}

void Sidebar::paintEvent(QPaintEvent*) {
    const Theme& t = current_theme();
    QPainter p(this);
    p.fillRect(rect(), t.title_bar);
    p.fillRect(QRect(width() - 1, 0, 1, height()), t.border);
}

}  // namespace tarvelo::ui

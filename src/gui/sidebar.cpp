#include "gui/sidebar.hpp"

#include <QHelpEvent>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <exception>

#include "gui/access.hpp"
#include "gui/focus.hpp"

namespace tarvelo::ui {

namespace {
constexpr int kEntryHeight = 30;
constexpr int kIconSize = 15;
}  // namespace

SidebarButton::SidebarButton(const SidebarEntry& entry, QWidget* parent)
    : QAbstractButton(parent), label_(entry.label), icon_(entry.icon), highlighted_(entry.highlighted) {
    hear_controls();
    setObjectName(entry.id);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::TabFocus);
    click_on_enter(this);
    show_focus_ring(this, 6, &Theme::title_bar);
    setAccessibleName(label_);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    if (entry.click) {
        QObject::connect(this, &QAbstractButton::clicked, this, [click = entry.click] {
            try {
                click();
            } catch (const std::exception&) {
            }
        });
    }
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
    const int position = list_->verticalScrollBar()->value();
    auto* content = new QWidget();
    content->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(rem(0.5), rem(0.5), rem(0.5), rem(0.5));
    column->setSpacing(0);
    bool first = true;
    for (const SidebarGroup& group : groups) {
        auto* heading = new QLabel(content);
        heading->setObjectName(QStringLiteral("nav-group"));
        heading->setTextFormat(Qt::PlainText);
        heading->setText(group.label);
        heading->setFont(font_px(0.75, 600));
        heading->setContentsMargins(rem(0.5), first ? rem(0.25) : rem(1), rem(0.5), rem(0.375));
        QPalette pal = heading->palette();
        pal.setColor(QPalette::WindowText, t.muted_foreground);
        heading->setPalette(pal);
        column->addWidget(heading);
        for (const SidebarEntry& entry : group.entries) column->addWidget(new SidebarButton(entry, content));
        first = false;
    }
    column->addStretch(1);
    // The old entries may be inside their own click handler: they go on the next turn of the loop.
    if (QWidget* old = list_->takeWidget()) {
        old->hide();
        old->deleteLater();
    }
    list_->setWidget(content);
    content_ = content;
    content->layout()->activate();
    list_->verticalScrollBar()->setValue(position);

    footer_->setText(footer);
    QPalette pal = footer_->palette();
    pal.setColor(QPalette::WindowText, t.muted_foreground);
    footer_->setPalette(pal);
    update();
}

std::vector<SidebarButton*> Sidebar::entries() const {
    std::vector<SidebarButton*> out;
    if (!content_) return out;
    for (auto* b : content_->findChildren<SidebarButton*>()) out.push_back(b);
    return out;
}

void Sidebar::paintEvent(QPaintEvent*) {
    const Theme& t = current_theme();
    QPainter p(this);
    p.fillRect(rect(), t.title_bar);
    p.fillRect(QRect(width() - 1, 0, 1, height()), t.border);
}

}  // namespace tarvelo::ui

#include "gui/popover.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStringList>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <memory>
#include <unordered_map>
#include <utility>

#include "core/clock.hpp"
#include "gui/model.hpp"
#include "gui/settings_access.hpp"
#include "gui/settings_focus.hpp"
#include "gui/ui.hpp"
#include "gui/updates.hpp"
#include "gui/windows.hpp"

namespace tarvelo::popover {

Summary summary(const std::vector<StatusRow>& rows) {
    if (rows.empty()) return {QStringLiteral("No services"), Health::Unknown};
    const auto [ok, building, unknown, warning, failing, worst] = tally(rows);
    if (failing > 0) {
        if (warning > 0)
            return {QStringLiteral("%1 failing \u00b7 %2 warning")
                        .arg(QString::number(failing), QString::number(warning)),
                    Health::Failing};
        return {QStringLiteral("%1 failing").arg(failing), Health::Failing};
    }
    if (warning > 0) return {QStringLiteral("%1 warning").arg(warning), Health::Warning};
    if (unknown > 0) return {QStringLiteral("%1 unknown").arg(unknown), Health::Unknown};
    if (building > 0) return {QStringLiteral("%1 building").arg(building), Health::Running};
    return {QStringLiteral("All systems operational"), Health::Ok};
}

std::vector<Group> groups(const std::vector<StatusRow>& rows) {
    std::vector<Group> out;
    for (const StatusRow& row : rows) {
        const std::string& name = row.project ? *row.project : std::string("Other");
        auto found = std::find_if(out.begin(), out.end(), [&](const Group& g) { return g.name == name; });
        if (found == out.end())
            out.push_back(Group{name, {row.clone()}});
        else
            found->rows.push_back(row.clone());
    }
    for (Group& g : out)
        if (g.rows.size() >= 2) sort_by_health(g.rows);
    return out;
}

void sort_by_health(std::vector<StatusRow>& rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const StatusRow& a, const StatusRow& b) {
        return static_cast<int>(a.health) > static_cast<int>(b.health);
    });
}

QString age_text(const std::vector<StatusRow>& rows, std::optional<uint64_t> now) {
    uint64_t newest = 0;
    for (const StatusRow& row : rows) newest = std::max(newest, row.checked_at);
    if (newest == 0 || !now) return {};
    const uint64_t age = *now > newest ? *now - newest : 0;
    if (age < 10) return QStringLiteral("just now");
    if (age < 60) return QStringLiteral("%1 s ago").arg(age);
    if (age < 3600) return QStringLiteral("%1 min ago").arg(age / 60);
    return QStringLiteral("%1 h ago").arg(age / 3600);
}

std::optional<uint64_t> unix_now() {
    const auto now = clock::wall_now();
    if (now < std::chrono::system_clock::time_point{}) return std::nullopt;
    return clock::unix_secs(now);
}

bool may_open(const QUrl& url) {
    if (!url.isValid() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

Actions Actions::standard() {
    Actions a;
    a.install = [](const updater::UpdateCheck& check) { return ui::install_update_job(check); };
    a.open_url = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    // The settings window is built above this layer; the program hands its opener in at start.
    a.open_settings = [] {
        if (const auto& open = windows::Windows::global().open_settings) open();
    };
    a.clock = unix_now;
    return a;
}

}  // namespace tarvelo::popover

namespace tarvelo {

namespace {

using ui::rem;

// The header's square icon buttons and their icons, in pixels.
constexpr int header_button = 28;
constexpr int header_icon = 15;

QString css(const QColor& c) {
    return c.name(QColor::HexArgb);
}

QString button_style() {
    const ui::Theme& t = ui::current_theme();
    return QStringLiteral(
               "QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 6px;"
               " padding: 4px 8px; font-size: %4px; }"
               "QPushButton:hover { background: %5; }"
               "QPushButton:pressed { background: %6; }"
               "QPushButton:disabled { color: %7; }")
        .arg(css(t.button), css(t.foreground), css(t.border), QString::number(rem(0.75)), css(t.button_hover),
             css(t.muted), css(t.muted_foreground));
}

void set_text_colour(QWidget* w, const QColor& colour) {
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, colour);
    w->setPalette(p);
}

// A strip with a one-pixel border line at its top or bottom edge.
class Bar : public QWidget {
public:
    Bar(bool border_at_top, QWidget* parent) : QWidget(parent), top_(border_at_top) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(QRect(0, top_ ? 0 : height() - 1, width(), 1), ui::current_theme().border);
    }

private:
    bool top_;
};

struct TagLook {
    const char* text;
    QColor colour;
    QColor background;
};

std::optional<TagLook> tag_look(Health health) {
    const ui::Theme& t = ui::current_theme();
    auto look = [](const char* text, const ui::TagColours& c) {
        return TagLook{text, c.foreground, c.background};
    };
    switch (health) {
        case Health::Ok:
            return std::nullopt;
        case Health::Running:
            return look("Building", t.tag_info);
        case Health::Unknown:
            return look("Unknown", t.tag_secondary);
        case Health::Warning:
            return look("Warning", t.tag_warning);
        case Health::Failing:
            return look("Failing", t.tag_danger);
    }
    return std::nullopt;
}

// The health as a screen reader tells it: the tag's word, "OK" for a row that shows none.
QString health_word(Health health) {
    if (auto look = tag_look(health)) return QString::fromLatin1(look->text);
    return QStringLiteral("OK");
}

// The fonts and colours of one render, made once rather than per row.
struct RowStyle {
    QFont name = ui::font_px(0.875);
    QFont small = ui::font_px(0.75);
    QFont tag = ui::font_px(0.6875, 600);
    QFontMetricsF name_metrics{name};
    QFontMetricsF small_metrics{small};
    QFontMetricsF tag_metrics{tag};
    QColor foreground;
    QColor muted_foreground;
    QColor hover;
};

// One status row, drawn whole: a popover with hundreds of rows must rebuild quickly, and a row of child
// widgets costs several widgets and layouts each. Its texts are drawn as plain text, never as markup.
// A row widget is kept across rounds and given each round's row in its place: set() changes only what
// differs and repaints only then, and only while the row is in sight (scrolled into sight, a row is
// painted as it is then).
class RowWidget : public QWidget {
    Q_OBJECT
    // Read by tests and accessibility tools. Declared, not dynamic: setting a dynamic property sends an
    // event each time, and an update can change the detail of thousands of rows.
    Q_PROPERTY(QString name READ name_text)
    Q_PROPERTY(QString account READ account_text)
    Q_PROPERTY(QString detail READ detail_text)
    Q_PROPERTY(QString tag READ tag_text)

public:
    QString name_text() const { return name_; }
    QString account_text() const { return account_; }
    QString detail_text() const { return detail_; }
    QString tag_text() const { return tag_; }
    bool has_link() const { return link_.has_value(); }
    const std::string& key() const { return key_; }
    // What a screen reader tells beside the name: the health, the project, the account and the detail.
    QString spoken_description() const {
        QStringList parts{health_word(shown_ ? shown_->health : Health::Unknown)};
        if (!project_.isEmpty()) parts.push_back(project_);
        if (!account_.isEmpty()) parts.push_back(account_);
        if (!detail_.isEmpty()) parts.push_back(detail_);
        return parts.join(QStringLiteral(", "));
    }
    void activate() {
        if (owner_) owner_->open_link(link_);
    }

    RowWidget(Popover* owner, QWidget* parent) : QWidget(parent), owner_(owner) {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // Reached by Tab and the arrow keys; a click opens the link without leaving a ring behind.
        setFocusPolicy(Qt::TabFocus);
    }

    void set(int group, int index, const StatusRow& row, const std::shared_ptr<const RowStyle>& style,
             bool in_sight) {
        bool changed = false;
        if (group != group_ || index != index_) {
            group_ = group, index_ = index;
            setObjectName(QStringLiteral("row-%1-%2").arg(QString::number(group), QString::number(index)));
        }
        const bool restyled = style != style_;
        if (restyled) {
            style_ = style;
            const qreal lines = style_->name_metrics.height() + rem(0.125) + style_->small_metrics.height();
            const int height = static_cast<int>(std::ceil(lines)) + rem(0.375) * 2;
            if (minimumHeight() != height || maximumHeight() != height) setFixedHeight(height);
            changed = true;
        }
        if (row.key != key_) key_ = row.key;
        if (!shown_ || row.name != shown_->name) {
            name_ = QString::fromStdString(row.name);
            untold_name_ = true;
            changed = true;
        }
        if (!shown_ || row.project != shown_->project) {
            // Heard only: the group heading shows it.
            project_ = row.project ? QString::fromStdString(*row.project) : QString();
            untold_description_ = true;
        }
        if (!shown_ || row.account != shown_->account) {
            account_ = row.account ? QString::fromStdString(*row.account) : QString();
            untold_description_ = true;
            changed = true;
        }
        if (!shown_ || row.detail != shown_->detail) {
            detail_ = QString::fromStdString(row.detail);
            untold_description_ = true;
            changed = true;
        }
        if (!shown_ || row.health != shown_->health || restyled) {
            if (!shown_ || row.health != shown_->health) untold_description_ = true;
            dot_ = ui::health_colour(row.health);
            tag_.clear();
            tag_colour_ = tag_background_ = QColor();
            if (auto look = tag_look(row.health)) {
                tag_ = QString::fromLatin1(look->text);
                tag_colour_ = look->colour;
                tag_background_ = look->background;
            }
            changed = true;
        }
        if (!shown_ || row.link != shown_->link) {
            std::optional<std::string> link = openable(row.link);
            if (link != link_ || !shown_) {
                link_ = std::move(link);
                if (link_) {
                    setCursor(Qt::PointingHandCursor);
                    setAttribute(Qt::WA_Hover);
                } else {
                    unsetCursor();
                    setAttribute(Qt::WA_Hover, false);
                }
                changed = true;
            }
        }
        if (!shown_) shown_.emplace();
        shown_->name = row.name;
        shown_->project = row.project;
        shown_->account = row.account;
        shown_->detail = row.detail;
        shown_->health = row.health;
        shown_->link = row.link;
        // The tooltip is decided when it is asked for: the row's width and so what is cut may change
        // until then, and most rows are never asked.
        if (changed && in_sight) update();
    }

    // Tells a screen reader what set() changed of the name and of the description (its health,
    // project, account and detail, heard as one), each once and as its text. The focused row tells it
    // once the focus has settled, so a reader never hears on it the texts of an item that is not its own.
    void tell_changes() {
        if (std::exchange(untold_name_, false)) ui::tell_name(this);
        if (std::exchange(untold_description_, false)) ui::tell_description(this);
    }

    QSize sizeHint() const override { return QSize(rem(10), height()); }

protected:
    bool event(QEvent* event) override {
        if (event->type() != QEvent::ToolTip) return QWidget::event(event);
        ui::show_tooltip(static_cast<QHelpEvent*>(event), this, tooltip_texts());
        return true;
    }

    void paintEvent(QPaintEvent*) override {
        const RowStyle& st = *style_;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (link_ && underMouse()) {
            p.setPen(Qt::NoPen);
            p.setBrush(st.hover);
            p.drawRoundedRect(QRectF(rect()), rem(0.375), rem(0.375));
        }
        if (hasFocus()) ui::paint_focus_ring(p, QRectF(rect()), rem(0.375), ui::current_theme().background);
        const qreal pad_x = rem(0.5);
        const qreal dot = rem(0.5);
        p.setPen(Qt::NoPen);
        p.setBrush(dot_);
        p.drawEllipse(QRectF(pad_x, (height() - dot) / 2.0, dot, dot));
        const qreal x = text_left();

        if (!tag_.isEmpty()) {
            const qreal tw = tag_width();
            const qreal th = st.tag_metrics.height() + rem(0.125) * 2 + 2;
            const QRectF tag_rect(width() - pad_x - tw, (height() - th) / 2.0, tw, th);
            p.setBrush(tag_background_);
            p.drawRoundedRect(tag_rect, th / 2, th / 2);
            p.setPen(tag_colour_);
            p.setFont(st.tag);
            p.drawText(tag_rect, Qt::AlignCenter | Qt::TextSingleLine, tag_);
        }
        const qreal width_left = text_room();
        const Drawn drawn = drawn_texts();

        // First line: the name, then the account in the muted colour; second line: the detail.
        const qreal top = rem(0.375);
        const qreal first_h = st.name_metrics.height();
        p.setFont(st.name);
        p.setPen(st.foreground);
        p.drawText(QRectF(x, top, width_left, first_h), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   drawn.name);
        if (!drawn.account.isEmpty()) {
            p.setFont(st.small);
            p.setPen(st.muted_foreground);
            // On the name's baseline.
            const qreal baseline = top + st.name_metrics.ascent();
            p.drawText(QPointF(x + drawn.account_left, baseline), drawn.account);
        }
        const qreal second_top = top + first_h + rem(0.125);
        p.setFont(st.small);
        p.setPen(st.muted_foreground);
        p.drawText(QRectF(x, second_top, width_left, st.small_metrics.height()),
                   Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, drawn.detail);
    }

    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) activate();
    }

    void keyPressEvent(QKeyEvent* event) override {
        switch (event->key()) {
            case Qt::Key_Space:
            case Qt::Key_Return:
            case Qt::Key_Enter:
                if (!event->isAutoRepeat()) activate();
                return;
            case Qt::Key_Up:
            case Qt::Key_Down:
            case Qt::Key_Home:
            case Qt::Key_End:
                if (owner_) owner_->focus_row_by_key(this, event->key());
                return;
            default:
                QWidget::keyPressEvent(event);
        }
    }
    void focusInEvent(QFocusEvent* event) override {
        update();
        QWidget::focusInEvent(event);
        // A row that cuts a text tells the keyboard what it tells the pointer.
        if (cuts()) ui::show_tooltip_on_focus(event, this, tooltip_texts());
    }
    void focusOutEvent(QFocusEvent* event) override {
        update();
        QWidget::focusOutEvent(event);
    }

private:
    // Dot, texts and tag from left to right, a gap between them.
    static qreal text_left() { return rem(0.5) + rem(0.5) + rem(0.625); }
    qreal tag_width() const { return style_->tag_metrics.horizontalAdvance(tag_) + rem(0.5) * 2; }
    // The width the name and the detail are drawn in.
    qreal text_room() const {
        qreal right = width() - rem(0.5);
        if (!tag_.isEmpty()) right -= tag_width() + rem(0.625);
        return std::max<qreal>(0, right - text_left());
    }

    // The texts as the row draws them in its width: each cut to fit, ending in "…", and the account left
    // out when not even a letter of it would fit after the name.
    struct Drawn {
        QString name;
        QString account;
        qreal account_left = 0;  // from the name's left edge
        QString detail;
    };
    Drawn drawn_texts() const {
        const RowStyle& st = *style_;
        const qreal room = text_room();
        Drawn d;
        d.name = st.name_metrics.elidedText(ui::one_line(name_), Qt::ElideRight, room);
        if (!account_.isEmpty()) {
            d.account_left = st.name_metrics.horizontalAdvance(d.name) + rem(0.375);
            const qreal left = room - d.account_left;
            if (left > st.small_metrics.horizontalAdvance(QStringLiteral("W…")))
                d.account = st.small_metrics.elidedText(ui::one_line(account_), Qt::ElideRight, left);
        }
        d.detail = st.small_metrics.elidedText(ui::one_line(detail_), Qt::ElideRight, room);
        return d;
    }

    // A row that cuts any of its texts tells them all whole, the link below them; a row that shows
    // everything tells its link alone, or nothing.
    bool cuts() const {
        if (!style_) return false;
        const Drawn d = drawn_texts();
        return d.name != ui::one_line(name_) || d.account != ui::one_line(account_) ||
               d.detail != ui::one_line(detail_);
    }
    QStringList tooltip_texts() const {
        QStringList texts;
        if (style_) {
            if (cuts()) {
                texts.push_back(name_);
                if (!account_.isEmpty()) texts.push_back(account_);
                if (!detail_.isEmpty()) texts.push_back(detail_);
            }
        }
        if (link_) texts.push_back(QString::fromStdString(*link_));
        return texts;
    }

    // A link the popover would not open is no link: no hand pointer, no hover.
    static std::optional<std::string> openable(const std::optional<std::string>& link) {
        if (link && popover::may_open(QUrl(QString::fromStdString(*link), QUrl::StrictMode))) return link;
        return std::nullopt;
    }

    // What set() last saw, to tell what changed.
    struct Shown {
        std::string name;
        std::optional<std::string> project;
        std::optional<std::string> account;
        std::string detail;
        Health health = Health::Unknown;
        std::optional<std::string> link;
    };
    std::optional<Shown> shown_;
    bool untold_name_ = false;
    bool untold_description_ = false;
    int group_ = -1;
    int index_ = -1;

    std::shared_ptr<const RowStyle> style_;
    QPointer<Popover> owner_;
    std::optional<std::string> link_;
    std::string key_;
    QString name_;
    QString project_;
    QString account_;
    QString detail_;
    QColor dot_;
    QString tag_;
    QColor tag_colour_;
    QColor tag_background_;
};

// What a screen reader hears of a row: a link when it opens one (pressing it opens it), else a row to
// read; named by the item and told its health, project, account and detail. Not a label: a reader speaks
// no label's description, so a row without a link would be heard by its name alone. Read from the row
// when asked, so a round costs nothing while no screen reader listens. Not an item of a list: the
// accessibility bus marks those transient, a snapshot that tells no changes, and a row is kept and tells
// its changes.
class StatusRowAccessible : public ui::PressableAccessible {
public:
    explicit StatusRowAccessible(RowWidget* row) : PressableAccessible(row, QAccessible::Row) {}

    QAccessible::Role role() const override {
        return row()->has_link() ? QAccessible::Link : QAccessible::Row;
    }
    QString text(QAccessible::Text which) const override {
        if (which == QAccessible::Name) return row()->name_text();
        if (which == QAccessible::Description) return row()->spoken_description();
        return PressableAccessible::text(which);
    }
    QAccessible::State state() const override {
        QAccessible::State state = PressableAccessible::state();
        state.linked = row()->has_link();
        return state;
    }

protected:
    QStringList press_actions() const override {
        if (!row()->has_link()) return {};
        return PressableAccessible::press_actions();
    }
    void press() override { row()->activate(); }

private:
    RowWidget* row() const { return static_cast<RowWidget*>(widget()); }
};

QAccessibleInterface* status_row_accessible(const QString& class_name, QObject* object) {
    if (class_name != QLatin1String(RowWidget::staticMetaObject.className())) return nullptr;
    auto* row = qobject_cast<RowWidget*>(object);
    return row ? new StatusRowAccessible(row) : nullptr;
}

// A spinner for the loading state of a button.
QIcon spinner_icon(const QColor& colour, qreal ratio) {
    const int size = 14;
    QPixmap pm(QSize(size, size) * ratio);
    pm.setDevicePixelRatio(ratio);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colour, 1.75, Qt::SolidLine, Qt::RoundCap));
    p.drawArc(QRectF(1.5, 1.5, size - 3, size - 3), 90 * 16, 270 * 16);
    return QIcon(pm);
}

// What the update banner shows; it is made anew when any of it changes.
struct BannerState {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<std::string> error;
    bool installing = false;
    bool operator==(const BannerState&) const = default;
};

}  // namespace

// The shown list: the update banner, the empty state or the groups of rows, in one column.
struct Popover::List {
    struct Block {
        QWidget* widget = nullptr;
        ui::ElidedLabel* name = nullptr;
        QVBoxLayout* layout = nullptr;
        std::string shown_name;
        std::vector<RowWidget*> rows;
        bool reshaped = false;  // rows came or went in this update
    };
    QWidget* widget = nullptr;
    QVBoxLayout* column = nullptr;
    QWidget* banner = nullptr;
    std::optional<BannerState> banner_state;
    QWidget* empty = nullptr;
    QLabel* empty_text = nullptr;
    QPushButton* set_up = nullptr;
    std::vector<Block> blocks;
    std::shared_ptr<const RowStyle> style;
    // The row with the focus while an update runs: it keeps its item and tells its changes last.
    QPointer<RowWidget> focused;
    bool restyled = true;  // the look changed since the last update
    // What this update changed in the list's shape, for the layout pass after it.
    bool reshaped = false;
    std::vector<QWidget*> added;
};

Popover::~Popover() = default;

Popover::Popover(model::Model& model, QWidget* window, popover::Actions actions, QWidget* parent)
    : QWidget(parent),
      model_(model),
      window_(window),
      actions_(std::move(actions)),
      list_(std::make_unique<List>()) {
    static const bool heard = (QAccessible::installFactory(status_row_accessible), true);
    (void)heard;
    setObjectName(QStringLiteral("popover"));
    setAutoFillBackground(true);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    header_ = new Bar(false, this);
    header_->setFixedHeight(44);
    auto* header = new QHBoxLayout(header_);
    header->setContentsMargins(rem(0.75), 0, rem(0.75), 0);
    header->setSpacing(rem(0.5));
    summary_dot_ = new ui::Dot(rem(0.625), ui::health_colour(Health::Unknown), header_);
    header->addWidget(summary_dot_, 0, Qt::AlignVCenter);
    summary_text_ = new ui::ElidedLabel(QString(), header_);
    summary_text_->setObjectName(QStringLiteral("summary"));
    summary_text_->setFont(ui::font_px(0.875, 600));
    summary_text_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    header->addWidget(summary_text_, 1, Qt::AlignVCenter);
    // Icon buttons, their labels told by tooltip and to assistive tools: with the labels shown the
    // summary had a fifth of the header and was cut on every open.
    auto icon_button = [this, header](const char* id, const QString& label) {
        auto* button = new QPushButton(header_);
        button->setObjectName(QString::fromLatin1(id));
        ui::label_icon_button(button, label);
        button->setFixedSize(header_button, header_button);
        ui::click_on_enter(button);
        ui::show_focus_ring(button);
        header->addWidget(button, 0, Qt::AlignVCenter);
        return button;
    };
    auto* refresh = icon_button("refresh", QStringLiteral("Check everything now"));
    QObject::connect(refresh, &QPushButton::clicked, this, [this] { check_everything_now(); });
    auto* settings = icon_button("settings", QStringLiteral("Settings"));
    QObject::connect(settings, &QPushButton::clicked, this, [this] { open_settings(); });
    root->addWidget(header_);

    // Tab and the arrow keys go from row to row.
    body_ = ui::scroll_body(QStringLiteral("popover-body"), this);
    auto* content = new QWidget(body_);
    content->setAutoFillBackground(false);
    // The list takes the viewport's width and never scrolls sideways, however wide its contents ask to be.
    content->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    body_layout_ = new QVBoxLayout(content);
    body_layout_->setContentsMargins(0, rem(0.25), 0, rem(0.25));
    body_layout_->setSpacing(0);
    body_layout_->addStretch(1);
    list_->widget = new QWidget(content);
    list_->widget->setObjectName(QStringLiteral("popover-list"));
    list_->column = new QVBoxLayout(list_->widget);
    list_->column->setContentsMargins(0, 0, 0, 0);
    list_->column->setSpacing(rem(0.5));
    body_layout_->insertWidget(0, list_->widget);
    body_->setWidget(content);
    root->addWidget(body_, 1);

    footer_ = new Bar(true, this);
    footer_->setFixedHeight(32);
    auto* footer = new QHBoxLayout(footer_);
    footer->setContentsMargins(rem(0.75), 0, rem(0.75), 0);
    footer_count_ = new QLabel(footer_);
    footer_count_->setObjectName(QStringLiteral("footer-count"));
    footer_count_->setTextFormat(Qt::PlainText);
    footer_count_->setFont(ui::font_px(0.75));
    footer->addWidget(footer_count_);
    footer->addStretch(1);
    footer_age_ = new QLabel(footer_);
    footer_age_->setObjectName(QStringLiteral("footer-age"));
    footer_age_->setTextFormat(Qt::PlainText);
    footer_age_->setFont(ui::font_px(0.75));
    footer->addWidget(footer_age_);
    root->addWidget(footer_);

    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    QObject::connect(escape, &QShortcut::activated, this, [this] { ui::close_window(window_); });

    QObject::connect(&model_, &model::Model::changed, this, [this] { schedule_render(); });
    QObject::connect(&ui::ThemeNotifier::instance(), &ui::ThemeNotifier::changed, this, [this] {
        restyle();
        schedule_render();
    });
    restyle();
    render();
}

void Popover::restyle() {
    const ui::Theme& t = ui::current_theme();
    // The icon alone fills the square button.
    header_->setStyleSheet(button_style() + QStringLiteral("QPushButton { padding: 0px; }"));
    for (auto* button : header_->findChildren<QPushButton*>()) {
        const ui::Icon which =
            button->objectName() == QLatin1String("refresh") ? ui::Icon::Refresh : ui::Icon::Settings;
        button->setIcon(QIcon(ui::icon(which, t.foreground, header_icon, devicePixelRatioF())));
        button->setIconSize(QSize(header_icon, header_icon));
    }
    set_text_colour(summary_text_, t.foreground);
    set_text_colour(footer_count_, t.muted_foreground);
    set_text_colour(footer_age_, t.muted_foreground);
    header_->update();
    footer_->update();
    // Rows, group names, the empty state and the banner take the new colours at the next update.
    list_->restyled = true;
}

void Popover::schedule_render() {
    render_once_.ask();
}

void Popover::render() {
    render_once_.started();
    ++renders_;
    // Read in place: the model changes its rows on this thread only, never while a render runs.
    const std::vector<StatusRow>& rows = model_.statuses();
    const std::optional<updater::UpdateCheck> check = model_.update_check();

    const popover::Summary s = popover::summary(rows);
    summary_dot_->set_colour(ui::health_colour(s.tone));
    // Texts a screen reader reads as names: told as text, never as the object Qt's bridge would send.
    ui::set_text(summary_text_, s.text);
    // The window is announced by what the popover sums up.
    ui::set_name(window_, s.text);
    ui::set_text(footer_count_, QStringLiteral("%1 checked").arg(rows.size()));
    ui::set_text(footer_age_,
                 popover::age_text(rows, actions_.clock ? actions_.clock() : popover::unix_now()));

    // A changed list must not throw the reader back to the top.
    QScrollBar* scroll = body_->verticalScrollBar();
    const int position = scroll->value();
    // A focused row stays with its item, wherever the item moves to; the other row widgets are reused by
    // place.
    std::optional<std::pair<std::string, size_t>> focused;
    QPointer<RowWidget> focused_row;
    if (auto* row = qobject_cast<RowWidget*>(window()->focusWidget());
        row && list_->widget->isAncestorOf(row)) {
        const std::vector<QWidget*> shown = rows_in_order();
        focused.emplace(row->key(), std::find(shown.begin(), shown.end(), row) - shown.begin());
        focused_row = row;
    }
    list_->focused = focused_row;
    // The banner is made anew when its state changes: its install button keeps the focus, and while it
    // is at work the focus waits for it on no control.
    QWidget* was = window()->focusWidget();
    const bool on_install =
        (was && list_->banner && list_->banner->isAncestorOf(was)) || (install_awaited_ && !was);
    update_list(rows, check);
    if (list_->reshaped) lay_out_list();
    // Lay the list out now, so the scroll range fits it before the old position is restored.
    body_->widget()->layout()->activate();
    QCoreApplication::sendPostedEvents(body_->widget(), QEvent::LayoutRequest);
    scroll->setValue(position);
    if (focused) keep_row_focus(focused->first, focused->second);
    list_->focused.clear();
    if (focused_row) focused_row->tell_changes();
    install_awaited_ = false;
    if (on_install) {
        auto* install =
            list_->banner ? list_->banner->findChild<QPushButton*>(QStringLiteral("install")) : nullptr;
        if (install && install->isEnabled())
            install->setFocus(Qt::OtherFocusReason);
        else if (install && window()->focusWidget() == nullptr)
            install_awaited_ = true;
    }
}

std::vector<QWidget*> Popover::rows_in_order() const {
    std::vector<QWidget*> out;
    for (const List::Block& block : list_->blocks)
        out.insert(out.end(), block.rows.begin(), block.rows.end());
    return out;
}

void Popover::keep_row_focus(const std::string& key, size_t place) {
    const std::vector<QWidget*> shown = rows_in_order();
    QWidget* target = nullptr;
    for (QWidget* w : shown)
        if (static_cast<RowWidget*>(w)->key() == key) {
            target = w;
            break;
        }
    // Its item gone: the row that took its place, else the last.
    if (!target && !shown.empty()) target = shown[std::min(place, shown.size() - 1)];
    if (!target && list_->set_up) target = list_->set_up;
    if (target && window()->focusWidget() != target) target->setFocus(Qt::OtherFocusReason);
}

void Popover::focus_row_by_key(QWidget* from, int key) {
    const std::vector<QWidget*> shown = rows_in_order();
    const auto at = std::find(shown.begin(), shown.end(), from);
    if (at == shown.end()) return;
    size_t i = static_cast<size_t>(at - shown.begin());
    switch (key) {
        case Qt::Key_Up:
            if (i > 0) --i;
            break;
        case Qt::Key_Down:
            if (i + 1 < shown.size()) ++i;
            break;
        case Qt::Key_Home:
            i = 0;
            break;
        case Qt::Key_End:
            i = shown.size() - 1;
            break;
        default:
            return;
    }
    // By the keyboard, as Tab.
    shown[i]->setFocus(Qt::TabFocusReason);
    body_->ensureWidgetVisible(shown[i], 0, rem(0.5));
}

std::vector<QWidget*> Popover::focus_stops() const {
    std::vector<QWidget*> stops;
    auto add = [&](QWidget* w) {
        if (w && w->isEnabled() && w->isVisibleTo(this)) stops.push_back(w);
    };
    for (QPushButton* button : header_->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly)) add(button);
    if (list_->banner)
        for (QWidget* w : ui::tab_stops(list_->banner)) add(w);
    add(list_->set_up);
    for (QWidget* row : rows_in_order()) add(row);
    return stops;
}

bool Popover::focusNextPrevChild(bool next) {
    // The rows are reused by place as the list changes, so the window's chain can't tell their order.
    const std::vector<QWidget*> stops = focus_stops();
    if (stops.empty()) return QWidget::focusNextPrevChild(next);
    const auto at = std::find(stops.begin(), stops.end(), window()->focusWidget());
    const size_t n = stops.size();
    size_t i = next ? 0 : n - 1;
    if (at != stops.end()) {
        const size_t k = static_cast<size_t>(at - stops.begin());
        i = next ? (k + 1) % n : (k + n - 1) % n;
    }
    stops[i]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    if (list_->widget->isAncestorOf(stops[i])) body_->ensureWidgetVisible(stops[i], 0, rem(0.5));
    return true;
}

void Popover::lay_out_list() {
    List& list = *list_;
    // A widget new to a shown list counts in its layout only once shown, and showing it lays out every
    // layout above it in the content's old size: a list that grew is squeezed into it, every group and
    // row shrunk and laid out, then all of it again. So the new widgets are shown with the layouts held.
    std::vector<QLayout*> held = {body_layout_, list.column};
    for (List::Block& block : list.blocks)
        if (block.reshaped) held.push_back(block.layout);
    for (QLayout* layout : held) layout->setEnabled(false);
    for (QWidget* w : list.added)
        if (w->parentWidget()->isVisible()) w->show();
    list.added.clear();
    for (QLayout* layout : held) layout->setEnabled(true);

    // A layout that has never been laid out does not tell its parent that its contents changed, and the
    // parent keeps the size it last asked for: a kept widget would stand at its old height (the empty
    // state of a popover not yet shown at none, its Set Up button out of reach) until the event loop
    // came round. So the sizes are renewed from the rows up, the scroll area fits its content to them,
    // and the list is laid out from the top down.
    for (List::Block& block : list.blocks)
        if (block.reshaped) block.widget->updateGeometry();
    list.column->invalidate();
    list.widget->updateGeometry();
    body_layout_->invalidate();
    QEvent fit(QEvent::LayoutRequest);
    QCoreApplication::sendEvent(body_, &fit);
    body_layout_->activate();
    list.column->activate();
    for (List::Block& block : list.blocks) {
        if (block.reshaped) block.layout->activate();
        block.reshaped = false;
    }
    list.reshaped = false;
}

void Popover::update_list(const std::vector<StatusRow>& rows,
                          const std::optional<updater::UpdateCheck>& check) {
    List& list = *list_;
    const ui::Theme& t = ui::current_theme();
    if (list.restyled) {
        list.restyled = false;
        list.style.reset();
        list.banner_state.reset();
        if (list.empty) {
            // Restyled in place: the Set Up button may be under a press.
            set_text_colour(list.empty_text, t.muted_foreground);
            list.set_up->setStyleSheet(button_style());
        }
        list.reshaped = true;  // fonts and so row heights may differ
    }
    update_banner(check);

    if (rows.empty()) {
        if (!list.blocks.empty()) list.reshaped = true;
        for (List::Block& block : list.blocks) delete block.widget;
        list.blocks.clear();
        if (!list.empty) {
            build_empty_state();
            list.column->addWidget(list.empty);
            list.added.push_back(list.empty);
            list.reshaped = true;
        }
        return;
    }
    if (list.empty) {
        delete list.empty;
        list.empty = nullptr;
        list.empty_text = nullptr;
        list.set_up = nullptr;
        list.reshaped = true;
    }

    const bool restyled = !list.style;
    if (restyled) {
        auto style = std::make_shared<RowStyle>();
        style->foreground = t.foreground;
        style->muted_foreground = t.muted_foreground;
        style->hover = t.muted;
        list.style = std::move(style);
    }
    QPalette muted = list.widget->palette();
    muted.setColor(QPalette::WindowText, t.muted_foreground);

    const std::vector<popover::Group> grouped = popover::groups(rows);
    // The part of the list the body shows, where it was laid out last: a changed row elsewhere is left
    // to be painted when it comes into sight. Marking thousands of rows for a repaint that draws none of
    // them cost more than all else an update does.
    const QRect sight(list.widget->mapFrom(body_->viewport(), QPoint(0, 0)), body_->viewport()->size());
    // A group keeps its block by name, so a group that moves (its first row went) moves whole instead
    // of every row after it taking new texts; a block left over serves a new group before one is made.
    std::vector<List::Block> old = std::move(list.blocks);
    list.blocks.clear();
    std::unordered_map<std::string, size_t> by_name;
    for (size_t i = 0; i < old.size(); ++i) by_name.emplace(old[i].shown_name, i);
    std::vector<bool> taken(old.size(), false);
    std::vector<std::optional<size_t>> match(grouped.size());
    for (size_t g = 0; g < grouped.size(); ++g) {
        auto found = by_name.find(grouped[g].name);
        if (found != by_name.end()) {
            match[g] = found->second;
            taken[found->second] = true;
        }
    }
    size_t spare = 0;
    for (size_t g = 0; g < grouped.size(); ++g) {
        if (match[g]) continue;
        while (spare < old.size() && taken[spare]) ++spare;
        if (spare == old.size()) break;
        match[g] = spare;
        taken[spare] = true;
    }
    for (size_t i = 0; i < old.size(); ++i) {
        if (taken[i]) continue;
        delete old[i].widget;
        list.reshaped = true;
    }
    const int first = list.banner ? 1 : 0;  // the banner stands above the groups
    for (size_t g = 0; g < grouped.size(); ++g) {
        if (match[g]) {
            list.blocks.push_back(std::move(old[*match[g]]));
        } else {
            List::Block block;
            block.widget = new QWidget(list.widget);
            block.layout = new QVBoxLayout(block.widget);
            block.layout->setContentsMargins(rem(0.25), 0, rem(0.25), 0);
            block.layout->setSpacing(0);
            // Elided like every one-line text: a long name must not widen the list.
            block.name = new ui::ElidedLabel(QString(), block.widget);
            ui::set_text(block.name, QString::fromStdString(grouped[g].name));
            block.shown_name = grouped[g].name;
            block.name->setFont(ui::font_px(0.75, 600));
            block.name->setPalette(muted);
            block.name->setProperty("role", "group");
            block.name->setContentsMargins(rem(0.5), rem(0.5), rem(0.5), rem(0.25));
            block.layout->addWidget(block.name);
            list.added.push_back(block.widget);
            list.blocks.push_back(std::move(block));
        }
        List::Block& block = list.blocks.back();
        const int at = first + static_cast<int>(g);
        const int index = list.column->indexOf(block.widget);
        if (index != at) {
            if (index >= 0) list.column->removeWidget(block.widget);
            list.column->insertWidget(at, block.widget);
            list.reshaped = true;
        }
        if (block.shown_name != grouped[g].name) {
            ui::set_text(block.name, QString::fromStdString(grouped[g].name));
            block.shown_name = grouped[g].name;
        }
        if (restyled) block.name->setPalette(muted);
        const std::vector<StatusRow>& group_rows = grouped[g].rows;
        auto new_row = [&] {
            auto* row = new RowWidget(this, block.widget);
            block.layout->addWidget(row);
            list.added.push_back(row);
            block.reshaped = list.reshaped = true;
            return row;
        };
        // The focused row goes where its item now stands in the group, so the focus stays and only what
        // changed of that item is told; by place, it would take another item's texts as it is read.
        if (RowWidget* kept = list.focused; kept && kept->parentWidget() == block.widget) {
            const auto item = std::find_if(group_rows.begin(), group_rows.end(),
                                           [&](const StatusRow& r) { return r.key == kept->key(); });
            const auto from = std::find(block.rows.begin(), block.rows.end(), kept);
            const size_t to = static_cast<size_t>(item - group_rows.begin());
            if (item != group_rows.end() && from != block.rows.end() &&
                static_cast<size_t>(from - block.rows.begin()) != to) {
                block.rows.erase(from);
                while (block.rows.size() < to) block.rows.push_back(new_row());
                block.rows.insert(block.rows.begin() + static_cast<std::ptrdiff_t>(to), kept);
                block.layout->removeWidget(kept);
                block.layout->insertWidget(static_cast<int>(to) + 1, kept);  // below the group's name
                block.reshaped = list.reshaped = true;
            }
        }
        for (size_t i = 0; i < group_rows.size(); ++i) {
            RowWidget* row = nullptr;
            if (i == block.rows.size()) {
                row = new_row();
                block.rows.push_back(row);
                row->set(static_cast<int>(g), static_cast<int>(i), group_rows[i], list.style, false);
            } else {
                row = block.rows[i];
                const bool in_sight = row->geometry().translated(block.widget->pos()).intersects(sight);
                row->set(static_cast<int>(g), static_cast<int>(i), group_rows[i], list.style, in_sight);
            }
            if (row != list.focused) row->tell_changes();
        }
        while (block.rows.size() > group_rows.size()) {
            delete block.rows.back();
            block.rows.pop_back();
            block.reshaped = list.reshaped = true;
        }
        if (restyled) block.reshaped = true;
    }
}

void Popover::update_banner(const std::optional<updater::UpdateCheck>& check) {
    List& list = *list_;
    std::optional<BannerState> state;
    if (check && check->update)
        state = BannerState{check->update->version, check->current_version, check->update->notes,
                            install_error, install_busy()};
    if (state == list.banner_state && (list.banner != nullptr) == state.has_value()) return;
    delete list.banner;
    list.banner = nullptr;
    list.banner_state = state;
    list.reshaped = true;
    if (!state) return;
    auto* wrapper = new QWidget(list.widget);
    auto* wrap = new QVBoxLayout(wrapper);
    wrap->setContentsMargins(rem(0.75), rem(0.5), rem(0.75), 0);
    wrap->addWidget(build_banner(*check->update, check->current_version));
    list.column->insertWidget(0, wrapper);
    list.added.push_back(wrapper);
    list.banner = wrapper;
}

void Popover::build_empty_state() {
    const ui::Theme& t = ui::current_theme();
    auto* empty = new QWidget(list_->widget);
    empty->setObjectName(QStringLiteral("empty-state"));
    auto* layout = new QVBoxLayout(empty);
    layout->setContentsMargins(0, rem(2.5), 0, 0);
    layout->setSpacing(rem(0.75));
    auto* text = new QLabel(QStringLiteral("Nothing to show yet."), empty);
    text->setTextFormat(Qt::PlainText);
    text->setFont(ui::font_px(0.875));
    set_text_colour(text, t.muted_foreground);
    layout->addWidget(text, 0, Qt::AlignHCenter);
    auto* set_up = new QPushButton(QStringLiteral("Set Up"), empty);
    set_up->setObjectName(QStringLiteral("set-up"));
    set_up->setStyleSheet(button_style());
    ui::click_on_enter(set_up);
    ui::show_focus_ring(set_up);
    QObject::connect(set_up, &QPushButton::clicked, this, [this] { open_settings(); });
    layout->addWidget(set_up, 0, Qt::AlignHCenter);
    list_->empty = empty;
    list_->empty_text = text;
    list_->set_up = set_up;
}

QWidget* Popover::build_banner(const updater::Update& update, const std::string& current_version) {
    const ui::Theme& t = ui::current_theme();
    auto* banner =
        new QGroupBox(QStringLiteral("tarvelo %1 is out").arg(QString::fromStdString(update.version)));
    banner->setObjectName(QStringLiteral("update-banner"));
    banner->setStyleSheet(
        QStringLiteral("QGroupBox { border: 1px solid %1; border-radius: 8px; margin-top: 0px;"
                       " padding: %2px %3px %3px %3px; font-weight: 600; font-size: %4px; background: %5; }"
                       "QGroupBox::title { subcontrol-origin: padding; subcontrol-position: top left;"
                       " left: %3px; top: %6px; color: %7; }")
            .arg(css(t.border), QString::number(rem(1.75)), QString::number(rem(0.75)),
                 QString::number(rem(0.875)), css(t.muted), QString::number(rem(0.625)), css(t.foreground)) +
        button_style());
    auto* column = new QVBoxLayout(banner);
    column->setSpacing(rem(0.5));

    const QString current = QString::fromStdString(current_version);
    // The notes may run to 200 lines: their height is laid out once for each width, not on every round.
    auto* line = new ui::WrappedLabel(
        update.notes ? QStringLiteral("You have %1. %2").arg(current, QString::fromStdString(*update.notes))
                     : QStringLiteral("You have %1.").arg(current),
        banner);
    line->setObjectName(QStringLiteral("update-notes"));
    line->setFont(ui::font_px(0.75));
    line->setStyleSheet(QStringLiteral("color: %1; font-weight: 400;").arg(css(t.muted_foreground)));
    column->addWidget(line);

    if (install_error) {
        auto* error = new QLabel(banner);
        error->setObjectName(QStringLiteral("install-error"));
        error->setTextFormat(Qt::PlainText);
        error->setWordWrap(true);
        error->setText(QString::fromStdString(*install_error));
        error->setFont(ui::font_px(0.75));
        error->setStyleSheet(QStringLiteral("color: %1; font-weight: 400;").arg(css(t.danger)));
        column->addWidget(error);
    }

    auto* button = new QPushButton(QStringLiteral("Install and restart"), banner);
    button->setObjectName(QStringLiteral("install"));
    ui::click_on_enter(button);
    const bool busy = install_busy();
    button->setProperty("loading", busy);
    ui::show_focus_ring(button, 6, &ui::Theme::muted);  // the banner's fill
    if (busy) {
        // The loading state takes no clicks.
        button->setEnabled(false);
        button->setIcon(spinner_icon(t.muted_foreground, devicePixelRatioF()));
    }
    QObject::connect(button, &QPushButton::clicked, this, [this] { install(); });
    column->addWidget(button, 0, Qt::AlignLeft);
    return banner;
}

bool Popover::install_busy() const {
    // Also one that a popover before this one started, or the Updates screen.
    return installing || model_.installing();
}

void Popover::install() {
    // One install at a time: a second press can come before the render that shows the button at work.
    if (install_busy()) return;
    const std::optional<updater::UpdateCheck>& check = model_.update_check();
    if (!check) return;
    updater::UpdateCheck copy = *check;
    installing = true;
    install_error.reset();
    auto job = actions_.install;
    model_.install_update(
        this, [job, copy]() -> Result<void> { return job(copy); },
        [this](Result<void> outcome) {
            installing = false;
            if (!outcome) install_error = outcome.error();
            schedule_render();
        });
    schedule_render();
}

void Popover::check_everything_now() {
    const auto& poller = model_.poller();
    if (!poller) return;
    // The poller reads the flag when the wake ends its wait, so the flag must be set first.
    poller->refresh.store(true, std::memory_order_seq_cst);
    poller->wake.notify();
}

void Popover::open_settings() {
    if (actions_.open_settings) actions_.open_settings();
}

void Popover::open_link(const std::optional<std::string>& link) {
    if (!link || !actions_.open_url) return;
    const QUrl url(QString::fromStdString(*link), QUrl::StrictMode);
    if (popover::may_open(url)) actions_.open_url(url);
}

}  // namespace tarvelo

#include "popover.moc"

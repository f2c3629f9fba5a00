// The status popover: a summary with "Check everything now", the update banner, the items grouped by
// project with the worst first, and a footer with the count and the age of the newest result.
#pragma once

#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/status.hpp"
#include "engine/updater.hpp"
#include "gui/ui.hpp"

class QScrollArea;
class QVBoxLayout;
class QLabel;

namespace tarvelo::model {
class Model;
}

namespace tarvelo::ui {
class Dot;
class ElidedLabel;
}  // namespace tarvelo::ui

namespace tarvelo::popover {

struct Summary {
    QString text;
    Health tone = Health::Unknown;
};
Summary summary(const std::vector<StatusRow>& rows);

struct Group {
    std::string name;
    std::vector<StatusRow> rows;
};
// Groups in the order their names first appear; rows without a project go to "Other".
std::vector<Group> groups(const std::vector<StatusRow>& rows);
// Worst first; rows of equal health keep their order.
void sort_by_health(std::vector<StatusRow>& rows);

// "just now", "{} s ago", "{} min ago" or "{} h ago" for the newest non-zero `checked_at`; empty when
// nothing was checked yet or when the clock lies before 1970 (`now` absent).
QString age_text(const std::vector<StatusRow>& rows, std::optional<uint64_t> now);
// The wall clock in Unix seconds; nothing before 1970.
std::optional<uint64_t> unix_now();

// Only web pages are handed to the desktop; any other scheme could start a program.
bool may_open(const QUrl& url);

// What the popover's buttons do beyond the view itself; tests replace them.
struct Actions {
    std::function<Result<void>(const updater::UpdateCheck&)> install;
    std::function<void(const QUrl&)> open_url;
    std::function<void()> open_settings;
    std::function<std::optional<uint64_t>()> clock;

    // The program's own: the real install, the desktop's link handler, the settings window, the clock.
    static Actions standard();
};

}  // namespace tarvelo::popover

namespace tarvelo {

class Popover : public QWidget {
    Q_OBJECT

public:
    Popover(model::Model& model, QWidget* window, popover::Actions actions = popover::Actions::standard(),
            QWidget* parent = nullptr);
    ~Popover() override;

    // Builds the view from the model now. Notifications and clicks go through schedule_render, so a
    // burst of them rebuilds once and no widget is replaced inside its own click handler.
    void render();
    void schedule_render();
    int render_count() const { return renders_; }

    // Click handlers.
    void install();
    void check_everything_now();
    void open_settings();
    void open_link(const std::optional<std::string>& link);
    // Up, Down, Home and End on a row: the focus goes to the row above, below, first or last.
    void focus_row_by_key(QWidget* row, int key);

    std::optional<std::string> install_error;
    bool installing = false;  // this popover's install
    // An install runs: this popover's, or one started before it was opened or elsewhere.
    bool install_busy() const;

protected:
    bool focusNextPrevChild(bool next) override;

private:
    // What Tab goes through, in order: the header's buttons, the banner's, Set Up, the rows.
    std::vector<QWidget*> focus_stops() const;
    std::vector<QWidget*> rows_in_order() const;
    // After an update, the focus goes to the row of the item that had it (the focused row moves with its
    // item within its group, not to another group), else to the row in its place.
    void keep_row_focus(const std::string& key, size_t place);
    // Brings the list up to date in place: widgets of rows and groups are kept and changed only where
    // their contents differ, so a round while the popover is open costs little however long the list.
    void update_list(const std::vector<StatusRow>& rows, const std::optional<updater::UpdateCheck>& check);
    void update_banner(const std::optional<updater::UpdateCheck>& check);
    QWidget* build_banner(const updater::Update& update, const std::string& current_version);
    // After rows, groups, the empty state or the banner came or went: sizes and places set now.
    void lay_out_list();
    void build_empty_state();
    void restyle();

    model::Model& model_;
    QPointer<QWidget> window_;
    popover::Actions actions_;
    ui::RenderOnce render_once_{this, [this] { render(); }};
    int renders_ = 0;
    bool install_awaited_ = false;  // the install button had the focus and is at work

    ui::Dot* summary_dot_ = nullptr;
    ui::ElidedLabel* summary_text_ = nullptr;
    QWidget* header_ = nullptr;
    QWidget* footer_ = nullptr;
    QLabel* footer_count_ = nullptr;
    QLabel* footer_age_ = nullptr;
    QScrollArea* body_ = nullptr;
    QVBoxLayout* body_layout_ = nullptr;
    struct List;
    std::unique_ptr<List> list_;
};

}  // namespace tarvelo

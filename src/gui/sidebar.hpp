// The settings window's sidebar: labelled groups of entries (icon, label, highlight, click) and a footer.
#pragma once

#include <QAbstractButton>
#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

#include "gui/ui.hpp"

class QScrollArea;
class QLabel;
class QVBoxLayout;

namespace tarvelo::ui {

struct SidebarEntry {
    QString id;  // element id
    QString label;
    Icon icon = Icon::Plus;
    bool highlighted = false;
    std::function<void()> click;
};

struct SidebarGroup {
    QString label;
    std::vector<SidebarEntry> entries;
};

// One entry: drawn by hand, so its label is plain text ("&" included) and elided when it is too long.
class SidebarButton : public QAbstractButton {
    Q_OBJECT

public:
    SidebarButton(const SidebarEntry& entry, QWidget* parent);
    QString label() const { return label_; }
    bool highlighted() const { return highlighted_; }
    // Whether the label is cut with "…" in the entry's width.
    bool cut() const;
    // Shows the entry's label, icon and highlight and runs its click from now on.
    void set_entry(const SidebarEntry& entry);
    QSize sizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    QString label_;
    Icon icon_;
    bool highlighted_;
    std::function<void()> click_;
};

class Sidebar : public QWidget {
    Q_OBJECT

public:
    Sidebar(const QString& id, int width, QWidget* parent = nullptr);

    // Shows these groups and the footer text. Entries are kept by their element id and headings by
    // their place, and changed only where they differ: an entry that stays keeps its focus, and the
    // list keeps its scroll position.
    void set_groups(std::vector<SidebarGroup> groups, const QString& footer);
    std::vector<SidebarButton*> entries() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    QScrollArea* list_;
    QWidget* content_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    QLabel* footer_;
    std::vector<QLabel*> headings_;
    std::vector<SidebarButton*> entries_;  // in the order shown
    // What the column holds, in order, to tell when it must be laid out again.
    std::vector<QWidget*> shown_;
};

}  // namespace tarvelo::ui

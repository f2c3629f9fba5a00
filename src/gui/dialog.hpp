// The confirmation asked before a destructive action: a window-modal dialog over the window's content.
#pragma once

#include <QDialog>
#include <QString>
#include <functional>

namespace tarvelo::ui {

// Opens a confirmation over `window`: the title, the message, "Cancel" and the confirm button (element id
// `confirm`, destructive style). Cancel and Esc close it and do nothing else. Confirm runs the action and
// then closes the dialog, whatever the action did. The dialog deletes itself once closed.
QDialog* confirm_dialog(QWidget* window, const QString& title, const QString& message,
                        const QString& confirm_label, std::function<void()> action);

}  // namespace tarvelo::ui

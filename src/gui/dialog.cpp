/*
 * Builds and opens a window-modal confirmation with a bold title, a muted message and a
 * right-aligned row holding Cancel and a destructive confirm button. Cancel rejects. Confirm runs
 * the action at most once, drops any std::exception it throws, and then accepts unless the dialog
 * was destroyed meanwhile. The dialog is returned already open and deletes itself when closed.
 */
#include "gui/dialog.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>
#include <exception>

#include "gui/settings_page.hpp"
#include "gui/ui.hpp"

namespace tarvelo::ui {

QDialog* confirm_dialog(QWidget* window, const QString& title, const QString& message,
                        const QString& confirm_label, std::function<void()> action) {
    auto* dialog = new QDialog(window);
    dialog->setObjectName(QStringLiteral("confirm-dialog"));
    // Closing deletes the dialog, so the returned pointer is valid only until the dialog is
    // closed.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setWindowTitle(title);
    dialog->setMinimumWidth(360);
    dialog->setMaximumWidth(480);
    const Theme& t = current_theme();

    auto* column = new QVBoxLayout(dialog);
    column->setContentsMargins(rem(1.25), rem(1.25), rem(1.25), rem(1));
    column->setSpacing(rem(0.75));
    auto* heading = new QLabel(dialog);
    heading->setObjectName(QStringLiteral("dialog-title"));
    heading->setTextFormat(Qt::PlainText);
    heading->setText(title);
    heading->setFont(font_px(1.0, 600));
    heading->setWordWrap(true);
    column->addWidget(heading);
    auto* body = new QLabel(dialog);
    body->setObjectName(QStringLiteral("dialog-message"));
    body->setTextFormat(Qt::PlainText);
    body->setText(message);
    body->setFont(font_px(0.875));
    body->setWordWrap(true);
    // The label's own palette is copied with only the text colour changed, so the rest of the
    // theme still applies.
    QPalette muted = body->palette();
    muted.setColor(QPalette::WindowText, t.muted_foreground);
    body->setPalette(muted);
    column->addWidget(body);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(rem(0.5));
    buttons->addStretch(1);
    auto* cancel = new Button(QStringLiteral("cancel"), QStringLiteral("Cancel"), ButtonStyle::Plain,
                              std::nullopt, dialog);
    auto* confirm =
        new Button(QStringLiteral("confirm"), confirm_label, ButtonStyle::Destructive, std::nullopt, dialog);
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);
    column->addLayout(buttons);
    // These three calls also turn off the default-button status that a QDialog can give its push
    // buttons.
    cancel->setDefault(false);
    cancel->setAutoDefault(false);
    confirm->setAutoDefault(false);
    // Enter must not confirm a destructive action by itself; focus starts on Cancel.
    cancel->setFocus();

    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(confirm, &QPushButton::clicked, dialog, [dialog, action = std::move(action)] {
        // The guard becomes null if the action deletes the dialog, so the accept below is then
        // skipped.
        QPointer<QDialog> guard(dialog);
        // Once: a second click while the action runs does nothing.
        if (guard->property("confirmed").toBool()) return;
        guard->setProperty("confirmed", true);
        try {
            if (action) action();
        } catch (const std::exception&) {
            // An action must not take the event loop down; the dialog still closes.
        }
        if (guard) guard->accept();
    });
    // open() shows the dialog and returns at once, so the caller goes on while it is up and the
    // action runs later from the click.
    dialog->open();
    return dialog;
}

}  // namespace tarvelo::ui

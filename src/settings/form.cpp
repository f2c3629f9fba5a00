#include "settings/form.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <random>

#include "settings/settings.hpp"

namespace tarvelo::settings {

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

void follow(const ui::FormField& field, View* view) {
    if (auto* line = qobject_cast<QLineEdit*>(field.input.data()))
        QObject::connect(line, &QLineEdit::textChanged, view, [view] { view->schedule_render(); });
}

std::optional<uint64_t> read_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

ui::FormField input_field(const QString& label, const QString& placeholder, const QString& initial,
                          bool masked, QWidget* owner) {
    auto* input = new QLineEdit(owner);
    input->setPlaceholderText(placeholder);
    input->setText(initial);
    // setText leaves the cursor at the end, which scrolls a long value to its end; it opens at its start.
    input->setCursorPosition(0);
    if (masked) input->setEchoMode(QLineEdit::Password);
    ui::keep_across_renders(input);
    ui::FormField field;
    field.kind = ui::FormField::Kind::Line;
    field.input = input;
    field.label = label;
    return field;
}

ui::FormField with_help(ui::FormField field, const QString& help) {
    if (!help.isEmpty()) field.help = help;
    return field;
}

std::string param_text(const Extras& params, std::string_view key) {
    if (!params.is_object()) return {};
    const auto found = params.find(std::string(key));
    if (found == params.end()) return {};
    if (found->is_string()) return found->get<std::string>();
    if (found->is_number()) return found->dump();
    return {};
}

QWidget* button_row(std::initializer_list<QWidget*> buttons) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    for (QWidget* button : buttons) layout->addWidget(button);
    layout->addStretch(1);
    return row;
}

QWidget* link_row(const QString& id, const QString& title, const QString& detail,
                  std::function<void()> click) {
    if (!click) return ui::text_row(id, title, detail);
    auto* row = new ui::Row(id, title, detail, ui::Icon::ChevronRight);
    QObject::connect(row, &QPushButton::clicked, row, [click = std::move(click)] { click(); });
    return row;
}

QWidget* choice_block(const QString& id, const QString& label,
                      std::vector<std::pair<std::string, QString>> options, const std::string& selected,
                      const QString& help, QObject* context, std::function<void(const std::string&)> picked) {
    auto* block = new QWidget;
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    QLabel* title = ui::field_label(label);
    column->addWidget(title);
    auto* group = new ui::Choice(id, std::move(options));
    group->set_selected(selected);
    QObject::connect(group, &ui::Choice::picked, context,
                     [picked = std::move(picked)](const std::string& value) { picked(value); });
    column->addWidget(group);
    if (!help.isEmpty()) column->addWidget(ui::caption(help));
    ui::label_control(title, label, group, help);
    return block;
}

QWidget* look_back_block(const providers::ItemOption& option, uint64_t minutes, QObject* context,
                         std::function<void(const std::string&)> picked) {
    std::vector<std::pair<std::string, QString>> windows;
    for (const providers::LookBack& w : option.windows)
        windows.emplace_back(std::to_string(w.minutes), qs(w.short_label));
    return choice_block(QStringLiteral("look-back"), QStringLiteral("Look back"), std::move(windows),
                        std::to_string(minutes), qs(option.help), context, std::move(picked));
}

std::string new_id(std::string_view prefix) {
    static std::mutex mutex;
    static std::mt19937_64 source{std::random_device{}()};
    uint64_t drawn;
    {
        std::lock_guard lock(mutex);
        drawn = source();
    }
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(drawn & 0xffffffffu));
    return std::string(prefix) + "-" + hex;
}

}  // namespace tarvelo::settings

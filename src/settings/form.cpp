#include "settings/form.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QVBoxLayout>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <random>

#include "gui/settings_access.hpp"
#include "gui/settings_focus.hpp"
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
    // Heard through the kit from the start: its events reach a screen reader in the order it needs, a
    // masked one's as marks.
    ui::hear_controls();
    // Made with its text, which tells a screen reader nothing. Text put in afterwards is told, with the
    // caret's move, and a reader that hears of them before the field's focus (a new screen that opens on
    // the field) takes the field for focused already and never speaks it.
    auto* input = new QLineEdit(initial, owner);
    input->setPlaceholderText(placeholder);
    // The caret starts at the end, which shows a long value's end; it goes to the start once the screen
    // that made the field has placed the focus, for the same reason.
    if (!initial.isEmpty())
        QMetaObject::invokeMethod(
            input, [input] { input->setCursorPosition(0); }, Qt::QueuedConnection);
    if (masked) input->setEchoMode(QLineEdit::Password);
    // Held back until a render puts its field on the page: it would otherwise sit on top of the view.
    input->hide();
    ui::FormField field;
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

QWidget* button_row(ui::Elements& elements, const QString& key, std::initializer_list<QWidget*> buttons) {
    return elements.get_same(key, QString(), std::vector<QWidget*>(buttons), [&] {
        auto* row = new QWidget;
        ui::mark_group(row);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        for (QWidget* button : buttons) layout->addWidget(button);
        layout->addStretch(1);
        return row;
    });
}

QWidget* link_row(ui::Elements& elements, const QString& id, const QString& title, const QString& detail,
                  std::function<void()> click) {
    if (!click) return ui::text_row(elements, id, title, detail);
    ui::Row* row = ui::row(elements, id, title, detail, ui::Icon::ChevronRight);
    ui::on_click(row, std::move(click));
    return row;
}

namespace {

// The label, the buttons and the help of a choice; its handler is the one of the latest render.
class ChoiceBlock : public QWidget {
public:
    ChoiceBlock(const QString& id, const QString& label, std::vector<std::pair<std::string, QString>> options,
                const QString& help) {
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        QLabel* title = ui::field_label(label);
        column->addWidget(title);
        group_ = new ui::Choice(id, std::move(options));
        QObject::connect(group_, &ui::Choice::picked, this, [this](const std::string& value) {
            if (std::function<void(const std::string&)> run = picked_) run(value);
        });
        column->addWidget(group_);
        if (!help.isEmpty()) column->addWidget(ui::help_caption(help));
        ui::label_control(title, label, group_, help);
    }
    void set(const std::string& selected, std::function<void(const std::string&)> picked) {
        group_->set_selected(selected);
        picked_ = std::move(picked);
    }

private:
    ui::Choice* group_;
    std::function<void(const std::string&)> picked_;
};

}  // namespace

QWidget* choice_block(ui::Elements& elements, const QString& id, const QString& label,
                      std::vector<std::pair<std::string, QString>> options, const std::string& selected,
                      const QString& help, std::function<void(const std::string&)> picked) {
    // Made anew only when what it offers changes.
    QString content = label + QChar(0) + help;
    for (const auto& [value, text] : options) content += QChar(0) + qs(value) + QChar(1) + text;
    QWidget* block = elements.get_same(QStringLiteral("choice-block-") + id, content,
                                       [&] { return new ChoiceBlock(id, label, std::move(options), help); });
    static_cast<ChoiceBlock*>(block)->set(selected, std::move(picked));
    return block;
}

QWidget* look_back_block(ui::Elements& elements, const providers::ItemOption& option, uint64_t minutes,
                         std::function<void(const std::string&)> picked) {
    std::vector<std::pair<std::string, QString>> windows;
    for (const providers::LookBack& w : option.windows)
        windows.emplace_back(std::to_string(w.minutes), qs(w.short_label));
    return choice_block(elements, QStringLiteral("look-back"), QStringLiteral("Look back"),
                        std::move(windows), std::to_string(minutes), qs(option.help), std::move(picked));
}

void pick_minutes(const std::string& value, uint64_t& minutes, View& view) {
    const std::optional<uint64_t> read = read_unsigned(value);
    if (!read) return;
    minutes = *read;
    view.schedule_render();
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

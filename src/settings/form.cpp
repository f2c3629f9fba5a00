#include "settings/form.hpp"

#include <QLineEdit>
#include <cstdio>
#include <mutex>
#include <random>

namespace tarvelo::settings {

ui::FormField input_field(const QString& label, const QString& placeholder, const QString& initial,
                          bool masked, QWidget* owner) {
    auto* input = new QLineEdit(owner);
    input->setPlaceholderText(placeholder);
    input->setText(initial);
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

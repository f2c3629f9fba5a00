// The Updates screen: the running version, the state of the update check, a check on demand and the
// install of an offered version. The last check's outcome lives in the model, shared with the popover.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "engine/updater.hpp"
#include "settings/settings.hpp"

namespace tarvelo::settings::updates {

// The update jobs the screen runs on the runtime.
struct Jobs {
    std::function<Result<updater::UpdateCheck>()> check;
    // Comes back only on failure: a successful install restarts the program and exits.
    std::function<Result<void>(const updater::UpdateCheck&)> install;

    // The program's own: the built-in endpoint and key, and the exit after a successful install.
    static Jobs standard();
};

// The jobs of screens built from now on; tests point them at a release server of their own.
void set_jobs(Jobs jobs);

class UpdatesScreen : public View {
    Q_OBJECT

public:
    explicit UpdatesScreen(Handle settings, QWidget* parent = nullptr);

    // The `check` button; also run when the screen is built.
    void check_now();
    // The `install` button: nothing happens while the model holds no check result, or while an install
    // runs, whoever started it. Whether it started.
    bool install();

    bool checking() const { return checking_; }
    bool installing() const { return installing_; }
    const std::optional<std::string>& message() const { return message_; }

protected:
    void render() override;

private:
    Jobs jobs_;
    std::optional<std::string> message_;
    bool checking_ = false;
    bool installing_ = false;
    bool tell_status_ = false;  // a check ended: its status is read out at the next render
};

}  // namespace tarvelo::settings::updates

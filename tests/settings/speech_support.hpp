// What the settings window's speech tests share: the window opened and heard through Orca before a case.
#pragma once

#include <gtest/gtest.h>

#include <QPointer>
#include <QWidget>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "gui/view_support.hpp"
#include "gui/windows.hpp"
#include "settings/settings.hpp"
#include "support/qt/orca.hpp"

namespace tarvelo::speech_support {

// Opens the settings window, waits until the window manager has made it the active window and Orca has
// read it up to the focused interval select, and gives the window, its root view and what Orca spoke.
inline void open_settings_heard(QWidget*& window, QPointer<settings::Settings>& root,
                                std::vector<std::string>& said) {
    const size_t mark = testing::orca::mark();
    windows::open_settings_window();
    window = windows::settings_window();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(view_support::wait_for([&] { return window->isActiveWindow(); }, std::chrono::seconds(30)));
    root = windows::settings_view();
    ASSERT_NE(root, nullptr);
    said = testing::orca::heard_after(mark, "Check combo box");
}

}  // namespace tarvelo::speech_support

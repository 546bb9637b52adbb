#pragma once
// What the program's reactor handlers ask of the window while it runs. Free
// of Qt, so that the program sets these up with or without the window.
#include <functional>

namespace vs {

struct ShellHooks {
    // Runs engine work that replaces what a dialog may be editing; while the
    // window runs it waits until no dialog is open (ReactorDriver::RunWhenNoDialog).
    std::function<void(std::function<void()>)> whenNoDialog = [](std::function<void()> f) { f(); };
    // Loads the database file again (unless there are unsaved edits); the
    // window's own reload also refills its views and keeps its file stamp.
    std::function<void()> reloadDatabase;
};

} // namespace vs

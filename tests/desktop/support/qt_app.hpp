#pragma once
// The one QApplication of the desktop tests, made on first use with the app
// scheme registered before it (as the program does). Tests that need Qt's
// GUI or event loop call `qt_app()` first; `spin_until` runs the event loop
// until a condition holds or the deadline passes: the GUI thread's form of
// `eventually` (tests/support/eventually.hpp), with the same default bound.

#include <chrono>
#include <functional>

#include <QApplication>

#include "tests/support/eventually.hpp"

namespace varrowick::desktop::test {

QApplication& qt_app();

// True when `done` became true before `deadline`.
bool spin_until(const std::function<bool()>& done,
                std::chrono::milliseconds deadline = varrowick::test::kEventuallyBound);

}  // namespace varrowick::desktop::test

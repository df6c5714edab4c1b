#pragma once
// The desktop app: start-up, the window "main" with its web view, the app's
// scheme serving the embedded interface, and the script bridge.
#include <string_view>

namespace app {

// Builds the host configuration, starts the window system's event loop,
// creates the window and runs the setup step. Never returns: the process ends
// when the window closes or on a fatal start-up failure. A launch on a
// settings folder whose copy is running hands over to it (its window comes to
// the front) and ends with status 0; one that cannot reach that copy says so
// on standard error and in a dialog and ends with status 101.
[[noreturn]] void run();

// Writes the message as one line on standard error and ends the process with
// exit status 101.
[[noreturn]] void fatal(std::string_view message);

}  // namespace app

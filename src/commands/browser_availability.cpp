/*
 * Answers the launcher's browser availability as the command's result, and never fails itself.
 */
#include "commands/browser_availability.hpp"

#include "launcher/launcher.hpp"

namespace commands {

std::expected<kit::json::Ordered, std::string> get_browser_availability() {
    return launcher::browser_availability_json();
}

}  // namespace commands

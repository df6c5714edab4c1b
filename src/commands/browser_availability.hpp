#pragma once
#include <expected>
#include <string>

#include "kit/json.hpp"

namespace commands {

// Desktop command "get_browser_availability": no arguments, no shared state, no
// lock; the five browser choices with whether each is installed right now.
std::expected<kit::json::Ordered, std::string> get_browser_availability();

}  // namespace commands

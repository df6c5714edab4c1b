#pragma once
// What every desktop command body answers: its result as JSON, or one sentence.
#include <expected>
#include <string>

#include "kit/json.hpp"

namespace commands {

using Result = std::expected<kit::json::Ordered, std::string>;

}  // namespace commands

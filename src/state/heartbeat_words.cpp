/*
 * Answers two questions about a window heartbeat's status word for the slot status logic: whether
 * the window confirms it is being read, and whether it reports that it was closed.
 */
#include "state/heartbeat_words.hpp"

#include <array>

#include "kit/text.hpp"

namespace state {

bool heartbeat_confirms(std::string_view status) {
    static constexpr std::array<std::string_view, 5> kConfirming = {"ok", "alive", "green", "active", "monitoring"};
    // No confirming word is longer than 10 bytes ("monitoring"), so longer texts are refused
    // without lowering them.
    if (status.size() > 10) return false;
    const std::string lower = kit::text::ascii_lower(status);
    for (auto word : kConfirming)
        if (lower == word) return true;
    return false;
}

bool heartbeat_reports_closed(std::string_view status) { return kit::text::iequals_ascii(status, "window_closed"); }

}  // namespace state

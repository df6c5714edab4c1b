#pragma once
// Internal to the runtime state: rules shared by the command queue and the
// heartbeat recording. Not for other modules.
#include <cstdint>
#include <string_view>

#include "kit/json.hpp"
#include "state/records.hpp"

namespace state {
class AppState;

namespace detail {

// The newest command of `kind` for the slot that is still on its way (queued,
// sent, accepted) or was acknowledged at most 60,000 ms before `now`; of equal
// update times the later one in the queue. A command belongs to the slot by its
// group, else by its target; one with neither belongs to every slot.
const HelperCommand* latest_command_for_slot(const AppState& s, std::uint8_t slot, std::string_view kind,
                                             std::uint64_t now);

// Copies a filter profile's members into the slot's reported filter: the term
// lists when present, the match mode when it reads "any" or "all", the prices
// and the look-back always.
void apply_profile(SourceDetail& detail, const kit::json::Ordered& profile);

}  // namespace detail
}  // namespace state

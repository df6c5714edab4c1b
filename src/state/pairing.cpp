// The one pairing request of a browser extension: started by the pairing route,
// approved or denied by the user, collected by the extension's poll.
#include <string>

#include "config/config.hpp"
#include "kit/text.hpp"
#include "platform/ids.hpp"
#include "state/app_state.hpp"

namespace state {
namespace {

constexpr std::size_t kMaxNameChars = 60;
constexpr std::size_t kMaxOriginChars = 120;
constexpr std::string_view kDefaultName = "Browser extension";

// Clamped to 0 when the clock reads earlier than the creation time, so a clock stepping back never
// makes a request look expired.
std::uint64_t age_ms(std::uint64_t created_at_ms, std::uint64_t now) {
    return now > created_at_ms ? now - created_at_ms : 0;
}

}  // namespace

// Overwrites any earlier request. Only the newest id can then be polled or approved, and the older
// caller's poll reads gone.
std::string AppState::start_pairing(std::string_view name, std::string_view origin) {
    // Outside text: made valid before the character rules apply to it.
    std::string clean_name = kit::text::cut_chars(kit::text::trim(kit::text::to_valid_utf8(name)), kMaxNameChars);
    // Example: a name of only spaces trims to empty and becomes the default.
    if (clean_name.empty()) clean_name = std::string(kDefaultName);
    PendingPairing request;
    request.id = platform::new_id("pr_");
    request.name = std::move(clean_name);
    // Unlike the name, the origin is not trimmed, only made valid and cut to length.
    request.origin = kit::text::cut_chars(kit::text::to_valid_utf8(origin), kMaxOriginChars);
    request.created_at_ms = config::now_ms();
    request.approved = false;
    runtime.pending_pairing = request;
    return request.id;
}

PairingPoll AppState::poll_pairing(std::string_view id) {
    auto& pending = runtime.pending_pairing;
    if (!pending) return PairingPoll::gone();
    // Expiry is checked before the id, so an expired request is dropped even when the poll carries
    // another id.
    if (age_ms(pending->created_at_ms, config::now_ms()) > kPairingExpiryMs) {
        pending.reset();
        return PairingPoll::gone();
    }
    // A wrong id leaves the request in place for its own poller.
    if (pending->id != id) return PairingPoll::gone();
    if (!pending->approved) return PairingPoll::pending();
    // The approved request is used up on the first poll that sees it, so the token goes out once
    // and later polls read gone.
    pending.reset();
    return PairingPoll::approved(config.pairing_token);
}

std::expected<void, std::string> AppState::approve_pairing(std::string_view id) {
    auto& pending = runtime.pending_pairing;
    // Approving an expired request fails with the same message as an unknown id.
    if (pending && age_ms(pending->created_at_ms, config::now_ms()) > kPairingExpiryMs) pending.reset();
    if (pending && pending->id == id) {
        pending->approved = true;
        return {};
    }
    return std::unexpected(std::string(kPairingExpiredMessage));
}

}  // namespace state

#pragma once
// A group's filter as the AI assistant, the settings and the extension share it
// (`config::AiFilterProfile`): keywords, negative keywords, a match mode, price
// bounds held as decimal texts (empty: no bound) and an optional look-back.
//
// The record accepts any texts; the draft validation judges them before a
// profile is applied. Its JSON forms:
// - text writers: `config::to_json(profile)` keeps the key order keywords,
//   negativeKeywords, matchMode, priceMin, priceMax, lookbackMs (left out when
//   absent), dumped compact for the page and pretty in the settings file;
// - the value writer below, whose keys come in byte order;
// - the readers: `read_filter_profile` below for a value parsed beforehand
//   (object or positional array), and the settings reader for the file.
#include <expected>
#include <string>

#include "config/config.hpp"
#include "kit/json.hpp"

namespace ai {

using config::AiFilterProfile;

// The profile as a JSON value whose keys are in byte order (keywords,
// lookbackMs, matchMode, negativeKeywords, priceMax, priceMin).
kit::json::Value filter_profile_value(const AiFilterProfile& profile);

// An object (keys matched exactly, unknown ones skipped, missing ones at their
// defaults) or an array of at most six members in field order; anything else
// is refused with the reader's sentence.
std::expected<AiFilterProfile, std::string> read_filter_profile(const kit::json::Ordered& value);

}  // namespace ai

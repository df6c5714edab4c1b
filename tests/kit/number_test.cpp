/*
 * Checks kit::number::parse_plus_decimal_u64 against a table. It accepts ASCII decimal digits with
 * at most one leading plus and any leading zeros, up to the u64 maximum, and gives nullopt for
 * overflow, a bare sign, a minus, surrounding spaces, fractions, exponents and non-ASCII digits.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "kit/number.hpp"

TEST(KitNumber, PlusDecimalU64) {
    using kit::number::parse_plus_decimal_u64;
    struct Case {
        std::string text;
        std::optional<std::uint64_t> want;
    };
    const Case cases[] = {
        {"0", 0},
        {"42", 42},
        {"+42", 42},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"-4", std::nullopt},
        {"++4", std::nullopt},
        {" 4", std::nullopt},
        {"4 ", std::nullopt},
        {"4.2", std::nullopt},
        {"1e3", std::nullopt},
        {"\xd9\xa3", std::nullopt},  // Arabic-Indic digit three is not an ASCII digit
    };
    // The quotes around the text make the empty and space-padded cases visible in failure output.
    for (const auto& c : cases) EXPECT_EQ(parse_plus_decimal_u64(c.text), c.want) << "'" << c.text << "'";
}

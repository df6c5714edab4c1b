#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kit::hash {

// Lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view data);

// Lower-case hex SHA-256 over "v1" followed, for each part, by one 0x00 byte and the part.
std::string digest_v1(std::initializer_list<std::string_view> parts);
std::string digest_v1(const std::vector<std::string>& parts);

// 64-bit FNV-1a over the bytes, starting from `seed` as offset basis.
std::uint64_t fnv1a64(std::string_view data, std::uint64_t seed = 0xcbf29ce484222325ULL);

std::string to_hex(const unsigned char* bytes, std::size_t n);

}  // namespace kit::hash

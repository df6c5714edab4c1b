#pragma once
// Identifiers: a kind prefix and a version-4 UUID written as 32 lower-case hex
// digits, drawn from a CSPRNG. Tests may install a deterministic source.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

class IdSource {
public:
    virtual ~IdSource() = default;
    // 32 lower-case hex digits of a version-4 UUID (no dashes).
    virtual std::string uuid_hex() = 0;
};

class RandomIdSource final : public IdSource {
public:
    std::string uuid_hex() override;
};

// Deterministic: the counter in the last digits, version and variant bits set.
class SequentialIdSource final : public IdSource {
public:
    std::string uuid_hex() override;

private:
    std::atomic<std::uint64_t> next_{1};
};

IdSource& ids();
void set_id_source(IdSource* s);  // nullptr restores the random source

class ScopedIdSource {
public:
    explicit ScopedIdSource(IdSource& s) { set_id_source(&s); }
    ~ScopedIdSource() { set_id_source(nullptr); }
    ScopedIdSource(const ScopedIdSource&) = delete;
    ScopedIdSource& operator=(const ScopedIdSource&) = delete;
};

// "<prefix><32 hex>", e.g. new_id("cmd_").
std::string new_id(std::string_view prefix);
// "g_" and the first 8 hex digits of a fresh UUID.
std::string new_group_id();

// `n` bytes from the CSPRNG (getrandom). Aborts only if the kernel refuses.
std::string random_bytes(std::size_t n);
// `n` random bytes as 2n lower-case hex digits.
std::string random_hex(std::size_t n);

}  // namespace platform

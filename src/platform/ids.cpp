/*
 * Produces identifiers from a source that tests can swap: an atomic pointer holds an installed
 * source, else the shared random one is used. Random ids come from getrandom and sequential ids
 * from an atomic counter. Both pass through format_uuid, which sets the version-4 and variant bits
 * before hex encoding.
 */
#include "platform/ids.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "kit/hash.hpp"

namespace platform {
namespace {
RandomIdSource g_random;
std::atomic<IdSource*> g_source{nullptr};

std::string format_uuid(unsigned char b[16]) {
    // Whatever the input, the high nibble of byte 6 becomes 4 (version) and the top two bits of
    // byte 8 become 10 (variant).
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    return kit::hash::to_hex(b, 16);
}
}  // namespace

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked, so the loop resumes where it stopped. Only an
    // interruption is retried; any other failure aborts.
    while (got < n) {
        ssize_t r = getrandom(out.data() + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            std::fputs("getrandom failed\n", stderr);
            std::abort();
        }
        got += static_cast<std::size_t>(r);
    }
    return out;
}

std::string random_hex(std::size_t n) {
    std::string b = random_bytes(n);
    return kit::hash::to_hex(reinterpret_cast<const unsigned char*>(b.data()), b.size());
}

std::string RandomIdSource::uuid_hex() {
    std::string r = random_bytes(16);
    unsigned char b[16];
    for (int i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>(r[static_cast<std::size_t>(i)]);
    return format_uuid(b);
}

std::string SequentialIdSource::uuid_hex() {
    std::uint64_t n = next_.fetch_add(1);
    unsigned char b[16] = {};
    // For n = 1 the hex is 00000001000040008000000000000001, so new_group_id gives g_00000001.
    for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<unsigned char>(n >> (8 * i));
    // Put the counter in the first bytes too, so 8-digit group ids stay distinct.
    for (int i = 0; i < 4; ++i) b[3 - i] = static_cast<unsigned char>(n >> (8 * i));
    return format_uuid(b);
}

IdSource& ids() {
    IdSource* s = g_source.load();
    return s ? *s : g_random;
}

void set_id_source(IdSource* s) { g_source.store(s); }

std::string new_id(std::string_view prefix) { return std::string(prefix) + ids().uuid_hex(); }

std::string new_group_id() { return "g_" + ids().uuid_hex().substr(0, 8); }

}  // namespace platform

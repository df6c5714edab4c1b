/*
 * Computes hex SHA-256 digests through OpenSSL's EVP interface and 64-bit FNV-1a hashes. Sha256
 * owns one digest context: each update feeds it bytes, and hex finalizes it.
 */
#include "kit/hash.hpp"

#include <openssl/evp.h>

#include <memory>

namespace kit::hash {
namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

class Sha256 {
public:
    // Each Sha256 object is used for one digest only, because hex() finalizes the context.
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
    void update(std::string_view d) { EVP_DigestUpdate(ctx_.get(), d.data(), d.size()); }
    std::string hex() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_.get(), out, &len);
        return to_hex(out, len);
    }

private:
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
};

}  // namespace

std::string to_hex(const unsigned char* bytes, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(n * 2, '0');
    for (std::size_t i = 0; i < n; ++i) {
        // The high nibble is written first, so the byte 0xAB becomes "ab".
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return out;
}

std::string sha256_hex(std::string_view data) {
    Sha256 h;
    h.update(data);
    return h.hex();
}

std::string digest_v1(std::initializer_list<std::string_view> parts) {
    Sha256 h;
    h.update("v1");
    for (std::string_view p : parts) {
        // The 0x00 before each part keeps the parts {"ab","c"} and {"a","bc"} from hashing the
        // same.
        h.update(std::string_view("\0", 1));
        h.update(p);
    }
    return h.hex();
}

std::string digest_v1(const std::vector<std::string>& parts) {
    Sha256 h;
    h.update("v1");
    for (const std::string& p : parts) {
        h.update(std::string_view("\0", 1));
        h.update(p);
    }
    return h.hex();
}

std::uint64_t fnv1a64(std::string_view data, std::uint64_t seed) {
    std::uint64_t h = seed;
    for (unsigned char c : data) {
        h ^= c;
        // XOR comes before the multiply, which is the FNV-1a order. Unsigned overflow wraps modulo
        // 2^64.
        h *= 0x100000001b3ULL;
    }
    return h;
}

}  // namespace kit::hash

#pragma once

// The cryptographic primitives of the backup engine, all from OpenSSL 3: AES-256-GCM sealed boxes in their
// combined form (12-byte random nonce, ciphertext, 16-byte tag), incremental SHA-256, the system's secure
// random generator and a constant-time comparison. Nothing here keeps state between calls except the
// per-object cipher and digest contexts; objects are used by one thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

struct evp_cipher_ctx_st;
struct evp_md_ctx_st;

namespace tessaril::backup {

using Bytes = std::vector<std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;

inline constexpr std::size_t gcmNonceLength = 12;
inline constexpr std::size_t gcmTagLength = 16;
inline constexpr std::size_t sealedBoxOverhead = gcmNonceLength + gcmTagLength;  // 28

// The random generator reported a failure; there is never a fallback source.
class RandomGeneratorError : public std::runtime_error {
public:
    RandomGeneratorError() : std::runtime_error("the secure random generator failed") {}
};

// An OpenSSL call other than an authentication check failed.
class CryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Fills the buffer from RAND_bytes; throws RandomGeneratorError when the generator reports a failure.
void secureRandomBytes(std::uint8_t* buffer, std::size_t count);

// True when both spans have the same length and the same bytes; the time does not depend on where the
// first difference lies (CRYPTO_memcmp).
bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Overwrites memory in a way the optimiser keeps (OPENSSL_cleanse).
void secureWipe(void* pointer, std::size_t count);

// AES-256-GCM with one 32-byte key. seal() draws a fresh random nonce for every box; open() checks the
// tag before any plaintext is handed out.
class GcmCipher {
public:
    explicit GcmCipher(std::span<const std::uint8_t> key);  // key must be 32 bytes (std::invalid_argument)
    ~GcmCipher();
    GcmCipher(const GcmCipher&) = delete;
    GcmCipher& operator=(const GcmCipher&) = delete;

    // Writes nonce || ciphertext || tag (plaintext.size() + 28 bytes) to `sealed`.
    void seal(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad, std::uint8_t* sealed);
    Bytes seal(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad);
    // Opens a combined box into `plaintext` (sealed.size() - 28 bytes). False when the box is shorter than
    // 28 bytes or does not authenticate; `plaintext` then holds nothing usable.
    // `plaintext` may be sealed.data() + 12 (decryption in place).
    bool open(std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad, std::uint8_t* plaintext);

private:
    std::array<std::uint8_t, 32> key_;
    evp_cipher_ctx_st* context_ = nullptr;
};

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::span<const std::uint8_t> bytes);
    void update(const void* bytes, std::size_t count);
    Digest finish();

    static Digest of(std::span<const std::uint8_t> bytes);

private:
    evp_md_ctx_st* context_ = nullptr;
};

std::string hexDigits(std::span<const std::uint8_t> bytes);

}  // namespace tessaril::backup

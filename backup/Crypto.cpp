/*
 * Wraps OpenSSL's EVP interface for sealed boxes, hashing, random bytes, comparison and wiping. A
 * cipher object keeps its key and one context, and starts that context anew for every box with
 * nonce, additional data, text and tag, in that order. Hashing runs from construction through
 * updates to one finish. Failures while sealing or hashing throw, whereas opening a box answers
 * false for a failure at any step.
 */
#include "backup/Crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>

namespace tessaril::backup {

// RAND_bytes takes an int count, so a larger request is split into pieces of at most INT_MAX. A
// count of zero draws nothing and succeeds.
void secureRandomBytes(std::uint8_t* buffer, std::size_t count) {
    while (count > 0) {
        const int chunk = count > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(count);
        if (RAND_bytes(buffer, chunk) != 1) throw RandomGeneratorError();
        buffer += chunk;
        count -= static_cast<std::size_t>(chunk);
    }
}

bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return false;
    // An empty span may have a null data pointer, so it is answered before the pointers are used.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void secureWipe(void* pointer, std::size_t count) {
    if (pointer != nullptr && count > 0) OPENSSL_cleanse(pointer, count);
}

GcmCipher::GcmCipher(std::span<const std::uint8_t> key) {
    if (key.size() != key_.size()) throw std::invalid_argument("AES-256-GCM needs a 32-byte key");
    std::memcpy(key_.data(), key.data(), key_.size());
    context_ = EVP_CIPHER_CTX_new();
    if (context_ == nullptr) {
        // A constructor that throws never gets its destructor run, so the key copy has to be wiped
        // here.
        secureWipe(key_.data(), key_.size());
        throw CryptoError("EVP_CIPHER_CTX_new failed");
    }
}

GcmCipher::~GcmCipher() {
    EVP_CIPHER_CTX_free(context_);
    secureWipe(key_.data(), key_.size());
}

namespace {

// A null output pointer tells OpenSSL that the input is additional data. This must come after the
// nonce is set and before any text. Pieces of at most 2^30 bytes fit the int length, and empty
// data passes as success.
bool feedAAD(EVP_CIPHER_CTX* context, std::span<const std::uint8_t> aad, bool encrypt) {
    std::size_t offset = 0;
    while (offset < aad.size()) {
        const int chunk = static_cast<int>(std::min<std::size_t>(aad.size() - offset, 1u << 30));
        int written = 0;
        const int ok = encrypt ? EVP_EncryptUpdate(context, nullptr, &written, aad.data() + offset, chunk)
                               : EVP_DecryptUpdate(context, nullptr, &written, aad.data() + offset, chunk);
        if (ok != 1) return false;
        offset += static_cast<std::size_t>(chunk);
    }
    return true;
}

}  // namespace

// For 5 bytes of plaintext the nonce takes offsets 0 to 11, the ciphertext 12 to 16 and the tag 17
// to 32, 33 bytes in all. The caller's buffer must hold that much, as nothing here can check it.
void GcmCipher::seal(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad, std::uint8_t* sealed) {
    std::uint8_t* nonce = sealed;
    std::uint8_t* ciphertext = sealed + gcmNonceLength;
    std::uint8_t* tag = ciphertext + plaintext.size();
    secureRandomBytes(nonce, gcmNonceLength);
    // Passing cipher, key and nonce together resets the context, so nothing of an earlier box
    // carries over. GCM's default nonce length of 12 matches gcmNonceLength.
    if (EVP_EncryptInit_ex(context_, EVP_aes_256_gcm(), nullptr, key_.data(), nonce) != 1)
        throw CryptoError("AES-GCM set-up failed");
    if (!feedAAD(context_, aad, true)) throw CryptoError("AES-GCM additional data failed");
    std::size_t offset = 0;
    while (offset < plaintext.size()) {
        const int chunk = static_cast<int>(std::min<std::size_t>(plaintext.size() - offset, 1u << 30));
        int written = 0;
        if (EVP_EncryptUpdate(context_, ciphertext + offset, &written, plaintext.data() + offset, chunk) != 1)
            throw CryptoError("AES-GCM encryption failed");
        offset += static_cast<std::size_t>(written);
    }
    int finalWritten = 0;
    // GCM adds no bytes here, but this call completes the tag, so the tag can only be fetched
    // afterwards.
    if (EVP_EncryptFinal_ex(context_, ciphertext + offset, &finalWritten) != 1)
        throw CryptoError("AES-GCM encryption failed");
    if (EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(gcmTagLength), tag) != 1)
        throw CryptoError("AES-GCM tag failed");
}

Bytes GcmCipher::seal(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad) {
    Bytes sealed(plaintext.size() + sealedBoxOverhead);
    seal(plaintext, aad, sealed.data());
    return sealed;
}

bool GcmCipher::open(std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad, std::uint8_t* plaintext) {
    // Without this check the subtraction below would wrap around. Exactly 28 bytes is a valid box
    // with empty plaintext.
    if (sealed.size() < sealedBoxOverhead) return false;
    const std::size_t length = sealed.size() - sealedBoxOverhead;
    const std::uint8_t* nonce = sealed.data();
    const std::uint8_t* ciphertext = nonce + gcmNonceLength;
    std::uint8_t tag[gcmTagLength];
    // The control call takes a non-const pointer, hence a local copy of the tag.
    std::memcpy(tag, ciphertext + length, gcmTagLength);
    if (EVP_DecryptInit_ex(context_, EVP_aes_256_gcm(), nullptr, key_.data(), nonce) != 1) return false;
    if (!feedAAD(context_, aad, false)) return false;
    std::size_t offset = 0;
    while (offset < length) {
        const int chunk = static_cast<int>(std::min<std::size_t>(length - offset, 1u << 30));
        int written = 0;
        if (EVP_DecryptUpdate(context_, plaintext + offset, &written, ciphertext + offset, chunk) != 1) return false;
        offset += static_cast<std::size_t>(written);
    }
    // The expected tag must be set before the final call, which does the comparison. Decrypted
    // bytes are already in the caller's buffer by then, so only a true result makes them usable.
    if (EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(gcmTagLength), tag) != 1) return false;
    int finalWritten = 0;
    return EVP_DecryptFinal_ex(context_, plaintext + offset, &finalWritten) == 1;
}

Sha256::Sha256() {
    context_ = EVP_MD_CTX_new();
    // Both failures share one branch because EVP_MD_CTX_free accepts null.
    if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(context_);
        throw CryptoError("SHA-256 set-up failed");
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(std::span<const std::uint8_t> bytes) { update(bytes.data(), bytes.size()); }

void Sha256::update(const void* bytes, std::size_t count) {
    if (count == 0) return;
    if (EVP_DigestUpdate(context_, bytes, count) != 1) throw CryptoError("SHA-256 update failed");
}

// The context is not initialised again, so an object yields one digest and takes no updates
// afterwards.
Digest Sha256::finish() {
    Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_, digest.data(), &length) != 1 || length != digest.size())
        throw CryptoError("SHA-256 final failed");
    return digest;
}

Digest Sha256::of(std::span<const std::uint8_t> bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finish();
}

// High half first: byte 0xA3 gives "a3", and a 32-byte digest gives 64 characters.
std::string hexDigits(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 15]);
    }
    return text;
}

}  // namespace tessaril::backup

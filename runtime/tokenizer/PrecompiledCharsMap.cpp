#include <cstring>

#include "runtime/tokenizer/Components.hpp"
#include "runtime/tokenizer/Utf8.hpp"

// The normalisation rules of a SentencePiece model, compiled into one blob: a little-endian 32-bit
// size of a double-array trie, the trie's 32-bit units, then the replacement strings, each ended by
// a NUL byte. The trie maps UTF-8 byte sequences to offsets of replacements. Normalising walks the
// text; at each position the longest rule that matches replaces the matched bytes, and a position
// without a rule keeps its character.

namespace tessaril::tokenizer::detail {

namespace {

std::uint32_t readLittleEndian32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return std::uint32_t(u[0]) | (std::uint32_t(u[1]) << 8) | (std::uint32_t(u[2]) << 16) | (std::uint32_t(u[3]) << 24);
}

// Fields of one double-array unit.
bool hasLeaf(std::uint32_t unit) { return (unit >> 8) & 1; }
std::uint32_t value(std::uint32_t unit) { return unit & ((1u << 31) - 1); }
std::uint32_t label(std::uint32_t unit) { return unit & ((1u << 31) | 0xFF); }
std::uint32_t offset(std::uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); }

}  // namespace

PrecompiledCharsMap::PrecompiledCharsMap(std::string blob) : blob_(std::move(blob)) {
    if (blob_.size() < 4) malformed("precompiled_charsmap is too short");
    const std::uint32_t trieBytes = readLittleEndian32(blob_.data());
    if (trieBytes % 4 != 0 || trieBytes == 0 || trieBytes > blob_.size() - 4) {
        malformed("precompiled_charsmap has an invalid trie size");
    }
    units_.resize(trieBytes / 4);
    for (std::size_t i = 0; i < units_.size(); ++i) units_[i] = readLittleEndian32(blob_.data() + 4 + i * 4);
    normalized_ = std::string_view(blob_).substr(4 + trieBytes);
}

std::pair<std::size_t, std::size_t> PrecompiledCharsMap::longestMatch(std::string_view text) const {
    std::pair<std::size_t, std::size_t> best{0, 0};
    std::size_t node = 0;
    std::uint32_t unit = units_[0];
    node ^= offset(unit);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0) break;
        node ^= c;
        if (node >= units_.size()) break;
        unit = units_[node];
        if (label(unit) != c) break;
        node ^= offset(unit);
        if (node >= units_.size()) break;
        if (hasLeaf(unit)) {
            const std::uint32_t v = value(units_[node]);
            if (v < normalized_.size()) best = {i + 1, v};
        }
    }
    return best;
}

std::string PrecompiledCharsMap::normalize(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto [length, replacement] = longestMatch(text.substr(pos));
        if (length > 0) {
            const std::size_t end = normalized_.find('\0', replacement);
            const std::string_view rule =
                normalized_.substr(replacement, end == std::string_view::npos ? std::string_view::npos : end - replacement);
            // Rules come from the file: keep the output valid UTF-8 whatever they hold.
            out.append(utf8::isValid(rule) ? std::string(rule) : utf8::toValidLossy(rule));
            pos += length;
            continue;
        }
        std::size_t n = utf8::sequenceLength(text, pos);
        if (n == 0) {
            out.append("\xEF\xBF\xBD");
            n = 1;
        } else {
            out.append(text.substr(pos, n));
        }
        pos += n;
    }
    return out;
}

std::string base64Decode(std::string_view text) {
    static const std::array<int, 256> table = [] {
        std::array<int, 256> t{};
        t.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
        return t;
    }();
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t buffer = 0;
    int bits = 0;
    std::size_t padding = 0;
    for (char c : text) {
        if (c == '=') {
            ++padding;
            continue;
        }
        if (c == '\n' || c == '\r') continue;
        const int v = table[static_cast<unsigned char>(c)];
        if (v < 0 || padding > 0) malformed("precompiled_charsmap is not base64");
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    if (padding > 2) malformed("precompiled_charsmap is not base64");
    return out;
}

}  // namespace tessaril::tokenizer::detail

/*
 * Converts a 32-byte master key to and from two text forms, a small JSON document and a single
 * line with dashes, both carrying the key and its checksum in Base58. The two readers differ only
 * in how they split their input into format, key and checksum; both end in
 * validateRecoveryKeyDocument, which alone decides whether the parts are accepted. The two writers
 * share the same Base58 and checksum helpers, so a change to either helper makes existing
 * documents unreadable. Failures are thrown as RecoveryKeyCodecError, except that base58Decode
 * reports a bad character by returning false.
 */
#include "backup/RecoveryKeyCodec.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <set>

namespace tessaril::backup {

namespace {

constexpr std::string_view base58Alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Has an entry for each possible byte, so a lookup needs no range check: '1' gives 0, 'z' gives 57
// and '0' gives -1. The index is cast to unsigned char because a plain char may be negative.
const std::array<int, 256>& base58DecodeTable() {
    static const std::array<int, 256> table = [] {
        std::array<int, 256> t{};
        t.fill(-1);
        for (std::size_t i = 0; i < base58Alphabet.size(); ++i) t[static_cast<unsigned char>(base58Alphabet[i])] = static_cast<int>(i);
        return t;
    }();
    return table;
}

// Counts Unicode scalars of UTF-8 text (continuation bytes are not counted).
std::size_t scalarCount(std::string_view text) {
    std::size_t count = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    return count;
}

// The caller must pass an index inside the text. On a match, length is the byte size of the
// whitespace character; otherwise it is 1.
bool isUnicodeWhitespace(std::string_view text, std::size_t at, std::size_t& length) {
    const auto byte = static_cast<unsigned char>(text[at]);
    length = 1;
    if (byte == ' ' || (byte >= 0x09 && byte <= 0x0D)) return true;
    auto match = [&](std::string_view sequence) {
        // Near the end substr returns a shorter piece, which cannot equal the sequence, so nothing
        // is read past the text.
        if (text.substr(at, sequence.size()) == sequence) {
            length = sequence.size();
            return true;
        }
        return false;
    };
    // NEL, NBSP, OGHAM SPACE, EN QUAD..HAIR SPACE, LINE/PARAGRAPH SEPARATOR, NARROW NBSP, MMSP, IDEOGRAPHIC SPACE
    if (match("\xC2\x85") || match("\xC2\xA0") || match("\xE1\x9A\x80") || match("\xE2\x80\xA8") ||
        match("\xE2\x80\xA9") || match("\xE2\x80\xAF") || match("\xE2\x81\x9F") || match("\xE3\x80\x80"))
        return true;
    // Covers U+2000 to U+200A, which share two leading bytes and differ only in the third, 0x80 to
    // 0x8A.
    if (text.substr(at, 2) == "\xE2\x80" && at + 2 < text.size()) {
        const auto third = static_cast<unsigned char>(text[at + 2]);
        if (third >= 0x80 && third <= 0x8A) {
            length = 3;
            return true;
        }
    }
    return false;
}

// Returns a view into the caller's text, so that text must outlive the result. Input of nothing
// but whitespace gives an empty view.
std::string_view trimWhitespace(std::string_view text) {
    std::size_t start = 0;
    std::size_t length = 0;
    while (start < text.size() && isUnicodeWhitespace(text, start, length)) start += length;
    std::size_t end = text.size();
    while (end > start) {
        // Step back over one UTF-8 scalar and test it.
        std::size_t begin = end - 1;
        while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
        // The match must end exactly at end. For 'a' followed by C2 A0, end is 3 and begin steps
        // back to 1; the match is 2 bytes long, so end becomes 1.
        if (isUnicodeWhitespace(text, begin, length) && begin + length == end) {
            end = begin;
        } else {
            break;
        }
    }
    return text.substr(start, end - start);
}

}  // namespace

std::string RecoveryKeyCodecError::localizedDescription() const {
    const std::string language = L10n::currentLanguageCode();
    auto templated = [&](const char* key, const std::string& argument) {
        return L10n::fillPlaceholders(L10n::localizedTemplate(key, language, {argument}), {argument});
    };
    switch (case_) {
    case Case::unsupportedFormat: return templated("backup.keyFormat", format_);
    case Case::invalidMasterKeyLength: return templated("backup.recoveryKeyLength", std::to_string(length_));
    case Case::invalidDocument: return L10n::localizedString("恢复密钥文件不是有效的 DWRK1 JSON。", language);
    case Case::invalidBase58: return L10n::localizedString("恢复密钥包含无效的 Base58 字符。", language);
    case Case::checksumMismatch: return L10n::localizedString("恢复密钥校验失败，文件可能已损坏或被修改。", language);
    case Case::invalidPortableText: return L10n::localizedString("恢复密钥文本格式无效。", language);
    }
    return {};
}

void requireMasterKeyLength(std::span<const std::uint8_t> key) {
    if (key.size() != 32) throw RecoveryKeyCodecError::invalidMasterKeyLength(static_cast<std::int64_t>(key.size()));
}

// Treats the bytes as one big number and keeps its base 58 digits lowest first. Each new byte
// multiplies the number by 256 and adds itself. Leading zero bytes do not change the number, so
// each is written as a '1'. For 00 01 00 the digits become 24 and 4 (4 * 58 + 24 = 256), and the
// text is "15R".
std::string base58Encode(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {};
    std::size_t zeros = 0;
    while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
    // One byte needs about 1.366 Base58 digits; 69/50 is 1.38, and the extra 1 covers rounding
    // down. A 32-byte key gets 45 places and needs at most 44.
    std::vector<std::uint8_t> digits(bytes.size() * 69 / 50 + 1, 0);
    std::size_t used = 0;
    for (std::size_t i = zeros; i < bytes.size(); ++i) {
        std::uint32_t carry = bytes[i];
        for (std::size_t j = 0; j < used; ++j) {
            carry += static_cast<std::uint32_t>(digits[j]) * 256;
            digits[j] = static_cast<std::uint8_t>(carry % 58);
            carry /= 58;
        }
        while (carry > 0) {
            digits[used++] = static_cast<std::uint8_t>(carry % 58);
            carry /= 58;
        }
    }
    std::string text(zeros, '1');
    // Digits are stored lowest first, so they are written out from the back.
    for (std::size_t j = used; j > 0; --j) text.push_back(base58Alphabet[digits[j - 1]]);
    secureWipe(digits.data(), digits.size());
    return text;
}

// Reverses base58Encode: "15R" gives one zero byte for the '1', then 4 * 58 + 24 = 256, which is
// 01 00. Empty text succeeds with empty output, so callers must check the length themselves. On
// failure the output is left empty.
bool base58Decode(std::string_view text, Bytes& out) {
    out.clear();
    if (text.empty()) return true;
    std::size_t zeros = 0;
    while (zeros < text.size() && text[zeros] == '1') ++zeros;
    // One character carries about 0.7322 bytes, so 733/1000 rounds slightly up. A text of 44
    // characters gets 33 places.
    std::vector<std::uint8_t> digits(text.size() * 733 / 1000 + 1, 0);
    std::size_t used = 0;
    const auto& table = base58DecodeTable();
    for (std::size_t i = zeros; i < text.size(); ++i) {
        const int index = table[static_cast<unsigned char>(text[i])];
        if (index < 0) {
            // The digits read so far may be part of a key, so they are wiped on this exit too.
            secureWipe(digits.data(), digits.size());
            return false;
        }
        std::uint32_t carry = static_cast<std::uint32_t>(index);
        for (std::size_t j = 0; j < used; ++j) {
            carry += static_cast<std::uint32_t>(digits[j]) * 58;
            digits[j] = static_cast<std::uint8_t>(carry % 256);
            carry /= 256;
        }
        while (carry > 0) {
            digits[used++] = static_cast<std::uint8_t>(carry % 256);
            carry /= 256;
        }
    }
    out.assign(zeros, 0);
    for (std::size_t j = used; j > 0; --j) out.push_back(digits[j - 1]);
    secureWipe(digits.data(), digits.size());
    return true;
}

// Hashes the tag, one separator byte and then the key. The prefix ties the digest to this use, so
// a plain SHA-256 of the key does not match. Writers and the validator have to feed the same
// order.
Digest recoveryKeyChecksum(std::span<const std::uint8_t> masterKey) {
    Sha256 hash;
    hash.update(recoveryKeyDomainTag.data(), recoveryKeyDomainTag.size());
    hash.update(&recoveryKeyDomainSeparator, 1);
    hash.update(masterKey);
    return hash.finish();
}

std::string portableRecoveryKeyText(std::span<const std::uint8_t> masterKey) {
    requireMasterKeyLength(masterKey);
    // Base58 has no '-', so the dashes cannot occur inside the two encoded fields when the text is
    // split again.
    return std::string(recoveryKeyFormatTag) + "-" + base58Encode(masterKey) + "-" + base58Encode(recoveryKeyChecksum(masterKey));
}

// The decoder accepts exactly these three members in any order, so a fourth one added here would
// make it refuse the document.
std::string encodeRecoveryKeyDocument(std::span<const std::uint8_t> masterKey) {
    requireMasterKeyLength(masterKey);
    // Base58 texts and the tag hold no character that JSON escapes.
    return "{\n  \"checksum\" : \"" + base58Encode(recoveryKeyChecksum(masterKey)) + "\",\n  \"format\" : \"" +
           std::string(recoveryKeyFormatTag) + "\",\n  \"masterKey\" : \"" + base58Encode(masterKey) + "\"\n}\n";
}

RecoveryKeyMaterial validateRecoveryKeyDocument(const RecoveryKeyDocument& document) {
    // Tested first so that an unknown format is reported as such and not as a Base58 or length
    // error.
    if (document.format != recoveryKeyFormatTag) throw RecoveryKeyCodecError::unsupportedFormat(document.format);
    RecoveryKeyMaterial material;
    if (!base58Decode(document.masterKey, material.masterKey)) throw RecoveryKeyCodecError(RecoveryKeyCodecError::Case::invalidBase58);
    Bytes checksum;
    if (!base58Decode(document.checksum, checksum)) throw RecoveryKeyCodecError(RecoveryKeyCodecError::Case::invalidBase58);
    requireMasterKeyLength(material.masterKey);
    const Digest expected = recoveryKeyChecksum(material.masterKey);
    // A wrong but legal character that still decodes to 32 bytes passes everything above and is
    // caught here.
    if (!constantTimeEqual(expected, checksum)) throw RecoveryKeyCodecError(RecoveryKeyCodecError::Case::checksumMismatch);
    material.format = document.format;
    return material;
}

RecoveryKeyMaterial decodeRecoveryKeyDocument(std::string_view data) {
    using Case = RecoveryKeyCodecError::Case;
    // The limit is in bytes and is applied before parsing, so oversized input is never parsed.
    if (data.size() > recoveryKeyDocumentLimit) throw RecoveryKeyCodecError(Case::invalidDocument);
    // Track the keys of every object so that a repeated key is refused rather than silently replaced.
    std::vector<std::set<std::string>> keyStack;
    bool duplicate = false;
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(
            data.begin(), data.end(),
            [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
                if (event == nlohmann::json::parse_event_t::object_start) keyStack.emplace_back();
                if (event == nlohmann::json::parse_event_t::object_end && !keyStack.empty()) keyStack.pop_back();
                // Each open object has its own key set, so the same name at two depths is no
                // repeat. Parsing goes on after a repeat; the flag is examined afterwards, because
                // the finished object would no longer show it.
                if (event == nlohmann::json::parse_event_t::key && !keyStack.empty() &&
                    !keyStack.back().insert(parsed.get<std::string>()).second)
                    duplicate = true;
                // Returning true keeps the value; false would drop it from the result.
                return true;
            });
    } catch (const nlohmann::json::exception&) {
        throw RecoveryKeyCodecError(Case::invalidDocument);
    }
    // With exactly three members here and all three names required below, no unknown member can
    // slip through.
    if (duplicate || !json.is_object() || json.size() != 3) throw RecoveryKeyCodecError(Case::invalidDocument);
    RecoveryKeyDocument document;
    for (const char* key : {"format", "masterKey", "checksum"})
        if (!json.contains(key) || !json.at(key).is_string()) throw RecoveryKeyCodecError(Case::invalidDocument);
    document.format = json.at("format").get<std::string>();
    document.masterKey = json.at("masterKey").get<std::string>();
    document.checksum = json.at("checksum").get<std::string>();
    return validateRecoveryKeyDocument(document);
}

RecoveryKeyMaterial parseRecoveryKeyText(std::string_view text) {
    using Case = RecoveryKeyCodecError::Case;
    // Counts characters, not bytes, and does so before trimming, so surrounding whitespace uses up
    // the limit too.
    if (scalarCount(text) > recoveryKeyTextLimit) throw RecoveryKeyCodecError(Case::invalidPortableText);
    const std::string_view trimmed = trimWhitespace(text);
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    // Empty fields are kept: "A--C" still gives three. With a valid format and checksum field, the
    // empty key then decodes to zero bytes and fails the length check.
    for (;;) {
        const std::size_t dash = trimmed.find('-', start);
        if (dash == std::string_view::npos) {
            fields.push_back(trimmed.substr(start));
            break;
        }
        fields.push_back(trimmed.substr(start, dash - start));
        start = dash + 1;
    }
    if (trimmed.empty() || fields.size() != 3) throw RecoveryKeyCodecError(Case::invalidPortableText);
    // The order is format, key, checksum, as portableRecoveryKeyText writes it, and it has to
    // match the member order of RecoveryKeyDocument.
    return validateRecoveryKeyDocument({std::string(fields[0]), std::string(fields[1]), std::string(fields[2])});
}

}  // namespace tessaril::backup

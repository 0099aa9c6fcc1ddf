#include "app/backup/TypedRecoveryKey.hpp"

namespace tessaril::backupfacet {

backup::RecoveryKeyMaterial parseTypedRecoveryKey(std::string_view text) {
    using backup::RecoveryKeyCodecError;
    if (!text.empty() && text.front() == '{') return backup::decodeRecoveryKeyDocument(text);
    const auto dash = text.find('-');
    const bool twoFields = dash != std::string_view::npos && text.find('-', dash + 1) == std::string_view::npos;
    // Only the short shown form is read here; everything else (and any text too long to be a key) is the codec's.
    if (!twoFields || text.size() > backup::recoveryKeyTextLimit) return backup::parseRecoveryKeyText(text);
    const auto format = text.substr(0, dash);
    if (format != backup::recoveryKeyFormatTag) throw RecoveryKeyCodecError::unsupportedFormat(std::string(format));
    backup::RecoveryKeyMaterial material;
    if (!backup::base58Decode(text.substr(dash + 1), material.masterKey))
        throw RecoveryKeyCodecError(RecoveryKeyCodecError::Case::invalidBase58);
    backup::requireMasterKeyLength(material.masterKey);
    material.format = std::string(format);
    return material;
}

}  // namespace tessaril::backupfacet

// libFuzzer entry for the recovery-key readers: the JSON document and the portable text. Any input either
// decodes to a 32-byte key whose document decodes back to it, or throws RecoveryKeyCodecError.
#include "backup/RecoveryKeyCodec.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tessaril::backup;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (int form = 0; form < 2; ++form) {
        try {
            const RecoveryKeyMaterial material = form == 0 ? decodeRecoveryKeyDocument(text) : parseRecoveryKeyText(text);
            if (material.masterKey.size() != 32) std::abort();
            if (!(decodeRecoveryKeyDocument(encodeRecoveryKeyDocument(material.masterKey)) == material)) std::abort();
        } catch (const RecoveryKeyCodecError&) {
        }
    }
    return 0;
}

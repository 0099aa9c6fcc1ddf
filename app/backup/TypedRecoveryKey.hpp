#pragma once

// The recovery key as a person types or pastes it into the restore wizard. Pure computation.

#include <string_view>

#include "backup/RecoveryKeyCodec.hpp"

namespace tessaril::backupfacet {

// `text` is already trimmed. Accepts a key document (text beginning "{"), the portable text
// "DWRK1-<key>-<checksum>", and the key as the backup settings show it, "DWRK1-<key>": that form carries no
// checksum, so a mistyped key is only found out when it fails to open the backup. Throws
// backup::RecoveryKeyCodecError.
backup::RecoveryKeyMaterial parseTypedRecoveryKey(std::string_view text);

}  // namespace tessaril::backupfacet

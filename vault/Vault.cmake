# The vault store library: opening, records, errors, helpers, start-up recovery.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VAULT_ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(VAULT_EXIV2 REQUIRED IMPORTED_TARGET exiv2)
pkg_check_modules(VAULT_HEIF REQUIRED IMPORTED_TARGET libheif)
find_package(nlohmann_json REQUIRED)

tessaril_add_library(tessaril_vault
  SOURCES Records.cpp StoreHelpers.cpp FileManager.cpp StoreErrors.cpp VaultStore.cpp StartupRecovery.cpp
    IndexLookups.cpp ProcessingJobs.cpp ProcessingSteps.cpp
    UsageEventStore.cpp UsageEvents.cpp Meanings.cpp ReadingPositions.cpp TagNames.cpp Tags.cpp Links.cpp GraphLayout.cpp SemanticLinkJobs.cpp SemanticLinkScoring.cpp SpeechVoices.cpp BundledGuides.cpp
  PUBLIC_LIBS tessaril_speech_voice_checks tessaril_sqlite tessaril_vault_migrations tessaril_vault_index_helpers tessaril_index_model tessaril_platform tessaril_localization
  PRIVATE_LIBS PkgConfig::VAULT_ICU PkgConfig::VAULT_EXIV2 PkgConfig::VAULT_HEIF nlohmann_json::nlohmann_json)

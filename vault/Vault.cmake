# The vault store library: opening, records, errors, helpers, start-up recovery.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VAULT_ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(VAULT_EXIV2 REQUIRED IMPORTED_TARGET exiv2)
pkg_check_modules(VAULT_HEIF REQUIRED IMPORTED_TARGET libheif)
find_package(nlohmann_json REQUIRED)

set(TESSARIL_VAULT_SOURCES
  Records.cpp StoreHelpers.cpp FileManager.cpp StoreErrors.cpp)
if(TARGET tessaril_vault_migrations)
  list(APPEND TESSARIL_VAULT_SOURCES VaultStore.cpp StartupRecovery.cpp)
endif()

tessaril_add_library(tessaril_vault
  SOURCES ${TESSARIL_VAULT_SOURCES}
  PUBLIC_LIBS tessaril_sqlite tessaril_platform tessaril_localization
  PRIVATE_LIBS PkgConfig::VAULT_ICU PkgConfig::VAULT_EXIV2 PkgConfig::VAULT_HEIF nlohmann_json::nlohmann_json)
if(TARGET tessaril_vault_migrations)
  target_link_libraries(tessaril_vault PUBLIC tessaril_vault_migrations)
endif()

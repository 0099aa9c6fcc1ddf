# The vault store library: one class, VaultStore (top of this folder), whose operations are grouped by the
# area of the store they touch. Each area is a sub-folder with its record types and its operations.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VAULT_ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(VAULT_EXIV2 REQUIRED IMPORTED_TARGET exiv2)
pkg_check_modules(VAULT_HEIF REQUIRED IMPORTED_TARGET libheif)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)

# Opening, shared records and errors, statement helpers, start-up recovery and sequence.
set(TESSARIL_VAULT_STORE_SOURCES
  VaultStore.cpp Records.cpp StoreErrors.cpp StoreHelpers.cpp UnicodeText.cpp StartupRecovery.cpp
  FullTextRows.cpp UnsettledWorkGate.cpp)

# files/: managed paths, item records, listing and manual order, folders, import, reconciliation, the watcher,
# notes and their journal, rename, trash.
set(TESSARIL_VAULT_FILES_SOURCES
  ManagedFileNaming.cpp ManagedPaths.cpp ManagedPathOperations.cpp FileTreeWalk.cpp FileCopier.cpp FileManager.cpp
  RecordOrderings.cpp FileFacts.cpp ItemRecords.cpp FolderSync.cpp IdentityMarkerMemo.cpp Reconciliation.cpp
  UnrecordedFiles.cpp ManualOrder.cpp
  BrowserPages.cpp DirectorySizes.cpp FolderOperations.cpp Import.cpp SingleFileImport.cpp FolderWatcher.cpp
  Notes.cpp Trash.cpp Rename.cpp MonthFolderUpgrade.cpp)
list(TRANSFORM TESSARIL_VAULT_FILES_SOURCES PREPEND files/)

# index/: parsed documents, chunks and embeddings, searches, processing jobs and steps, summaries, visual
# descriptions, importance, item cards.
set(TESSARIL_VAULT_INDEX_SOURCES
  IndexLookups.cpp IndexSupport.cpp ParsedDocuments.cpp ChunksAndEmbeddings.cpp ItemCards.cpp
  SearchConditions.cpp SearchQueries.cpp SearchMetadata.cpp SearchFolding.cpp VectorDistance.cpp VectorTableScan.cpp
  ProcessingJobs.cpp ProcessingSteps.cpp ProcessingRecovery.cpp
  SummaryJobs.cpp SummaryRequests.cpp VisualDescriptions.cpp Importance.cpp)
list(TRANSFORM TESSARIL_VAULT_INDEX_SOURCES PREPEND index/)
# The distances must round exactly as the vector extension's do: no fused multiply-add.
set_source_files_properties(index/VectorDistance.cpp PROPERTIES COMPILE_OPTIONS "-ffp-contract=off")

# organisation/: meanings, tags, links and semantic links, graph layout, reading positions, voices, usage
# events, bundled guides.
set(TESSARIL_VAULT_ORGANISATION_SOURCES
  Meanings.cpp TagNames.cpp Tags.cpp Links.cpp SemanticLinkJobs.cpp SemanticLinkRuns.cpp SemanticLinkScoring.cpp
  GraphLayout.cpp ReadingPositions.cpp SpeechVoices.cpp SpeechVoiceChecks.cpp VoicePlayback.cpp
  UsageEventStore.cpp UsageEvents.cpp BundledGuides.cpp)
list(TRANSFORM TESSARIL_VAULT_ORGANISATION_SOURCES PREPEND organisation/)

# sharing/, phone/, backup/, relay/: share packages, phone import batches, the backup journal, gate and
# recovery import, AI relay records and the relay document.
set(TESSARIL_VAULT_EXCHANGE_SOURCES
  sharing/ShareRecords.cpp sharing/SharePackages.cpp sharing/ShareFiles.cpp sharing/ShareImageTypes.cpp
  sharing/ShareRequestScanning.cpp
  phone/PhoneImportBatches.cpp
  backup/BackupRecords.cpp backup/BackupJournal.cpp backup/BackupGate.cpp backup/RecoveryImport.cpp
  relay/RelayRecords.cpp relay/RelayDocument.cpp)

tessaril_add_library(tessaril_vault
  SOURCES ${TESSARIL_VAULT_STORE_SOURCES} ${TESSARIL_VAULT_FILES_SOURCES} ${TESSARIL_VAULT_INDEX_SOURCES}
    ${TESSARIL_VAULT_ORGANISATION_SOURCES} ${TESSARIL_VAULT_EXCHANGE_SOURCES}
  PUBLIC_LIBS tessaril_markdown_parser tessaril_sqlite tessaril_vault_migrations tessaril_vault_index_helpers
    tessaril_vault_model tessaril_assistant_wire tessaril_platform tessaril_localization
  PRIVATE_LIBS PkgConfig::VAULT_ICU PkgConfig::VAULT_EXIV2 PkgConfig::VAULT_HEIF nlohmann_json::nlohmann_json
    OpenSSL::Crypto)
# Sources whose file-local helpers share a name with another source of the same target compile alone.
set_source_files_properties(files/SingleFileImport.cpp index/VisualDescriptions.cpp organisation/SemanticLinkJobs.cpp
  files/Trash.cpp organisation/SemanticLinkRuns.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

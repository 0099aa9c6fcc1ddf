# Files and folders: managed paths, item records, reconciliation, folders, imports, pages, the watcher.
set(TESSARIL_VAULT_FILES_SOURCES
  UnicodeText.cpp ManagedFileNaming.cpp ManagedPaths.cpp ManagedPathOperations.cpp FileTreeWalk.cpp FileCopier.cpp
  RecordOrderings.cpp FileFacts.cpp ItemRecords.cpp FolderSync.cpp Reconciliation.cpp ManualOrder.cpp
  BrowserPages.cpp DirectorySizes.cpp FolderOperations.cpp Import.cpp FolderWatcher.cpp StartupSequence.cpp)

# Notes, the file-operations journal, single-file import, rename, trash, phone batches.
set(TESSARIL_VAULT_NOTES_SOURCES Notes.cpp Trash.cpp Rename.cpp MonthFolderUpgrade.cpp)

# Single-file import, AI relay records (with the relay document of assistant/relay), summary requests,
# semantic-link runs, voice playback settings of a recovery.
set(TESSARIL_VAULT_FINISH_SOURCES SingleFileImport.cpp RelayRecords.cpp SummaryRequests.cpp SemanticLinkRuns.cpp VoicePlayback.cpp)

# Share packages: records, manifest trees, store operations, shared-file access.
set(TESSARIL_VAULT_SHARE_SOURCES ShareRecords.cpp SharePackages.cpp ShareFiles.cpp)

# The vault store library: opening, records, errors, helpers, start-up recovery.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VAULT_ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(VAULT_EXIV2 REQUIRED IMPORTED_TARGET exiv2)
pkg_check_modules(VAULT_HEIF REQUIRED IMPORTED_TARGET libheif)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)

# Phone-import batches: commit, roll-back and recovery of staged phone uploads.
set(TESSARIL_VAULT_PHONE_SOURCES PhoneImportBatches.cpp)

# Backup: key state, targets, the backup journal, the recovery gate and recovery import.
set(TESSARIL_VAULT_BACKUP_SOURCES BackupRecords.cpp BackupJournal.cpp BackupGate.cpp RecoveryImport.cpp)

# Search speed: keyword folding, vector distances and the scan of the vector table's storage.
set(TESSARIL_VAULT_SEARCH_SPEED_SOURCES SearchFolding.cpp VectorDistance.cpp VectorTableScan.cpp)
# The distances must round exactly as the vector extension's do: no fused multiply-add.
set_source_files_properties(VectorDistance.cpp PROPERTIES COMPILE_OPTIONS "-ffp-contract=off")

# Processing queue: the preemption check of the queue's wake-up.
set(TESSARIL_VAULT_PROCESSING_SOURCES ProcessingPreemption.cpp)

tessaril_add_library(tessaril_vault
  SOURCES Records.cpp StoreHelpers.cpp FileManager.cpp StoreErrors.cpp VaultStore.cpp StartupRecovery.cpp
    ${TESSARIL_VAULT_FILES_SOURCES}
    IndexLookups.cpp IndexSupport.cpp FullTextRows.cpp ProcessingJobs.cpp ProcessingSteps.cpp ParsedDocuments.cpp
    ChunksAndEmbeddings.cpp SummaryJobs.cpp SearchConditions.cpp SearchQueries.cpp
    ProcessingRecovery.cpp Importance.cpp ItemCards.cpp VisualDescriptions.cpp SearchMetadata.cpp
    UsageEventStore.cpp UsageEvents.cpp Meanings.cpp ReadingPositions.cpp TagNames.cpp Tags.cpp Links.cpp GraphLayout.cpp SemanticLinkJobs.cpp SemanticLinkScoring.cpp SpeechVoices.cpp BundledGuides.cpp
    ${TESSARIL_VAULT_NOTES_SOURCES}
    ${TESSARIL_VAULT_FINISH_SOURCES}
    ${TESSARIL_VAULT_PHONE_SOURCES}
    ${TESSARIL_VAULT_SEARCH_SPEED_SOURCES}
    ${TESSARIL_VAULT_BACKUP_SOURCES}
    ${TESSARIL_VAULT_SHARE_SOURCES}
    ${TESSARIL_VAULT_PROCESSING_SOURCES}
  PUBLIC_LIBS tessaril_speech_voice_checks tessaril_markdown_parser tessaril_sqlite tessaril_vault_migrations tessaril_vault_index_helpers tessaril_index_model tessaril_platform tessaril_localization
  PRIVATE_LIBS PkgConfig::VAULT_ICU PkgConfig::VAULT_EXIV2 PkgConfig::VAULT_HEIF nlohmann_json::nlohmann_json OpenSSL::Crypto)
target_link_libraries(tessaril_vault PUBLIC tessaril_assistant_relay)

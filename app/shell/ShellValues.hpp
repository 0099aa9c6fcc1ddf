#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/shell/PageRegistry.hpp"
#include "pdf/PDFMarkupKinds.hpp"
#include "vault/Records.hpp"

// The small immutable values through which the shell state drives sheets, pickers, alerts and navigation,
// and the per-document PDF reader values the shell keeps. Requests are identified by a UUID made fresh for
// each one and by nothing else: two requests with equal fields are still two requests.
namespace tessaril {

// MARK: Navigation

// One entry of the back and forward history: a page, a folder of the Files page, or an item.
// What probing a file of no known kind found: readable text, a content picture, or nothing to show.
enum class UnclassifiedPreviewResult { text, quickLook, unavailable };

struct NavigationDestination {
    enum class Kind { page, files, detail };
    Kind kind = Kind::page;
    AppPageID page = AppPageID::links;  // page
    std::string value;                  // files: the managed folder path; detail: the item id

    static NavigationDestination forPage(AppPageID page) { return {Kind::page, page, {}}; }
    static NavigationDestination forFiles(std::string directory) { return {Kind::files, AppPageID::links, std::move(directory)}; }
    static NavigationDestination forDetail(std::string itemID) { return {Kind::detail, AppPageID::links, std::move(itemID)}; }
    bool operator==(const NavigationDestination& other) const;
};

// The open document tabs: item ids in tab order, the active one and the recently active ones.
struct DocumentTabSession {
    std::vector<std::string> orderedItemIDs;
    std::optional<std::string> activeItemID;
    std::vector<std::string> recentItemIDs;
    bool operator==(const DocumentTabSession&) const = default;

    // (app/documents/DocumentTabSession.cpp) The ids once each, in order, as strip and recency order.
    static DocumentTabSession fromItemIDs(const std::vector<std::string>& ids);
    // Puts the item before the target (after it with `after`); nothing when equal or either is not open.
    void move(const std::string& itemID, const std::string& targetID, bool after);
    // Takes the item out of both lists; a removed active tab hands over to the most recent one, else to the
    // last of the strip. Returns the active id afterwards.
    std::optional<std::string> remove(const std::string& itemID);
};

// The page and Files folder from which the detail area was entered.
struct DetailOrigin {
    AppPageID page = AppPageID::links;
    std::string directory;
    bool operator==(const DetailOrigin&) const = default;
};

// One entry of the detail area's back stack.
struct DetailHistoryEntry {
    std::string itemID;
    std::string name;
    std::vector<std::string> navigationIDs;
    std::optional<int> pdfPageIndex;
    bool operator==(const DetailHistoryEntry&) const = default;
};

// The timing trace of one switch between documents.
struct DocumentSwitchTiming {
    double start = 0;   // system uptime in seconds when the switch began
    std::string token;  // the first 8 characters of a fresh UUID
    static DocumentSwitchTiming begin();
    // (app/documents/DocumentSwitchTiming.cpp) With the launch argument "--document-switch-timing", logs
    // "tab=<token> stage=<stage> elapsed_us=<since the switch began> duration_us=<since `since`, else since
    // the switch began>" under the category "DocumentSwitch". Returns the uptime now either way.
    double logStage(const std::string& stage, std::optional<double> since = std::nullopt) const;
    // Whether the launch arguments ask for the timing lines (read once).
    static bool isEnabled();
    // Seconds of the monotonic system clock.
    static double uptime();
};

// MARK: Sheet requests

struct FileMetadataRequest {
    enum class Mode { adjustTags, copyMeaning, pasteMeaning, copyTags, pasteTags };
    std::string id;  // fresh UUID
    Mode mode = Mode::adjustTags;
    std::vector<std::string> itemIDs;
    std::optional<std::string> sourceName;
    std::optional<std::string> meaning;
    std::optional<std::string> clipboardVersion;
};

struct TagPickerRequest {
    std::string id;
    std::string itemID;
    static TagPickerRequest make(std::string itemID);  // test seam
};

struct LinkPickerRequest {
    std::string id;
    std::string sourceItemID;
    std::string initialDirectory;
};

struct FileMoveRequest {
    std::string id;
    std::vector<std::string> paths;
    std::vector<std::string> availableDestinations;
    bool operator==(const FileMoveRequest&) const = default;
};

// The in-app clipboard of a meaning text or a set of tags; `version` is fresh for every copy.
struct CopiedFileMetadata {
    enum class Kind { meaning, tags };
    Kind kind = Kind::meaning;
    std::string sourceID;
    std::string text;                 // meaning
    std::vector<std::string> tagIDs;  // tags
    std::string version;
};

// MARK: Settings and window values

enum class TessarilSettingsSection { general, link, reading, backup, aiAssistants };

namespace settings_section {
std::string_view rawValue(TessarilSettingsSection section);
std::optional<TessarilSettingsSection> fromRawValue(std::string_view raw);
const std::vector<TessarilSettingsSection>& allCases();
// The localized title ("General", "Link", "reading.settings", "Backup", "ai.settingsTitle").
std::string title(TessarilSettingsSection section);
}  // namespace settings_section

// The number of live items and their total size.
struct VaultSummary {
    int itemCount = 0;
    std::int64_t totalBytes = 0;
    bool operator==(const VaultSummary&) const = default;
};

// The window-level alert: an error with a title and a message, or the notice that importing is unavailable.
struct WindowPresentation {
    enum class Kind { error, importUnavailable };
    Kind kind = Kind::error;
    std::string title;
    std::string message;

    static WindowPresentation error(std::string title, std::string message) {
        return {Kind::error, std::move(title), std::move(message)};
    }
    static WindowPresentation importUnavailable() { return {Kind::importUnavailable, {}, {}}; }  // test seam
    // "error-<title>-<message>" or "import-unavailable".
    std::string id() const;  // test seam
    bool operator==(const WindowPresentation& other) const;
};

// The sidebar's summary of the backup state.
enum class BackupSidebarStatus { unconfigured, needsSetup, working, error };
std::string backupSidebarStatusLabel(BackupSidebarStatus status);

// The tri-state tag editor of several files.
struct BulkTagAdjustment {
    int selectedFileCount = 0;
    std::map<std::string, int> coverage;
    std::set<std::string> adding;
    std::set<std::string> removing;
    void toggle(const std::string& tagID);
};

// The applications an Open With menu offers for one file: the default one, then the others, each once.
struct FileOpenWithOptions {
    std::optional<std::filesystem::path> defaultApplication;
    std::vector<std::filesystem::path> otherApplications;
    FileOpenWithOptions(std::optional<std::filesystem::path> defaultApplication,
                        const std::vector<std::filesystem::path>& applications);
};

// MARK: PDF reader values

// The reader's own enumerations, shared as they are.
using pdf::PDFAnnotationCategory;
using pdf::PDFMarkupColor;
using pdf::PDFMarkupTool;
using pdf::PDFTextMarkupPreferences;
using pdf::PDFUnderlineStyle;

std::string_view pdfMarkupToolRawValue(PDFMarkupTool tool);
std::string_view pdfAnnotationCategoryRawValue(PDFAnnotationCategory category);

struct PDFAnnotationInventory {
    std::string itemID;
    std::map<std::string, int> counts;
    // counts[category] or, with a colour, counts[category + "." + colour raw value]; 0 when missing.
    int count(PDFAnnotationCategory category, std::optional<PDFMarkupColor> color = std::nullopt) const;
    bool operator==(const PDFAnnotationInventory&) const = default;
};

struct PDFNoteActionRequest {
    std::string id;
    PDFMarkupColor color = PDFMarkupColor::yellow;
    bool addsNote = false;
    std::optional<std::pair<double, double>> sourceScreenPoint;
    bool operator==(const PDFNoteActionRequest&) const = default;
};

struct PDFAnnotationClearRequest {
    std::string id;
    std::string itemID;
    PDFAnnotationCategory category = PDFAnnotationCategory::highlight;
    std::optional<PDFMarkupColor> color;
    bool operator==(const PDFAnnotationClearRequest&) const = default;
};

struct PDFMarkupActionRequest {
    std::string id;
    PDFMarkupTool tool = PDFMarkupTool::highlight;
    std::optional<PDFMarkupColor> colorOverride;
    bool togglesModeWhenNoSelection = false;
    bool removesAnyExistingUnderline = false;
    bool operator==(const PDFMarkupActionRequest&) const = default;
};

// The PDF reader sidebar of one open document; a document without an entry behaves as this default.
struct PDFReaderSidebarState {
    bool isVisible = false;
    std::optional<PDFMarkupTool> tool;
    bool showsNotes = false;
    bool operator==(const PDFReaderSidebarState&) const = default;
};

// MARK: Small operations on shared values

// Whether a dropped or pasted path may be imported: a regular file or a folder, never a symbolic link;
// anything unreadable is not.
bool isImportableFileSystemItem(const std::filesystem::path& path);

// A fresh lower-case UUID string.
std::string freshIdentifier();

// notes: the tidying request of a selection and the PDF export request of a note.
// The selection of the open note offered for tidying: the note's Markdown and the selection's plain text, with
// the selection's range in the editor's text (UTF-16 units).
struct MarkdownOrganizationRequest {
    std::optional<std::filesystem::path> documentURL;
    std::int64_t location = 0;
    std::int64_t length = 0;
    std::string document;
    std::string selection;
    std::optional<std::pair<double, double>> targetPoint;
    std::string id;  // a fresh identifier per request
    // For each content character of the selection (tidying's sense: not white space, not a tidying mark):
    // whether it sits in a link or inline code, and whether its block is other than a paragraph.
    std::vector<bool> protectedContent;
    std::vector<bool> nonParagraphContent;
    // Whether the selection begins a paragraph of the note.
    bool startsParagraph = false;
    bool operator==(const MarkdownOrganizationRequest&) const = default;
};

// The export of one note to PDF: its Markdown, file URL and display name.
struct MarkdownPDFExportRequest {
    std::string id;
    std::string markdown;
    std::filesystem::path documentURL;
    std::string name;
    // Identity is `id`; the published request compares whole values only to skip an unchanged assignment.
    bool operator==(const MarkdownPDFExportRequest&) const = default;
};

}  // namespace tessaril

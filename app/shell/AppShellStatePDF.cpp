// The PDF reader facet: the reset when the detail area changes document, zoom with a debounced save, page
// jumps, markup tools, colours and underline style, the per-document sidebar and the requests to the PDF view.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "app/shell/AppShellState.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {

namespace {

// Gives extension checks a case-blind comparison, so "PDF" and "Pdf" both match "pdf". The
// character goes through unsigned char because std::tolower is undefined for negative values other
// than EOF.
std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

// Reading aloud gives way to the PDF toolbar's and sidebar's actions.
void AppShellState::stopReadingAloudIfActive() {
    // Without an isReadingAloudActive callback the stop is sent regardless; with one, it is sent
    // only while that callback reports true.
    if (stopReadingAloud && (!isReadingAloudActive || isReadingAloudActive())) stopReadingAloud();
}

// Stricter than activeItemHasPDFExtension: the item kind must be "file" as well. Zoom, page
// position and markup requests rely on this check.
bool AppShellState::activeItemIsPDFFile() const {
    return activeItem() && activeItem()->itemKind == "file" && lowercased(activeItem()->fileExtension) == "pdf";
}

// Ignores the item kind; the note and annotation-clear requests need only the extension.
bool AppShellState::activeItemHasPDFExtension() const {
    return activeItem() && lowercased(activeItem()->fileExtension) == "pdf";
}

bool AppShellState::isOpenTab(const std::string& itemID) const {
    const auto& ids = documentTabs().orderedItemIDs;
    return std::find(ids.begin(), ids.end(), itemID) != ids.end();
}

void AppShellState::resetPDFReaderState() {
    pdfScaleSaveTask.reset();  // released, not cancelled: a waiting save still runs under its own key
    pdfScaleSaveItemID.reset();
    detailPDFPageIndex = std::nullopt;
    detailPDFPageCount = std::nullopt;
    detailPDFLoadFailed = false;
    detailPDFScaleFactor = std::nullopt;
    detailPDFNavigationTarget = std::nullopt;
    detailPDFNavigationStartsSpeech = false;
    // Must be forgotten with the document: if page 4 was the last one saved here, a commit of page
    // 4 in the next document would otherwise look already saved and be skipped.
    lastPersistedPDFPageIndex.reset();
    activePDFMarkupTools = {};
    pdfMarkupActionRequest = std::nullopt;
    pdfAnnotationClearRequest = std::nullopt;
    pdfAnnotationInventory = PDFAnnotationInventory{};
    pdfNoteActionRequest = std::nullopt;
    isPDFMarkupSaveErrorPresented = false;
}

// Publishes the zoom at once but stores it only after pdfScaleSaveDelay without a further change:
// each accepted value cancels this item's waiting save and starts a new one. Without a store the
// zoom is still published.
void AppShellState::updatePDFScaleFactor(const std::string& itemID, double scale) {
    if (!activeItem() || activeItem()->id != itemID || !activeItemIsPDFFile()) return;
    // Both bounds are accepted. The finite check is needed because NaN fails both comparisons and
    // would pass them.
    if (!std::isfinite(scale) || scale < 0.25 || scale > 5) return;
    // Measured against the last accepted value, so small steps add up: from 1.0, a report of
    // 1.0005 is dropped, but a later 1.002 is taken.
    if (detailPDFScaleFactor() && std::abs(*detailPDFScaleFactor() - scale) <= 0.001) return;
    detailPDFScaleFactor = scale;
    // Only a save for the same item is cancelled; one waiting for another item holds that item's
    // last zoom and must still run.
    if (pdfScaleSaveItemID == itemID && pdfScaleSaveTask) pdfScaleSaveTask->cancel();
    if (!store) return;
    auto vaultStore = store;
    const auto delay = pdfScaleSaveDelay;
    pdfScaleSaveItemID = itemID;
    pdfScaleSaveTask = startTask([vaultStore, itemID, scale, delay](platform::TaskContext& context) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        // The predicate is always false, so a spurious wake-up goes on waiting and only the delay
        // running out or a stop request ends the wait. The mutex is local and guards no data; the
        // condition variable merely needs a lock.
        wake.wait_for(lock, context.stop, delay, [] { return false; });
        if (context.stop.stop_requested()) return;
        try {
            vaultStore->setLocalPreference("pdf_zoom_" + itemID, scale);
        } catch (const std::exception&) {
        }
    });
}

// Page indexes start at zero: with 10 pages, 0 to 9 are accepted. Until the page count is known,
// every jump is ignored.
void AppShellState::navigateToPDFPage(int pageIndex, bool startsSpeech) {
    if (!detailPDFPageCount() || pageIndex < 0 || pageIndex >= *detailPDFPageCount()) return;
    detailPDFNavigationTarget = pageIndex;
    detailPDFNavigationStartsSpeech = startsSpeech;
    // A fresh identifier makes a second jump to the same page a distinct request. It is set last,
    // when the target and the speech flag are already in place.
    detailPDFNavigationID = freshIdentifier();
}

void AppShellState::togglePDFMarkupTool(PDFMarkupTool tool) {
    stopReadingAloudIfActive();
    activePDFMarkupTools.modify([tool](std::set<PDFMarkupTool>& tools) {
        // erase returns the number of elements removed, so 0 means the tool was off and has to be
        // added.
        if (!tools.erase(tool)) tools.insert(tool);
    });
}

void AppShellState::togglePDFReaderSidebar() {
    if (!activeItemIsPDFFile() || !isOpenTab(activeItem()->id)) return;
    stopReadingAloudIfActive();
    const auto id = activeItem()->id;
    // Indexing creates a default entry the first time a document's sidebar is touched, and the
    // toggle then applies to that default.
    pdfReaderSidebars.modify([&](auto& sidebars) { sidebars[id].isVisible = !sidebars[id].isVisible; });
}

void AppShellState::showPDFSidebarNotes(const std::string& itemID) {
    if (!isOpenTab(itemID)) return;
    pdfReaderSidebars.modify([&](auto& sidebars) { sidebars[itemID].showsNotes = true; });
}

void AppShellState::selectPDFSidebarTool(std::optional<PDFMarkupTool> tool, const std::string& itemID) {
    if (!isOpenTab(itemID)) return;
    // Two changes, published in turn: the tool, then leaving the notes.
    pdfReaderSidebars.modify([&](auto& sidebars) { sidebars[itemID].tool = tool; });
    pdfReaderSidebars.modify([&](auto& sidebars) { sidebars[itemID].showsNotes = false; });
}

void AppShellState::requestPDFNoteAction(PDFMarkupColor color, bool addsNote,
                                         std::optional<std::pair<double, double>> sourceScreenPoint) {
    if (!activeItemHasPDFExtension()) return;
    stopReadingAloudIfActive();
    // The new identifier keeps two requests with equal contents distinguishable.
    pdfNoteActionRequest = PDFNoteActionRequest{freshIdentifier(), color, addsNote, sourceScreenPoint};
}

void AppShellState::requestPDFAnnotationClear(PDFAnnotationCategory category, std::optional<PDFMarkupColor> color) {
    if (!activeItemHasPDFExtension()) return;
    stopReadingAloudIfActive();
    pdfAnnotationClearRequest = PDFAnnotationClearRequest{freshIdentifier(), activeItem()->id, category, color};
}

bool AppShellState::hasPDFAnnotations(PDFAnnotationCategory category, std::optional<PDFMarkupColor> color) const {
    // An inventory reported for another document must not answer for the active one.
    if (!activeItem() || pdfAnnotationInventory().itemID != activeItem()->id) return false;
    return pdfAnnotationInventory().count(category, color) > 0;
}

void AppShellState::requestPDFMarkupAction(PDFMarkupTool tool) {
    if (!activeItemIsPDFFile()) return;
    stopReadingAloudIfActive();
    // No colour is passed, and the last flag is true only for underline.
    pdfMarkupActionRequest = PDFMarkupActionRequest{freshIdentifier(), tool, std::nullopt, true, tool == PDFMarkupTool::underline};
}

void AppShellState::saveMarkupPreferences() {
    if (!store) return;
    auto vaultStore = store;
    // Taken before the task starts, so the task works on its own copy of the values and never
    // reads this object.
    const auto representation = pdfTextMarkupPreferences().dictionaryRepresentation();
    startTask([vaultStore, representation](platform::TaskContext&) {
        for (const auto& [key, value] : representation) {
            if (!std::isfinite(value)) continue;
            // Caught per key, so one failed write does not keep the remaining preferences from
            // being stored.
            try {
                vaultStore->setLocalPreference(key, value);
            } catch (const std::exception&) {
            }
        }
    });
}

// The colour is kept as a preference even when no PDF is active; only the request to the view
// depends on one.
void AppShellState::setPDFMarkupColor(PDFMarkupColor color, PDFMarkupTool tool) {
    stopReadingAloudIfActive();
    pdfTextMarkupPreferences.modify([&](PDFTextMarkupPreferences& preferences) {
        switch (tool) {
        case PDFMarkupTool::highlight: preferences.highlightColor = color; break;
        case PDFMarkupTool::underline: preferences.underlineColor = color; break;
        case PDFMarkupTool::strikeOut: preferences.strikeOutColor = color; break;
        }
    });
    // Has to follow the change above, because it stores whatever the preferences hold at the time
    // of the call.
    saveMarkupPreferences();
    if (activeItemIsPDFFile()) pdfMarkupActionRequest = PDFMarkupActionRequest{freshIdentifier(), tool, color, false, false};
}

void AppShellState::setPDFUnderlineStyle(PDFUnderlineStyle style) {
    stopReadingAloudIfActive();
    pdfTextMarkupPreferences.modify([&](PDFTextMarkupPreferences& preferences) { preferences.underlineStyle = style; });
    saveMarkupPreferences();
    if (activeItemIsPDFFile())
        pdfMarkupActionRequest = PDFMarkupActionRequest{freshIdentifier(), PDFMarkupTool::underline, std::nullopt, false, false};
}

void AppShellState::setPDFReaderSidebarWidth(bool persist, double width) {
    // A width of 100 becomes 150 and 400 becomes 360. The clamped value is what gets published and
    // stored.
    const double clamped = std::clamp(width, 150.0, 360.0);
    // A drag publishes every step and stores at its end; the end's width equals the last published one, so
    // the store must not wait for a change.
    if (std::abs(clamped - pdfReaderSidebarWidth()) > 0.5) pdfReaderSidebarWidth = clamped;
    if (!persist || !store) return;
    auto vaultStore = store;
    startTask([vaultStore, clamped](platform::TaskContext&) {
        if (!std::isfinite(clamped)) return;
        try {
            vaultStore->setLocalPreference("pdf_reader_sidebar_width", clamped);
        } catch (const std::exception&) {
        }
    });
}

void AppShellState::setDetailPDFPageCount(const std::string& itemID, int pageCount) {
    if (pageCount < 1 || !activeItemIsPDFFile() || activeItem()->id != itemID) return;
    detailPDFPageCount = pageCount;
    // The count can arrive before any page index; progress is then reported for page 0.
    updateReadingProgress(itemID, detailPDFPageIndex().value_or(0), pageCount);
}

void AppShellState::setDetailPDFPageIndex(const std::string& itemID, int pageIndex, bool persist) {
    // The commit path makes the same checks itself, then also updates reading progress and saves.
    // Without persist the index is only published.
    if (persist) return commitDetailPDFPageIndex(itemID, pageIndex);
    if (pageIndex < 0 || !activeItemIsPDFFile() || activeItem()->id != itemID) return;
    detailPDFPageIndex = pageIndex;
}

void AppShellState::syncDetailPDFPageIndex(const std::string& itemID, int pageIndex) {
    if (activeItem() && activeItem()->id == itemID) setDetailPDFPageIndex(itemID, pageIndex, false);
}

bool AppShellState::isPDFReaderSidebarVisible() const {
    if (!activeItem()) return false;
    const auto& sidebars = pdfReaderSidebars();
    // Looked up with find so that asking does not create an entry; a document without one counts
    // as hidden.
    const auto it = sidebars.find(activeItem()->id);
    return it != sidebars.end() && it->second.isVisible;
}

void AppShellState::commitDetailPDFPageIndex(const std::string& itemID, int pageIndex) {
    if (pageIndex < 0 || !activeItemIsPDFFile() || activeItem()->id != itemID) return;
    detailPDFPageIndex = pageIndex;
    // Comes before the duplicate check, so progress is refreshed even when the page is already the
    // last one saved.
    if (detailPDFPageCount()) updateReadingProgress(itemID, pageIndex, *detailPDFPageCount());
    if (lastPersistedPDFPageIndex == pageIndex) return;
    if (!store) return;  // nothing is remembered that was never written
    lastPersistedPDFPageIndex = pageIndex;
    auto vaultStore = store;
    auto saves = pdfPageSaves;
    std::uint64_t request = 0;
    {
        // The number and the map entry change under the same lock the save tasks take, so a task
        // never sees one without the other.
        std::lock_guard lock(saves->mutex);
        request = ++saves->requested;
        // Replaces the number of an earlier waiting save. If page 3 got request 7 and page 4 gets
        // 8, task 7 finds 8 here and returns, and task 8 writes page 4, whichever runs first.
        saves->latest[itemID] = request;
    }
    startTask([vaultStore, saves, request, itemID, pageIndex](platform::TaskContext&) {
        // Held through the write as well, so saves run one at a time and an older page cannot land
        // after a newer one.
        std::lock_guard lock(saves->mutex);
        // A later page of this item was asked for since: its own save writes it.
        const auto latest = saves->latest.find(itemID);
        if (latest == saves->latest.end() || latest->second != request) return;
        // Keeps the map limited to items whose newest save has not yet run.
        saves->latest.erase(latest);
        try {
            vaultStore->savePDFReadingPosition(itemID, pageIndex);
        } catch (const std::exception&) {
        }
    });
}

}  // namespace tessaril

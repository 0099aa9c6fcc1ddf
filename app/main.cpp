#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSessionManager>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <optional>
#include <system_error>

#include "app/AppMenus.hpp"
#include "app/Appearance.hpp"
#include "app/ApplicationShutdown.hpp"
#include "app/AppStatusIcon.hpp"
#include "app/ApplicationDelegate.hpp"
#include "app/DesktopColorScheme.hpp"
#include "app/InterfaceLanguage.hpp"
#include "app/MainThread.hpp"
#include "app/MainWindow.hpp"
#include "app/SettingsMonitor.hpp"
#include "platform/diagnostics/CrashLaunch.hpp"
#include "localization/L10n.hpp"
#include "app/shell/AppShellState.hpp"
#include "assistant/AIAssistantConnection.hpp"
#include "app/assistant/AppShellAssistantTools.hpp"  // assistant tools
#include "app/assistant/AssistantReadingHost.hpp"  // assistant tools
#include "ui/kit/Tooltip.hpp"
#include "ui/settings/AIAssistantSettingsPane.hpp"  // assistant settings
#include "ui/assistant/AssistantHelpSheets.hpp"
#include "ui/assistant/RelayCreationModal.hpp"  // assistant tools
#include "assistant/SingleInstanceLock.hpp"
#include "platform/Concurrency.hpp"
#include "platform/HeapTrim.hpp"
#include "platform/Log.hpp"
#include "platform/Paths.hpp"
#include "platform/SettingsStore.hpp"
#include "sharing/phone/PhoneImportModel.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/DesktopAccessibility.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/overview/AnalyticsPageView.hpp"
#include "ui/search/SearchResultsPageView.hpp"
#include "ui/trash/TrashPageView.hpp"
#include "ui/detail/ApplicationChooser.hpp"
#include "ui/detail/InspectorProcessingActions.hpp"
#include "ui/detail/ItemDetailView.hpp"
#include "ui/detail/PreviewWindow.hpp"
#include "ui/editor/NoteEditorView.hpp"  // note editor
#include "ui/editor/NoteReadAloudSource.hpp"  // note editor: the shared reader
#include "ui/editor/MarkdownNativeTextView.hpp"  // text view
#include "ui/window/PageViews.hpp"
// backup and settings
#include "ui/backup/BackupPageView.hpp"
#include "ui/settings/SettingsOverlay.hpp"
#include "ui/files/FilesGalleryView.hpp"  // files: the Files page
#include "ui/window/AppShellView.hpp"
#include "ui/detail/PreviewRegistry.hpp"  // pdf reader
#include "ui/pdf/PDFReadingPage.hpp"  // pdf reader
#include "pdf/PDFThumbnails.hpp"  // pdf reader
#include <QThreadPool>  // pdf reader
#include "ui/previews/Previews.hpp"  // previews
#include "ui/previews/MediaPreviews.hpp"  // previews
#include "ui/previews/ContentPreview.hpp"  // previews
#include "ui/graph/LinksPageView.hpp"   // links page
#include "ui/sharing/ShareViews.hpp"  // sharing ui
#include "vault/VaultStore.hpp"
#include "markdown/images/import/ImportedMarkdownImages.hpp"  // note images
#include "markdown/images/import/MarkdownImageDownloads.hpp"  // note images
#include "markdown/model/MarkdownCodeHighlighter.hpp"  // code highlighting
#include "app/reading/ReadingFacet.hpp"  // read aloud
#include "app/reading/ReadingShellLink.hpp"  // read aloud
#include "ui/reading/PDFReadingStrip.hpp"  // read aloud
#include "ui/reading/NoteReadingStrip.hpp"  // read aloud
#include "ui/reading/DetailSpeechStrip.hpp"  // read aloud
#include "ui/reading/ReadingSettingsPane.hpp"  // read aloud
#include "app/voices/SpeechVoiceManager.hpp"  // reading voices
#include "ui/reading/DocumentSpeechControlsView.hpp"  // reading voices: the strip's voice menu
#include "ui/reading/VoiceDialogs.hpp"  // reading voices
#include "app/dictation/SpeechInputService.hpp"  // voice input
#include "app/dictation/OnDeviceRecognizer.hpp"  // voice input
#include "ui/reading/VoiceSearchDrawer.hpp"  // voice input

namespace {

int signalPipe[2] = {-1, -1};

void forwardSignal(int) {
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
}

// The local socket through which a second launch asks the running app to show its window.
QString showRequestSocketPath() {
    return QString::fromStdString((tessaril::assistant::SingleInstanceLock::defaultPath().parent_path() /
                                   "com.tessaril.app.show")
                                      .string());
}

void askRunningInstanceToShow() {
    QLocalSocket socket;
    socket.connectToServer(showRequestSocketPath());
    if (!socket.waitForConnected(1000)) return;
    socket.write("show\n");
    socket.waitForBytesWritten(1000);
    socket.disconnectFromServer();
}

// The fonts in resources/fonts (OpenType), registered for this process only; none is fine.
void registerBuiltInDisplayFont() {
    QDir fonts(QString::fromStdString((tessaril::platform::resourcesDirectory() / "fonts").string()));
    for (const QString& name : fonts.entryList({"*.otf"}, QDir::Files)) QFontDatabase::addApplicationFont(fonts.filePath(name));
}

void messageHandler(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtFatalMsg) tessaril::diagnostics::recordUncaughtException("qFatal", message.toStdString());
    if (type == QtFatalMsg || type == QtCriticalMsg || type == QtWarningMsg)
        tessaril::platform::log(tessaril::platform::LogLevel::error, "qt", message.toStdString());
}

}  // namespace

namespace {

// The app from its launch to the end of its teardown, the QApplication and the window included; returns the
// exit status.
int runApplication(int argc, char** argv) {
    // Before any thread starts: threads that meet in malloc otherwise get arenas of their own by the dozen.
    tessaril::platform::boundHeapArenas();
    // One app per user: a second launch asks the first to show its window and leaves, successfully and
    // before it writes any diagnostics.
    std::optional<tessaril::assistant::SingleInstanceLock> instance;
    try {
        instance = tessaril::assistant::SingleInstanceLock::acquire();
        if (!instance) {
            QCoreApplication probe(argc, argv);
            askRunningInstanceToShow();
            return 0;
        }
    } catch (const std::system_error& error) {
        tessaril::platform::log(tessaril::platform::LogLevel::error, "app",
                                std::string("Tessaril: single-instance lock unavailable: ") + error.what());
    }

    // previews: the media players play through Qt Multimedia's FFmpeg backend
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND")) qputenv("QT_MEDIA_BACKEND", "ffmpeg");
    // notes: diagrams and formulas render in an off-screen web page, which shares GL contexts
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    QApplication::setApplicationName("Tessaril");
    QApplication::setOrganizationDomain("tessaril.com");
    QApplication::setQuitOnLastWindowClosed(false);
    // The tooltip presenter takes over Qt's own tooltip texts, so it is there before the first hover.
    tessaril::ui::TooltipPresenter::shared();

    const bool signalsForwarded = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) == 0;
    if (signalsForwarded) {
        struct sigaction action {};
        action.sa_handler = forwardSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
        ::sigaction(SIGINT, &action, nullptr);
    }

    // The interface settings every view reads; stored values win over these defaults.
    tessaril::platform::SettingsStore::standard()->registerDefaults(
        {{"tessaril.appearance", "system"}, {"appLanguage", "system"}, {"itemDetailInspectorWidth", 301}});

    tessaril::diagnostics::startCrashDiagnostics();
    qInstallMessageHandler(messageHandler);
    registerBuiltInDisplayFont();
    // Every widget made from here on takes the interface language's locale.
    tessaril::applyInterfaceLocale();
    tessaril::ui::installInterfaceFont();
    tessaril::ui::AccessibilityPrefs::shared().readFromDesktopPortal();
    tessaril::ui::applyStoredAppearance(
        tessaril::platform::SettingsStore::standard()->string("tessaril.appearance").value_or("system"));
    tessaril::PhoneImportModel::installMainThread(
        [](std::function<void()> work) { tessaril::publishOnMainThread(std::move(work)); });

    // note images: imported notes bring their images along; pending downloads resume when a vault opens
    // and whenever a note showing them is on screen.
    tessaril::markdown::ImportedMarkdownImages::installVaultServices();
    tessaril::ui::editor::MarkdownNativeTextView::setDefaultImageDownloadResumer([](const QUrl& folder) {
        // The scan reads and rewrites the folder's job files (an embedded image's job holds its whole
        // data: URL): never on the main thread.
        tessaril::platform::WorkerPool::shared().submit(
            0, [path = folder.toLocalFile().toStdString()](tessaril::platform::TaskContext&) {
                tessaril::markdown::MarkdownImageDownloads::shared().enqueue(path);
            });
    });

    // code highlighting: the memoised colours of code blocks go back when the system runs short of memory.
    const tessaril::markdown::MarkdownCodeBlocks::ResultCachePressureWatch highlightCachePressure(
        std::make_unique<tessaril::platform::LinuxMemoryPressureSource>());

    // The shell opens the default vault in the background; the window shows at once.
    tessaril::AppShellState shell;
    tessaril::TessarilApplicationDelegate delegate;
    delegate.setShellState(&shell);
    tessaril::MainWindow window;
    window.bind(shell, delegate);
    tessaril::ui::registerTrashPage();
    tessaril::ui::links::registerLinksPageView();     // links page: the graph and its drawers in the Links page slot
    // detail views: the item page in the main area and the preview window standing in for Quick Look.
    tessaril::ui::registerDetailView(tessaril::ui::makeDetailPage);
    tessaril::ui::registerInspectorProcessingActions();
    const auto previewWindow = tessaril::ui::PreviewWindow::install(shell, &window);
    tessaril::ui::installApplicationChooser(shell, &window);
    // note editor: a note's content in the detail layout is the note editor page bound to the shell's open note.
    tessaril::ui::editor::registerNoteEditorPage();
    // pdf reader: a PDF in the detail area and the preview window is the reading page.
    tessaril::ui::registerPreview(tessaril::ui::PreviewKind::pdf, [](const tessaril::ui::PreviewContext& context, QWidget* parent) -> QWidget* {
        return new tessaril::ui::PDFReadingPage(*context.shell, context.url, context.itemID, parent, context.inDetail);
    });
    // pdf reader: nothing purges caches on Linux, so the page thumbnails are trimmed to 256 MiB, oldest first.
    QThreadPool::globalInstance()->start([] { tessaril::pdf::trimPDFThumbnailFolder(tessaril::pdf::pdfThumbnailFolder()); });
    // voice input: the one on-device recogniser, shared by dictation and voice transcription: Whisper once its
    // model is installed through the download centre (Chinese and English), PocketSphinx for US English before.
    const std::shared_ptr<tessaril::platform::SpeechRecognizer> speechRecognizer =
        tessaril::makeOnDeviceRecognizer([&shell]() -> tessaril::models::DownloadCenter& { return shell.downloadCenter(); });
    // read aloud: the one shared reader, its hooks on every PDF reading page, and the speech service as the
    // quit sequence's last step.
    tessaril::ReadingFacet::Options readingOptions;
    readingOptions.downloads = &shell.downloadCenter();
    tessaril::ReadingFacet reading(readingOptions);
    tessaril::ui::installPDFReadingStrip(reading, tessaril::platform::SettingsStore::standard());
    // reading voices: the one voice library, which chooses the reader's voice; its menu on every read-aloud
    // strip and its section in the reading settings open the voice manager over the window. It takes the
    // vault once that is open. Transcripts come from the on-device recogniser; where it has no model the
    // draft asks the user to type what is said.
    tessaril::SpeechVoiceManager::Options voiceOptions;
    voiceOptions.recognizer = speechRecognizer;
    tessaril::SpeechVoiceManager voices(voiceOptions);
    voices.setReader(&reading);
    tessaril::ui::registerVoiceManagerLayer(voices);
    // The overlay's dismissal goes through the shell, which asks this manager whether it may close.
    shell.voiceManager = &voices;
    const std::unique_ptr<void, void (*)(void*)> forgetVoices(&shell, [](void* state) {
        static_cast<tessaril::AppShellState*>(state)->voiceManager = nullptr;
    });
    // The menu and the settings section refresh the manager before they call this.
    const auto presentVoices = [&shell] { shell.isVoiceManagerPresented = true; };
    tessaril::ui::DocumentSpeechControlsView::setVoiceMenuProvider([&voices, presentVoices, &shell](QWidget* parent) {
        return tessaril::ui::makeVoiceMenuButton(voices, [&voices, presentVoices, &shell](QWidget* menuParent) {
            return tessaril::ui::makeVoiceMenu(voices, presentVoices, menuParent,
                                               [&shell] { shell.presentSettings(tessaril::TessarilSettingsSection::reading); });
        }, parent);
    });
    tessaril::ui::ReadingSettingsPane::setVoiceSection([&voices, presentVoices](QWidget* parent) {
        return tessaril::ui::makeVoiceSettingsSection(voices, presentVoices, parent);
    });
    QObject::connect(&shell, &tessaril::AppShellState::storeConfigured, &voices, [&voices, &shell] {
        if (shell.store) voices.attachStore(shell.store);
    });
    // read aloud: the bridge to the note view on show, and the strip of the detail area (in the inspector, or
    // floating over the document being read while the inspector is hidden) for PDFs and notes.
    auto& noteSpeech = tessaril::ui::installNoteReadingStrip(reading, tessaril::platform::SettingsStore::standard());
    // Its pause of the speech model's download goes through the shell's model actions.
    tessaril::ui::installDetailSpeechStrip(reading, noteSpeech, tessaril::platform::SettingsStore::standard(), [&shell] {
        shell.performModelDownloadAction(tessaril::ReadingFacet::speechModelID, tessaril::ModelDownloadAction::pause);
    });
    // read aloud: a note's pictures are read through the vault's descriptions, written into the note first.
    tessaril::ui::installNoteImageDescriptions(noteSpeech, shell);
    tessaril::ui::registerReadingSettings(tessaril::platform::SettingsStore::standard());
    // voice input: every dictation (the search field's voice drawer, the meaning editor) over the default
    // microphone.
    tessaril::SpeechInputDependencies::installDefault({speechRecognizer, {}, nullptr});
    tessaril::ui::registerVoiceSearch();
    // read aloud: the shell's actions that stop a reading (the PDF toolbar and sidebar, opening a note, a tab
    // being read that closes, the speech model's repair) reach the reader, and the tab of the document being
    // read shows the speaker mark, moving while the audio plays.
    tessaril::linkReadingAloud(shell, reading);
    // read aloud: the note toolbars follow the reader (their tidy button is off while it reads).
    tessaril::ui::editor::NoteReadAloudSource::shared().install(&reading.reader());
    const std::unique_ptr<void, void (*)(void*)> forgetReader(
        &reading, [](void*) { tessaril::ui::editor::NoteReadAloudSource::shared().install(nullptr); });
    QObject::connect(&reading, &tessaril::ReadingFacet::changed, &tessaril::ui::editor::NoteReadAloudSource::shared(),
                     &tessaril::ui::editor::NoteReadAloudSource::notifyChanged);
    // read aloud: a reading holds the models; by the final step the model work has stopped for good.
    reading.setResourcePause({[&shell](const std::string& id) { shell.setReadingAloudHoldsModels(id, true); },
                              [&shell](const std::string& id) { shell.setReadingAloudHoldsModels(id, false); }});
    // Quitting lets a voice being saved finish and leaves every voice activity before the reader's last step.
    delegate.setFinalTerminationStep([&reading, &voices](std::function<void()> done) {
        voices.whenNotSaving([&reading, &voices, done = std::move(done)]() mutable {
            voices.stop();
            voices.setPendingRename(false);
            voices.clearError();
            reading.setResourcePause({});
            reading.prepareForTermination(std::move(done));
        });
    });
    // backup and settings: the backup page and the settings overlay
    tessaril::ui::registerBackupPage();
    tessaril::ui::registerSettingsOverlay();
    tessaril::ui::files::registerFilesPage();  // files: the Files page
    tessaril::ui::registerSearchPage();
    tessaril::ui::registerAnalyticsPage();
    // The assistant connections write their identity files and serve the assistant tools (never inside the
    // test host unless TESSARIL_ASSISTANTS=1 asks for them; there they only show their state); their settings
    // pane and manual configuration modal are registered before the root view is made.
    // assistant tools
    tessaril::AppShellAssistantTools assistantTools(shell);
    // assistant tools: the reading tools drive the shared reader; a reading they start pauses the players
    tessaril::AssistantReadingHost assistantReading(reading, [] { tessaril::MediaAudioSettings::shared().pauseAll(); });
    assistantTools.setReadingHost(&assistantReading);
    // assistant tools: a voice an assistant chooses shows as the selection in the voice library
    assistantTools.setVoiceManager(&voices);
    tessaril::ui::registerRelayCreationDialog(assistantTools);
    tessaril::ui::registerAssistantHelpSheets();
    // note editor: the toolbar's new-document menu opens the relay creation dialog
    tessaril::ui::editor::setRelayCreationPresenter([&assistantTools] { assistantTools.presentRelayCreation(); });
    std::unique_ptr<tessaril::assistant::AIAssistantConnections> assistants;
    {
        const char* assistantsSwitch = std::getenv("TESSARIL_ASSISTANTS");
        auto bridge = tessaril::assistant::AIBridgeSettings::standard(
            [](std::function<void()> work) { tessaril::publishOnMainThread(std::move(work)); },
            [] { return tessaril::L10n::currentLanguageCode(); });
        bridge.underTestHost =
            tessaril::isTestHost() && !(assistantsSwitch && std::string_view(assistantsSwitch) == "1");
        assistants = std::make_unique<tessaril::assistant::AIAssistantConnections>(std::move(bridge));
        tessaril::ui::registerAssistantSettings(  // assistant settings
            *assistants, [&assistantTools](tessaril::BundledUserGuide guide, std::function<void(bool)> done) {
                assistantTools.openBundledGuide(guide, std::move(done));
            });
    }
    // text view: the owner completion of relay tasks offers the owners whose assistant connection is enabled
    tessaril::ui::editor::MarkdownNativeTextView::enabledRelayOwnersProvider() = [&assistants] {
        std::set<QString> owners;
        if (assistants)
            for (const std::string& name : assistants->enabledRelayOwnerNames()) owners.insert(QString::fromStdString(name));
        return owners;
    };
    tessaril::ui::previews::registerPreviewers();  // previews: text, code, images, media and office viewers
    // previews: the document tabs spare tabs whose media plays and release the players of tabs they drop
    tessaril::ui::previews::attachMediaPlayback(shell);
    shell.previewUnclassifiedFile = tessaril::ui::previews::probeUnclassifiedFile;
    // previews and read aloud share the speakers: a player started while reading stops the reading, and a
    // reading that starts pauses the players.
    auto& mediaAudio = tessaril::MediaAudioSettings::shared();
    mediaAudio.readAloudIsActive = [&reading] { return reading.reader().isActive(); };
    mediaAudio.stopReadAloud = [&reading] { reading.stopReading(true, true); };
    QObject::connect(&reading, &tessaril::ReadingFacet::changed, &mediaAudio, [&reading, &mediaAudio] {
        if (reading.reader().isActive()) mediaAudio.pauseAll();
    });
    tessaril::ui::registerSharePages();  // sharing ui: the Shares page and the create dialog
    window.setRootView(new tessaril::ui::AppShellView(shell));
    tessaril::AppMenus menus(window, shell, delegate);
    QObject::connect(&shell, &tessaril::AppShellState::startupMaintenanceFinished, &window, [&window, &shell] {
        if (shell.store) window.showVaultOpened(QString::fromStdString(shell.store->rootURL().string()));
    });
    window.show();

    // The assistant connections start serving once the window is shown.
    if (assistants) assistants->startUp(assistantTools.dispatcher());

    // A new interface language re-aligns the per-language work and the menus, retranslates the windows and
    // rewrites the assistants' identity files; a new appearance changes the palette.
    // Linux has no dock: a status icon brings a closed window back where the desktop shows one; without it
    // closing the window quits.
    const auto statusIcon = tessaril::AppStatusIcon::installIfAvailable(delegate);

    tessaril::InterfaceLanguageFollower languageFollower(shell, menus, [&] {
        if (statusIcon) statusIcon->retranslate();
        if (assistants) assistants->rewriteIdentities();
        voices.languageChanged();
    });
    tessaril::SettingsMonitor appearanceMonitor(
        {"tessaril.appearance"}, [](const std::string&, const std::optional<std::string>& value) {
            tessaril::ui::applyStoredAppearance(value.value_or("system"));
        });
    // With "system" chosen, the window follows the desktop's light and dark switch while it runs.
    tessaril::DesktopColorSchemeFollower desktopSchemeFollower(
        QDBusConnection::sessionBus(), [](std::optional<tessaril::ColorScheme> scheme) {
            tessaril::ui::followDesktopColorScheme(
                tessaril::platform::SettingsStore::standard()->string("tessaril.appearance").value_or("system"), scheme);
        });

    // Increase contrast and reduce motion switched on the desktop take effect at once.
    tessaril::ui::DesktopAccessibilityFollower desktopAccessibilityFollower(QDBusConnection::sessionBus());

    // A second launch asks over a local socket for the window.
    QLocalServer showServer;
    QLocalServer::removeServer(showRequestSocketPath());
    showServer.setSocketOptions(QLocalServer::UserAccessOption);
    if (showServer.listen(showRequestSocketPath())) {
        QObject::connect(&showServer, &QLocalServer::newConnection, &delegate, [&showServer, &delegate] {
            while (QLocalSocket* connection = showServer.nextPendingConnection()) {
                connection->deleteLater();
                delegate.handleReopen();
            }
        });
    }

    // SIGTERM and SIGINT go through the quit sequence (a signal that arrives before the event loop runs
    // waits in the pipe).
    std::unique_ptr<QSocketNotifier> signalNotifier;
    if (signalsForwarded) {
        signalNotifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
        QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, &delegate, [&delegate] {
            char byte = 0;
            [[maybe_unused]] auto read = ::read(signalPipe[0], &byte, 1);
            delegate.requestTermination();
        });
    }
    // The session manager may ask to save; nothing here needs the user, so nothing is cancelled.
    QObject::connect(&application, &QGuiApplication::commitDataRequest, &application, [](QSessionManager&) {});

    const int status = QApplication::exec();

    // Teardown: the servers, the watcher and the workers stop and every job ends before the clean record.
    showServer.close();
    assistants.reset();
    shell.teardown();
    tessaril::endWorkThatNeedsTheApplication();
    tessaril::diagnostics::recordCleanTermination();
    return status;
}

}  // namespace

int main(int argc, char** argv) { tessaril::endProcess(runApplication(argc, argv)); }

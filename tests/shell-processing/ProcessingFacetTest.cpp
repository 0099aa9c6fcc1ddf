// The processing facet: downloads and their published snapshots, failed requests, repair with deep
// verification and source switching, folders and licences, the detail processing actions and the summary
// model installation.

#include "tests/shell-processing/ProcessingFacetFixture.hpp"

namespace tessaril::processing_facet_test {
namespace {

// MARK: Downloads

TEST_F(ProcessingFacet, TheSpeechModelGoesFromNotInstalledThroughQueuedToInstalledInNameOrderedLists) {
    restore();
    observe();
    // Under a test host the observer starts no monitor.
    EXPECT_FALSE(shell->dependencyAvailabilityMonitorTask);
    EXPECT_TRUE(publishedStatus(speechID, DownloadArtifactStatus::notInstalled));

    shell->startOrResumeSpeechModelDownload();
    ASSERT_TRUE(settle([&] { return publishedStatus(speechID, DownloadArtifactStatus::installed); }));
    std::vector<DownloadArtifactStatus> seen;
    for (const auto& list : snapshotLists) {
        ASSERT_EQ(list.size(), 5u);
        for (std::size_t i = 1; i < list.size(); ++i)
            EXPECT_LE(lowered(list[i - 1].name), lowered(list[i].name)) << list[i - 1].name << " / " << list[i].name;
        for (const auto& snapshot : list)
            if (snapshot.id == speechID && (seen.empty() || seen.back() != snapshot.status)) seen.push_back(snapshot.status);
    }
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front(), DownloadArtifactStatus::notInstalled);
    EXPECT_EQ(seen[1], DownloadArtifactStatus::queued);
    EXPECT_EQ(seen.back(), DownloadArtifactStatus::installed);
    EXPECT_TRUE(fs::is_directory(modelsFolder() / "speech" / "models--Qwen--Qwen3-TTS-12Hz-0.6B-Base"));

    // An installed artifact is left alone: no new request is filed.
    const auto listsBefore = snapshotLists.size();
    shell->startOrResumeSpeechModelDownload();
    shell->performModelDownloadAction(speechID, ModelDownloadAction::pause);
    QTest::qWait(200);
    EXPECT_TRUE(publishedStatus(speechID, DownloadArtifactStatus::installed));
    for (std::size_t i = listsBefore; i < snapshotLists.size(); ++i)
        for (const auto& snapshot : snapshotLists[i])
            if (snapshot.id == speechID) EXPECT_EQ(snapshot.status, DownloadArtifactStatus::installed);
}

// The services' shutdown for a quit leaves the download observer running: when the quit is cancelled, the
// app goes on showing what the download centre publishes. Only the teardown ends it.
TEST_F(ProcessingFacet, AfterTheShutdownForAQuitTheDownloadsAreStillFollowed) {
    restore();
    observe();
    std::optional<bool> idle;
    shell->shutdownServices([&](bool answer) { idle = answer; });
    ASSERT_TRUE(settle([&] { return idle.has_value(); }));
    ASSERT_TRUE(shell->dependencyDownloadObserverTask);
    EXPECT_FALSE(shell->dependencyDownloadObserverTask->isCancelled());
    shell->startOrResumeSpeechModelDownload();
    EXPECT_TRUE(settle([&] { return publishedStatus(speechID, DownloadArtifactStatus::installed); }));
    shell->teardown();
    EXPECT_TRUE(shell->dependencyDownloadObserverTask->isCancelled());
}

TEST_F(ProcessingFacet, AFailedRequestWithdrawsTheExplicitRequestAndAnswersFalse) {
    restore();
    observe();
    // While the source is being changed the centre refuses the request.
    ASSERT_TRUE(center->beginSourceChange(speechID));
    const auto definitions = models::DownloadCenter::artifactDefinitions(modelsFolder(), hubs);
    const auto definition = *std::find_if(definitions.begin(), definitions.end(), [](const auto& d) { return d.id == speechID; });
    std::optional<bool> answer;
    shell->downloadAndInstallModel(definition, models::DownloadRequestKind::start, {}, [&](bool ok) { answer = ok; });
    ASSERT_TRUE(settle([&] { return answer.has_value(); }));
    EXPECT_FALSE(*answer);
    EXPECT_FALSE(center->isArmed(speechID));
    // The source change owns the snapshot meanwhile: the refusal is not recorded as a failure.
    EXPECT_EQ(snap(speechID).status, DownloadArtifactStatus::notInstalled);
    center->endSourceChange(speechID);

    // A preparation that throws aborts the start the same way and changes no flag.
    answer.reset();
    const auto summary = *std::find_if(definitions.begin(), definitions.end(), [](const auto& d) { return d.id == summaryID; });
    shell->downloadAndInstallModel(summary, models::DownloadRequestKind::start,
                                   [] { throw std::runtime_error("stale folder"); }, [&](bool ok) { answer = ok; });
    ASSERT_TRUE(settle([&] { return answer.has_value(); }));
    EXPECT_FALSE(*answer);
    EXPECT_FALSE(center->isArmed(summaryID));
    EXPECT_FALSE(shell->isSummaryModelInstalled());
    // The refused start leaves the snapshot as it was.
    EXPECT_EQ(snap(summaryID).status, DownloadArtifactStatus::notInstalled);
    EXPECT_FALSE(snap(summaryID).lastError);

    // Without a vault, start does nothing at all.
    shell->store = nullptr;
    shell->performModelDownloadAction(speechID, ModelDownloadAction::start);
    QTest::qWait(200);
    EXPECT_EQ(snap(speechID).status, DownloadArtifactStatus::notInstalled);
}

// MARK: Repair

TEST_F(ProcessingFacet, ARepairAfterAFailedVerificationDeletesTheFolderWithoutFollowingLinksAndDownloadsAgain) {
    restore();
    observe();
    shell->performModelDownloadAction(speechID, ModelDownloadAction::start);
    ASSERT_TRUE(settle([&] { return publishedStatus(speechID, DownloadArtifactStatus::installed); }));
    const auto folder = modelsFolder() / "speech" / "models--Qwen--Qwen3-TTS-12Hz-0.6B-Base";

    // One flipped byte fails the deep verification.
    fs::path weights;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.path().filename() == "model.safetensors") weights = entry.path();
    ASSERT_FALSE(weights.empty());
    {
        std::fstream file(fs::canonical(weights), std::ios::in | std::ios::out | std::ios::binary);
        char byte = 0;
        file.seekg(10);
        file.read(&byte, 1);
        byte = static_cast<char>(byte ^ 0x01);
        file.seekp(10);
        file.write(&byte, 1);
    }
    // The shell's verification reports through the snapshot only.
    shell->performModelDownloadAction(speechID, ModelDownloadAction::verify);
    ASSERT_TRUE(settle([&] { return publishedStatus(speechID, DownloadArtifactStatus::failed); }));
    EXPECT_EQ(snap(speechID).lastError, std::optional<std::string>(message("深度校验未通过。可再次校验或立即修复模型。")));
    EXPECT_TRUE(fs::exists(weights));

    // A link inside the folder is removed with it; its target outside stays.
    const auto outside = dir / "outside.txt";
    test::writeFile(outside, "keep me");
    fs::create_symlink(outside, folder / "link-to-outside");

    // The repair waits for the speech service's shutdown however long it takes: no limit of its own, the
    // process is never ended by it and nothing is deleted meanwhile.
    int stops = 0;
    int terminations = 0;
    std::function<void()> shutdownDone;
    shell->stopReadingAloud = [&] { ++stops; };
    shell->shutdownSpeechService = [&](std::function<void()> done) { shutdownDone = std::move(done); };
    shell->terminateSpeechService = [&] { ++terminations; };
    // The success toast comes while the artifact is still under repair: the closing bookkeeping is last.
    std::optional<bool> underRepairAtToast;
    QObject::connect(&shell->lightNotificationCenter(), &LightNotificationCenter::visibleNotificationsChanged,
                     [&] {
                         if (underRepairAtToast || shell->lightNotificationCenter().visibleNotifications().empty())
                             return;
                         underRepairAtToast = !center->beginRepair(speechID);
                         if (!*underRepairAtToast) center->endRepair(speechID);
                     });
    bool repaired = false;
    shell->repairDependency(speechID, std::nullopt, [&] { repaired = true; });
    ASSERT_TRUE(settle([&] { return static_cast<bool>(shutdownDone); }));
    EXPECT_EQ(stops, 1);
    // However far the clock runs meanwhile, the repair goes no further; nothing is deleted while the service
    // may still read the files.
    EXPECT_FALSE(QTest::qWaitFor(
        [&] {
            clock.advance(std::chrono::seconds(30));
            return repaired || terminations > 0 || !fs::exists(weights);
        },
        1000));
    shutdownDone();
    ASSERT_TRUE(settle([&] { return repaired; }));
    EXPECT_EQ(terminations, 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "link-to-outside")));
    EXPECT_EQ(test::readFile(outside), "keep me");
    EXPECT_EQ(snap(speechID).status, DownloadArtifactStatus::installed);
    EXPECT_EQ(toasts, std::vector<std::string>{"模型已重新下载。建议重新启动应用，以确保所有功能都使用新文件。"});
    EXPECT_EQ(underRepairAtToast, std::optional<bool>(true));
    // The bookkeeping does run: a later repair may begin.
    ASSERT_TRUE(settle([&] {
        if (!center->beginRepair(speechID)) return false;
        center->endRepair(speechID);
        return true;
    }));
    EXPECT_TRUE(center->deepVerify(speechID));
}

TEST_F(ProcessingFacet, AModelHeldByTheSchedulerIsNotRepairedAndTheUserIsToldWhy) {
    restore();
    auto scheduler = std::make_shared<models::ModelScheduler>(std::nullopt, nullptr);
    shell->modelScheduler = scheduler;
    shell->modelMaintenanceTimeout = 100ms;
    scheduler->acquire("long-generation", models::ModelScheduler::Model::language,
                       models::ModelScheduler::Priority::background, "generate", 1, false);
    const auto folder = modelsFolder() / "summaries" / "models--mlx-community--Qwen3-1.7B-4bit";
    fs::create_directories(folder);
    test::writeFile(folder / "left.bin", "x");
    bool done = false;
    shell->repairDependency(summaryID, std::nullopt, [&] { done = true; });
    ASSERT_TRUE(settle([&] { return done && shell->activePresentation().has_value(); }));
    EXPECT_EQ(shell->activePresentation()->title, "无法修复模型");
    EXPECT_EQ(shell->activePresentation()->message, "正在使用该模型的任务尚未结束。后台已请求暂停，请稍后再试。");
    EXPECT_TRUE(fs::exists(folder / "left.bin"));
    // The repair mark is gone again: a later repair may begin.
    EXPECT_TRUE(center->beginRepair(summaryID));
    center->endRepair(summaryID);
    scheduler->finish("long-generation", models::ModelScheduler::Model::language, false);
    scheduler->shutdown();
}

TEST_F(ProcessingFacet, SwitchingToTheCurrentSourceDoesNothingAndAnotherIsRecorded) {
    restore();
    observe();
    shell->switchModelDownloadSource(speechID, models::ModelSourcePreference::automatic);
    QTest::qWait(200);
    EXPECT_FALSE(snap(speechID).sourcePreference.has_value());
    shell->switchModelDownloadSource(speechID, models::ModelSourcePreference::modelScope);
    ASSERT_TRUE(settle([&] {
        const auto snapshot = published(speechID);
        return snapshot && snapshot->sourcePreference == models::ModelSourcePreference::modelScope;
    }));
    EXPECT_FALSE(shell->activePresentation());
}

// A switch to another hub while the transfer from the first one runs becomes a repair with the new
// preference: the transfer is stopped, the model folder goes, the snapshot starts again from nothing, and
// the model is downloaded afresh from the new hub, with the success notice and no alert.
TEST_F(ProcessingFacet, SwitchingTheSourceDuringATransferRepairsTheModelFromTheNewHub) {
    restore();
    observe();
    center->setSourcePreference(models::ModelSourcePreference::huggingFace, speechID);
    int stops = 0;
    shell->stopReadingAloud = [&] { ++stops; };
    shell->shutdownSpeechService = [](std::function<void()> done) { done(); };
    // The first transfer of the weights crawls, so the switch meets it running.
    hub.setRules(json::array({{{"match", "model.safetensors"}, {"chunkDelayMs", 400}, {"times", 1}}}));
    shell->performModelDownloadAction(speechID, ModelDownloadAction::start);
    // The transfer is marked as downloading first and picks its hub a moment later, once it has the listing.
    ASSERT_TRUE(settle([&] {
        const auto s = snap(speechID);
        return s.status == DownloadArtifactStatus::downloading && s.selectedSource.has_value();
    }));
    ASSERT_EQ(snap(speechID).selectedSource, std::optional(models::ModelDownloadSource::huggingFace));
    const auto folder = modelsFolder() / "speech" / "models--Qwen--Qwen3-TTS-12Hz-0.6B-Base";
    const auto listsBefore = snapshotLists.size();

    shell->switchModelDownloadSource(speechID, models::ModelSourcePreference::modelScope);
    ASSERT_TRUE(settle([&] { return !toasts.empty(); }));
    EXPECT_EQ(toasts, std::vector<std::string>{"模型已重新下载。建议重新启动应用，以确保所有功能都使用新文件。"});
    EXPECT_FALSE(shell->activePresentation());
    EXPECT_EQ(stops, 1);
    const auto after = snap(speechID);
    EXPECT_EQ(after.status, DownloadArtifactStatus::installed);
    EXPECT_EQ(after.sourcePreference, std::optional(models::ModelSourcePreference::modelScope));
    EXPECT_EQ(after.selectedSource, std::optional(models::ModelDownloadSource::modelScope));
    EXPECT_TRUE(fs::is_directory(folder));
    // The running transfer was stopped and the snapshot reset before the new download began.
    bool reset = false;
    for (std::size_t i = listsBefore; i < snapshotLists.size() && !reset; ++i)
        for (const auto& snapshot : snapshotLists[i])
            if (snapshot.id == speechID && snapshot.status == DownloadArtifactStatus::notInstalled) reset = true;
    EXPECT_TRUE(reset);
    // Both marks are closed: another repair may begin.
    ASSERT_TRUE(settle([&] {
        if (!center->beginRepair(speechID)) return false;
        center->endRepair(speechID);
        return true;
    }));
}

// A repair without a preference while the model downloads is refused by the download centre: nothing is
// stopped or deleted, no alert is shown, and the download goes on to its end.
TEST_F(ProcessingFacet, ARepairWithoutPreferenceWhileTheModelDownloadsDoesNothing) {
    restore();
    observe();
    int stops = 0;
    shell->stopReadingAloud = [&] { ++stops; };
    shell->shutdownSpeechService = [](std::function<void()> done) { done(); };
    hub.setRules(json::array({{{"match", "model.safetensors"}, {"chunkDelayMs", 300}, {"times", 1}}}));
    shell->performModelDownloadAction(speechID, ModelDownloadAction::start);
    ASSERT_TRUE(settle([&] { return snap(speechID).status == DownloadArtifactStatus::downloading; }));
    const auto listsBefore = snapshotLists.size();
    bool done = false;
    shell->repairDependency(speechID, std::nullopt, [&] { done = true; });
    ASSERT_TRUE(settle([&] { return done; }));
    EXPECT_EQ(stops, 0);
    EXPECT_FALSE(shell->activePresentation());
    ASSERT_TRUE(settle([&] { return snap(speechID).status == DownloadArtifactStatus::installed; }));
    // The transfer was never stopped or reset on the way.
    for (std::size_t i = listsBefore; i < snapshotLists.size(); ++i)
        for (const auto& snapshot : snapshotLists[i])
            if (snapshot.id == speechID) {
                EXPECT_NE(snapshot.status, DownloadArtifactStatus::notInstalled);
                EXPECT_NE(snapshot.status, DownloadArtifactStatus::stopped);
            }
    EXPECT_TRUE(toasts.empty());
    EXPECT_FALSE(shell->activePresentation());
}

// MARK: Folders and licences

TEST_F(ProcessingFacet, TheFolderCheckAnswersOnlyForADirectoryAndRevealSaysWhenThereIsNoFolder) {
    restore();
    const auto folder = modelsFolder() / "vision" / "models--mlx-community--Qwen3-VL-2B-Instruct-4bit";
    fs::create_directories(folder.parent_path());
    test::writeFile(folder, "a file, not a folder");
    std::optional<bool> exists;
    shell->modelFolderExists(visionID, [&](bool answer) { exists = answer; });
    ASSERT_TRUE(settle([&] { return exists.has_value(); }));
    EXPECT_FALSE(*exists);
    fs::remove(folder);
    fs::create_directories(folder);
    exists.reset();
    shell->modelFolderExists(visionID, [&](bool answer) { exists = answer; });
    ASSERT_TRUE(settle([&] { return exists.has_value(); }));
    EXPECT_TRUE(*exists);
    // A symbolic link at the folder's path is followed: to a folder it answers true, to a file false.
    const auto elsewhere = modelsFolder() / "elsewhere";
    fs::create_directories(elsewhere / "folder");
    test::writeFile(elsewhere / "file", "a file");
    fs::remove(folder);
    for (const auto& [target, answer] : {std::pair{elsewhere / "folder", true}, std::pair{elsewhere / "file", false}}) {
        fs::remove(folder);
        fs::create_symlink(target, folder);
        exists.reset();
        shell->modelFolderExists(visionID, [&](bool value) { exists = value; });
        ASSERT_TRUE(settle([&] { return exists.has_value(); }));
        EXPECT_EQ(*exists, answer) << target;
    }
    fs::remove(folder);
    fs::create_directories(folder);

    // Not installed (the centre has no folder for it), and without an open vault: nothing is revealed and
    // the user is told that the model folder is not available yet.
    std::vector<fs::path> revealed;
    shell->revealFiles = [&](const std::vector<fs::path>& urls) { revealed = urls; };
    const std::vector<std::pair<const char*, std::function<void()>>> unavailable = {
        {"not installed", [] {}},
        {"no vault", [&] { shell->store = nullptr; }},
    };
    for (const auto& [label, prepare] : unavailable) {
        prepare();
        shell->activePresentation = std::nullopt;
        shell->revealModelFolder(visionID);
        ASSERT_TRUE(settle([&] { return shell->activePresentation().has_value(); })) << label;
        EXPECT_EQ(shell->activePresentation()->title, "无法在文件管理器中定位") << label;
        EXPECT_EQ(shell->activePresentation()->message, "模型目录尚不可用") << label;
        EXPECT_TRUE(revealed.empty()) << label;
    }
    // The folder check asks the download centre alone: it answers without an open vault too.
    exists.reset();
    shell->modelFolderExists(visionID, [&](bool answer) { exists = answer; });
    ASSERT_TRUE(settle([&] { return exists.has_value(); }));
    EXPECT_TRUE(*exists);
    exists.reset();
    shell->modelFolderExists("no-such-model", [&](bool answer) { exists = answer; });
    ASSERT_TRUE(settle([&] { return exists.has_value(); }));
    EXPECT_FALSE(*exists);
}

// The licence: written from the catalogue and shown in the file manager; while the model's download source
// is being changed, or for a model the centre does not know, an alert carries the centre's own text.
TEST_F(ProcessingFacet, ShowingALicenceRevealsItOrSaysWhatTheDownloadCentreSaid) {
    restore();
    std::vector<fs::path> revealed;
    shell->revealFiles = [&](const std::vector<fs::path>& urls) { revealed = urls; };
    shell->showModelLicense(visionID);
    ASSERT_TRUE(settle([&] { return !revealed.empty(); }));
    ASSERT_EQ(revealed.size(), 1u);
    EXPECT_EQ(revealed[0].filename(), "LICENSE.txt");
    EXPECT_TRUE(fs::is_regular_file(revealed[0]));
    EXPECT_FALSE(shell->activePresentation());

    const std::string busy = models::ModelSourceError(models::ModelSourceError::Case::busy).localizedDescription();
    struct Refused {
        const char* what;
        std::string modelID;
        bool changingSource;
    };
    const Refused cases[] = {{"a source change", visionID, true}, {"an unknown model", "no-such-model", false}};
    for (const auto& c : cases) {
        revealed.clear();
        shell->activePresentation = std::nullopt;
        if (c.changingSource) ASSERT_TRUE(center->beginSourceChange(c.modelID)) << c.what;
        shell->showModelLicense(c.modelID);
        ASSERT_TRUE(settle([&] { return shell->activePresentation().has_value(); })) << c.what;
        EXPECT_EQ(shell->activePresentation()->title, "无法查看使用许可") << c.what;
        EXPECT_EQ(shell->activePresentation()->message, busy) << c.what;
        EXPECT_TRUE(revealed.empty()) << c.what;
        if (c.changingSource) center->endSourceChange(c.modelID);
    }
}

// MARK: Detail processing actions

// The inspector's three actions through the shell over a real vault and an idle processing queue: each
// case presses one action and says which toast or alert comes, whether the queue was woken, and what the
// detail shows afterwards.
TEST_F(ProcessingFacet, TheDetailProcessingActionsReportTheirOutcomeAndGuardTheRequest) {
    useIdleProcessingQueue();
    auto queue = shell->processingQueue;
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::red);
    ASSERT_TRUE(picture.save(QString::fromStdString((vault->filesURL() / "inbox" / "photo.png").string())));
    test::writeFile(vault->filesURL() / "inbox" / "notes.txt", "words");
    vault->reconcileWithFileSystem();
    std::map<std::string, VaultItem> items;
    for (const auto& item : vault->fetchAllItems()) items[item.name] = item;
    ASSERT_EQ(items.size(), 2u);

    // Each toast once, by its id; and whether the queue had been woken when the guard came down.
    std::vector<std::pair<LightNotificationKind, std::string>> posted;
    std::set<std::string> seenToasts;
    QObject::connect(&shell->lightNotificationCenter(), &LightNotificationCenter::visibleNotificationsChanged, [&] {
        for (const auto& toast : shell->lightNotificationCenter().visibleNotifications())
            if (seenToasts.insert(toast.id).second) posted.emplace_back(toast.kind, toast.text);
    });
    std::optional<bool> wokenWhenReleased;
    QObject::connect(shell.get(), &AppShellState::published, [&](const QString& name) {
        if (name == "isSubmittingVisualDescription" && !shell->isSubmittingVisualDescription())
            wokenWhenReleased = queue->hasLoop();
    });
    const VisualDescriptionState marker{std::string("kept"), "", VisualDescriptionPhase::ready};
    const auto requestFor = [&](const std::string& name, VisualDescriptionPhase phase) {
        shell->activeItem = items.at(name);
        shell->detailVisualDescription = VisualDescriptionState{std::nullopt, "", phase};
        shell->requestVisualDescription();
    };
    const auto ends = [&] { return settle([&] { return !shell->isSubmittingVisualDescription() && shell->runningTaskCount() == 0; }); };

    struct Case {
        const char* name;
        std::function<void()> press;
        std::vector<std::pair<LightNotificationKind, std::string>> toasts;
        std::optional<std::string> alert;
        bool woken;
        std::function<void()> check;
    };
    const std::vector<Case> cases{
        {"a file the store cannot describe: warning, the queue stays asleep",
         [&] { requestFor("notes.txt", VisualDescriptionPhase::idle); },
         {{LightNotificationKind::warning, "暂时无法生成视觉描述，请确认文件可访问"}}, std::nullopt, false,
         [&] { EXPECT_EQ(wokenWhenReleased, std::optional(false)); }},
        {"description processing: nothing", [&] { requestFor("photo.png", VisualDescriptionPhase::processing); }, {},
         std::nullopt, false, [&] { EXPECT_FALSE(wokenWhenReleased); }},
        {"cancel sends the content version of the pressed moment, though the item changed since",
         [&] {
             const std::string id = items.at("notes.txt").id;
             vault->database().write([&](sqlite::Connection& c) {
                 auto generation = c.fetchOne<std::string>("SELECT id FROM summary_generations WHERE is_active = 1");
                 if (!generation) {
                     c.execute("INSERT INTO summary_generations (id, model_id, model_revision, quantization, runtime_version,"
                               " tokenizer_revision, prompt_version, is_active, created_at)"
                               " VALUES ('g', 'm', 'r', 'q', 'v', 't', 'p', 1, 1)");
                     generation = "g";
                 }
                 for (const std::int64_t version : {1, 2})
                     c.execute("INSERT INTO summary_jobs (id, item_id, content_version, generation_id, language_code, status,"
                               " created_at) VALUES (?1, ?2, ?3, ?4, ?5, 'pending', 1)",
                               "summary-v" + std::to_string(version), id, version, *generation,
                               VaultStore::summaryLanguageCode());
             });
             shell->activeItem = items.at("notes.txt");
             ASSERT_EQ(shell->activeItem()->contentVersion, 1);
             test::StoreHold hold(*vault);
             shell->cancelFileProcessing();
             VaultItem changed = items.at("notes.txt");
             changed.contentVersion = 2;
             shell->activeItem = changed;
         },
         {}, std::nullopt, false,
         [&] {
             const auto status = [&](const char* job) {
                 return vault->database().read([&](sqlite::Connection& c) {
                     return c.fetchOne<std::string>("SELECT status FROM summary_jobs WHERE id = ?", std::string(job)).value_or("");
                 });
             };
             EXPECT_EQ(status("summary-v1"), "cancelled");
             EXPECT_EQ(status("summary-v2"), "pending");
             shell->activeItem = items.at("notes.txt");
         }},
        {"cancel: the item's processing is cancelled, nothing is woken or said",
         [&] {
             shell->activeItem = items.at("notes.txt");
             shell->cancelFileProcessing();
         },
         {}, std::nullopt, false,
         [&] {
             const auto open = vault->database().read([&](sqlite::Connection& c) {
                 return c.fetchOne<std::int64_t>("SELECT count(*) FROM processing_jobs WHERE item_id = ?"
                                                 " AND status IN ('pending', 'running', 'retry_wait')",
                                                 items.at("notes.txt").id)
                     .value();
             });
             EXPECT_EQ(open, 0);
         }},
        {"a second press while submitting: one request",
         [&] {
             requestFor("photo.png", VisualDescriptionPhase::idle);
             ASSERT_TRUE(shell->isSubmittingVisualDescription());
             shell->requestVisualDescription();
         },
         {{LightNotificationKind::success, "已提交后台处理，请几分钟后回来查看"}}, std::nullopt, true,
         [&] {
             // The guard comes down only once the wake has run; the description is read again.
             EXPECT_EQ(wokenWhenReleased, std::optional(true));
             EXPECT_EQ(shell->detailVisualDescription(), vault->fetchVisualDescriptionState(items.at("photo.png").id));
             EXPECT_NE(shell->detailVisualDescription().phase, VisualDescriptionPhase::idle);
         }},
        {"already processing: info", [&] { requestFor("photo.png", VisualDescriptionPhase::failed); },
         {{LightNotificationKind::info, "任务已在处理中，无需重复提交"}}, std::nullopt, true, [] {}},
        {"the item left before the store answers: the toast comes, the newer item's description stays",
         [&] {
             test::StoreHold hold(*vault);
             requestFor("photo.png", VisualDescriptionPhase::ready);
             shell->activeItem = items.at("notes.txt");
             shell->detailVisualDescription = marker;
         },
         {{LightNotificationKind::info, "任务已在处理中，无需重复提交"}}, std::nullopt, true,
         [&] { EXPECT_EQ(shell->detailVisualDescription(), marker); }},
        {"retry after the cancellation: the job is due again",
         [&] {
             shell->activeItem = items.at("notes.txt");
             shell->retryFileProcessing();
         },
         {}, std::nullopt, true,
         [&] {
             const auto due = vault->database().read([&](sqlite::Connection& c) {
                 return c.fetchOne<std::int64_t>("SELECT count(*) FROM processing_jobs WHERE item_id = ? AND status = 'pending'",
                                                 items.at("notes.txt").id)
                     .value();
             });
             EXPECT_EQ(due, 1);
         }},
        {"retry while the model still answers nothing: the alert with the store's reason",
         [&] {
             vault->database().write([&](sqlite::Connection& c) {
                 c.execute("UPDATE processing_jobs SET status = 'retry_wait', last_error_code = 'model_unresponsive'"
                           " WHERE item_id = ?",
                           items.at("notes.txt").id);
             });
             shell->activeItem = items.at("notes.txt");
             shell->retryFileProcessing();
         },
         {}, "无法重试文件处理", true,
         [&] {
             EXPECT_EQ(shell->activePresentation()->message,
                       L10n::userMessage(std::make_exception_ptr(
                           VaultStore::ProcessingRetryError(VaultStore::ProcessingRetryError::Case::modelStillRunning))));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        posted.clear();
        wokenWhenReleased.reset();
        shell->activePresentation = std::nullopt;
        c.press();
        ASSERT_TRUE(ends());
        if (c.alert) ASSERT_TRUE(settle([&] { return shell->activePresentation().has_value(); }));
        QTest::qWait(50);
        EXPECT_EQ(posted, c.toasts);
        EXPECT_EQ(shell->activePresentation() ? std::optional(shell->activePresentation()->title) : std::nullopt, c.alert);
        EXPECT_EQ(queue->hasLoop(), c.woken);
        EXPECT_FALSE(shell->isSubmittingVisualDescription());
        c.check();
    }
}

// MARK: Summary model installation

TEST_F(ProcessingFacet, InstallationProgressOnlyGrowsTheStageOnlyMovesOnAndAMissingModelIsReported) {
    auto scheduler = std::make_shared<models::ModelScheduler>(std::nullopt, nullptr);
    auto runner = std::make_shared<ScriptedSummaryRunner>();
    runner->installs = false;
    auto model = std::make_shared<models::ScheduledSummaryModel>(runner, scheduler);
    useSummaryModel(model);

    shell->installSummaryModel();
    shell->installSummaryModel();  // a second press while installing does nothing
    EXPECT_TRUE(shell->isInstallingSummaryModel());
    ASSERT_TRUE(settle([&] { return !shell->isInstallingSummaryModel(); }));
    EXPECT_EQ(progressReports, (std::vector<double>{0.0, 0.4, 0.4, 1.0}));
    EXPECT_EQ(shell->summaryModelInstallStage(), models::SummaryModelInstallStage::loading);
    EXPECT_FALSE(shell->isSummaryModelInstalled());
    EXPECT_EQ(shell->summaryModelInstallError(), "Qwen3 1.7B 模型尚未安装。");
    ASSERT_TRUE(shell->activePresentation());
    EXPECT_EQ(shell->activePresentation()->title, "无法安装本地摘要模型");

    // A model that installs: the flag is set and progress ends at 1.
    runner->installs = true;
    progressReports.clear();
    shell->activePresentation = std::nullopt;
    shell->installSummaryModel();
    ASSERT_TRUE(settle([&] { return !shell->isInstallingSummaryModel(); }));
    EXPECT_TRUE(shell->isSummaryModelInstalled());
    EXPECT_EQ(shell->summaryModelInstallProgress(), 1.0);
    EXPECT_FALSE(shell->activePresentation());
    scheduler->shutdown();
}

// The localized work walks the summary backlog whether or not the summary model is installed (the jobs wait
// for it); installing the model, from the detail page or through the download action, walks nothing.
TEST_F(ProcessingFacet, TheSummaryBacklogWalksWithTheLocalizedWorkAndNotOnInstallation) {
    auto scheduler = std::make_shared<models::ModelScheduler>(std::nullopt, nullptr);
    auto runner = std::make_shared<ScriptedSummaryRunner>();
    auto model = std::make_shared<models::ScheduledSummaryModel>(runner, scheduler);
    useSummaryModel(model);
    const auto addParsedItem = [&](const std::string& name) {
        test::writeFile(vault->filesURL() / "inbox" / name, "words of " + name);
        vault->reconcileWithFileSystem();
        return vault->database().write([&](sqlite::Connection& c) {
            const std::string id = c.fetchOne<std::string>("SELECT id FROM items WHERE name = ?", name).value();
            ParsedDocument document;
            document.id = id + "-text";
            document.itemID = id;
            document.contentVersion = 1;
            document.parserKind = "test";
            document.parserVersion = "1";
            document.plainText = "words of " + name;
            document.characterCount = static_cast<std::int64_t>(document.plainText.size());
            document.sourceHash = "hash";
            document.createdAt = 1;
            VaultStore::insertParsedDocument(c, document);
            c.execute("DELETE FROM summary_jobs WHERE item_id = ?", id);
            c.execute("DELETE FROM processing_jobs WHERE item_id = ?", id);
            return id;
        });
    };
    const auto backlogJobs = [&](const std::string& id) {
        return vault->database().read([&](sqlite::Connection& c) {
            return c.fetchOne<std::int64_t>("SELECT count(*) FROM processing_jobs WHERE item_id = ?"
                                            " AND pipeline_kind = 'summary_regeneration_v1_zh-Hans-CN'",
                                            id)
                .value();
        });
    };
    int progressPublications = 0;
    QObject::connect(shell.get(), &AppShellState::published, [&](const QString& name) {
        if (name == "summaryQueueProgress") ++progressPublications;
    });

    const std::string first = addParsedItem("first.txt");
    shell->refreshLocalizedWork();
    ASSERT_TRUE(settle([&] { return progressPublications == 1; }));
    EXPECT_EQ(backlogJobs(first), 1);

    const auto definitions = models::DownloadCenter::artifactDefinitions(modelsFolder(), hubs);
    const auto summary = *std::find_if(definitions.begin(), definitions.end(), [](const auto& d) { return d.id == summaryID; });
    const std::vector<std::pair<const char*, std::function<bool()>>> installations{
        {"detail page",
         [&] {
             shell->installSummaryModel();
             return settle([&] { return !shell->isInstallingSummaryModel(); });
         }},
        {"download action",
         [&] {
             std::optional<bool> answer;
             shell->downloadAndInstallModel(summary, models::DownloadRequestKind::start, {},
                                            [&](bool ok) { answer = ok; });
             return settle([&] { return answer.has_value(); }) && *answer;
         }},
    };
    // Each installation gets an item of its own that no walk has seen yet.
    std::vector<std::string> unseen;
    for (const auto& [name, install] : installations) {
        unseen.push_back(addParsedItem(std::string(name) + ".txt"));
        ASSERT_TRUE(install()) << name;
        EXPECT_TRUE(shell->isSummaryModelInstalled()) << name;
        // Whatever the installation started has ended: no job came of it.
        ASSERT_TRUE(settle([&] { return shell->runningTaskCount() == 0; })) << name;
        EXPECT_EQ(backlogJobs(unseen.back()), 0) << name;
        EXPECT_EQ(backlogJobs(first), 1) << name;
    }

    shell->refreshLocalizedWork();
    ASSERT_TRUE(settle([&] { return progressPublications == 2; }));
    for (const auto& id : unseen) EXPECT_EQ(backlogJobs(id), 1);
    EXPECT_EQ(backlogJobs(first), 1);
    scheduler->shutdown();
}


}  // namespace
}  // namespace tessaril::processing_facet_test

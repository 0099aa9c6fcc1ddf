/*
 * Builds a search facet over a vault in a temporary folder, seeds that vault, and runs the host's
 * queue until a search has ended. The embedding and summary models share one scheduler with the
 * host's services. A test adds its items, starts a search on the facet, calls finishSearch, then
 * reads resultIDs.
 */
#include "tests/search/SearchTestSupport.hpp"

#include "index/semantic/E5EmbeddingModelRunner.hpp"

namespace tessaril::search::testing {

void SearchFixture::SetUp() {
    environment.useXdgSandbox(sandbox.path());
    // These three take precedence over LANG, so a value inherited from the calling shell would
    // override the Chinese locale set below.
    environment.unset("LANGUAGE");
    environment.unset("LC_ALL");
    environment.unset("LC_MESSAGES");
    environment.set("LANG", "zh_CN.UTF-8");
    environment.set("TZ", "Asia/Shanghai");
    platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");

    store = std::make_shared<VaultStore>(sandbox.path() / "vault");
    embeddingRunner = std::make_shared<SessionProbeRunner>(
        std::make_shared<semantic::E5EmbeddingModelRunner>(test::TinyModelFolder::embeddingRoot()), harness.scheduler);
    auto embedding = std::make_shared<models::ScheduledEmbeddingModel>(embeddingRunner, harness.scheduler);
    pipeline = std::make_shared<semantic::SemanticIndexPipeline>(store, *embedding);
    language = std::make_shared<ScriptedLanguageModel>();
    auto summary = std::make_shared<models::ScheduledSummaryModel>(language, harness.scheduler);

    host.services.store = store;
    host.services.semanticPipeline = pipeline;
    host.services.modelScheduler = harness.scheduler;
    host.services.queryPlanRefiner = std::make_shared<QueryPlanModelRefinerV1>(summary);
    host.services.embeddingModel = embedding;
    host.services.summaryModel = summary;
    facet = std::make_unique<SearchFacet>(host);
}

void SearchFixture::TearDown() {
    // generate() ignores its stop token while it waits at the gate, so a reply still held would
    // block its thread; the gate opens before the facet goes.
    language->release();
    facet.reset();
    pipeline.reset();
    host.services = {};
    store.reset();
}

std::string SearchFixture::addItem(const std::string& id, const std::string& name, bool favorite) {
    // The last dot decides: "a.tar.gz" gives "gz", "notes" gives an empty extension.
    const auto dot = name.rfind('.');
    const std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
    const std::int64_t now = platform::roundedEpochMilliseconds(platform::systemClock().now());
    store->database().write([&](sqlite::Connection& c) {
        c.execute(
            "INSERT INTO items (id, name, file_extension, managed_path, path_key, discovery_source, content_version,"
            " imported_at, updated_at, file_modified_at, favorite) VALUES (?1, ?2, ?3, 'inbox/' || ?2,"
            " 'inbox/' || ?2, 'app_import', 1, ?4, ?4, ?4, ?5)",
            id, name, extension, now, favorite ? 1 : 0);
    });
    return id;
}

void SearchFixture::trashItem(const std::string& id) {
    store->database().write([&](sqlite::Connection& c) {
        c.execute("UPDATE items SET trashed_at = 1, purge_after = 2 WHERE id = ?1", id);
    });
}

void SearchFixture::addTag(const std::string& itemID, const std::string& tagName) {
    std::string tagID;
    for (const auto& tag : store->fetchTagsWithUsage())
        if (tag.name == tagName) tagID = tag.id;
    // An existing tag is reused, so two items given the same name share one tag; a new tag's id is
    // read back from the list.
    if (tagID.empty()) {
        store->createTag(tagName);
        for (const auto& tag : store->fetchTagsWithUsage())
            if (tag.name == tagName) tagID = tag.id;
    }
    store->updateTagAssignments({itemID}, {tagID}, {});
}

void SearchFixture::finishSearch() {
    // A timeout, after 20 seconds, leaves only this function, so the calling test goes on.
    ASSERT_TRUE(host.runUntil([&] { return !facet->hasRunningSearchTask(); })) << "the search did not end";
    // The condition is checked before each piece of work, so it can hold while updates are still
    // queued.
    host.drain();
}

std::vector<std::string> SearchFixture::resultIDs() const {
    std::vector<std::string> ids;
    for (const auto& result : facet->state().searchResults) ids.push_back(result.item.id);
    return ids;
}

}  // namespace tessaril::search::testing

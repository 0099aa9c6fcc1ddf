// The assistant's document list over the real app host while the shell reconciles the vault with new files
// on disk: the call goes through the dispatcher the assistant connections use, on the main thread, and the
// reconciliation is the one the folder watcher starts.

#include <gtest/gtest.h>

#include <QTest>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>

#include "app/assistant/AppShellAssistantTools.hpp"
#include "tests/support/ScanGate.hpp"
#include "app/shell/AppShellState.hpp"
#include "tests/detail/DetailTestSupport.hpp"
#include "tests/pdf/PDFFixtures.hpp"

namespace tessaril {
namespace {

using assistant::AIJSON;

using test::ScanGate;

TEST(AssistantToolsDuringAScan, ListDocumentsAnswersWhileTheShellReconcilesNewFiles) {
    test::DetailFixture detail;
    AppShellState& shell = detail.harness.shell();
    AppShellAssistantTools tools(shell);
    const auto made = detail.harness.root() / "made" / "Paper.pdf";
    std::filesystem::create_directories(made.parent_path());
    pdf::test::writeTextPDF(made, 2);
    std::ifstream in(made, std::ios::binary);
    const VaultItem paper = detail.importFile("Paper.pdf", std::string(std::istreambuf_iterator<char>(in), {}));
    shell.items = detail.store->fetchAllItems();
    ASSERT_EQ(shell.items().size(), 1u);

    const auto batch = detail.store->filesURL() / "inbox" / "batch";
    std::filesystem::create_directories(batch);
    for (int i = 0; i < 40; ++i) std::ofstream(batch / ("note-" + std::to_string(i) + ".md")) << "# Note " << i;
    auto gate = std::make_shared<ScanGate>();
    VaultStore::setParsedNoteBuilder([gate](const std::string& id, std::int64_t version, const std::string& text, std::int64_t at) {
        gate->hold();
        return VaultStore::parseNoteText(id, version, text, at);
    });
    struct Restore {
        ~Restore() { VaultStore::installNoteParser(); }
    } restore;
    shell.refreshAfterFileSystemChange();
    ASSERT_TRUE(gate->waitEntered());

    auto reply = std::make_shared<std::optional<AIJSON>>();
    tools.dispatcher()->handleAssistantToolRequest(
        AIJSON(AIJSON::Object{{"tool", "list_documents"}, {"arguments", AIJSON::Object{}}}), [] { return true; },
        [reply](AIJSON result) { *reply = std::move(result); });
    const bool answered = QTest::qWaitFor([&] { return reply->has_value(); }, 60'000);
    const bool duringTheScan = gate->stillHeld();
    gate->release();
    ASSERT_TRUE(answered);
    EXPECT_TRUE(duringTheScan) << "the tool call waited for the reconciliation";
    const AIJSON& result = **reply;
    EXPECT_EQ(*result.value("response").stringValue(), "completed");
    const auto* documents = result.value("documents").arrayValue();
    ASSERT_NE(documents, nullptr);
    ASSERT_EQ(documents->size(), 1u) << result.sortedJSONString();
    EXPECT_EQ(*(*documents)[0].value("document_id").stringValue(), paper.id);

    // The reconciliation goes on to the end and the shell takes its items.
    EXPECT_TRUE(QTest::qWaitFor([&] { return shell.items().size() == 41; }, 60'000));
}

}  // namespace
}  // namespace tessaril

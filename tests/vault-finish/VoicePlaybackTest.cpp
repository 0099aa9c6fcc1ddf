// The recovery import's copy of a voice's playback settings from a row of a recovery database.

#include "tests/vault-index/IndexFixture.hpp"

namespace tessaril::test {
namespace {

constexpr const char* kVoice = "00000000-0000-4000-8000-000000000001";

class VoicePlayback : public IndexFixture {
protected:
    // Runs the copy for the recovery table's first row, inside one write transaction of the vault.
    void copyFrom(const std::string& createTable, const std::string& insertRow) {
        sqlite::Connection recovery(sandbox.path() / "recovery.sqlite", sqlite::Connection::OpenMode::readWriteCreate);
        recovery.executeScript("DROP TABLE IF EXISTS speech_voices; " + createTable + "; " + insertRow);
        auto statement = recovery.prepare("SELECT * FROM speech_voices");
        ASSERT_TRUE(statement.step());
        std::set<std::string> columns;
        for (int i = 0; i < statement.row().columnCount(); ++i) columns.insert(statement.row().columnName(i));
        write([&](sqlite::Connection& c) { VaultStore::updateSpeechVoicePlayback(statement.row(), kVoice, columns, c); });
    }
    std::string column(const std::string& name) {
        return optionalValue<std::string>("SELECT " + name + " FROM speech_voices WHERE id = ?", std::string(kVoice))
            .value_or("<null>");
    }
};

TEST_F(VoicePlayback, CopiesTranscriptSpeedAndPause) {
    copyFrom("CREATE TABLE speech_voices (id TEXT, reference_text TEXT, voice_speed TEXT, voice_pause TEXT)",
             "INSERT INTO speech_voices VALUES ('x', '  Hello there  ', 'faster', 'spacious')");
    EXPECT_EQ(column("reference_text"), "Hello there");
    EXPECT_EQ(column("voice_speed"), "faster");
    EXPECT_EQ(column("voice_pause"), "spacious");
    // Unknown values fall back to the defaults; missing columns too.
    copyFrom("CREATE TABLE speech_voices (id TEXT, reference_text TEXT, voice_speed TEXT)",
             "INSERT INTO speech_voices VALUES ('x', 'Again', 'warp')");
    EXPECT_EQ(column("voice_speed"), "normal");
    EXPECT_EQ(column("voice_pause"), "original");
}

TEST_F(VoicePlayback, OlderBackupsAndOverlongTranscripts) {
    copyFrom("CREATE TABLE speech_voices (id TEXT, reference_text TEXT, voice_speed TEXT, voice_pause TEXT)",
             "INSERT INTO speech_voices VALUES ('x', 'Kept', 'slower', 'gentle')");
    // A table from before the transcript column changes nothing.
    copyFrom("CREATE TABLE speech_voices (id TEXT, voice_speed TEXT)", "INSERT INTO speech_voices VALUES ('x', 'faster')");
    EXPECT_EQ(column("reference_text"), "Kept");
    EXPECT_EQ(column("voice_speed"), "slower");
    // A transcript over 500 characters aborts the caller's transaction.
    EXPECT_ANY_THROW(copyFrom("CREATE TABLE speech_voices (id TEXT, reference_text TEXT)",
                              "INSERT INTO speech_voices VALUES ('x', '" + std::string(501, 'a') + "')"));
    EXPECT_EQ(column("reference_text"), "Kept");
}

}  // namespace
}  // namespace tessaril::test

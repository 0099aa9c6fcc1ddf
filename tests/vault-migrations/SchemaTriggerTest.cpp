// Triggers and constraints of the final schema that carry logic.

#include "tests/vault-migrations/VaultDatabaseFixture.hpp"

using tessaril::sqlite::DatabaseError;
using tessaril::test::VaultDatabaseTest;

namespace {

// Base for the tests below, which all need the finished schema and not one of its intermediate
// versions. GoogleTest builds a new fixture object for each test, so the migrations run again for
// each one and the triggers start from the counters those migrations leave behind. The helpers
// read such counters or add folder rows, and the tests compare the readings before and after plain
// SQL statements.
class FinalSchemaTest : public VaultDatabaseTest {
protected:
    // The base constructor has already created the pool, so migrating here is possible, and a test
    // body can insert rows from its first line on.
    FinalSchemaTest() { migrateRest(); }

    std::int64_t dataRevision() { return one<std::int64_t>("SELECT revision FROM backup_data_revision").value(); }
    std::int64_t sizeRevision(const std::string& id) {
        return one<std::int64_t>("SELECT recursive_size_revision FROM managed_directories WHERE id = ?", id).value();
    }
    // Packs the three columns into one text such as "0|0|1", so that a single comparison covers
    // them all. In SQLite a NULL operand makes the whole concatenation NULL, so this form depends
    // on all three columns being set.
    std::string importanceState() {
        return one<std::string>("SELECT input_revision || '|' || pending_count || '|' || full_rebuild_required"
                                " FROM importance_state")
            .value();
    }
    // Stores the same text as managed_path and path_key. The fixture's insertItem lowers the key,
    // but this helper does not, so callers should pass paths that are already lower case.
    void addFolder(const std::string& id, const std::string& path) {
        run("INSERT INTO managed_directories (id, managed_path, path_key, created_at, updated_at) VALUES (?, ?, ?, 1, 1)",
            id, path, path);
    }
};

}  // namespace

// The folder names are chosen for their edges. "inbox/ab" begins with the text "inbox/a" without
// lying below that folder, so its counter must stay at 1 while items come and go in "inbox/a".
// Folder "c" is marked as not present, and its counter must stay at 1 even when an item is
// inserted under its path.
TEST_F(FinalSchemaTest, FolderSizeRevisionsFollowLiveItemsBelowEachFolder) {
    addFolder("inbox", "inbox");
    addFolder("a", "inbox/a");
    addFolder("ab", "inbox/ab");
    addFolder("b", "inbox/b");
    addFolder("c", "inbox/c");
    run("UPDATE managed_directories SET is_present = 0 WHERE id = 'c'");
    // Reads the counters in the fixed order inbox, a, ab, b, c, with a space after each one. The
    // expected texts below therefore end in a space too.
    auto revisions = [this] {
        std::string text;
        for (const char* id : {"inbox", "a", "ab", "b", "c"}) text += std::to_string(sizeRevision(id)) + " ";
        return text;
    };
    // The steps below compare absolute values and not differences, so a wrong start would make
    // each of them fail. The assertion ends the test here instead. It also shows that clearing
    // is_present on "c" did not raise a counter.
    ASSERT_EQ(revisions(), "1 1 1 1 1 ");

    // The revisions text holds the running totals after the step, not the change made by it.
    // Adding, removing or reordering a step therefore shifts the expected values of the steps
    // after it.
    struct Step {
        const char* what;
        std::string sql;
        const char* revisions;
    };
    // Moving x from inbox/a to inbox/b raises the old folder (2 to 3) and the new one (1 to 2),
    // while inbox, which lies above both paths, rises only once, from 2 to 3. The update leaves
    // path_key at its old value, so the result shows that managed_path decides which folders are
    // raised. Inserting and deleting y are two changes of a live item, which takes inbox from 6 to
    // 8, whereas deleting the trashed x changes nothing.
    const Step steps[] = {
        {"insert a live item", "INSERT INTO items (id, name, managed_path, path_key, discovery_source, imported_at,"
                               " updated_at) VALUES ('x', 'b.pdf', 'inbox/a/b.pdf', 'inbox/a/b.pdf', 'finder', 1, 1)",
         "2 2 1 1 1 "},
        {"insert a trashed item", "INSERT INTO items (id, name, managed_path, path_key, discovery_source, imported_at,"
                                  " updated_at, trashed_at, purge_after) VALUES ('t', 't', 'inbox/a/t', 'inbox/a/t',"
                                  " 'finder', 1, 1, 5, 6)",
         "2 2 1 1 1 "},
        {"move between folders", "UPDATE items SET managed_path = 'inbox/b/b.pdf' WHERE id = 'x'", "3 3 1 2 1 "},
        {"rename in place", "UPDATE items SET managed_path = 'inbox/b/c.pdf' WHERE id = 'x'", "4 3 1 3 1 "},
        {"touch only updated_at", "UPDATE items SET updated_at = 9 WHERE id = 'x'", "4 3 1 3 1 "},
        {"grow", "UPDATE items SET size_bytes = 10 WHERE id = 'x'", "5 3 1 4 1 "},
        {"trash", "UPDATE items SET trashed_at = 10, purge_after = 20 WHERE id = 'x'", "6 3 1 5 1 "},
        {"delete a trashed item", "DELETE FROM items WHERE id = 'x'", "6 3 1 5 1 "},
        {"delete a live item at the folder's own level",
         "INSERT INTO items (id, name, managed_path, path_key, discovery_source, imported_at, updated_at)"
         " VALUES ('y', 'y', 'inbox/y', 'inbox/y', 'finder', 1, 1); DELETE FROM items WHERE id = 'y'",
         "8 3 1 5 1 "},
        {"insert below a folder that is gone",
         "INSERT INTO items (id, name, managed_path, path_key, discovery_source, imported_at, updated_at)"
         " VALUES ('z', 'z', 'inbox/c/z', 'inbox/c/z', 'finder', 1, 1)",
         "9 3 1 5 1 "},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // Some steps hold two statements separated by a semicolon, so they go through script. The
        // counters are read only after both have run.
        script(step.sql);
        EXPECT_EQ(revisions(), step.revisions);
    }
}

// Paths past the lengths at which the folder lookup changes its list of positions, or compares with every
// folder instead: each folder above the item is still raised, and once per change.
TEST_F(FinalSchemaTest, FolderSizeRevisionsFollowItemsOnLongPaths) {
    const std::string medium = "inbox/" + std::string(200, 'l');        // a folder path of 206 characters
    const std::string deep = medium + "/" + std::string(400, 'm');       // 607 characters
    addFolder("inbox", "inbox");
    addFolder("l", medium);
    addFolder("m", deep);
    // A short sibling of the long folders, so that one move can lead from a long path to a short
    // one and raise folders on both sides.
    addFolder("x", "inbox/x");
    auto revisions = [this] {
        std::string text;
        for (const char* id : {"inbox", "l", "m", "x"}) text += std::to_string(sizeRevision(id)) + " ";
        return text;
    };
    // Splices the id and path straight into the SQL text, because a step stores finished SQL
    // without bound values. Neither may contain a single quote.
    auto insert = [](const std::string& id, const std::string& path) {
        return "INSERT INTO items (id, name, managed_path, path_key, discovery_source, imported_at, updated_at)"
               " VALUES ('" + id + "', 'n', '" + path + "', '" + path + "', 'finder', 1, 1)";
    };
    struct Step {
        const char* what;
        std::string sql;
        const char* revisions;
    };
    // The deep folder lies inside the medium one, so moving a from medium to deep keeps it below
    // "l" the whole time: "l" goes from 3 to 4, not to 5, and "m" from 2 to 3. The move to inbox/x
    // then leaves both long folders and enters "x", raising all four counters by one. After that,
    // growing a touches only inbox and "x", and deleting b only inbox, "l" and "m".
    const Step steps[] = {
        {"insert below a folder of 206 characters", insert("a", medium + "/a.pdf"), "2 2 1 1 "},
        {"insert below a folder of 607 characters", insert("b", deep + "/b.pdf"), "3 3 2 1 "},
        {"move from the medium folder to the deep one", "UPDATE items SET managed_path = '" + deep + "/a.pdf' WHERE id = 'a'",
         "4 4 3 1 "},
        {"move from the deep folder to a short path", "UPDATE items SET managed_path = 'inbox/x/a.pdf' WHERE id = 'a'",
         "5 5 4 2 "},
        {"grow on a short path", "UPDATE items SET size_bytes = 7 WHERE id = 'a'", "6 5 4 3 "},
        {"delete on a long path", "DELETE FROM items WHERE id = 'b'", "7 6 5 3 "},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        script(step.sql);
        EXPECT_EQ(revisions(), step.revisions);
    }
}

// Follows two items through insert, edit, trash, restore and purge, and checks which changes
// become events and for which targets. Targets t1 and t2 are enabled and t3 is not, so each event
// must have exactly two inbox rows.
TEST_F(FinalSchemaTest, ItemChangesBecomeBackupEventsForEnabledTargets) {
    auto target = [this](const std::string& id, int enabled) {
        run("INSERT INTO backup_targets (id, type, display_name, configuration_version, configuration_data, enabled,"
            " created_at, updated_at) VALUES (?, ?, 'target', 1, x'00', ?, 1, 1)",
            id, "type-" + id, enabled);
    };
    target("t1", 1);
    target("t2", 1);
    target("t3", 0);
    // Renders each event as kind, dedupe key and number of inbox rows. The order comes from rowid,
    // which follows insertion here. The ids would not do for that, as they are generated and say
    // nothing about sequence.
    auto events = [this] {
        return column<std::string>("SELECT event_kind || ' ' || dedupe_key || ' ' || (SELECT count(*) FROM"
                                   " backup_target_inbox b WHERE b.event_id = e.id) FROM backup_events e ORDER BY rowid");
    };

    // The key is made of the item id, content version, path, updated_at and kind, which gives
    // item:i1:1:inbox/a.pdf:100:upsert for this row. The second item is already in the trash when
    // it is inserted, so it adds no event.
    insertItem("i1", "inbox/a.pdf", {{"updated_at", "100"}});
    insertItem("i2", "inbox/t.pdf", {{"trashed_at", "5"}, {"purge_after", "6"}});
    EXPECT_EQ(events(), std::vector<std::string>{"upsert item:i1:1:inbox/a.pdf:100:upsert 2"});

    run("UPDATE items SET updated_at = 150 WHERE id = 'i1'");
    EXPECT_EQ(events().size(), 1u) << "a change of updated_at alone makes no event";
    // From here on each update sets its own updated_at, because that time goes into the dedupe
    // key. Trashing at 200 must give a delete event, and restoring at 250 an upsert.
    run("UPDATE items SET trashed_at = 200, purge_after = 300, updated_at = 200 WHERE id = 'i1'");
    run("UPDATE items SET trashed_at = NULL, purge_after = NULL, updated_at = 250 WHERE id = 'i1'");
    run("UPDATE items SET meaning = 'same' , updated_at = 260 WHERE id = 'i1'");
    // Sets a different meaning but keeps the updated_at of the previous update. The meaning is not
    // part of the key, so both updates lead to the key ending in 260:upsert, and the list below
    // holds it only once.
    run("UPDATE items SET meaning = 'other', updated_at = 260 WHERE id = 'i1'");
    // Removing the row of a trashed item is reported as a delete under a key of its own,
    // purge:i2:1:1000. The 1000 is the updated_at that insertItem gives a row when the caller
    // names none. The item's insertion made no event, yet its purge does.
    run("DELETE FROM items WHERE id = 'i2'");
    EXPECT_EQ(events(), (std::vector<std::string>{
                            "upsert item:i1:1:inbox/a.pdf:100:upsert 2",
                            "delete item:i1:1:inbox/a.pdf:200:delete 2",
                            "upsert item:i1:1:inbox/a.pdf:250:upsert 2",
                            "upsert item:i1:1:inbox/a.pdf:260:upsert 2",
                            "delete purge:i2:1:1000 2",
                        }));
    // The list above has five events, so a count of five means that every one of them has a
    // lower-case id of 32 characters.
    EXPECT_EQ(count("backup_events", "length(id) = 32 AND id = lower(id)"), 5);
    // Each enabled target's inbox row waits from the event time on.
    EXPECT_EQ(column<std::string>("SELECT b.target_id || ' ' || b.state || ' ' || b.attempt_count || ' ' ||"
                                  " b.next_attempt_at || ' ' || b.created_at || ' ' || b.updated_at || ' ' ||"
                                  " (b.lease_expires_at IS NULL AND b.last_error IS NULL) FROM backup_target_inbox b"
                                  " JOIN backup_events e ON e.id = b.event_id"
                                  " WHERE e.dedupe_key = 'item:i1:1:inbox/a.pdf:250:upsert' ORDER BY b.target_id"),
              (std::vector<std::string>{"t1 pending 0 250 250 250 1", "t2 pending 0 250 250 250 1"}));

    // A tag given to a live item is an upsert of the item at its version, timed by the assignment.
    run("UPDATE items SET content_version = 3, updated_at = 270 WHERE id = 'i1'");
    run("INSERT INTO tags (id, name, normalized_name, created_at) VALUES ('t', 'Tag', 'tag', 1)");
    // The assignment carries the time 300 while the item was last updated at 270, so the key
    // checked next shows which of the two times the event takes.
    run("INSERT INTO item_tags (item_id, tag_id, created_at) VALUES ('i1', 't', 300)");
    EXPECT_EQ(events().back(), "upsert tag-add:i1:t:300 2");
    // The content version is not part of a tag-add key, so it is read from the event row. It must
    // be 3, the version set just before, and not the 1 of the earlier events.
    EXPECT_EQ(one<std::string>("SELECT item_id || ' ' || content_version || ' ' || created_at FROM backup_events"
                               " WHERE dedupe_key = 'tag-add:i1:t:300'"),
              "i1 3 300");
}

// The data revision and the backup events are separate signals. The revision also rises for
// changes that make no event, such as a renamed tag, a view count or a tag on a trashed item.
TEST_F(FinalSchemaTest, DataRevisionRisesOncePerRowOfBackedUpData) {
    insertItem("live", "inbox/live.pdf");
    insertItem("trashed", "inbox/trashed.pdf", {{"trashed_at", "5"}, {"purge_after", "6"}});
    run("INSERT INTO tags (id, name, normalized_name, created_at) VALUES ('t', 'Tag', 'tag', 1)");

    // Both numbers are differences made by the step alone, so the inserts above and the earlier
    // steps do not enter into them, and a new step leaves the other expectations as they are.
    struct Step {
        const char* what;
        const char* sql;
        int raise;
        int newEvents;
    };
    // The revision counts written rows, not statements: setting favorite without a WHERE clause
    // reaches the live and the trashed item and raises it by 2. Nor does a value have to differ,
    // since the voice setting is assigned to itself and still counts as 1. Some columns are left
    // out, as last_seen_at shows with 0.
    const Step steps[] = {
        {"tag a trashed item", "INSERT INTO item_tags (item_id, tag_id, created_at) VALUES ('trashed', 't', 1)", 1, 0},
        {"rename a tag", "UPDATE tags SET name = 'Renamed' WHERE id = 't'", 1, 0},
        {"open an item", "UPDATE items SET last_opened_at = 5 WHERE id = 'live'", 1, 0},
        {"count a view", "UPDATE items SET views = views + 1 WHERE id = 'live'", 1, 0},
        {"set the manual order", "UPDATE items SET manual_sort_order = 2 WHERE id = 'live'", 1, 0},
        {"unrelated column", "UPDATE items SET last_seen_at = 5 WHERE id = 'live'", 0, 0},
        {"tag a live item", "INSERT INTO item_tags (item_id, tag_id, created_at) VALUES ('live', 't', 7)", 1, 1},
        {"two rows at once", "UPDATE items SET favorite = 1", 2, 1},
        {"a voice setting", "UPDATE speech_voice_settings SET selected_voice_id = selected_voice_id", 1, 0},
        {"an importance score", "UPDATE item_importance SET raw_score = 0.5 WHERE item_id = 'live'", 1, 0},
        {"a graph group", "INSERT INTO graph_groups (id, name, x, y, created_at, updated_at) VALUES ('g', 'G', 0, 0, 1, 1)",
         1, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // Both baselines must be read before the step runs, since the checks below subtract them
        // from the new values.
        const auto revision = dataRevision();
        const auto events = count("backup_events");
        run(step.sql);
        EXPECT_EQ(dataRevision() - revision, step.raise);
        EXPECT_EQ(count("backup_events") - events, step.newEvents);
    }
}

// An item is marked dirty when something its importance depends on really changes, and repeated
// changes update its existing dirty row instead of adding another. Extra column values are SQL
// text, which is why the meaning is passed with its own quotes.
TEST_F(FinalSchemaTest, ImportanceTriggersMarkItemsDirtyOnce) {
    insertItem("fav", "inbox/fav.pdf", {{"favorite", "1"}, {"meaning", "'why'"}});
    insertItem("plain", "inbox/plain.pdf");
    insertItem("bin", "inbox/bin.pdf", {{"trashed_at", "5"}, {"purge_after", "6"}});
    // The scores are there as soon as the items are inserted. Favourite and meaning together lift
    // the first item from the plain 0.1 to 0.45. The small tolerance allows for rounding in
    // floating-point sums.
    EXPECT_NEAR(one<double>("SELECT raw_score FROM item_importance WHERE item_id = 'fav'").value(), 0.45, 1e-9);
    EXPECT_NEAR(one<double>("SELECT raw_score FROM item_importance WHERE item_id = 'plain'").value(), 0.1, 1e-9);
    // Inserting three items has moved neither the input revision nor the pending count, so the
    // first step below starts from 0. The rebuild flag is already set.
    ASSERT_EQ(importanceState(), "0|0|1");

    run("INSERT INTO tags (id, name, normalized_name, created_at) VALUES ('t1', 'a', 'a', 1), ('t2', 'b', 'b', 1)");
    struct Step {
        const char* what;
        const char* sql;
        const char* state;  // input_revision | pending_count | full_rebuild_required
        const char* dirty;  // item_id:latest_revision of every dirty row
    };
    // pending_count rises when an item becomes dirty, not when it is marked again: "plain" moves
    // from revision 1 to 2 while the count stays at 1. Clearing the dirty table by hand does not
    // lower it, so the first tag brings it from 2 to 3 with a single dirty row. Only having a tag
    // or none matters, so the second tag changes nothing. A link marks both ends with one shared
    // revision. Trashing and deleting add no dirty row but raise the revision and set the rebuild
    // flag again, which those steps clear first.
    const Step steps[] = {
        {"favourite", "UPDATE items SET favorite = 1 WHERE id = 'plain'", "1|1|1", "plain:1"},
        {"favourite again, same value", "UPDATE items SET favorite = 1 WHERE id = 'plain'", "1|1|1", "plain:1"},
        {"unfavourite while dirty", "UPDATE items SET favorite = 0 WHERE id = 'plain'", "2|1|1", "plain:2"},
        {"meaning only changes its text", "UPDATE items SET meaning = 'because' WHERE id = 'fav'", "2|1|1", "plain:2"},
        {"meaning emptied", "UPDATE items SET meaning = '   ' WHERE id = 'fav'", "3|2|1", "fav:3 plain:2"},
        {"trashed favourite", "UPDATE items SET favorite = 1 WHERE id = 'bin'", "3|2|1", "fav:3 plain:2"},
        {"first tag", "DELETE FROM importance_dirty; INSERT INTO item_tags (item_id, tag_id, created_at)"
                      " VALUES ('plain', 't1', 1)",
         "4|3|1", "plain:4"},
        {"second tag", "INSERT INTO item_tags (item_id, tag_id, created_at) VALUES ('plain', 't2', 1)", "4|3|1",
         "plain:4"},
        {"remove one of two tags", "DELETE FROM item_tags WHERE tag_id = 't2'", "4|3|1", "plain:4"},
        {"remove the last tag", "DELETE FROM item_tags WHERE tag_id = 't1'", "5|3|1", "plain:5"},
        {"link", "INSERT INTO links (id, source_item_id, target_item_id, created_at) VALUES ('l', 'fav', 'plain', 1)",
         "6|4|1", "fav:6 plain:6"},
        {"unlink", "DELETE FROM links WHERE id = 'l'", "7|4|1", "fav:7 plain:7"},
        {"trash", "UPDATE importance_state SET full_rebuild_required = 0;"
                  " UPDATE items SET trashed_at = 1, purge_after = 2 WHERE id = 'plain'",
         "8|4|1", "fav:7 plain:7"},
        {"delete", "UPDATE importance_state SET full_rebuild_required = 0; DELETE FROM items WHERE id = 'bin'",
         "9|4|1", "fav:7 plain:7"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        script(step.sql);
        EXPECT_EQ(importanceState(), step.state);
        // Joins the rows in item_id order with single spaces and none at the end, so two dirty
        // items read "fav:3 plain:2".
        std::string dirty;
        for (const auto& row : column<std::string>("SELECT item_id || ':' || latest_revision FROM importance_dirty"
                                                   " ORDER BY item_id"))
            dirty += (dirty.empty() ? "" : " ") + row;
        EXPECT_EQ(dirty, step.dirty);
    }
}

// Runs single statements against the constraints and expects each to be accepted or refused. Many
// cases sit right on both sides of a limit, such as 512 and 513 tokens in a chunk.
TEST_F(FinalSchemaTest, ConstraintsRejectMalformedRows) {
    // These rows are what the cases refer to: two items for links, a group with one placement that
    // must block its deletion, and a parsed document that chunks can belong to.
    insertItem("a", "inbox/a.pdf");
    insertItem("b", "inbox/b.pdf");
    run("INSERT INTO graph_groups (id, name, x, y, created_at, updated_at) VALUES ('g', 'Group', 0, 0, 1, 1)");
    run("INSERT INTO graph_item_placements (item_id, location, group_id, sort_key, updated_at) VALUES ('a', 'group', 'g', 1, 1)");
    run("INSERT INTO parsed_documents (id, item_id, content_version, parser_kind, parser_version, plain_text,"
        " character_count, quality_score, source_hash, created_at) VALUES ('p', 'a', 1, 'k', 'v', 'text', 4, 1, 'h', 1)");

    // Writes a blob literal of zero bytes. Each byte takes two hex digits, so 1,536 bytes become
    // 3,072 zeros between the quotes.
    auto vector = [](std::size_t bytes) { return "x'" + std::string(bytes * 2, '0') + "'"; };
    // Ends just before the blob, so a case adds only the vector and the creation time. The
    // accepted length of 1,536 bytes equals 384 dimensions of 4 bytes each.
    const std::string embedding = "INSERT INTO embedding_records (generation_id, item_id, content_version, target_kind,"
                                  " target_id, source_hash, embedding_blob, created_at)"
                                  " VALUES ('multilingual-e5-small-mlx-v1', 'a', 1, 'item', 'a', 'h', ";
    const std::string generation =
        "INSERT INTO embedding_generations (id, model_id, model_revision, tokenizer_revision, runtime_version,"
        " dimensions, max_tokens, pooling, normalization, query_prefix, passage_prefix, chunker_version, is_active,"
        " created_at) VALUES ";
    struct Case {
        const char* what;
        std::string sql;
        bool accepted;
    };
    // Accepted rows stay in the database, so the order matters. The wrong vector lengths come
    // before the right one, so they cannot fail merely because the row already exists, and the
    // repeated link needs the accepted one before it. The path cases share path_key 'inbox/a.pdf'
    // with item a while managed_path differs in case, so the clash is on the key, and only between
    // live items that are not missing. Page indexes start at 0, so with 3 pages index 2 is the
    // last valid one.
    const Case cases[] = {
        {"a 1,535-byte vector", embedding + vector(1535) + ", 1)", false},
        {"a 1,537-byte vector", embedding + vector(1537) + ", 1)", false},
        {"a 1,536-byte vector", embedding + vector(1536) + ", 1)", true},
        {"a second active embedding generation", generation + "('e2', 'm', 'r', 'r', 'v', 384, 512, 'p', 'n', 'q', 's', 'c', 1, 1)", false},
        {"an inactive embedding generation", generation + "('e3', 'm', 'r', 'r', 'v', 384, 512, 'p', 'n', 'q', 's', 'c', 0, 1)", true},
        {"385 dimensions", generation + "('e4', 'm', 'r', 'r', 'v', 385, 512, 'p', 'n', 'q', 's', 'c', 0, 1)", false},
        {"511 tokens at most", generation + "('e5', 'm', 'r', 'r', 'v', 384, 511, 'p', 'n', 'q', 's', 'c', 0, 1)", false},
        {"513 tokens at most", generation + "('e6', 'm', 'r', 'r', 'v', 384, 513, 'p', 'n', 'q', 's', 'c', 0, 1)", false},
        {"a second active summary generation", "UPDATE summary_generations SET is_active = 1", false},
        {"a manual link with the larger id first", "INSERT INTO links (id, source_item_id, target_item_id, created_at) VALUES ('l1', 'b', 'a', 1)", false},
        {"a manual link in order", "INSERT INTO links (id, source_item_id, target_item_id, created_at) VALUES ('l2', 'a', 'b', 1)", true},
        {"the same pair again", "INSERT INTO links (id, source_item_id, target_item_id, created_at) VALUES ('l3', 'a', 'b', 1)", false},
        {"a semantic link out of order", "INSERT INTO semantic_links (source_item_id, target_item_id, score, item_score, tag_score, algorithm_version, embedding_generation_id, source_snapshot_hash, target_snapshot_hash, created_at, updated_at) VALUES ('b', 'a', 1, 1, 0, 'v', 'multilingual-e5-small-mlx-v1', 's', 't', 1, 1)", false},
        {"an exclusion out of order", "INSERT INTO semantic_link_exclusions (source_item_id, target_item_id, created_at) VALUES ('b', 'a', 1)", false},
        {"a pair job out of order", "INSERT INTO semantic_link_pair_jobs (source_item_id, target_item_id, requested_revision, status, next_attempt_at, created_at, updated_at) VALUES ('b', 'a', 1, 'pending', 1, 1, 1)", false},
        {"a chunk of 513 tokens", "INSERT INTO chunks (id, item_id, parsed_document_id, content_version, ordinal, character_start, character_end, token_count, chunk_text, source_hash, created_at) VALUES ('c', 'a', 'p', 1, 0, 0, 4, 513, 'text', 'h', 1)", false},
        {"a blank chunk", "INSERT INTO chunks (id, item_id, parsed_document_id, content_version, ordinal, character_start, character_end, token_count, chunk_text, source_hash, created_at) VALUES ('c', 'a', 'p', 1, 0, 0, 4, 5, '   ', 'h', 1)", false},
        {"a good chunk", "INSERT INTO chunks (id, item_id, parsed_document_id, content_version, ordinal, character_start, character_end, token_count, chunk_text, source_hash, created_at) VALUES ('c', 'a', 'p', 1, 0, 0, 4, 512, 'text', 'h', 1)", true},
        {"trashed without a purge time", "UPDATE items SET trashed_at = 5 WHERE id = 'a'", false},
        {"purge before trash", "UPDATE items SET trashed_at = 5, purge_after = 4 WHERE id = 'a'", false},
        {"a second live item on the same path", "INSERT INTO items (id, name, managed_path, path_key, discovery_source, imported_at, updated_at) VALUES ('c', 'a.pdf', 'inbox/A.pdf', 'inbox/a.pdf', 'finder', 1, 1)", false},
        {"a trashed item on the same path", "INSERT INTO items (id, name, managed_path, path_key, discovery_source, imported_at, updated_at, trashed_at, purge_after) VALUES ('e', 'a.pdf', 'inbox/A.pdf', 'inbox/a.pdf', 'finder', 1, 1, 5, 6)", true},
        {"a missing item on the same path", "INSERT INTO items (id, name, managed_path, path_key, discovery_source, imported_at, updated_at, availability_state) VALUES ('d', 'a.pdf', 'inbox/A.pdf', 'inbox/a.pdf', 'finder', 1, 1, 'missing')", true},
        {"a stash placement with a group", "INSERT INTO graph_item_placements (item_id, location, group_id, sort_key, updated_at) VALUES ('b', 'stash', 'g', 1, 1)", false},
        {"deleting a group that has placements", "DELETE FROM graph_groups WHERE id = 'g'", false},
        {"reading progress at the page count", "INSERT INTO document_reading_progress (item_id, content_version, page_index, page_count) VALUES ('a', 1, 3, 3)", false},
        {"reading progress on the last page", "INSERT INTO document_reading_progress (item_id, content_version, page_index, page_count) VALUES ('a', 1, 2, 3)", true},
        {"deleting the selected voice", "DELETE FROM speech_voices", false},
        {"a second guide-setup row", "INSERT INTO bundled_guide_setup (id, language, completed) VALUES (2, 'en', 0)", false},
    };
    // A refusal is recognised by the exception type alone, not by the constraint behind it. A
    // refused case should therefore differ from a valid row in just the one value it is about.
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        if (testCase.accepted)
            EXPECT_NO_THROW(script(testCase.sql));
        else
            EXPECT_THROW(script(testCase.sql), DatabaseError);
    }
}

// Gives item a at least one row in each table that refers to items, then deletes it. Some of those
// rows must vanish with it, others must stay with an empty reference, and the rows of item b must
// not be touched.
TEST_F(FinalSchemaTest, DeletingAnItemCascadesAndClearsReferences) {
    insertItem("a", "inbox/a.pdf");
    insertItem("b", "inbox/b.pdf");
    // Foreign keys are enforced while this runs, so parents come before children: the trash entry
    // before its items, the tag before its assignment and the group before its placement. In each
    // pair a is the source and b the target, because the schema wants the smaller id first.
    script("INSERT INTO trash_entries (id, name, original_path, is_directory, trashed_at, purge_after, state)"
           " VALUES ('e', 'a.pdf', 'inbox/a.pdf', 0, 1, 2, 'trashed');"
           "INSERT INTO trash_entry_items (entry_id, item_id) VALUES ('e', 'a');"
           "INSERT INTO file_operations (id, operation_kind, item_id, state, created_at, updated_at)"
           " VALUES ('op', 'save', 'a', 'committed', 1, 1);"
           "INSERT INTO tags (id, name, normalized_name, created_at) VALUES ('t', 't', 't', 1);"
           "INSERT INTO item_tags (item_id, tag_id, created_at) VALUES ('a', 't', 1);"
           "INSERT INTO links (id, source_item_id, target_item_id, created_at) VALUES ('l', 'a', 'b', 1);"
           "INSERT INTO semantic_link_exclusions (source_item_id, target_item_id, created_at) VALUES ('a', 'b', 1);"
           "INSERT INTO graph_node_positions (item_id, x, y) VALUES ('a', 1, 2);"
           "INSERT INTO pdf_reading_positions (item_id, page_index, updated_at) VALUES ('a', 1, 1);"
           "INSERT INTO document_reading_progress (item_id, content_version, page_index, page_count) VALUES ('a', 1, 0, 2);"
           "INSERT INTO semantic_links (source_item_id, target_item_id, score, item_score, tag_score, algorithm_version,"
           " embedding_generation_id, source_snapshot_hash, target_snapshot_hash, created_at, updated_at)"
           " VALUES ('a', 'b', 1, 1, 0, 'v', 'multilingual-e5-small-mlx-v1', 's', 't', 1, 1);"
           "INSERT INTO semantic_link_jobs (item_id, requested_revision, status, next_attempt_at, created_at, updated_at)"
           " VALUES ('a', 1, 'pending', 1, 1, 1), ('b', 1, 'pending', 1, 1, 1);"
           "INSERT INTO semantic_link_pair_jobs (source_item_id, target_item_id, requested_revision, status,"
           " next_attempt_at, created_at, updated_at) VALUES ('a', 'b', 1, 'pending', 1, 1, 1);"
           "INSERT INTO graph_groups (id, name, x, y, created_at, updated_at) VALUES ('g', 'Group', 0, 0, 1, 1);"
           "INSERT INTO graph_item_placements (item_id, location, group_id, sort_key, updated_at)"
           " VALUES ('a', 'group', 'g', 1, 1);"
           "INSERT INTO bundled_user_guides (guide_key, item_id) VALUES ('guide', 'a');");
    run("DELETE FROM items WHERE id = 'a'");
    // Each entry is placed behind FROM as it stands and may thus carry a WHERE clause. Two entries
    // need one because item b has rows of its own in those tables. The others must be completely
    // empty.
    for (const char* table : {"trash_entry_items", "item_tags", "links", "semantic_link_exclusions",
                              "graph_node_positions", "pdf_reading_positions", "item_importance WHERE item_id = 'a'",
                              "document_reading_progress", "semantic_links", "semantic_link_jobs WHERE item_id = 'a'",
                              "semantic_link_pair_jobs", "graph_item_placements"}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(one<std::int64_t>(std::string("SELECT count(*) FROM ") + table), 0);
    }
    // The operation record and the guide entry outlive the item: their rows remain and only
    // item_id becomes NULL. A missing row would not yield the expected 1.
    EXPECT_EQ(one<std::int64_t>("SELECT item_id IS NULL FROM file_operations WHERE id = 'op'"), 1);
    EXPECT_EQ(one<std::int64_t>("SELECT item_id IS NULL FROM bundled_user_guides WHERE guide_key = 'guide'"), 1);
    // Only the connection between entry and item is removed. The trash entry itself stays.
    EXPECT_EQ(count("trash_entries"), 1);
    EXPECT_EQ(count("semantic_link_jobs"), 1) << "the other item's job stays";
    // The group lost its last placement and can go now.
    EXPECT_NO_THROW(run("DELETE FROM graph_groups WHERE id = 'g'"));

    // Deleting a tag removes its assignments, and only its own.
    script("INSERT INTO tags (id, name, normalized_name, created_at) VALUES ('u', 'u', 'u', 1);"
           "INSERT INTO item_tags (item_id, tag_id, created_at) VALUES ('b', 't', 1), ('b', 'u', 1);");
    // Tag t outlived item a, which is why b could still be given it above. Item b now has t and u,
    // and deleting t must leave just the assignment of u.
    run("DELETE FROM tags WHERE id = 't'");
    EXPECT_EQ(column<std::string>("SELECT tag_id FROM item_tags"), std::vector<std::string>{"u"});
}

// The vault store's share-package operations on a real vault: packages, lifecycle, access codes and
// lockout, the access log, pictures, shared-file access, manifest building, reviews and updates.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/SettingsStore.hpp"
#include "tests/sharing-share/ShareFixture.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "vault/UnicodeText.hpp"
#include "vault/files/RecordOrderings.hpp"
#include "vault/sqlite/Database.hpp"

namespace tessaril::test {
namespace {

using ErrorCase = SharePackageError::Case;
using Attempt = SharePINAttemptResult::Case;

// Adds nothing to ShareFixture; it only names the suite, so the test bodies use the inherited
// store, the adjustable clock and helpers such as put (a path relative to inbox), create, advance,
// now, write and value. Store results are mostly checked twice, through the store's own methods
// and through SQL on the table, because a state returned to a caller and the row behind it can
// differ.
class ShareStoreTest : public ShareFixture {};

// Checks the path from a raw request to a stored row: the name is trimmed, a selection already
// covered by a chosen folder is dropped, and the counts come from the tree that remains.
TEST_F(ShareStoreTest, CreatesListsAndReadsPackagesBack) {
    put("a.txt", "alpha");
    put("docs/b.txt", "bravo!");
    // The third path lies under the first, so it gives no root of its own: three selections end as
    // two roots. The name is passed with spaces at both ends to show that they are not stored.
    auto result = store->createSharePackage("  Trip ", {"inbox/docs", "inbox/a.txt", "inbox/docs/b.txt"}, "Ab3dE9", {}, 600);
    const auto& package = result.package;
    EXPECT_EQ(result.pin, std::optional<std::string>("Ab3dE9"));
    EXPECT_EQ(package.name, "Trip");
    EXPECT_EQ(package.publicToken.size(), 64u);
    EXPECT_EQ(package.publicToken.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(package.state, "sharing");
    EXPECT_TRUE(package.requiresPassword);
    EXPECT_EQ(package.credentialVersion, 1);
    EXPECT_EQ(package.manifestVersion, 1);
    // 5 bytes of "alpha" and 6 of "bravo!" make 11. Had docs/b.txt been counted both through its
    // folder and as a selection, this would be 17 bytes and three files.
    EXPECT_EQ(package.totalBytes, 11);
    EXPECT_EQ(package.fileCount, 2);
    // docs is the one folder counted; inbox, the parent of both roots, is not part of the package.
    EXPECT_EQ(package.folderCount, 1);
    ASSERT_EQ(package.roots.size(), 2u);
    EXPECT_EQ(package.roots[0].managedPath, "inbox/docs");  // normalized order: shorter first
    // Compares the raw column text, so both the order of the roots and the escaped slashes of the
    // JSON are pinned; a different JSON writer would fail here even with the same paths.
    EXPECT_EQ(value<std::string>("SELECT root_paths_json FROM share_packages"), R"(["inbox\/docs","inbox\/a.txt"])");
    EXPECT_EQ(store->fetchSharePackageByToken(package.publicToken)->id, package.id);
    EXPECT_FALSE(store->fetchSharePackageByToken("nope"));
    EXPECT_EQ(store->fetchSharePackages().size(), 1u);
    // The code is kept readable for the owner: the vault folder and its database are private.
    struct stat status {};
    ASSERT_EQ(::stat(store->metadataURL().c_str(), &status), 0);
    // The mask keeps just the permission bits, since st_mode also carries the file type.
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(store->databaseURL().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// Several requests here break more than one rule or differ in one argument from an accepted one,
// so the error that comes back shows which check ran first.
TEST_F(ShareStoreTest, CreationChecksInOrder) {
    put("a.txt", "a");
    // Returns the case of the SharePackageError that creation throws. Name errors have a type of
    // their own, SharePackageNameIssue, and are therefore caught separately below.
    auto createCase = [&](const std::string& name, std::vector<std::string> paths, std::optional<std::string> code,
                          std::int64_t lifetime) {
        return caseOf<SharePackageError>([&] { store->createSharePackage(name, paths, code, {}, lifetime); });
    };
    // Both the name and the lifetime of 7200 are unacceptable, and the name is what gets reported,
    // so it is checked before the lifetime. The hyphen is the refused character.
    EXPECT_EQ(caseOf<SharePackageNameIssue>([&] { store->createSharePackage("a-b", {"inbox/a.txt"}, std::nullopt, {}, 7200); }),
              SharePackageNameIssue::Case::invalidCharacters);
    // 61 flags are a valid name of 61 characters, but 122 scalars are more than the table stores: the
    // database refuses the row and nothing is kept.
    std::string flags;
    // One turn appends 8 bytes: two regional indicator scalars of four bytes each, which together
    // show as a single flag.
    for (int i = 0; i < 61; ++i) flags += "\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3";
    // The validator passes the name through unchanged, so the exception on the next line can come
    // only from the database and not from the name check.
    EXPECT_EQ(validatedShareName(flags), flags);
    EXPECT_THROW(store->createSharePackage(flags, {"inbox/a.txt"}, std::nullopt, {}, 600), sqlite::DatabaseError);
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM share_packages"), 0);
    // With a valid name, the same lifetime of 7200 is now the reason for the refusal. Creation
    // takes lifetimes from a limited set: 600 and 21600 are accepted in these tests.
    EXPECT_EQ(createCase("ok", {"inbox/a.txt"}, std::nullopt, 7200), ErrorCase::invalidSelection);
    // Five characters are too few for a code; the next case has six, but one is a hyphen. Length
    // and character set are both checked.
    EXPECT_EQ(createCase("ok", {"inbox/a.txt"}, std::string("abcde"), 600), ErrorCase::invalidPIN);
    EXPECT_EQ(createCase("ok", {"inbox/a.txt"}, std::string("abcd-e"), 600), ErrorCase::invalidPIN);
    // Choosing nothing and choosing something outside inbox are different errors, and callers can
    // tell them apart.
    EXPECT_EQ(createCase("ok", {}, std::nullopt, 600), ErrorCase::emptySelection);
    EXPECT_EQ(createCase("ok", {"outside/a.txt"}, std::nullopt, 600), ErrorCase::invalidSelection);
    auto plain = create("Résumé", {"inbox/a.txt"});
    EXPECT_FALSE(plain.requiresPassword);
    // A package without a code has no value in the pin column, which is what the empty optional
    // shows.
    EXPECT_EQ(optionalValue<std::string>("SELECT pin FROM share_packages"), std::nullopt);
    // Names are compared without regard to accents or case, so "resume" collides with "Résumé"
    // although their bytes differ.
    EXPECT_EQ(createCase("resume", {"inbox/a.txt"}, std::nullopt, 600), ErrorCase::duplicateName);
    // A rename does not compare the package with itself; otherwise changing only the case of its
    // own name would be refused as a duplicate.
    EXPECT_EQ(store->renameSharePackage(plain.id, "RÉSUMÉ").name, "RÉSUMÉ");
    auto other = create("Other", {"inbox/a.txt"});
    EXPECT_EQ(caseOf<SharePackageError>([&] { store->renameSharePackage(other.id, "resume"); }), ErrorCase::duplicateName);
    EXPECT_EQ(caseOf<SharePackageError>([&] { store->renameSharePackage("missing", "Fresh"); }), ErrorCase::packageNotFound);
}

// Names are the same when the user's locale folds them alike: in Turkish and Azeri the dotless ı is the small
// I and İ the capital i, elsewhere I and i.
TEST_F(ShareStoreTest, DuplicateNamesAreFoundAsTheSystemLocaleFoldsCase) {
    put("a.txt", "a");
    // One row creates a package named existing under the given locale, then tries name; duplicate
    // says whether that second creation must be refused.
    struct Case {
        const char* locale;
        const char* existing;
        const char* name;
        bool duplicate;
    };
    const Case cases[] = {
        {"tr_TR.UTF-8", "ISPARTA", "ısparta", true},  {"tr_TR.UTF-8", "ISPARTA", "isparta", false},
        {"az_AZ.UTF-8", "İzmir", "izmir", true},     {"tr_TR.UTF-8", "Izmir", "izmir", false},
        {"en_US.UTF-8", "ISPARTA", "isparta", true},  {"en_US.UTF-8", "ISPARTA", "ısparta", false},
    };
    for (const Case& c : cases) {
        // Declared inside the loop so that each row has its own environment object, which goes out
        // of scope before the next locale is set.
        ScopedEnvironment environment;
        environment.set("LC_ALL", c.locale);
        // Created after the locale is set, so that both names are handled under the same rules.
        // This call stands outside the try block: a failure here is an error of the test and not a
        // refusal being measured.
        create(c.existing, {"inbox/a.txt"});
        bool refused = false;
        try {
            store->createSharePackage(c.name, {"inbox/a.txt"}, std::nullopt, {}, 600);
        } catch (const SharePackageError& error) {
            // Any other error case leaves refused false, so a row that expects a duplicate cannot
            // pass on an unrelated failure.
            refused = error.errorCase() == ErrorCase::duplicateName;
        }
        EXPECT_EQ(refused, c.duplicate) << c.locale << " " << c.existing << " " << c.name;
        // Needed between rows: two Turkish rows both create "ISPARTA", and the second would be
        // refused as a duplicate if the first were still stored. It also removes the second
        // package of the rows in which the name was accepted.
        for (const auto& package : store->fetchSharePackages()) store->deleteSharePackage(package.id);
    }
}

// Follows one package through stop, resume, expiry and reset. Expiry has no timer here: a read
// notices that the time has passed and writes the change, so the test also has to show that reads
// before that moment write nothing.
TEST_F(ShareStoreTest, LifecycleAndExpirySweepWritesOnlyWhenDue) {
    put("a.txt", "a");
    auto package = create("Life", {"inbox/a.txt"}, std::nullopt, 600);
    EXPECT_EQ(store->stopSharePackage(package.id).state, "stopped");
    // Stopping is not repeatable: it needs a package that is being shared.
    EXPECT_EQ(caseOf<SharePackageError>([&] { store->stopSharePackage(package.id); }), ErrorCase::invalidState);
    // An unknown id gives invalidState when stopping but packageNotFound when resuming; callers
    // that map errors to messages depend on this difference.
    EXPECT_EQ(caseOf<SharePackageError>([&] { store->stopSharePackage("missing"); }), ErrorCase::invalidState);
    EXPECT_EQ(caseOf<SharePackageError>([&] { store->resumeSharePackage("missing"); }), ErrorCase::packageNotFound);
    EXPECT_EQ(store->resumeSharePackage(package.id).state, "sharing");

    // Reads that find nothing due write nothing (another connection sees no commit).
    sqlite::Connection observer(store->databaseURL(), sqlite::Connection::OpenMode::readOnly);
    // SQLite changes data_version for a connection only when some other connection commits. It
    // must therefore be read on the observer; the store's own connection would not see its own
    // commits this way.
    auto dataVersion = [&] { return observer.fetchOne<std::int64_t>("PRAGMA data_version").value(); };
    const auto before = dataVersion();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(store->fetchSharePackageByToken(package.publicToken));
    EXPECT_EQ(dataVersion(), before);

    // The lifetime of 600 is in seconds and the clock moves in milliseconds, so this lands exactly
    // on the expiry. The package already counts as expired at that instant.
    advance(600'000);
    // The same lookup that wrote nothing five times above now marks the row expired and returns
    // the new state in one call.
    auto expired = store->fetchSharePackageByToken(package.publicToken);
    EXPECT_EQ(expired->state, "expired");
    EXPECT_NE(dataVersion(), before);
    EXPECT_EQ(value<std::string>("SELECT lifecycle_state FROM share_packages"), "expired");
    // Two columns carry the state. Expiry is recorded in lifecycle_state, while state reads
    // "active", so code that looks at state alone would take this package for a live one.
    EXPECT_EQ(value<std::string>("SELECT state FROM share_packages"), "active");
    // Neither the code switch nor resuming brings an expired package back; resetting its
    // credentials, as below, does.
    EXPECT_EQ(caseOf<SharePackageError>([&] { store->setSharePassword(package.id, true); }), ErrorCase::invalidState);
    EXPECT_EQ(caseOf<SharePackageError>([&] { store->resumeSharePackage(package.id); }), ErrorCase::invalidState);

    // A reset issues a new public token, raises the credential version from 1 to 2 and starts a
    // new lifetime of 1800 seconds, which puts the package back to sharing.
    auto reset = store->resetShareCredentials(package.id, 1800);
    EXPECT_EQ(reset.package.state, "sharing");
    EXPECT_NE(reset.package.publicToken, package.publicToken);
    EXPECT_EQ(reset.package.credentialVersion, 2);
    // The package had no access code, and a reset does not introduce one.
    EXPECT_FALSE(reset.pin);
    // The earlier token stops working at once, so links handed out before the reset lead nowhere.
    EXPECT_FALSE(store->fetchSharePackageByToken(package.publicToken));
    // The lifetime is checked on a reset as it is on creation: 60 is not an accepted value.
    EXPECT_EQ(caseOf<SharePackageError>([&] { store->resetShareCredentials(package.id, 60); }), ErrorCase::invalidSelection);
}

// A locked package keeps its access-code setting whichever way it is asked, even to the value it already has; once
// past its expiry every package lists as expired, whatever state it was left in.
TEST_F(ShareStoreTest, ALockedPackageRefusesTheCodeSwitchAndEveryStateExpires) {
    put("a.txt", "a");
    // Sets the lock directly in the table, in both state columns and with its time and reason,
    // without making the failed attempts that would lead to it.
    const auto lock = [&](const std::string& id) {
        write([&](sqlite::Connection& c) {
            c.execute("UPDATE share_packages SET state = 'locked', lifecycle_state = 'locked', locked_at = ?,"
                      " lock_reason = 'password_attempt_limit' WHERE id = ?",
                      now(), id);
        });
    };
    // One request to setSharePassword on a locked package: code is what the package was created
    // with, required is what the switch asks for.
    struct SwitchCase {
        const char* what;
        std::optional<std::string> code;
        bool required;
    };
    // The second and fourth rows ask for the setting the package already has. On a package being
    // shared such a request succeeds and changes nothing, so these rows show that the lock is
    // checked before that shortcut.
    for (const SwitchCase& c : {SwitchCase{"without a code, turned on", std::nullopt, true},
                                SwitchCase{"without a code, turned off again", std::nullopt, false},
                                SwitchCase{"with a code, turned off", std::string("Ab3dE9"), false},
                                SwitchCase{"with a code, turned on again", std::string("Ab3dE9"), true}}) {
        SCOPED_TRACE(c.what);
        // The packages stay until the loop ends, so each needs its own name, for example "Locked
        // open on" and "Locked coded off". Only letters and spaces are used, since a hyphen is
        // refused in names.
        const auto package = create(std::string("Locked ") + (c.code ? "coded " : "open ") + (c.required ? "on" : "off"),
                                    {"inbox/a.txt"}, c.code, 600);
        lock(package.id);
        EXPECT_EQ(caseOf<SharePackageError>([&] { store->setSharePassword(package.id, c.required); }), ErrorCase::invalidState);
        const auto after = store->fetchSharePackage(package.id);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->state, "locked");
        // The version still being 1, with the same code or none, shows that the refused call
        // changed nothing before it threw.
        EXPECT_EQ(after->credentialVersion, 1);
        EXPECT_EQ(after->requiresPassword, c.code.has_value());
        EXPECT_EQ(after->pin, c.code);
    }
    // Clears the vault so that the listing below holds exactly the three packages created next.
    for (const auto& package : store->fetchSharePackages()) store->deleteSharePackage(package.id);

    // One package for each state that expiry can meet: sharing, stopped and locked. All have the
    // same lifetime, so a single step of the clock brings them to their end together.
    const auto sharing = create("Sharing", {"inbox/a.txt"}, std::nullopt, 600);
    const auto stopped = create("Stopped", {"inbox/a.txt"}, std::nullopt, 600);
    store->stopSharePackage(stopped.id);
    const auto locked = create("Locked", {"inbox/a.txt"}, std::string("Ab3dE9"), 600);
    lock(locked.id);
    advance(600'000);
    // One listing call sweeps all three packages.
    const auto listed = store->fetchSharePackages();
    ASSERT_EQ(listed.size(), 3u);
    for (const auto& package : listed) {
        SCOPED_TRACE(package.name);
        EXPECT_EQ(package.state, "expired");
        EXPECT_EQ(value<std::string>("SELECT lifecycle_state FROM share_packages WHERE id = ?", package.id), "expired");
        // The locked package had "locked" in this column and now reads "active", so expiry
        // rewrites both columns and does not merely set lifecycle_state.
        EXPECT_EQ(value<std::string>("SELECT state FROM share_packages WHERE id = ?", package.id), "active");
    }
}

// A real change of the requirement raises the credential version and logs one event; a request for
// the present setting does neither.
TEST_F(ShareStoreTest, SwitchingTheAccessCodeRequirement) {
    put("a.txt", "a");
    auto package = create("Codes", {"inbox/a.txt"});
    // The package has no code and is asked to have none, so version 1 stays and no event is
    // written.
    auto same = store->setSharePassword(package.id, false);
    EXPECT_EQ(same.credentialVersion, 1);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM share_security_events"), 0);
    // No code is passed in: turning the requirement on makes the store generate one and return it
    // in the package.
    auto on = store->setSharePassword(package.id, true);
    EXPECT_TRUE(on.requiresPassword);
    ASSERT_TRUE(on.pin);
    EXPECT_TRUE(isWellFormedShareAccessCode(*on.pin));
    EXPECT_EQ(on.credentialVersion, 2);
    // Turning it off discards the code and still counts as a change of credentials, so the version
    // goes 1, 2, 3 over the two real switches.
    auto off = store->setSharePassword(package.id, false);
    EXPECT_FALSE(off.pin);
    EXPECT_EQ(off.credentialVersion, 3);
    // Ordering by rowid gives the order of insertion, which does not depend on the test clock
    // standing still between the two switches.
    EXPECT_EQ(column<std::string>("SELECT event_type FROM share_security_events ORDER BY rowid"),
              (std::vector<std::string>{"password_enabled", "password_disabled"}));
    EXPECT_EQ(value<std::string>("SELECT detail FROM share_security_events ORDER BY rowid LIMIT 1"), "Access code turned on");
}

// Two limits work side by side: failures from one address block that address for an hour, and the
// total over all addresses locks the package. The counts below build on one another, so an attempt
// added or moved changes the later numbers.
TEST_F(ShareStoreTest, AccessCodeLockoutPerAddressAndPerPackage) {
    put("a.txt", "a");
    auto package = create("Locked", {"inbox/a.txt"}, std::string("Ab3dE9"), 21600);
    const auto& token = package.publicToken;
    EXPECT_EQ(store->verifySharePIN(token, "ab3dE9", "192.168.77.2").resultCase, Attempt::rejected);  // case counts
    EXPECT_EQ(store->verifySharePIN(token, "Ab3dE", "192.168.77.2").resultCase, Attempt::rejected);   // malformed
    // With the two attempts above, these make failures three, four and five from this address.
    for (int i = 0; i < 3; ++i) store->verifySharePIN(token, "zzzzzz", "192.168.77.2");
    // Five failures do not block yet, and success does not wipe them: the next wrong code is
    // counted as the sixth.
    auto right = store->verifySharePIN(token, "Ab3dE9", "192.168.77.2");
    EXPECT_EQ(right.resultCase, Attempt::accepted);
    ASSERT_TRUE(right.package);
    EXPECT_EQ(right.package->id, package.id);
    // The sixth failure is still answered as rejected; the block it causes shows from the next
    // attempt on. Six of 256 are used up, which leaves 250.
    auto sixth = store->verifySharePIN(token, "zzzzzz", "192.168.77.2");
    EXPECT_EQ(sixth.resultCase, Attempt::rejected);
    EXPECT_EQ(sixth.remainingGlobalAttempts, 250);
    // While the address is blocked even the right code is turned away. The answer carries the end
    // of the block, 3,600,000 ms after the present time.
    auto limited = store->verifySharePIN(token, "Ab3dE9", "192.168.77.2");
    EXPECT_EQ(limited.resultCase, Attempt::ipLimited);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(limited.until->time_since_epoch()).count(),
              now() + 3'600'000);
    // Of the eight attempts so far, six failed, one was accepted and one met the block. The total
    // stays at 6, so a blocked address cannot push the package towards its lock.
    EXPECT_EQ(value<std::int64_t>("SELECT failed_attempts_total FROM share_packages"), 6);  // not counted
    // The block belongs to the address, so another one can still open the package with the right
    // code.
    EXPECT_EQ(store->verifySharePIN(token, "Ab3dE9", "192.168.77.3").resultCase, Attempt::accepted);
    // The column holds a text of 44 characters and not the 12-character address that was passed
    // in.
    EXPECT_EQ(value<std::string>("SELECT ip_hash FROM share_package_ip_failures").size(), 44u);
    // Moves the clock exactly to the end of the block, at which moment the address is admitted
    // again.
    advance(3'600'000);
    EXPECT_EQ(store->verifySharePIN(token, "Ab3dE9", "192.168.77.2").resultCase, Attempt::accepted);
    // A window older than ten minutes starts again at 1.
    store->verifySharePIN(token, "zzzzzz", "192.168.77.2");
    // The condition on blocked_until also proves that the expired block was cleared: a row that
    // kept its old block time would not be found. Counting on from the former six would give 7
    // here.
    EXPECT_EQ(value<std::int64_t>("SELECT failure_count FROM share_package_ip_failures WHERE blocked_until IS NULL"), 1);

    // The total locks the package at the 256th failure.
    write([&](sqlite::Connection& c) { c.execute("UPDATE share_packages SET failed_attempts_total = 255"); });
    // The count goes from 255 to 256, and the attempt that reaches the limit is itself answered as
    // locked. It comes from an address with no failures of its own, so the limit per address plays
    // no part.
    EXPECT_EQ(store->verifySharePIN(token, "zzzzzz", "192.168.77.9").resultCase, Attempt::locked);
    // The security event keeps the total that caused the lock, not the single failure of the last
    // address.
    EXPECT_EQ(value<std::int64_t>("SELECT failure_count FROM share_security_events WHERE event_type = 'locked_password_failures'"), 256);
    // A locked package is unavailable to every address, including one that was accepted earlier.
    EXPECT_EQ(store->verifySharePIN(token, "Ab3dE9", "192.168.77.3").resultCase, Attempt::unavailable);
    EXPECT_EQ(store->fetchSharePackage(package.id)->state, "locked");
    // A reset also lifts a lock: it issues a new code and token and clears the failures of all
    // addresses along with the total.
    auto reset = store->resetShareCredentials(package.id, 600);
    ASSERT_TRUE(reset.pin);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM share_package_ip_failures"), 0);
    auto again = store->verifySharePIN(reset.package.publicToken, "zzzzzz", "192.168.77.9");
    EXPECT_EQ(again.resultCase, Attempt::rejected);
    // 256 less this one failure is 255, which shows that the total restarted at zero.
    EXPECT_EQ(again.remainingGlobalAttempts, 255);

    // Unavailable: unknown token, no code required, stopped, past expiry; nothing is written.
    auto open = create("Open", {"inbox/a.txt"});
    EXPECT_EQ(store->verifySharePIN("unknown", "Ab3dE9", "x").resultCase, Attempt::unavailable);
    EXPECT_EQ(store->verifySharePIN(open.publicToken, "Ab3dE9", "x").resultCase, Attempt::unavailable);
    store->stopSharePackage(reset.package.id);
    // The code is the right one, so the refusal comes from the stopped state.
    EXPECT_EQ(store->verifySharePIN(reset.package.publicToken, *reset.pin, "x").resultCase, Attempt::unavailable);
    // The one failure is the wrong code tried just after the reset; the attempt on the stopped
    // package added none.
    EXPECT_EQ(value<std::int64_t>("SELECT failed_attempts_total FROM share_packages WHERE id = ?", reset.package.id), 1);
}

// Covers what is accepted into the log and how it is trimmed. Trimming happens on insertion and
// separately for each package.
TEST_F(ShareStoreTest, AccessLogKeepsTheNewestThousand) {
    put("a.txt", "a");
    auto package = create("Log", {"inbox/a.txt"});
    // The address is 80 characters long; the event is kept with the address cut to 64.
    store->recordShareAccessEvent(package.id, std::string(80, '9'), "page_view", std::nullopt, std::nullopt);
    // An unknown kind of event, and on the next line an unknown package, are dropped without an
    // error, which is why one event is left of three calls.
    store->recordShareAccessEvent(package.id, "1.2.3.4", "bogus", std::nullopt, std::nullopt);
    store->recordShareAccessEvent("missing", "1.2.3.4", "page_view", std::nullopt, std::nullopt);
    auto events = store->fetchShareAccessEvents(package.id);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].remoteAddress.size(), 64u);
    write([&](sqlite::Connection& c) {
        // The ids run from e1000 to e1999 with times rising by 1 ms from just after now. All are
        // newer than the page view above, which is therefore the row pushed out when the
        // thousandth of these arrives.
        for (int i = 0; i < 1000; ++i)
            VaultStore::insertShareAccessEvent(c, "e" + std::to_string(1000 + i), now() + 1 + i, "1.2.3.4",
                                               "file_download", 12, 2048, package.id);
    });
    events = store->fetchShareAccessEvents(package.id);
    ASSERT_EQ(events.size(), 1000u);
    // The list starts with the newest event.
    EXPECT_EQ(events.front().id, "e1999");
    EXPECT_EQ(events.back().id, "e1000");
    // The two numbers passed on insertion are a duration of 12 ms and a size of 2048 bytes, shown
    // as 2 KB by dividing by 1024.
    EXPECT_EQ(events.front().detailText(), "Download file · 2 KB · 12 ms");
    // Each package keeps its own newest thousand: the other package's older rows stay, and a new row of one
    // package takes the place of that package's oldest only.
    put("b.txt", "b");
    auto other = create("Other log", {"inbox/b.txt"});
    // These rows are older than all those of the first package. A limit over the whole table would
    // remove them first; a limit per package keeps all thousand.
    write([&](sqlite::Connection& c) {
        for (int i = 0; i < 1000; ++i)
            VaultStore::insertShareAccessEvent(c, "o" + std::to_string(1000 + i), now() - 100'000 + i, "1.2.3.5",
                                               "page_view", 3, 100, other.id);
    });
    // The 1001st row of this package pushes out e1000, while the older rows of the other package
    // stay.
    write([&](sqlite::Connection& c) {
        VaultStore::insertShareAccessEvent(c, "e2000", now() + 5000, "1.2.3.4", "zip_download", 40, 4096, package.id);
    });
    events = store->fetchShareAccessEvents(package.id);
    ASSERT_EQ(events.size(), 1000u);
    EXPECT_EQ(events.front().id, "e2000");
    EXPECT_EQ(events.back().id, "e1001");
    auto others = store->fetchShareAccessEvents(other.id);
    ASSERT_EQ(others.size(), 1000u);
    EXPECT_EQ(others.front().id, "o1999");
    EXPECT_EQ(others.back().id, "o1000");
    // 50 seconds ago is newer than the other package's latest row, at about 99 seconds ago, but
    // older than the rows of the first package. It still enters the log and displaces only o1000,
    // so its age is judged within its own package.
    write([&](sqlite::Connection& c) {
        VaultStore::insertShareAccessEvent(c, "o2000", now() - 50'000, "1.2.3.5", "page_view", 3, 100, other.id);
    });
    others = store->fetchShareAccessEvents(other.id);
    ASSERT_EQ(others.size(), 1000u);
    EXPECT_EQ(others.back().id, "o1001");
    EXPECT_EQ(store->fetchShareAccessEvents(package.id).back().id, "e1001");
    store->deleteSharePackage(other.id);
    store->deleteSharePackage(package.id);
    // Deleting a package takes its access events with it; no row is left behind for an id that no
    // longer exists.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM share_access_events"), 0);
    EXPECT_EQ(caseOf<SharePackageError>([&] { store->deleteSharePackage(package.id); }), ErrorCase::packageNotFound);
}

// Attempts that are no code at all count as failures; a package past its expiry that no sweep has marked
// yet, or a locked one, takes no attempt and writes nothing, even for the right code.
TEST_F(ShareStoreTest, MalformedCodesFailAndUnsweptExpiredOrLockedPackagesTakeNoAttempt) {
    put("a.txt", "a");
    auto package = create("Edges", {"inbox/a.txt"}, std::string("Ab3dE9"), 600);
    const auto& token = package.publicToken;
    // The second attempt is six bytes but five characters, since é takes two bytes in UTF-8;
    // counting bytes alone would let it pass for a code of the right length. The others have a
    // wrong character, a space, or too few or too many characters.
    for (const char* attempt : {"Ab3dE!", "Ab3d\xC3\xA9", "Ab3dE 9", "Ab3dE", "Ab3dE9x", ""}) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(store->verifySharePIN(token, attempt, "192.168.77.20").resultCase, Attempt::rejected);
    }
    // All six malformed attempts were counted, just as wrong but well-formed codes are.
    EXPECT_EQ(value<std::int64_t>("SELECT failed_attempts_total FROM share_packages WHERE id = ?", package.id), 6);
    // Uses a second address because the six failures above have blocked the first one.
    EXPECT_EQ(store->verifySharePIN(token, "Ab3dE9", "192.168.77.21").resultCase, Attempt::accepted);

    // Taken as a baseline, so the check below depends on no assumption about how many address rows
    // the failures so far have left.
    const auto failuresBefore = value<std::int64_t>("SELECT COUNT(*) FROM share_package_ip_failures");
    advance(600'000);  // exactly at the expiry; no sweep has run
    // The wrong code matters as much as the right one here: it must not be counted against a
    // package that can no longer be opened.
    for (const char* attempt : {"Ab3dE9", "zzzzzz"}) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(store->verifySharePIN(token, attempt, "192.168.77.22").resultCase, Attempt::unavailable);
    }
    EXPECT_EQ(value<std::int64_t>("SELECT failed_attempts_total FROM share_packages WHERE id = ?", package.id), 6);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM share_package_ip_failures"), failuresBefore);

    auto locked = create("Locked edge", {"inbox/a.txt"}, std::string("Zz9yY8"), 21600);
    // Changes lifecycle_state alone and leaves the state column as it was, so this column by
    // itself is enough to make the package unavailable.
    write([&](sqlite::Connection& c) { c.execute("UPDATE share_packages SET lifecycle_state = 'locked' WHERE id = ?", locked.id); });
    EXPECT_EQ(store->verifySharePIN(locked.publicToken, "Zz9yY8", "192.168.77.23").resultCase, Attempt::unavailable);
    EXPECT_EQ(value<std::int64_t>("SELECT failed_attempts_total FROM share_packages WHERE id = ?", locked.id), 0);
}

// Events of the same moment all stay and are listed by id, descending.
TEST_F(ShareStoreTest, AccessEventsOfOneMomentAreListedByIdDescending) {
    put("a.txt", "a");
    auto package = create("Same time", {"inbox/a.txt"});
    write([&](sqlite::Connection& c) {
        // Inserted out of order and all with the same time, so neither insertion order nor time
        // can produce the expected list; the id is what decides.
        for (const char* id : {"b", "d", "a", "c"})
            VaultStore::insertShareAccessEvent(c, id, now() + 5, "1.2.3.4", "page_view", std::nullopt, std::nullopt, package.id);
    });
    std::vector<std::string> ids;
    for (const auto& event : store->fetchShareAccessEvents(package.id)) ids.push_back(event.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"d", "c", "b", "a"}));
}

// Picture files lie under share-thumbnails, then the package id, then the manifest version. The
// functions return a location only if every part is valid, and pruning works on the version
// folders.
TEST_F(ShareStoreTest, PictureLocationsAndPruning) {
    const std::string id = "0a6b6c4e-9b63-4c1e-8f6d-2d1e3f4a5b6c";
    const std::string item = "ABCDEF01-2345-4789-ABCD-EF0123456789";
    auto url = store->shareThumbnailURL(id, 2, item);
    ASSERT_TRUE(url);
    // The item id is passed in capitals and appears in lower case in the file name, so both
    // spellings lead to the same file.
    EXPECT_EQ(*url, store->metadataURL() / "share-thumbnails" / id / "2" / "abcdef01-2345-4789-abcd-ef0123456789.png");
    // Versions start at 1, and both ids must be UUIDs; one unsuitable part is enough for no
    // location to be returned.
    EXPECT_FALSE(store->shareThumbnailURL(id, 0, item));
    EXPECT_FALSE(store->shareThumbnailURL("x", 1, item));
    EXPECT_FALSE(store->shareThumbnailURL(id, 1, "x"));
    EXPECT_EQ(*store->shareCoverURL(id, 1), store->metadataURL() / "share-thumbnails" / id / "1" / "cover.png");
    // A package id that is no UUID, or a version before the first, has neither pictures nor a cover.
    for (const auto& [packageID, version] : std::vector<std::pair<std::string, std::int64_t>>{
             {id, 0}, {id, -1}, {"x", 1}, {"../" + id, 1}, {"", 1}}) {
        // The row with "../" in front of a valid UUID is refused as a whole, so no location
        // outside the package's own folder is formed from it.
        EXPECT_FALSE(store->shareCoverURL(packageID, version)) << packageID << " " << version;
        EXPECT_FALSE(store->shareThumbnailURL(packageID, version, item)) << packageID << " " << version;
    }
    // Lays out three version folders and one loose file, "stray", which belongs to no version.
    for (const char* name : {"1/a.png", "2/b.png", "3/c.png", "stray"})
        writeFile(store->metadataURL() / "share-thumbnails" / id / name, "x");
    // Keeps version 3 and removes everything else in the package's folder, the loose file
    // included.
    store->pruneShareThumbnails(id, 3);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(store->metadataURL() / "share-thumbnails" / id))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"3"});
    store->pruneShareThumbnails("0a6b6c4e-9b63-4c1e-8f6d-000000000000", 1);  // no folder: nothing happens
}

// Pruning never fails: a listing that breaks off part-way leaves the folder to the next pruning, and an
// entry that cannot be removed is passed over while the others go.
TEST_F(ShareStoreTest, PruningPassesOverAListingOrARemovalThatFails) {
    // A file manager that behaves like the real one except for two switchable faults. The vault
    // under test receives it in place of the usual one, so the faults reach the code that prunes.
    class FaultyFileManager : public FileManager {
    public:
        bool listingBreaksOff = false;
        std::string unremovable;
        std::vector<std::filesystem::path> contentsOfDirectory(const std::filesystem::path& folder) override {
            auto entries = FileManager::contentsOfDirectory(folder);
            // The base class has already listed the folder, but the exception discards that list:
            // the caller gets no entries at all, not a part of them.
            if (listingBreaksOff)
                throw std::filesystem::filesystem_error("cannot list", folder, std::make_error_code(std::errc::io_error));
            return entries;
        }
        void removeItem(const std::filesystem::path& path) override {
            // Matches the last part of the path, so "1" stands for the version folder of that
            // name.
            if (path.filename() == unremovable)
                throw std::filesystem::filesystem_error("cannot remove", path,
                                                        std::make_error_code(std::errc::permission_denied));
            FileManager::removeItem(path);
        }
    };
    // One fault setting and the entries that must be left after pruning to version 3.
    struct Row {
        const char* what;
        bool listingBreaksOff;
        const char* unremovable;
        std::vector<std::string> left;
    };
    const std::vector<Row> rows{
        {"the listing breaks off", true, "", {"1", "2", "3"}},
        {"one entry cannot be removed", false, "1", {"1", "3"}},
        {"nothing fails", false, "", {"3"}},
    };
    const std::string id = "0a6b6c4e-9b63-4c1e-8f6d-2d1e3f4a5b6c";
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The test keeps its own pointer to the manager it hands over, which lets it set the
        // faults. A new one for each row keeps a fault from carrying over.
        auto files = std::make_shared<FaultyFileManager>();
        files->listingBreaksOff = row.listingBreaksOff;
        files->unremovable = row.unremovable;
        // The counter gives every row a vault folder of its own, faulty-0, faulty-1 and so on, so
        // entries left by one row cannot appear in the next.
        VaultStore faulty(sandbox.path() / ("faulty-" + std::to_string(n++)), files, clock);
        const auto folder = faulty.metadataURL() / "share-thumbnails" / id;
        for (const char* name : {"1/a.png", "2/b.png", "3/c.png"}) writeFile(folder / name, "x");
        // In the second row folder 1 resists removal and 2 still goes: the failure is handled for
        // each entry and does not end the loop over them.
        EXPECT_NO_THROW(faulty.pruneShareThumbnails(id, 3));
        std::vector<std::string> left;
        // Lists the folder through the standard library and not the faulty manager, otherwise the
        // first row could not be checked.
        for (const auto& entry : std::filesystem::directory_iterator(folder)) left.push_back(entry.path().filename().string());
        // The order in which a directory is read is unspecified, so the names are sorted before
        // they are compared.
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, row.left);
    }
}

// shareSourceURL checks a path when it is chosen, and openShareFile checks it again when the file
// is served, against what the node recorded. The second is stricter about how the path is written.
TEST_F(ShareStoreTest, SharedFileChecksAndVerifiedOpening) {
    put("d/file.txt", "content");
    writeFile(store->filesURL() / "other" / "x.txt", "x");
    writeFile(sandbox.path() / "outside.txt", "secret");
    ::symlink((sandbox.path() / "outside.txt").c_str(), inboxPath("escape.txt").c_str());
    ::symlink(inboxPath("d/file.txt").c_str(), inboxPath("inside-link.txt").c_str());
    ::symlink(inboxPath("d").c_str(), inboxPath("dirlink").c_str());
    // A link that leads out of inbox counts as an invalid selection, like a path outside it. A
    // link that stays within inbox is refused below as an unavailable source.
    for (const char* path : {"inbox", "other/x.txt", "inbox/../other/x.txt", "inbox/./d/file.txt", "inbox/escape.txt"})
        EXPECT_EQ(caseOf<SharePackageError>([&] { store->shareSourceURL(path); }), ErrorCase::invalidSelection) << path;
    EXPECT_EQ(caseOf<SharePackageError>([&] { store->shareSourceURL("inbox/inside-link.txt"); }), ErrorCase::sourceUnavailable);
    EXPECT_EQ(caseOf<SharePackageError>([&] { store->shareSourceURL("inbox/missing.txt"); }), ErrorCase::sourceUnavailable);
    // Slashes that are doubled, leading or trailing are cleaned up here. The same doubled slash is
    // refused further down when it stands in a node, because nodes are expected to hold paths in
    // their final form.
    EXPECT_EQ(store->shareSourceURL("/inbox//d/file.txt/"), store->filesURL() / "inbox/d/file.txt");

    auto roots = store->buildShareNodes({"inbox/d/file.txt"}, {});
    auto node = roots.at(0);
    EXPECT_NO_THROW(store->openShareFile(node));
    // Copies a node that is known to open and changes only its path, so a refusal must be due to
    // the path and not to a recorded size or time.
    auto variant = [&](const std::string& path) {
        auto copy = node;
        copy.managedPath = path;
        return caseOf<SharePackageError>([&] { store->openShareFile(copy); });
    };
    // Every path that is not strictly below inbox is refused before anything is opened.
    for (const char* path : {"inbox", "other/x.txt", "inbox/../other/x.txt", "inbox/./d/file.txt", "inbox/d/../d/file.txt",
                             "inbox//d/file.txt", "inbox/d\\file.txt"})
        EXPECT_EQ(variant(path), ErrorCase::invalidSelection) << path;
    // The link is a folder in the middle of the path and leads to the very file the node
    // describes, yet the opening is refused: links are rejected at every level, not just at the
    // end.
    EXPECT_EQ(variant("inbox/dirlink/file.txt"), ErrorCase::sourceUnavailable);
    EXPECT_EQ(variant("inbox/inside-link.txt"), ErrorCase::sourceUnavailable);
    // All else is as in the valid node; being marked as a folder is enough to refuse opening it as
    // a file.
    auto folderNode = node;
    folderNode.isDirectory = true;
    EXPECT_EQ(caseOf<SharePackageError>([&] { store->openShareFile(folderNode); }), ErrorCase::invalidSelection);
    // The contents stay the same, but the node no longer matches the file it was built from, so it
    // cannot be opened until it is built or approved again.
    touch("d/file.txt");
    EXPECT_EQ(caseOf<SharePackageError>([&] { store->openShareFile(node); }), ErrorCase::sourceUnavailable);
    // Same bytes and times but another inode.
    auto fresh = store->buildShareNodes({"inbox/d/file.txt"}, {}).at(0);
    const auto path = inboxPath("d/file.txt");
    std::filesystem::copy_file(path, path.string() + ".new");
    struct stat status {};
    ::stat(path.c_str(), &status);
    // Renaming over the path puts the copy in place of the first file, so the path now leads to
    // another inode than the one the node was built from.
    std::filesystem::rename(path.string() + ".new", path);
    EXPECT_EQ(caseOf<SharePackageError>([&] { store->openShareFile(fresh); }), ErrorCase::sourceUnavailable);
}

TEST_F(ShareStoreTest, BuildsTreesWithDigestsAndNoteImages) {
    // One byte over 1 MiB needs a second chunk, exactly 1 MiB needs one, and an empty file needs
    // none. Together the three files pin both edges of the chunk size.
    put("big.bin", std::string(1'048'577, 'b'));
    put("exact.bin", std::string(1'048'576, 'e'));
    put("empty.bin", "");
    put("x/report.pdf", "1");
    put("y/Report.pdf", "2");
    put("folder/.hidden", "h");
    put("folder/file10.txt", "10");
    put("folder/File2.txt", "2");
    // Five references give two images: the first two name the same file, the web address is not a
    // local file, and the last is a text file.
    put("notes/n.md", "![a](../pics/p.png) ![b](../pics/p.png) ![c](.assets/q.png) ![w](https://x/y.png) ![t](t.txt)\n");
    put("pics/p.png", "png-bytes");
    put("notes/.assets/q.png", "q-bytes");
    put("notes/t.txt", "t");
    ::symlink(inboxPath("x/report.pdf").c_str(), inboxPath("folder/link.pdf").c_str());
    auto roots = store->buildShareNodes(
        {"inbox/big.bin", "inbox/exact.bin", "inbox/empty.bin", "inbox/x/report.pdf", "inbox/y/Report.pdf",
         "inbox/folder", "inbox/notes"},
        {});
    auto byPath = [&](const std::string& p) { return shareNodeWithPath(p, roots); };
    EXPECT_EQ(byPath("inbox/big.bin")->approvedChunks->size(), 2u);
    // The last chunk covers the single byte left over, so its digest is that of "b" alone and not
    // of a padded block.
    EXPECT_EQ(byPath("inbox/big.bin")->approvedChunks->at(1), shareSHA256("b", 1));
    EXPECT_EQ(byPath("inbox/exact.bin")->approvedChunks->size(), 1u);
    EXPECT_TRUE(byPath("inbox/empty.bin")->approvedChunks->empty());
    EXPECT_EQ(byPath("inbox/x/report.pdf")->name, "report.pdf");
    // Both files become entries at the top of the package, where names that differ only in case
    // collide. The later one gets a number before its extension, while its managed path stays as
    // it was.
    EXPECT_EQ(byPath("inbox/y/Report.pdf")->name, "Report (2).pdf");
    const auto* folder = byPath("inbox/folder");
    ASSERT_EQ(folder->children.size(), 2u);  // hidden file and link left out
    // Numbers in names are compared by value, so 2 comes before 10, and the capital F does not
    // affect the order.
    EXPECT_EQ(folder->children[0].name, "File2.txt");
    EXPECT_EQ(folder->children[1].name, "file10.txt");
    const auto* note = byPath("inbox/notes/n.md");
    const auto* image = byPath("inbox/pics/p.png");
    ASSERT_TRUE(image);
    // The note shows this image twice but is listed as its owner once.
    EXPECT_EQ(*image->markdownOwners, std::vector<std::string>{note->id});
    // False marks an entry that came in through a note and was not chosen.
    EXPECT_EQ(image->isExplicit, std::optional<bool>(false));
    const auto* imageFolder = shareNodeWithPath("inbox/pics", roots);
    // The folder was made to hold the linked image and does not stand for the whole of pics on
    // disk.
    EXPECT_EQ(imageFolder->isComplete, std::optional<bool>(false));
    const auto* hidden = byPath("inbox/notes/.assets/q.png");
    ASSERT_TRUE(hidden);  // placed in a created folder inside the chosen notes folder
    EXPECT_EQ(byPath("inbox/notes/.assets")->isExplicit, std::optional<bool>(false));
    // The map has one entry for each distinct image, so three references to p.png and q.png give
    // two.
    EXPECT_EQ(note->approvedImageChunks->size(), 2u);
    EXPECT_FALSE(byPath("inbox/notes/t.txt")->markdownOwners->size());

    // Excluding a linked image drops it and the folder made for it; the note keeps its record.
    auto excluded = store->buildShareNodes({"inbox/notes"}, {"inbox/pics/p.png", "inbox/notes"});
    EXPECT_FALSE(shareNodeWithPath("inbox/pics", excluded));
    EXPECT_TRUE(shareNodeWithPath("inbox/notes", excluded));
    EXPECT_EQ(shareNodeWithPath("inbox/notes/n.md", excluded)->approvedImageChunks->size(), 2u);

    // One byte more than 16 MiB, which is too large for a note.
    put("huge.md", std::string(16'777'217, 'm'));
    EXPECT_EQ(caseOf<SharePackageError>([&] { store->buildShareNodes({"inbox/huge.md"}, {}); }), ErrorCase::invalidSelection);
    // A link found inside a chosen folder is silently left out, but choosing the link itself is an
    // error, so the user is not given an empty result.
    EXPECT_EQ(caseOf<SharePackageError>([&] { store->buildShareNodes({"inbox/folder/link.pdf"}, {}); }),
              ErrorCase::sourceUnavailable);
    std::string deep = "deep";
    // "deep" and 32 more folders are 33 levels before the file is reached, beyond the limit of 32.
    for (int i = 0; i < 32; ++i) deep += "/d";
    put(deep + "/f.txt", "f");
    EXPECT_EQ(caseOf<SharePackageError>([&] { store->buildShareNodes({"inbox/deep"}, {}); }), ErrorCase::invalidSelection);
}

// An image two notes show has both as owners; an image inside a chosen folder stays explicit, gains the note as
// owner and is not added a second time; a note that shows no image of the inbox adds nothing and records an
// empty map of image chunks.
TEST_F(ShareStoreTest, NoteImagesGainEveryOwnerOnceAndANoteWithoutImagesRecordsNone) {
    put("a/one.md", "![p](../pics/p.png)\n");
    // The second reference has a needless "./" in it and resolves to the same file, so it must add
    // neither an owner nor a node.
    put("b/two.md", "![p](../pics/p.png) ![again](../pics/./p.png)\n");
    put("pics/p.png", "png-bytes");
    put("album/in.png", "in-bytes");
    put("album/about.md", "![in](in.png)\n");
    // Each reference fails for a different reason: a web address, an existing picture above inbox,
    // a missing file, a text file and a PDF.
    put("plain/none.md", "![web](https://example.com/p.png) ![up](../../top.png) ![gone](missing.png) ![text](t.txt)"
                         " ![doc](d.pdf)\n");
    put("plain/t.txt", "t");
    put("plain/d.pdf", "d");
    writeFile(store->filesURL() / "top.png", "top");
    const auto roots = store->buildShareNodes({"inbox/a/one.md", "inbox/b/two.md", "inbox/album", "inbox/plain/none.md"}, {});
    // Counts the nodes with a path over the whole tree. shareNodeWithPath returns a single node
    // and so could not reveal that an image had been added twice.
    auto count = [&](const std::string& path) {
        int found = 0;
        // Held in a std::function so that the lambda can call itself by name.
        std::function<void(const std::vector<SharePackageNode>&)> walk = [&](const std::vector<SharePackageNode>& level) {
            for (const auto& node : level) {
                if (node.managedPath == path) ++found;
                walk(node.children);
            }
        };
        walk(roots);
        return found;
    };
    const auto* one = shareNodeWithPath("inbox/a/one.md", roots);
    const auto* two = shareNodeWithPath("inbox/b/two.md", roots);
    const auto* about = shareNodeWithPath("inbox/album/about.md", roots);
    const auto* none = shareNodeWithPath("inbox/plain/none.md", roots);
    ASSERT_TRUE(one && two && about && none);

    struct Image {
        const char* path;
        // Empty means that the node must merely not be marked false, as for an image that lies in
        // a chosen folder.
        std::optional<bool> isExplicit;
        std::set<std::string> owners;
    };
    const std::vector<Image> images{
        {"inbox/pics/p.png", false, {one->id, two->id}},
        {"inbox/album/in.png", std::nullopt, {about->id}},
    };
    for (const auto& image : images) {
        SCOPED_TRACE(image.path);
        EXPECT_EQ(count(image.path), 1);
        const auto* node = shareNodeWithPath(image.path, roots);
        ASSERT_TRUE(node && node->markdownOwners);
        EXPECT_EQ(std::set<std::string>(node->markdownOwners->begin(), node->markdownOwners->end()), image.owners);
        // The sets compared above hide repetitions; comparing the sizes catches a note listed
        // twice as owner.
        EXPECT_EQ(node->markdownOwners->size(), image.owners.size());
        if (image.isExplicit) EXPECT_EQ(node->isExplicit, image.isExplicit);
        else EXPECT_NE(node->isExplicit, std::optional<bool>(false));
    }
    EXPECT_EQ(one->approvedImageChunks->size(), 1u);
    EXPECT_EQ(two->approvedImageChunks->size(), 1u);
    EXPECT_EQ(about->approvedImageChunks->size(), 1u);
    // An empty map and no map are different records: the first says that the note was examined and
    // shows no images, while a missing one makes the note come up for review.
    ASSERT_TRUE(none->approvedImageChunks.has_value());
    EXPECT_TRUE(none->approvedImageChunks->empty());
    for (const char* path : {"inbox/plain/t.txt", "inbox/plain/d.pdf", "inbox/plain/missing.png", "top.png", "inbox/plain"})
        EXPECT_EQ(count(path), 0) << path;
    EXPECT_EQ(shareNodeCount(roots), 8);  // one.md, two.md, album, in.png, about.md, none.md, and pics with p.png
}

// One building takes 10,000 nodes (folders count), 32 levels and 100 GiB of file bytes; one more fails.
TEST_F(ShareStoreTest, TreeBuildingStopsAtItsNodeDepthAndByteLimits) {
    // 9,999 files and the folder "many" itself make exactly 10,000 nodes.
    for (int i = 0; i < 9'999; ++i) put("many/f" + std::to_string(i), "");
    EXPECT_EQ(shareNodeCount(store->buildShareNodes({"inbox/many"}, {})), 10'000);
    // The second root adds a folder and a file. The two roots share one count, so the selection
    // fails although each root would pass alone.
    put("one-more-file/x", "");
    EXPECT_EQ(caseOf<SharePackageError>([&] { store->buildShareNodes({"inbox/many", "inbox/one-more-file"}, {}); }),
              ErrorCase::invalidSelection);
    // An empty folder is enough to be node 10,001.
    std::filesystem::create_directories(inboxPath("many/zz-empty"));
    EXPECT_EQ(caseOf<SharePackageError>([&] { store->buildShareNodes({"inbox/many"}, {}); }), ErrorCase::invalidSelection);

    // A root is level 1: "levels" and 30 folders put f.txt at level 32.
    std::string levels = "levels";
    for (int i = 0; i < 30; ++i) levels += "/d";
    put(levels + "/f.txt", "f");
    const auto deepest = store->buildShareNodes({"inbox/levels"}, {});
    EXPECT_EQ(shareTreeDepth(deepest), 32);
    EXPECT_TRUE(shareNodeWithPath("inbox/" + levels + "/f.txt", deepest));
    // Adds a folder at level 32, which is still allowed, and a file at level 33, which is not.
    put(levels + "/d/g.txt", "g");
    EXPECT_EQ(caseOf<SharePackageError>([&] { store->buildShareNodes({"inbox/levels"}, {}); }), ErrorCase::invalidSelection);

    // A byte beyond 100 GiB in all fails at the size, before any of the large file is read.
    put("bytes/a.bin", "a");
    put("bytes/b.bin", "");
    // Sets the length to 100 GiB without writing that much data; together with the one byte of
    // a.bin the total is one over the limit.
    std::filesystem::resize_file(inboxPath("bytes/b.bin"), 107'374'182'400);
    EXPECT_EQ(caseOf<SharePackageError>([&] { store->buildShareNodes({"inbox/bytes"}, {}); }), ErrorCase::invalidSelection);
}

// The byte limit is inclusive, in the builder (whose byte total callers carry between roots) and in the
// finished-tree check: exactly 100 GiB passes, one byte more fails.
TEST_F(ShareStoreTest, ExactlyOneHundredGibibytesOfFileBytesAreAcceptedAndOneMoreIsNot) {
    put("ten.bin", "0123456789");
    struct Case {
        std::int64_t before;  // the byte total the building has reached before this 10-byte file
        bool accepted;
    };
    const std::vector<Case> cases = {
        {107'374'182'390, true}, {107'374'182'391, false}, {107'374'182'400, false}, {0, true},
    };
    for (const auto& [before, accepted] : cases) {
        // Both are running counters that the caller owns and the builder updates. Starting bytes
        // at a given value stands for files already taken in by the same building.
        std::int64_t nodes = 0, bytes = before;
        if (accepted) {
            // Adding 10 to 107,374,182,390 gives 107,374,182,400, exactly 100 GiB, and is
            // accepted; starting one byte higher fails.
            const auto node = store->makeShareNode("inbox/ten.bin", {}, 1, nodes, bytes);
            EXPECT_EQ(node.sizeBytes, 10) << before;
            EXPECT_EQ(bytes, before + 10) << before;
        } else {
            EXPECT_EQ(caseOf<SharePackageError>([&] { store->makeShareNode("inbox/ten.bin", {}, 1, nodes, bytes); }),
                      ErrorCase::invalidSelection)
                << before;
            // A refused file is not added to the running total.
            EXPECT_EQ(bytes, before) << before;
        }
    }

    // A finished tree of file nodes (a folder's bytes are its children's) summing to the limit, then one more.
    const auto file = [](std::int64_t size) {
        SharePackageNode node;
        node.sizeBytes = size;
        return node;
    };
    SharePackageNode folder;
    folder.isDirectory = true;
    // 50 GiB and one byte less than 50 GiB; the single byte of the second root brings the sum
    // exactly to the limit.
    folder.children = {file(53'687'091'200), file(53'687'091'199)};
    std::vector<SharePackageNode> roots = {folder, file(1)};
    EXPECT_NO_THROW(validateShareTree(roots));
    roots.push_back(file(1));
    EXPECT_EQ(caseOf<SharePackageError>([&] { validateShareTree(roots); }), ErrorCase::invalidSelection);
}

// A file that changes while its digests are being computed is refused with its path, however it changed
// (one cut shorter than its size is refused as a selection that no longer holds): nothing of a half-old,
// half-new reading becomes the approved content.
TEST_F(ShareStoreTest, AFileChangedWhileItsDigestsAreComputedIsRefusedWithItsPath) {
    // Three full blocks of 1 MiB and 7 bytes more, so there is still data to read after the first
    // block, when the change is made.
    const std::string original(3 * 1'048'576 + 7, 'o');
    struct Case {
        const char* name;
        std::function<void(const std::string&)> change;  // runs once, after the first block was read
        ErrorCase expected = ErrorCase::sourceUnavailable;
    };
    const std::vector<Case> cases = {
        {"same size, new bytes and a new time",
         [&](const std::string& relative) {
             // Writes contents of the same length, so the size gives nothing away; the touch then
             // sets the time apart.
             put(relative, std::string(original.size(), 'n'));
             touch(relative);
         }},
        {"grown", [&](const std::string& relative) { append(relative, "more"); }},
        {"cut short", [&](const std::string& relative) { std::filesystem::resize_file(inboxPath(relative), 1'048'576); },
         ErrorCase::invalidSelection},
        {"replaced by another file",
         [&](const std::string& relative) {
             // The replacement has the same bytes as the first file. What changes is the file
             // behind the path, and that alone must be enough for a refusal.
             put("replacement.bin", original);
             std::filesystem::rename(inboxPath("replacement.bin"), inboxPath(relative));
         }},
    };
    for (const auto& [name, change, expected] : cases) {
        const std::string relative = "changing/f.bin";
        // An unavailable source names the path in its payload, while the invalid selection of the
        // shortened file carries none.
        const std::string payload = expected == ErrorCase::sourceUnavailable ? "inbox/" + relative : "";
        put(relative, original);
        int calls = 0;
        // The store reports the path and the bytes digested so far, which lets the test act in the
        // middle of a reading. The counter rises only for this file at the 1 MiB mark, and change
        // runs on the first such report.
        store->setShareDigestProgress([&](const std::string& path, std::int64_t done) {
            if (path == "inbox/" + relative && done == 1'048'576 && calls++ == 0) change(relative);
        });
        std::int64_t nodes = 0, bytes = 0;
        try {
            store->makeShareNode("inbox/" + relative, {}, 1, nodes, bytes);
            ADD_FAILURE() << name << ": accepted";
        } catch (const SharePackageError& error) {
            EXPECT_EQ(error.errorCase(), expected) << name;
            EXPECT_EQ(error.payload(), payload) << name;
        }
        // Proves that the change was made during the reading; without this, a refusal for some
        // other reason could pass for the expected one.
        EXPECT_EQ(calls, 1) << name;
        // The same building through a folder root fails the whole tree the same way.
        put(relative, original);
        // Restarts the counter so that the change is made again in the second building, through
        // the folder.
        calls = 0;
        try {
            store->buildShareNodes({"inbox/changing"}, {});
            ADD_FAILURE() << name << ": folder accepted";
        } catch (const SharePackageError& error) {
            EXPECT_EQ(error.errorCase(), expected) << name;
            EXPECT_EQ(error.payload(), payload) << name;
        }
        // Must be removed within the loop body: the callback refers to calls, relative and change
        // of this row, which end with it.
        store->setShareDigestProgress({});
    }
    // Left alone, the same file is built with its four digests.
    put("changing/f.bin", original);
    std::int64_t nodes = 0, bytes = 0;
    // Three blocks of 1 MiB and one of 7 bytes.
    EXPECT_EQ(store->makeShareNode("inbox/changing/f.bin", {}, 1, nodes, bytes).approvedChunks->size(), 4u);
}

// A note pulls in what it shows as an image, whatever the image's format; other linked files stay out.
TEST_F(ShareStoreTest, NotesPullInTheirImagesOfEveryImageType) {
    // A name and whether a note that shows it brings it into the package. Capitals, a double
    // extension and a name with no extension are included.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"a.png", true},  {"b.JPE", true},  {"c.jfif", true}, {"d.dng", true},  {"e.cr2", true},  {"f.svg", true},
        {"g.ppm", true},  {"h.exr", true},  {"i.heics", true}, {"j.txt", false}, {"k.pdf", false}, {"l.mp4", false},
        {"m", false},     {"n.avifs", true}, {"o.SVGZ", true}, {"p.xpm", true},  {"q.pcx", true},  {"r.xcf", true},
        {"s.djvu", true}, {"t.kdc", true},  {"u.odt", false}, {"v.xcf.gz", true},
    };
    std::string text;
    for (const auto& [name, image] : cases) {
        // Each file contains only its own name as text, so no file is a real picture and the
        // choice can rest only on the name.
        put("media/" + name, name);
        text += "![x](../media/" + name + ") ";
    }
    put("notes/n.md", text + "\n");
    // media is not chosen, so whatever is found there came in through the note.
    const auto roots = store->buildShareNodes({"inbox/notes"}, {});
    for (const auto& [name, image] : cases)
        EXPECT_EQ(shareNodeWithPath("inbox/media/" + name, roots) != nullptr, image) << name;
}

// A shared folder lists its entries in the collation the vault's folder list uses, the interface language's,
// whatever the system's collation locale: Chinese collation puts 阿 (a) before 张 (zhang), the English order
// puts 张 (U+5F20) first.
TEST_F(ShareStoreTest, FolderEntriesFollowTheCollationOfTheFolderList) {
    put("names/张.txt", "z");
    put("names/阿.txt", "a");
    // The three system settings, the interface language and the name that must come first. In
    // several rows the system and the interface ask for opposite orders, so following the wrong
    // one shows.
    struct Case {
        const char* lcAll;
        const char* lcCollate;
        const char* lang;
        const char* appLanguage;
        const char* first;
    };
    const std::vector<Case> cases = {
        {"", "", "zh_CN.UTF-8", "en-US", "张.txt"},
        {"", "", "en_US.UTF-8", "zh-Hans-CN", "阿.txt"},
        {"", "zh_CN.UTF-8", "en_US.UTF-8", "en-US", "张.txt"},
        {"zh_CN.UTF-8", "", "en_US.UTF-8", "zh-Hans-CN", "阿.txt"},
        {"C", "zh_CN.UTF-8", "zh_CN.UTF-8", "en-US", "张.txt"},
    };
    for (const auto& c : cases) {
        for (const auto& [name, value] : {std::pair{"LC_ALL", c.lcAll}, {"LC_COLLATE", c.lcCollate}, {"LANG", c.lang}}) {
            // An empty entry removes the variable and does not set it to an empty value.
            if (*value) environment.set(name, value);
            else environment.unset(name);
        }
        // The same store is used for all rows, so the language has to be looked up again for each
        // building and not kept from the first.
        platform::SettingsStore::standard()->set("appLanguage", std::string(c.appLanguage));
        const auto roots = store->buildShareNodes({"inbox/names"}, {});
        ASSERT_EQ(roots.size(), 1u);
        ASSERT_EQ(roots[0].children.size(), 2u);
        const std::string trace = std::string(c.lcAll) + "|" + c.lcCollate + "|" + c.lang + "|" + c.appLanguage;
        EXPECT_EQ(roots[0].children[0].name, c.first) << trace;
        // Sorts the same two names with the comparison of the folder list and expects the same
        // first entry, so the package and the list cannot drift apart.
        std::vector<std::string> folderOrder{"张.txt", "阿.txt"};
        std::stable_sort(folderOrder.begin(), folderOrder.end(), orderings::pathsByLocalizedOrder);
        EXPECT_EQ(folderOrder.front(), c.first) << trace;
    }
}

// The system collation is total: names it cannot tell apart (letter case, width) keep their byte order. A
// shared folder sorts by the folder list's collation with a stable sort, so there two names that collation
// holds equal keep the order the folder was read in.
TEST_F(ShareStoreTest, FolderEntriesTheCollationHoldsEqualKeepTheListingOrder) {
    // LC_ALL and LC_COLLATE take precedence over LANG, so both have to be gone for LANG to decide
    // the collation.
    environment.unset("LC_ALL");
    environment.unset("LC_COLLATE");
    environment.set("LANG", "en_US.UTF-8");
    for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{
             {"a.txt", "A.txt"}, {"Report", "report"}, {"\uFF21.txt", "A.txt"}, {"file2", "File2"}}) {
        // Swapping the names must exactly negate the result and never give 0. The third pair sets
        // a full-width A against a plain one.
        const int forward = unicode_text::systemLocalizedStandardCompare(a, b);
        EXPECT_NE(forward, 0) << a << " | " << b;
        EXPECT_EQ(forward, -unicode_text::systemLocalizedStandardCompare(b, a)) << a << " | " << b;
    }
    EXPECT_EQ(unicode_text::systemLocalizedStandardCompare("same", "same"), 0);
    // a.txt and A.txt must exist side by side, which needs a file system that tells case apart;
    // the size check further down fails otherwise.
    for (const char* name : {"b.txt", "file10.txt", "a.txt", "File2.txt", "A.txt"}) put(std::string("mixed/") + name, name);
    const auto roots = store->buildShareNodes({"inbox/mixed"}, {});
    ASSERT_EQ(roots.size(), 1u);
    std::vector<std::string> names;
    for (const auto& child : roots[0].children) names.push_back(child.name);
    // The order in which the folder is read is not fixed, so the expected order of the two equal
    // names is taken from the folder itself.
    std::vector<std::string> sameNameInListingOrder;
    for (const auto& entry : std::filesystem::directory_iterator(inboxPath("mixed"))) {
        const auto name = entry.path().filename().string();
        if (name == "a.txt" || name == "A.txt") sameNameInListingOrder.push_back(name);
    }
    ASSERT_EQ(sameNameInListingOrder.size(), 2u);
    EXPECT_EQ(names, (std::vector<std::string>{sameNameInListingOrder[0], sameNameInListingOrder[1], "b.txt",
                                               "File2.txt", "file10.txt"}));
}

// Approval works on two records: each file has its own digests, and a note also records the
// digests of its images. That is why an image must be approved before the note that shows it, and
// why approving one does not settle the other.
TEST_F(ShareStoreTest, ReviewsAndApprovals) {
    put("a.txt", "alpha");
    put("n.md", "![p](p.png)\n");
    put("p.png", "png");
    put("auto.txt", "auto");
    auto package = create("Review", {"inbox/a.txt", "inbox/n.md", "inbox/auto.txt"});
    // A copy and not a pointer into the tree, because package is replaced on the next line.
    auto autoNode = *shareNodeWithPath("inbox/auto.txt", package.roots);
    package = store->approveShareReviews(package.id, autoNode.id, true);
    EXPECT_EQ(package.manifestVersion, 2);
    EXPECT_TRUE(store->fetchShareReviews(package).reviews.empty());

    touch("a.txt");
    // This file has been set to automatic approval, so its change must not turn up in the review.
    append("auto.txt", " more");
    put("p.png", "png2");
    auto result = store->fetchShareReviews(package);
    // Fetching the reviews is not a pure read: it approves the automatic file and thereby raises
    // the manifest from version 2 to 3. Callers must go on with the package it returns.
    EXPECT_EQ(result.package.manifestVersion, 3);  // the automatic approval
    std::map<std::string, std::string> reasons;
    for (const auto& review : result.reviews) reasons[review.virtualPath] = review.reason;
    // The note's own file is unchanged; it is listed because the image it shows was replaced.
    EXPECT_EQ(reasons, (std::map<std::string, std::string>{{"a.txt", std::string(shareReasonChanged)},
                                                           {"p.png", std::string(shareReasonChanged)},
                                                           {"n.md", std::string(shareReasonImagesChanged)}}));
    const auto note = *shareNodeWithPath("inbox/n.md", result.package.roots);
    const auto image = *shareNodeWithPath("inbox/p.png", result.package.roots);
    // Refused while the image is still waiting, since the note would otherwise approve contents
    // nobody has accepted.
    EXPECT_EQ(caseOf<SharePackageError>([&] { store->approveShareReviews(package.id, note.id, false); }),
              ErrorCase::pendingImageDependency);
    store->approveShareReviews(package.id, image.id, false);
    auto still = store->fetchShareReviews(*store->fetchSharePackage(package.id));
    ASSERT_EQ(still.reviews.size(), 2u);  // a.txt and the note whose image record is out of step
    store->approveShareReviews(package.id, note.id, false);
    // Taken from an older copy of the package: ids stay the same from one manifest version to the
    // next.
    auto aNode = *shareNodeWithPath("inbox/a.txt", package.roots);
    auto afterA = store->approveShareReviews(package.id, aNode.id, false);
    EXPECT_TRUE(store->fetchShareReviews(afterA).reviews.empty());
    // A writer that changes the manifest between this update's read and its write wins; the update fails.
    EXPECT_EQ(caseOf<SharePackageError>([&] {
                  // The callback runs between the reading and the writing of the manifest. The
                  // approval nested in it stores a newer version, so the outer move, although
                  // valid in itself, is not written over it.
                  store->updateShareManifest(package.id, [&](std::vector<SharePackageNode>& roots) {
                      touch("a.txt");
                      store->approveShareReviews(package.id, aNode.id, false);
                      return moveShareNode(roots, roots[0].id, roots.back().id, true, std::nullopt);
                  });
              }),
              ErrorCase::invalidState);
    // A folder cannot be approved; an unknown package is reported.
    EXPECT_EQ(caseOf<SharePackageError>([&] { store->approveShareReviews("missing", aNode.id, false); }),
              ErrorCase::packageNotFound);
}

// What the review lists beside changed files: a file record it cannot confirm (no digests, one too many or
// too few, a short digest) asks for confirmation even when the file is unchanged, while an empty file with no
// digests is fine; a deleted file, a file whose automatic approval failed and a nested changed file are listed
// as changed under their virtual path; a note without image records is listed for its images. Approving a
// folder is refused; a file an editor replaced (a new inode) is approved while its item still has the path.
TEST_F(ShareStoreTest, ReviewsListRecordsTheyCannotConfirmAndApprovalsCheckTheSource) {
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "r.txt", "s.txt", "gone.txt", "auto.txt"}) put(name, name);
    put("empty.txt", "");
    put("Docs/F/deep.txt", "deep");
    put("n.md", "![p](p.png)\n");
    put("p.png", "png");
    put("plain.md", "no pictures\n");
    store->reconcileWithFileSystem();
    auto package = create("Records", {"inbox/a.txt", "inbox/b.txt", "inbox/c.txt", "inbox/d.txt", "inbox/r.txt",
                                      "inbox/s.txt", "inbox/gone.txt", "inbox/auto.txt", "inbox/empty.txt",
                                      "inbox/Docs", "inbox/n.md", "inbox/plain.md"});
    package = store->approveShareReviews(package.id, shareNodeWithPath("inbox/auto.txt", package.roots)->id, true);
    // Starts from a package with nothing to review, so everything listed later is due to the
    // changes made below.
    ASSERT_TRUE(store->fetchShareReviews(package).reviews.empty());
    // Visits the whole tree and applies change to nodes with the given path. A lambda cannot name
    // itself, so it is passed in as self, and the stated return type is what allows the recursive
    // call to compile.
    const auto edit = [](std::vector<SharePackageNode>& nodes, const auto& self, const std::string& path,
                         const std::function<void(SharePackageNode&)>& change) -> void {
        for (auto& node : nodes) {
            if (node.managedPath == path) change(node);
            self(node.children, self, path, change);
        }
    };
    const std::vector<std::pair<std::string, std::function<void(SharePackageNode&)>>> records = {
        {"inbox/a.txt", [](SharePackageNode& n) { n.approvedChunks = std::nullopt; }},
        {"inbox/b.txt", [](SharePackageNode& n) { n.approvedChunks->push_back(n.approvedChunks->front()); }},
        {"inbox/c.txt", [](SharePackageNode& n) { n.approvedChunks->front().pop_back(); }},
        {"inbox/d.txt", [](SharePackageNode& n) { n.approvedChunks->clear(); }},
        {"inbox/empty.txt", [](SharePackageNode& n) { n.approvedChunks = std::vector<ShareDigest>{}; }},
        {"inbox/s.txt", [](SharePackageNode& n) { n.sourceItemID = std::string("no-such-item"); }},
        {"inbox/n.md", [](SharePackageNode& n) { n.approvedImageChunks = std::nullopt; }},
        {"inbox/plain.md", [](SharePackageNode& n) { n.approvedImageChunks = std::nullopt; }},
    };
    package = store->updateShareManifest(package.id, [&](std::vector<SharePackageNode>& roots) {
        // Changes the stored records while leaving the files alone, so what these rows report
        // comes from the record itself.
        for (const auto& [path, change] : records) edit(roots, edit, path, change);
        return true;
    });
    std::filesystem::remove(inboxPath("gone.txt"));
    std::filesystem::remove(inboxPath("auto.txt"));
    // A folder now has the name of the automatic file, so its approval cannot read a file there;
    // the entry falls back to being listed as changed.
    std::filesystem::create_directory(inboxPath("auto.txt"));
    append("Docs/F/deep.txt", " more");
    // An editor's save: a new file renamed over the old one, same bytes.
    for (const char* name : {"r.txt", "s.txt"}) {
        writeFile(inboxPath(std::string(name) + ".new"), name);
        std::filesystem::rename(inboxPath(std::string(name) + ".new"), inboxPath(name));
    }
    const auto result = store->fetchShareReviews(package);
    std::map<std::string, std::string> reasons;
    for (const auto& review : result.reviews) reasons[review.virtualPath] = review.reason;
    const std::string confirm(shareReasonNeedsConfirmation), changed(shareReasonChanged), images(shareReasonImagesChanged);
    // empty.txt and p.png are absent: an empty list is the right record for an empty file, and the
    // image is unchanged.
    EXPECT_EQ(reasons, (std::map<std::string, std::string>{{"a.txt", confirm},
                                                           {"b.txt", confirm},
                                                           {"c.txt", confirm},
                                                           {"d.txt", confirm},
                                                           {"r.txt", changed},
                                                           {"s.txt", changed},
                                                           {"gone.txt", changed},
                                                           {"auto.txt", changed},
                                                           {"Docs/F/deep.txt", changed},
                                                           {"n.md", images},
                                                           {"plain.md", images}}));
    // Read again so that the ids and records below belong to the manifest as it is stored now.
    const auto current = *store->fetchSharePackage(package.id);
    struct Approval {
        const char* path;
        // The expected error, or empty if the approval must succeed.
        std::optional<ErrorCase> refused;
    };
    // s.txt and r.txt were replaced in the same way. Only r.txt still refers to an item that
    // exists, so it is approved and s.txt is not. a.txt had lost its digests and regains them.
    for (const auto& row : std::vector<Approval>{{"inbox/Docs", ErrorCase::invalidSelection},
                                                 {"inbox/Docs/F", ErrorCase::invalidSelection},
                                                 {"inbox/s.txt", ErrorCase::sourceUnavailable},
                                                 {"inbox/r.txt", std::nullopt},
                                                 {"inbox/a.txt", std::nullopt}}) {
        const auto* node = shareNodeWithPath(row.path, current.roots);
        ASSERT_TRUE(node) << row.path;
        const auto id = node->id;
        if (row.refused) {
            EXPECT_EQ(caseOf<SharePackageError>([&] { store->approveShareReviews(package.id, id, false); }), *row.refused)
                << row.path;
        } else {
            const auto approved = store->approveShareReviews(package.id, id, false);
            const auto* after = shareNodeWithPath(row.path, approved.roots);
            ASSERT_TRUE(after && after->approvedChunks) << row.path;
            // The files are a few bytes long, so a proper record holds one digest.
            EXPECT_EQ(after->approvedChunks->size(), 1u) << row.path;
        }
    }
    std::set<std::string> left;
    for (const auto& review : store->fetchShareReviews(*store->fetchSharePackage(package.id)).reviews) left.insert(review.virtualPath);
    // Approved entries leave the review, and the refused one stays in it.
    EXPECT_FALSE(left.count("r.txt") || left.count("a.txt"));
    EXPECT_TRUE(left.count("s.txt"));
}

// Covers adding and removing roots and changing the manifest through a callback, with care for
// images shared between notes. An image leaves with its last owner unless it was also chosen.
TEST_F(ShareStoreTest, RootAndManifestUpdates) {
    put("a.txt", "a");
    put("b.txt", "b");
    put("n.md", "![p](img/p.png)\n");
    put("img/p.png", "p");
    auto package = create("Updates", {"inbox/a.txt"});
    // a.txt is already a root and is not added again. The new roots follow it in the order given,
    // and the note brings its image, which makes four files.
    auto added = store->updateShareRoots(package.id, {"inbox/n.md", "inbox/b.txt", "inbox/a.txt"}, std::nullopt);
    EXPECT_EQ(added.manifestVersion, 2);
    EXPECT_EQ(added.fileCount, 4);
    EXPECT_TRUE(shareNodeWithPath("inbox/img/p.png", added.roots));
    // The image is in the tree but not among the root paths, because it was not chosen.
    EXPECT_EQ(value<std::string>("SELECT root_paths_json FROM share_packages"),
              R"(["inbox\/a.txt","inbox\/n.md","inbox\/b.txt"])");
    // An update that changes nothing is still written and takes the next version.
    auto unchanged = store->updateShareRoots(package.id, {}, std::nullopt);
    EXPECT_EQ(unchanged.manifestVersion, 3);
    // Removing the note also removes the image it alone owned and the folder made to hold that
    // image.
    auto removed = store->updateShareRoots(package.id, {}, std::string("inbox/n.md"));
    EXPECT_FALSE(shareNodeWithPath("inbox/img/p.png", removed.roots));
    EXPECT_FALSE(shareNodeWithPath("inbox/img", removed.roots));
    EXPECT_EQ(caseOf<SharePackageError>([&] { store->updateShareRoots(package.id, {}, std::string("inbox/zzz")); }),
              ErrorCase::invalidSelection);
    auto moved = store->updateShareManifest(package.id, [&](std::vector<SharePackageNode>& roots) {
        // The roots are now a.txt and b.txt; placing the first after the second leaves b.txt in
        // front.
        return moveShareNode(roots, roots[0].id, roots[1].id, true, std::nullopt);
    });
    EXPECT_EQ(moved.roots[0].name, "b.txt");
    EXPECT_EQ(caseOf<SharePackageError>([&] {
                  // A callback that returns false declares the change impossible, and the update
                  // is refused.
                  store->updateShareManifest(package.id, [](std::vector<SharePackageNode>&) { return false; });
              }),
              ErrorCase::invalidSelection);
    // An unknown package gives invalidState here, while approving reviews reports packageNotFound.
    EXPECT_EQ(caseOf<SharePackageError>([&] { store->updateShareRoots("missing", {}, std::nullopt); }),
              ErrorCase::invalidState);

    // Paths already in the tree: a file under a chosen folder and a linked image add no node, yet the row
    // is written again with the next version.
    put("docs/c.txt", "c");
    put("m.md", "![p](img/p.png)\n");
    auto present = create("Present", {"inbox/docs", "inbox/n.md"});
    // c.txt, n.md and the image the note shows.
    ASSERT_EQ(present.fileCount, 3);
    auto again = store->updateShareRoots(present.id, {"inbox/docs/c.txt", "inbox/img/p.png"}, std::nullopt);
    EXPECT_EQ(again.manifestVersion, 2);
    EXPECT_EQ(again.fileCount, 3);
    EXPECT_EQ(again.roots.size(), present.roots.size());
    ASSERT_TRUE(shareNodeWithPath("inbox/img/p.png", again.roots));
    // Choosing an image that a note has already brought in does not turn it into a chosen one: the
    // existing node is left as it is.
    EXPECT_EQ(shareNodeWithPath("inbox/img/p.png", again.roots)->isExplicit, std::optional<bool>(false));

    // A note whose image is already in the tree becomes one of its owners and approves its chunks.
    auto owned = store->updateShareRoots(present.id, {"inbox/m.md"}, std::nullopt);
    // m.md is the only new file; its image is found in the tree and reused.
    EXPECT_EQ(owned.fileCount, 4);
    const auto* image = shareNodeWithPath("inbox/img/p.png", owned.roots);
    const auto* second = shareNodeWithPath("inbox/m.md", owned.roots);
    ASSERT_TRUE(image && second && image->markdownOwners && image->approvedChunks);
    EXPECT_EQ(image->markdownOwners->size(), 2u);
    EXPECT_NE(std::find(image->markdownOwners->begin(), image->markdownOwners->end(), second->id),
              image->markdownOwners->end());
    ASSERT_TRUE(second->approvedImageChunks);
    // The note's record points to the image by its id and holds the same digests as the image's
    // own record, so the note starts out in step with it.
    EXPECT_EQ(*second->approvedImageChunks,
              (std::map<std::string, std::vector<ShareDigest>>{{image->id, *image->approvedChunks}}));

    // An image also chosen on its own stays when its note goes; only the note leaves its owners.
    auto chosen = create("Chosen", {"inbox/n.md", "inbox/img/p.png"});
    const auto* chosenImage = shareNodeWithPath("inbox/img/p.png", chosen.roots);
    ASSERT_TRUE(chosenImage && chosenImage->markdownOwners);
    // The image has an owner even though it was chosen, because the note shows it as well.
    EXPECT_EQ(chosenImage->markdownOwners->size(), 1u);
    auto kept = store->updateShareRoots(chosen.id, {}, std::string("inbox/n.md"));
    const auto* keptImage = shareNodeWithPath("inbox/img/p.png", kept.roots);
    ASSERT_TRUE(keptImage);
    // No list of owners and an empty one both count as having no owner.
    EXPECT_TRUE(!keptImage->markdownOwners || keptImage->markdownOwners->empty());
    // Only the image is left.
    EXPECT_EQ(kept.fileCount, 1);
}

}  // namespace
}  // namespace tessaril::test

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "extraction/OfficeConverter.hpp"
#include "extraction/OoxmlDocumentParser.hpp"
#include "extraction/PdfSupport.hpp"
#include "extraction/SpreadsheetReader.hpp"
#include "extraction/TextSupport.hpp"
#include "extraction/WordDocumentParser.hpp"
#include "platform/Errors.hpp"
#include "platform/Paths.hpp"
#include "platform/Process.hpp"
#include "platform/SettingsStore.hpp"
#include "platform/Uuid.hpp"
#include "tests/extraction/ExtractionFixture.hpp"
#include "tests/extraction/Fixtures.hpp"
#include "tests/extraction/ConverterRunChecks.hpp"
#include "tests/extraction/OfficeFixtures.hpp"
#include "tests/support/ZipPackage.hpp"

using namespace tessaril;
using extraction::WordDocumentParser;

namespace {

void writeExecutable(const std::filesystem::path& path, const std::string& script) {
    test::writeFile(path, script);
    ::chmod(path.c_str(), 0755);
}

using test::runFoldersIn;

// A fake converter that records its process group, finds the output folder and the input's stem, then runs `body`.
std::string fakeConverterScript(const std::filesystem::path& group, const std::string& body) {
    return "#!/bin/sh\n" + test::recordProcessGroupLine(group) +
           "\nout=; previous=\n"
           "for a; do [ \"$previous\" = --outdir ] && out=$a; previous=$a; done\n"
           "name=$(basename \"$a\"); stem=${name%.*}\n" +
           body;
}

class Office : public test::ExtractionFixture {
protected:
    void SetUp() override {
        ExtractionFixture::SetUp();
        tmp = sandbox.path() / "tmp";
        std::filesystem::create_directories(tmp);
        // The fixed install places are looked for under a root of the test's own (empty unless it fills it).
        systemRoot = sandbox.path() / "root";
        std::filesystem::create_directories(systemRoot);
        extraction::setOfficeConverterSystemRoot(systemRoot);
        environment.set("TMPDIR", tmp.string());
        // A cold soffice on a busy two-core machine can need more than the app's 60 s.
        extraction::setOfficeConverterTimeLimit(std::chrono::seconds(300));
    }
    void TearDown() override {
        extraction::setOfficeConverterTimeLimit(std::chrono::seconds(60));
        extraction::setOfficeConverterSystemRoot("/");
        ExtractionFixture::TearDown();
    }
    // No converter anywhere: the variable names a missing file and PATH holds only an empty folder.
    void withoutConverter() {
        std::filesystem::create_directories(sandbox.path() / "emptybin");
        environment.set("TESSARIL_SOFFICE_PATH", (sandbox.path() / "missing-soffice").string());
        environment.set("PATH", (sandbox.path() / "emptybin").string());
    }
    std::filesystem::path tmp;
    std::filesystem::path systemRoot;
};

}  // namespace

TEST_F(Office, ConverterLookupOrder) {
    const auto bin = sandbox.path() / "bin";
    writeExecutable(bin / "a" / "soffice", "#!/bin/sh\n");
    writeExecutable(bin / "b" / "soffice", "#!/bin/sh\n");
    test::writeFile(bin / "plain" / "soffice", "not executable");
    environment.set("PATH", (bin / "plain").string() + "::" + (bin / "b").string() + ":" + (bin / "a").string());
    environment.set("TESSARIL_SOFFICE_PATH", (bin / "a" / "soffice").string());
    EXPECT_EQ(extraction::locateSofficeExecutable(), bin / "a" / "soffice");
    environment.set("TESSARIL_SOFFICE_PATH", (bin / "nothing").string());
    // A missing configured path is passed over; the first PATH folder with an executable wins.
    EXPECT_EQ(extraction::locateSofficeExecutable(), bin / "b" / "soffice");
    withoutConverter();
    EXPECT_EQ(extraction::locateSofficeExecutable(), std::nullopt);
}

TEST_F(Office, ConverterLookupFindsTheInstallPlacesBeforePATH) {
    const auto inPath = sandbox.path() / "bin" / "soffice";
    writeExecutable(inPath, "#!/bin/sh\n");
    environment.unset("TESSARIL_SOFFICE_PATH");
    environment.set("PATH", inPath.parent_path().string());
    const auto soffice = [&](const std::string& folder) { return systemRoot / "opt" / folder / "program" / "soffice"; };
    // LibreOffice's own packages: the newest version first (24.8 is newer than 7.6), a development build after them.
    for (const std::string folder : {"libreoffice7.6", "libreoffice24.8", "libreofficedev25.2", "libreoffice"})
        writeExecutable(soffice(folder), "#!/bin/sh\n");
    test::writeFile(systemRoot / "opt" / "libreoffice-notes" / "program" / "soffice", "not a version folder");
    const auto distribution = systemRoot / "usr" / "lib" / "libreoffice" / "program" / "soffice";
    const auto candidates = extraction::officeConverterCandidates(systemRoot);
    const std::vector<std::filesystem::path> fixed(candidates.end() - 6, candidates.end() - 1);
    EXPECT_EQ(fixed, (std::vector<std::filesystem::path>{distribution, soffice("libreoffice24.8"), soffice("libreoffice7.6"),
                                                         soffice("libreoffice"), soffice("libreofficedev25.2")}));
    EXPECT_EQ(candidates.back(), inPath);
    EXPECT_EQ(extraction::locateSofficeExecutable(), soffice("libreoffice24.8"));
    writeExecutable(distribution, "#!/bin/sh\n");
    EXPECT_EQ(extraction::locateSofficeExecutable(), distribution);
    // The configured converter still wins over all of them.
    environment.set("TESSARIL_SOFFICE_PATH", inPath.string());
    EXPECT_EQ(extraction::locateSofficeExecutable(), inPath);
}

// The candidates in their order: the configured path, a converter shipped in the resource folder (left out when
// there is no such folder), the fixed install places, then each PATH folder once, an empty PATH entry giving
// none; and which of them the lookup takes.
TEST_F(Office, ConverterCandidatesAndTheOneTaken) {
    const auto resources = sandbox.path() / "resources";
    const auto shipped = resources / "libreoffice" / "program" / "soffice";
    writeExecutable(shipped, "#!/bin/sh\n");
    const auto distribution = systemRoot / "usr" / "lib" / "libreoffice" / "program" / "soffice";
    const auto first = sandbox.path() / "first";
    const auto second = sandbox.path() / "second";
    environment.set("PATH", first.string() + "::" + second.string());
    environment.unset("TESSARIL_SOFFICE_PATH");
    environment.set("TESSARIL_RESOURCES_DIR", resources.string());
    EXPECT_EQ(extraction::officeConverterCandidates(systemRoot),
              (std::vector<std::filesystem::path>{shipped, distribution, first / "soffice", second / "soffice"}));
    environment.set("TESSARIL_RESOURCES_DIR", (sandbox.path() / "no-resources").string());
    EXPECT_EQ(extraction::officeConverterCandidates(systemRoot),
              (std::vector<std::filesystem::path>{distribution, first / "soffice", second / "soffice"}));
    environment.set("TESSARIL_RESOURCES_DIR", resources.string());

    const auto configured = sandbox.path() / "configured" / "soffice";
    writeExecutable(configured, "#!/bin/sh\n");
    const auto plain = sandbox.path() / "plain" / "soffice";
    test::writeFile(plain, "not executable");
    const auto folder = sandbox.path() / "folder" / "soffice";
    std::filesystem::create_directories(folder);
    writeExecutable(distribution, "#!/bin/sh\n");
    writeExecutable(second / "soffice", "#!/bin/sh\n");
    struct Row {
        const char* what;
        std::optional<std::filesystem::path> variable;
        bool shippedThere;
        std::optional<std::filesystem::path> expected;
    };
    const std::vector<Row> rows{
        {"an executable configured path wins over the shipped one", configured, true, configured},
        {"a configured file that is not executable is passed over", plain, true, shipped},
        {"a configured folder is passed over", folder, true, shipped},
        {"a configured path that is not there is passed over", sandbox.path() / "missing", true, shipped},
        {"without a shipped one, the install place", std::nullopt, false, distribution},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.variable) environment.set("TESSARIL_SOFFICE_PATH", row.variable->string());
        else environment.unset("TESSARIL_SOFFICE_PATH");
        ::chmod(shipped.c_str(), row.shippedThere ? 0755 : 0644);
        EXPECT_EQ(extraction::locateSofficeExecutable(), row.expected);
    }
    // The first PATH folder holds no converter; the second one's is found after the install places.
    std::filesystem::remove(distribution);
    EXPECT_EQ(extraction::locateSofficeExecutable(), second / "soffice");
    std::filesystem::remove(second / "soffice");
    EXPECT_EQ(extraction::locateSofficeExecutable(), std::nullopt);
}

// A PDF rendering run: its arguments in order, started in the "output" folder of a fresh "Tessaril-Word-<UUID>"
// folder with "profile" and "font-cache" beside it, the font cache as XDG_CACHE_HOME, and Homebrew's fontconfig
// file as FONTCONFIG_FILE only when it is there and the app's environment names none.
TEST_F(Office, APDFRenderingRunGetsItsFoldersArgumentsAndFontSettings) {
    environment.set("XDG_CACHE_HOME", (sandbox.path() / "cache").string());
    const auto record = sandbox.path() / "record";
    const auto fake = sandbox.path() / "fake" / "soffice";
    writeExecutable(fake, "#!/bin/sh\n"
                          "pwd > '" + record.string() + ".cwd'\n"
                          "ls .. > '" + record.string() + ".folders'\n"
                          "printf '%s\\n%s\\n' \"$XDG_CACHE_HOME\" \"${FONTCONFIG_FILE-unset}\" > '" + record.string() + ".env'\n"
                          "for a; do printf '%s\\n' \"$a\"; done > '" + record.string() + ".args'\n"
                          "exit 0\n");
    environment.set("TESSARIL_SOFFICE_PATH", fake.string());
    const auto document = sandbox.path() / "Report.docx";
    test::writeFile(document, "PK report");
    const auto homebrew = systemRoot / "opt" / "homebrew" / "etc" / "fonts" / "fonts.conf";
    EXPECT_EQ(extraction::homebrewFontconfigFile(), homebrew);
    struct Row {
        const char* what;
        bool homebrewThere;
        std::optional<std::string> appFontconfig;
        std::string passed;
    };
    const std::vector<Row> rows{
        {"Homebrew's file, none set", true, std::nullopt, homebrew.string()},
        {"Homebrew's file, one set", true, "/etc/fonts/mine.conf", "/etc/fonts/mine.conf"},
        {"no Homebrew file, none set", false, std::nullopt, "unset"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::remove_all(systemRoot / "opt");
        if (row.homebrewThere) test::writeFile(homebrew, "<fontconfig/>");
        if (row.appFontconfig) environment.set("FONTCONFIG_FILE", *row.appFontconfig);
        else environment.unset("FONTCONFIG_FILE");
        EXPECT_THROW(extraction::WordPDFPreviewConverter::convertedPDF(document, "WordPreviews", "pdf:writer_pdf_Export"),
                     extraction::WordPDFPreviewConverter::Failure);
        std::string cwd = test::readFile(record.string() + ".cwd");
        ASSERT_FALSE(cwd.empty());
        cwd.pop_back();
        const std::filesystem::path output = cwd;
        const auto run = output.parent_path();
        EXPECT_EQ(output.filename(), "output");
        EXPECT_EQ(run.parent_path(), tmp);
        const std::string prefix = "Tessaril-Word-";
        ASSERT_EQ(run.filename().string().rfind(prefix, 0), 0u) << run;
        EXPECT_TRUE(platform::isUUID(run.filename().string().substr(prefix.size()))) << run;
        EXPECT_EQ(test::readFile(record.string() + ".folders"), "font-cache\noutput\nprofile\n");
        EXPECT_EQ(test::readFile(record.string() + ".env"), (run / "font-cache").string() + "\n" + row.passed + "\n");
        EXPECT_EQ(test::readFile(record.string() + ".args"),
                  "-env:UserInstallation=" + extraction::fileURLString(run / "profile", true) +
                      "\n-env:OSL_SOCKET_PATH=.\n--headless\n--convert-to\npdf:writer_pdf_Export\n--outdir\n" +
                      output.string() + "\n" + document.string() + "\n");
        EXPECT_EQ(runFoldersIn(tmp, "Tessaril-"), 0);
    }
}

// A conversion failure's description is its text in the interface language of the moment it is read.
TEST_F(Office, AConversionFailureReadsInTheLanguageShownNow) {
    using Failure = extraction::WordPDFPreviewConverter::Failure;
    const Failure unavailable(Failure::Case::converterUnavailable);
    const Failure failed(Failure::Case::conversionFailed);
    const std::string chineseUnavailable = "当前设备没有可用的 LibreOffice 转换器。此预览仍在验证阶段，可用默认应用打开文档。";
    const std::string chineseFailed = "文档未能转换成可阅读的 PDF。原文件没有被修改，可用默认应用打开。";
    struct Row {
        const char* language;
        std::string unavailable;
        std::string failed;
    };
    const std::vector<Row> rows{
        {"zh-Hans-CN", chineseUnavailable, chineseFailed},
        {"en-US",
         "No LibreOffice converter is available on this device. This preview is still being validated; you can open the "
         "document in its default app.",
         "The document could not be converted into a readable PDF. The original file was not changed; you can open it in "
         "its default app."},
        {"zh-Hans-CN", chineseUnavailable, chineseFailed},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.language);
        platform::SettingsStore::standard()->set("appLanguage", std::string(row.language));
        EXPECT_EQ(unavailable.localizedDescription(), row.unavailable);
        EXPECT_EQ(failed.localizedDescription(), row.failed);
    }
    platform::SettingsStore::standard()->remove("appLanguage");
}

TEST_F(Office, HangingConverterIsStoppedWithItsWholeGroup) {
    // A converter that ignores SIGTERM and leaves a child behind, like soffice's wrapper and soffice.bin.
    const auto fake = sandbox.path() / "fake" / "soffice";
    writeExecutable(fake, "#!/bin/sh\ntrap '' TERM\necho $$ > '" + (sandbox.path() / "group").string() +
                              "'\nsleep 300 &\nwait\n");
    environment.set("TESSARIL_SOFFICE_PATH", fake.string());
    extraction::setOfficeConverterTimeLimit(std::chrono::milliseconds(800));
    test::writeFile(sandbox.path() / "in.docx", "x");
    const auto started = std::chrono::steady_clock::now();
    try {
        extraction::officeConvertedData(sandbox.path() / "in.docx", "html:XHTML Writer File:UTF8", "html");
        FAIL();
    } catch (const WordDocumentParser::WordError& error) {
        EXPECT_EQ(error.errorCase(), WordDocumentParser::WordError::Case::noBody);
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_LT(elapsed, std::chrono::seconds(20));
    const pid_t group = std::stoi(test::readFile(sandbox.path() / "group"));
    EXPECT_TRUE(platform::livingProcessGroupMembers(group).empty());
    EXPECT_EQ(runFoldersIn(tmp, "Tessaril-Word-Text-"), 0);

    // Cancelled while it runs: the cancellation error, nothing left.
    std::stop_source stop;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.request_stop();
    });
    extraction::setOfficeConverterTimeLimit(std::chrono::seconds(300));
    EXPECT_THROW(extraction::officeConvertedData(sandbox.path() / "in.docx", "txt:Text (encoded):UTF8", "txt",
                                                 stop.get_token()),
                 platform::CancellationError);
    canceller.join();
    EXPECT_TRUE(platform::livingProcessGroupMembers(std::stoi(test::readFile(sandbox.path() / "group"))).empty());
    EXPECT_EQ(runFoldersIn(tmp, "Tessaril-Word-Text-"), 0);

    // Exit 0 without output: the read error, and the folder is gone too.
    writeExecutable(fake, "#!/bin/sh\nexit 0\n");
    EXPECT_THROW(extraction::officeConvertedData(sandbox.path() / "in.docx", "txt:Text (encoded):UTF8", "txt"),
                 std::filesystem::filesystem_error);
    EXPECT_EQ(runFoldersIn(tmp, "Tessaril-Word-Text-"), 0);
}

// The Word text run: the eight arguments in their order, started in the "output" folder of a fresh
// "Tessaril-Word-Text-<UUID>" run folder, the output read under the document's stem for each target, a
// failing converter reported as no body, and no run folder left after any call.
TEST_F(Office, WordTextRunPassesItsArgumentsInOrderFromItsOwnFolder) {
    const auto record = sandbox.path() / "record";
    const auto fake = sandbox.path() / "fake" / "soffice";
    writeExecutable(fake, "#!/bin/sh\n"
                          "pwd > '" + record.string() + ".cwd'\n"
                          "ls .. > '" + record.string() + ".folders'\n"
                          "for a; do printf '%s\\n' \"$a\"; done > '" + record.string() + ".args'\n"
                          "outdir=; target=; previous=\n"
                          "for a; do [ \"$previous\" = --outdir ] && outdir=$a; [ \"$previous\" = --convert-to ] && target=$a;"
                          " previous=$a; done\n"
                          "name=$(basename \"$a\"); stem=${name%.*}\n"
                          "case \"$name\" in Failing*) exit 5;; esac\n"
                          "case \"$name\" in Slow*) touch \"$outdir/../../$name.started\";"
                          " n=0; while [ $(ls \"$outdir/../..\" | grep -c '\\.started$') -lt 2 ]; do"
                          " n=$((n+1)); [ $n -gt 600 ] && exit 7; sleep 0.05; done;; esac\n"
                          "printf 'converted to %s' \"$target\" > \"$outdir/$stem.${target%%:*}\"\n");
    environment.set("TESSARIL_SOFFICE_PATH", fake.string());
    struct Case {
        const char* name;  // only the last extension is replaced: a.b.docx is read back from a.b.html
        const char* target;
        const char* extension;
    };
    const Case cases[] = {{"Minutes of May.docx", "html:XHTML Writer File:UTF8", "html"},
                          {"Minutes of May.docx", "txt:Text (encoded):UTF8", "txt"},
                          {"a.b.docx", "html:XHTML Writer File:UTF8", "html"}};
    std::set<std::string> runFolders;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(std::string(testCase.name) + " " + testCase.target);
        const auto document = sandbox.path() / testCase.name;
        test::writeFile(document, "PK");
        EXPECT_EQ(extraction::officeConvertedData(document, testCase.target, testCase.extension),
                  std::string("converted to ") + testCase.target);
        std::string cwd = test::readFile(record.string() + ".cwd");
        ASSERT_FALSE(cwd.empty());
        cwd.pop_back();
        const std::filesystem::path output = cwd;
        EXPECT_EQ(output.filename(), "output");
        EXPECT_EQ(output.parent_path().parent_path(), tmp);
        const std::string folder = output.parent_path().filename().string();
        const std::string prefix = "Tessaril-Word-Text-";
        ASSERT_EQ(folder.rfind(prefix, 0), 0u) << folder;
        EXPECT_TRUE(platform::isUUID(folder.substr(prefix.size()))) << folder;
        runFolders.insert(folder);
        EXPECT_EQ(test::readFile(record.string() + ".folders"), "output\nprofile\n");
        EXPECT_EQ(test::readFile(record.string() + ".args"),
                  "-env:UserInstallation=" + extraction::fileURLString(output.parent_path() / "profile", true) +
                      "\n-env:OSL_SOCKET_PATH=.\n--headless\n--convert-to\n" + testCase.target + "\n--outdir\n" +
                      output.string() + "\n" + document.string() + "\n");
        EXPECT_EQ(runFoldersIn(tmp, "Tessaril-"), 0);
    }
    EXPECT_EQ(runFolders.size(), std::size(cases)) << "each run has a folder of its own";

    // A caller cancelled before the run: the converter's output is not read and the run folder goes too.
    std::stop_source cancelled;
    cancelled.request_stop();
    EXPECT_THROW(extraction::officeConvertedData(sandbox.path() / "a.b.docx", "txt:Text (encoded):UTF8", "txt",
                                                 cancelled.get_token()),
                 platform::CancellationError);
    EXPECT_EQ(runFoldersIn(tmp, "Tessaril-"), 0);

    // Two conversions at the same moment, each converter still running while the other starts: each reads
    // back its own document's output from its own folder.
    const auto first = sandbox.path() / "Slow first.docx";
    const auto second = sandbox.path() / "Slow second.docx";
    test::writeFile(first, "PK");
    test::writeFile(second, "PK");
    std::string firstText, secondText;
    const auto convert = [](const std::filesystem::path& document, const char* target, const char* extension) {
        try {
            return extraction::officeConvertedData(document, target, extension);
        } catch (const std::exception& error) {
            return std::string("failed: ") + error.what();
        }
    };
    std::thread other([&] { firstText = convert(first, "html:XHTML Writer File:UTF8", "html"); });
    secondText = convert(second, "txt:Text (encoded):UTF8", "txt");
    other.join();
    EXPECT_EQ(firstText, "converted to html:XHTML Writer File:UTF8");
    EXPECT_EQ(secondText, "converted to txt:Text (encoded):UTF8");
    EXPECT_EQ(runFoldersIn(tmp, "Tessaril-"), 0);

    const auto failing = sandbox.path() / "Failing.docx";
    test::writeFile(failing, "PK");
    try {
        extraction::officeConvertedData(failing, "txt:Text (encoded):UTF8", "txt");
        ADD_FAILURE() << "a failing converter gave a body";
    } catch (const WordDocumentParser::WordError& error) {
        EXPECT_EQ(error.errorCase(), WordDocumentParser::WordError::Case::noBody);
    }
    EXPECT_EQ(runFoldersIn(tmp, "Tessaril-"), 0);
}

// The preview PDF cache: a conversion serves for as long as the document is unchanged; a touched document (same
// bytes) and another filter each get a file of their own; a cached file without pages is converted again in its
// place; and nothing already in the cache is removed, however large and old the folder's files are.
TEST_F(Office, PreviewPDFsAreReusedWhileTheDocumentIsUnchangedAndNeverRemoved) {
    environment.set("XDG_CACHE_HOME", (sandbox.path() / "cache").string());
    const auto exported = sandbox.path() / "export.pdf";
    test::fixtures::writeTextPdf(exported, {{"Quarterly Report", "Revenue grew in every region."}});
    const auto runs = sandbox.path() / "runs.log";
    const auto fake = sandbox.path() / "fake" / "soffice";
    writeExecutable(fake, "#!/bin/sh\nout=; previous=\n"
                          "for a; do [ \"$previous\" = --outdir ] && out=$a; previous=$a; done\n"
                          "echo run >> '" + runs.string() + "'\n"
                          "name=$(basename \"$a\"); cp '" + exported.string() + "' \"$out/${name%.*}.pdf\"\n");
    environment.set("TESSARIL_SOFFICE_PATH", fake.string());
    auto converterRuns = [&] {
        const std::string log = std::filesystem::exists(runs) ? test::readFile(runs) : "";
        return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
    };
    const auto folder = extraction::WordPDFPreviewConverter::cacheFolder("WordPreviews");
    const auto now = std::filesystem::file_time_type::clock::now();
    // A rendering from long ago, in a folder holding far more than a few hundred MiB (sparse: no disk used).
    std::filesystem::create_directories(folder);
    const auto earlier = folder / (std::string(64, 'e') + ".pdf");
    test::writeFile(earlier, "");
    const std::uintmax_t earlierSize = 600ull * 1024 * 1024;
    std::filesystem::resize_file(earlier, earlierSize);
    std::filesystem::last_write_time(earlier, now - std::chrono::hours(48));

    const auto document = sandbox.path() / "Report.docx";
    test::writeFile(document, "PK report");
    const std::string writerFilter = "pdf:writer_pdf_Export";
    struct Step {
        const char* what;
        std::function<void(const std::vector<std::filesystem::path>&)> before;
        std::string filter;
        int runsAfter;
        int sameFileAsStep;  // -1: a file of its own
    };
    const std::vector<Step> steps{
        {"first conversion", [](const auto&) {}, writerFilter, 1, -1},
        {"unchanged document", [](const auto&) {}, writerFilter, 1, 0},
        {"cached file without pages", [](const auto& files) { test::writeFile(files[0], "%PDF-1.4\n%%EOF\n"); },
         writerFilter, 2, 0},
        {"touched document, same bytes",
         [&](const auto&) { std::filesystem::last_write_time(document, now - std::chrono::hours(1)); }, writerFilter,
         3, -1},
        {"another filter", [](const auto&) {}, extraction::spreadsheetLayoutFilter, 4, -1},
        {"touched document again unchanged", [](const auto&) {}, writerFilter, 4, 3},
    };
    std::vector<std::filesystem::path> files;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.before(files);
        const auto pdf = extraction::WordPDFPreviewConverter::convertedPDF(document, "WordPreviews", step.filter);
        EXPECT_EQ(converterRuns(), step.runsAfter);
        EXPECT_EQ(pdf.parent_path(), folder);
        EXPECT_EQ(test::readFile(pdf), test::readFile(exported));
        if (step.sameFileAsStep >= 0) {
            EXPECT_EQ(pdf, files[static_cast<std::size_t>(step.sameFileAsStep)]);
        } else {
            for (const auto& other : files) EXPECT_NE(pdf, other);
        }
        files.push_back(pdf);
        for (const auto& kept : files) EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
        ASSERT_TRUE(std::filesystem::exists(earlier));
        EXPECT_EQ(std::filesystem::file_size(earlier), earlierSize);
    }
}

// A PDF rendering that cannot be had: the run past its time limit, a converter that fails, writes nothing or
// writes no readable PDF, and a cancelled call. Each ends with conversionFailed (the cancelled one with the
// cancellation error), the converter's group gone, no run folder left and nothing in the cache.
TEST_F(Office, APreviewPDFThatCannotBeHadLeavesNothingBehind) {
    environment.set("XDG_CACHE_HOME", (sandbox.path() / "cache").string());
    const auto exported = sandbox.path() / "export.pdf";
    test::fixtures::writeTextPdf(exported, {{"Quarterly Report", "Revenue grew in every region."}});
    const auto group = sandbox.path() / "group";
    const auto fake = sandbox.path() / "fake" / "soffice";
    environment.set("TESSARIL_SOFFICE_PATH", fake.string());
    const auto document = sandbox.path() / "Report.docx";
    test::writeFile(document, "PK report");
    const auto folder = extraction::WordPDFPreviewConverter::cacheFolder("WordPreviews");
    enum class Outcome { conversionFailed, cancelled };
    struct Row {
        const char* name;
        std::string script;  // after $out (the output folder) and $stem (the document's) are set
        std::chrono::milliseconds timeLimit;
        bool cancelWhileRunning;
        Outcome outcome;
    };
    // Ignores SIGTERM and leaves a child behind, like soffice's wrapper and soffice.bin.
    const std::string hanging = "trap '' TERM\nsleep 300 &\nwait\n";
    const std::vector<Row> rows{
        {"past the time limit", hanging, std::chrono::milliseconds(800), false, Outcome::conversionFailed},
        {"cancelled while it runs", hanging, std::chrono::seconds(300), true, Outcome::cancelled},
        {"exit 0 without a PDF", "exit 0\n", std::chrono::seconds(300), false, Outcome::conversionFailed},
        {"a PDF under another name", "cp '" + exported.string() + "' \"$out/other.pdf\"\n", std::chrono::seconds(300),
         false, Outcome::conversionFailed},
        {"not a PDF", "printf 'converted' > \"$out/$stem.pdf\"\n", std::chrono::seconds(300), false,
         Outcome::conversionFailed},
        {"a PDF without pages", "printf '%%PDF-1.4\\n%%%%EOF\\n' > \"$out/$stem.pdf\"\n", std::chrono::seconds(300), false,
         Outcome::conversionFailed},
        {"a PDF and then exit 3", "cp '" + exported.string() + "' \"$out/$stem.pdf\"\nexit 3\n", std::chrono::seconds(300),
         false, Outcome::conversionFailed},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(group);
        writeExecutable(fake, fakeConverterScript(group, row.script));
        extraction::setOfficeConverterTimeLimit(row.timeLimit);
        std::stop_source stop;
        std::thread canceller;
        if (row.cancelWhileRunning) canceller = test::stopOnceConverterRuns(group, stop);
        std::optional<Outcome> outcome;
        try {
            extraction::WordPDFPreviewConverter::convertedPDF(document, "WordPreviews", "pdf:writer_pdf_Export",
                                                              stop.get_token());
        } catch (const extraction::WordPDFPreviewConverter::Failure& failure) {
            if (failure.errorCase() == extraction::WordPDFPreviewConverter::Failure::Case::conversionFailed)
                outcome = Outcome::conversionFailed;
        } catch (const platform::CancellationError&) {
            outcome = Outcome::cancelled;
        }
        if (canceller.joinable()) canceller.join();
        EXPECT_EQ(outcome, std::optional(row.outcome));
        test::expectConverterRunCleared(group, tmp);
        EXPECT_TRUE(std::filesystem::is_empty(folder)) << "nothing is cached, no partial file stays";
    }
}

// A rendering of any size is cached: a PDF of more than 600 MiB (sparse, so it takes no disk) is kept whole,
// readable by its user only, and served from the cache the next time.
TEST_F(Office, APreviewPDFOfAnySizeIsCached) {
    environment.set("XDG_CACHE_HOME", (sandbox.path() / "cache").string());
    const auto large = sandbox.path() / "large.pdf";
    test::fixtures::writeSparsePdf(large, 600ull * 1024 * 1024);
    const auto size = std::filesystem::file_size(large);
    ASSERT_GT(size, 512ull * 1024 * 1024);
    const auto runs = sandbox.path() / "runs.log";
    const auto fake = sandbox.path() / "fake" / "soffice";
    writeExecutable(fake, "#!/bin/sh\nout=; previous=\n"
                          "for a; do [ \"$previous\" = --outdir ] && out=$a; previous=$a; done\n"
                          "echo run >> '" + runs.string() + "'\n"
                          "name=$(basename \"$a\"); cp --sparse=always '" + large.string() + "' \"$out/${name%.*}.pdf\"\n");
    environment.set("TESSARIL_SOFFICE_PATH", fake.string());
    const auto document = sandbox.path() / "Atlas.pptx";
    test::writeFile(document, "PK atlas");
    for (int call = 1; call <= 2; ++call) {
        SCOPED_TRACE(call);
        const auto pdf = extraction::WordPDFPreviewConverter::convertedPDF(document, "PresentationPreviews",
                                                                           "pdf:impress_pdf_Export");
        EXPECT_EQ(pdf.parent_path(), extraction::WordPDFPreviewConverter::cacheFolder("PresentationPreviews"));
        EXPECT_EQ(std::filesystem::file_size(pdf), size);
        EXPECT_TRUE(extraction::isReadablePdf(pdf));
        struct stat info {};
        ASSERT_EQ(::stat(pdf.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(test::readFile(runs), "run\n") << "converted once, then taken from the cache";
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(pdf.parent_path()), std::filesystem::directory_iterator()), 1);
        EXPECT_EQ(runFoldersIn(tmp, "Tessaril-"), 0);
    }
}

// A user whose LANG names a locale the system never generated: the converter still reads a workbook whose name
// is Chinese (left to that locale, it takes names as ASCII and loads nothing).
TEST_F(Office, AWorkbookWithAChineseNameIsReadUnderALocaleTheSystemLacks) {
    const auto& fixtures = test::fixtures::officeFixtures();
    ASSERT_FALSE(fixtures.xlsx.empty()) << "soffice did not convert the workbook";
    const auto workbook = sandbox.path() / "采购清单 2027.xlsx";
    std::filesystem::copy_file(fixtures.xlsx, workbook);
    environment.unset("TESSARIL_SOFFICE_PATH");
    environment.set("LC_ALL", "xx_XX.UTF-8");
    environment.set("LANG", "xx_XX.UTF-8");
    const auto sheets = extraction::LibreOfficeSpreadsheetReader::readSheets(workbook);
    ASSERT_FALSE(sheets.empty());
    EXPECT_EQ(sheets[0].rows.at(0).at(0).text, "Region");
    EXPECT_EQ(runFoldersIn(tmp, "Tessaril-"), 0);
}

// The spreadsheet reader's run: a private folder "Tessaril-Spreadsheet-<UUID>" holding "profile" and
// "output", the converter's arguments in their order, the output read under the workbook's own stem, and
// each way it can fail named by the reader's own cases; no run folder outlives a call.
TEST_F(Office, SpreadsheetReaderRunsTheConverterInAPrivateFolder) {
    using Reader = extraction::LibreOfficeSpreadsheetReader;
    const auto record = sandbox.path() / "record";
    const auto xml = sandbox.path() / "sheet.fods";
    test::writeFile(xml, "<r xmlns:table=\"t\" xmlns:text=\"x\"><table:table table:name=\"Budget\"><table:table-row>"
                         "<table:table-cell><text:p>12</text:p></table:table-cell></table:table-row></table:table></r>");
    const auto fake = sandbox.path() / "fake" / "soffice";
    writeExecutable(fake, "#!/bin/sh\n"
                          "pwd > '" + record.string() + ".cwd'\n"
                          "stat -c %a .. > '" + record.string() + ".mode'\n"
                          "ls .. > '" + record.string() + ".folders'\n"
                          "for a; do printf '%s\\n' \"$a\"; done > '" + record.string() + ".args'\n"
                          "outdir=; previous=\n"
                          "for a; do [ \"$previous\" = --outdir ] && outdir=$a; previous=$a; done\n"
                          "name=$(basename \"$a\"); stem=${name%.*}\n"
                          "case \"$name\" in\n"
                          "  Budget*) cp '" + xml.string() + "' \"$outdir/$stem.fods\";;\n"
                          "  Renamed*) cp '" + xml.string() + "' \"$outdir/other.fods\";;\n"
                          "  Huge*) truncate -s 70000000 \"$outdir/$stem.fods\";;\n"
                          // The sheet padded with spaces after its root to 64,000,000 bytes, or one more.
                          "  Edge*|Over*) cp '" + xml.string() + "' \"$outdir/$stem.fods\"; want=64000000;\n"
                          "    case \"$name\" in Over*) want=64000001;; esac\n"
                          "    size=$(stat -c %s \"$outdir/$stem.fods\")\n"
                          "    head -c $((want - size)) /dev/zero | tr '\\0' ' ' >> \"$outdir/$stem.fods\";;\n"
                          "  Failing*) exit 3;;\n"
                          "esac\n");
    environment.set("TESSARIL_SOFFICE_PATH", fake.string());
    const auto workbook = [&](const std::string& name) {
        test::writeFile(sandbox.path() / name, "PK");
        return sandbox.path() / name;
    };

    const auto sheets = Reader::readSheets(workbook("Budget 2024.xlsx"));
    ASSERT_EQ(sheets.size(), 1u);
    EXPECT_EQ(sheets[0].rows.at(0).at(0).text, "12");
    std::string cwd = test::readFile(record.string() + ".cwd");
    ASSERT_FALSE(cwd.empty());
    cwd.pop_back();  // the line feed
    const std::filesystem::path output = cwd;
    const std::string folder = output.parent_path().filename().string();
    EXPECT_EQ(output.filename(), "output");
    EXPECT_EQ(output.parent_path().parent_path(), tmp);
    const std::string prefix = "Tessaril-Spreadsheet-";
    ASSERT_EQ(folder.rfind(prefix, 0), 0u) << folder;
    const std::string uuid = folder.substr(prefix.size());
    EXPECT_TRUE(platform::isUUID(uuid)) << folder;
    EXPECT_TRUE(std::none_of(uuid.begin(), uuid.end(), [](unsigned char c) { return std::islower(c); })) << folder;
    EXPECT_EQ(test::readFile(record.string() + ".mode"), "700\n");
    EXPECT_EQ(test::readFile(record.string() + ".folders"), "output\nprofile\n");
    const std::string arguments = "-env:UserInstallation=" + extraction::fileURLString(output.parent_path() / "profile", true) +
                                  "\n-env:OSL_SOCKET_PATH=.\n--headless\n--convert-to\nfods:OpenDocument Spreadsheet Flat XML\n"
                                  "--outdir\n" + output.string() + "\n" + (sandbox.path() / "Budget 2024.xlsx").string() + "\n";
    EXPECT_EQ(test::readFile(record.string() + ".args"), arguments);
    EXPECT_EQ(runFoldersIn(tmp, "Tessaril-"), 0);

    const auto failureOf = [&](const std::string& name) -> std::optional<Reader::Failure::Case> {
        try {
            Reader::readSheets(workbook(name));
        } catch (const Reader::Failure& failure) {
            return failure.errorCase();
        }
        return std::nullopt;
    };
    const std::pair<const char*, Reader::Failure::Case> failures[] = {
        {"Renamed.xlsx", Reader::Failure::Case::conversionFailed},  // only "<stem>.fods" counts
        {"Failing.xlsx", Reader::Failure::Case::conversionFailed},
        {"Huge.xlsx", Reader::Failure::Case::tooLarge},  // never read past the limit, still the reader's own case
        {"Over.xlsx", Reader::Failure::Case::tooLarge},  // one byte past the limit
    };
    for (const auto& [name, expected] : failures) {
        EXPECT_EQ(failureOf(name), std::optional(expected)) << name;
        EXPECT_EQ(runFoldersIn(tmp, "Tessaril-"), 0) << name;
    }
    // Exactly at the limit the XML is still parsed.
    const auto edge = Reader::readSheets(workbook("Edge.xlsx"));
    ASSERT_EQ(edge.size(), 1u);
    EXPECT_EQ(edge[0].rows.at(0).at(0).text, "12");
    EXPECT_EQ(runFoldersIn(tmp, "Tessaril-"), 0);
    withoutConverter();
    EXPECT_EQ(failureOf("Budget.xlsx"), std::optional(Reader::Failure::Case::unavailable));
    EXPECT_EQ(runFoldersIn(tmp, "Tessaril-"), 0);
}

// A spreadsheet converter that runs too long is stopped and the read is a failed conversion; one cancelled while
// it runs ends with the cancellation error. Either way the converter's whole group is gone and so is the run
// folder. A converter that writes its sheet gives the text form: one table per sheet, every row padded.
TEST_F(Office, TheSpreadsheetReaderStopsAHangingOrCancelledConverter) {
    using Reader = extraction::LibreOfficeSpreadsheetReader;
    const auto group = sandbox.path() / "group";
    const auto xml = sandbox.path() / "sheet.fods";
    test::writeFile(xml, "<r xmlns:table=\"t\" xmlns:text=\"x\"><table:table table:name=\"Plan\">"
                         "<table:table-row><table:table-cell><text:p>a</text:p></table:table-cell>"
                         "<table:table-cell><text:p>b</text:p></table:table-cell></table:table-row>"
                         "<table:table-row><table:table-cell><text:p>1</text:p></table:table-cell>"
                         "<table:table-cell><text:p>2</text:p></table:table-cell><table:table-cell><text:p>3</text:p>"
                         "</table:table-cell><table:table-cell><text:p>4</text:p></table:table-cell></table:table-row>"
                         "</table:table></r>");
    const auto fake = sandbox.path() / "fake" / "soffice";
    environment.set("TESSARIL_SOFFICE_PATH", fake.string());
    const auto workbook = sandbox.path() / "Plan.xlsx";
    test::writeFile(workbook, "PK plan");
    enum class Outcome { conversionFailed, cancelled, read };
    struct Row {
        const char* name;
        std::string script;  // after $out (the output folder) and $stem (the workbook's) are set
        std::chrono::milliseconds timeLimit;
        bool cancelWhileRunning;
        Outcome outcome;
    };
    // Ignores SIGTERM and leaves a child behind, like soffice's wrapper and soffice.bin.
    const std::string hanging = "trap '' TERM\nsleep 300 &\nwait\n";
    const std::vector<Row> rows{
        {"past the time limit", hanging, std::chrono::milliseconds(800), false, Outcome::conversionFailed},
        {"cancelled while it runs", hanging, std::chrono::seconds(300), true, Outcome::cancelled},
        {"converted", "cp '" + xml.string() + "' \"$out/$stem.fods\"\n", std::chrono::seconds(300), false, Outcome::read},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(group);
        writeExecutable(fake, fakeConverterScript(group, row.script));
        extraction::setOfficeConverterTimeLimit(row.timeLimit);
        std::stop_source stop;
        std::thread canceller;
        if (row.cancelWhileRunning) canceller = test::stopOnceConverterRuns(group, stop);
        std::optional<Outcome> outcome;
        std::vector<extraction::SpreadsheetTextSheet> text;
        try {
            text = Reader::readTextSheets(workbook, stop.get_token());
            outcome = Outcome::read;
        } catch (const Reader::Failure& failure) {
            if (failure.errorCase() == Reader::Failure::Case::conversionFailed) outcome = Outcome::conversionFailed;
        } catch (const platform::CancellationError&) {
            outcome = Outcome::cancelled;
        }
        if (canceller.joinable()) canceller.join();
        EXPECT_EQ(outcome, std::optional(row.outcome));
        test::expectConverterRunCleared(group, tmp);
        if (row.outcome != Outcome::read) continue;
        extraction::SpreadsheetTable table;
        table.name = "Plan";
        table.rowCount = 2;
        table.columnCount = 4;
        table.headerRowCount = 0;
        table.rows = {{"a", "b", "", ""}, {"1", "2", "3", "4"}};
        EXPECT_EQ(text, (std::vector<extraction::SpreadsheetTextSheet>{{"Plan", {table}}}));
    }
}

// The document is read as it was when the parse began: a file replaced on disk while the converter exports
// its PDF ends the parse with the cancellation error instead of a document from the old bytes.
TEST_F(Office, AWordDocumentReplacedDuringItsPDFExportCancelsTheParse) {
    environment.set("XDG_CACHE_HOME", (sandbox.path() / "cache").string());
    const auto exported = sandbox.path() / "export.pdf";
    test::fixtures::writeTextPdf(exported, {{"Quarterly Report", "Revenue grew in every region this quarter."}});
    // Only the PDF export succeeds; with a "<document>.replace" file beside the document, the export also
    // puts new bytes in the document's place.
    const auto fake = sandbox.path() / "fake" / "soffice";
    writeExecutable(fake, "#!/bin/sh\nout=; target=; previous=\n"
                          "for a; do [ \"$previous\" = --outdir ] && out=$a; [ \"$previous\" = --convert-to ] && target=$a;"
                          " previous=$a; done\n"
                          "case \"$target\" in pdf*) ;; *) exit 5;; esac\n"
                          "name=$(basename \"$a\"); cp '" + exported.string() + "' \"$out/${name%.*}.pdf\"\n"
                          "if [ -e \"$a.replace\" ]; then printf 'PK newer' > \"$a.new\"; mv \"$a.new\" \"$a\"; fi\n");
    environment.set("TESSARIL_SOFFICE_PATH", fake.string());

    struct Case {
        const char* name;
        bool replaced;
    };
    for (const Case& testCase : {Case{"Kept.docx", false}, Case{"Replaced.docx", true}}) {
        SCOPED_TRACE(testCase.name);
        const auto document = sandbox.path() / testCase.name;
        test::writeFile(document, std::string("PK ") + testCase.name);
        if (testCase.replaced) test::writeFile(document.string() + ".replace", "");
        VaultItem item;
        item.id = testCase.name;
        item.fileExtension = "docx";
        if (testCase.replaced) {
            EXPECT_THROW(WordDocumentParser().parse(item, document, {}), platform::CancellationError);
            EXPECT_EQ(test::readFile(document), "PK newer");
        } else {
            const auto output = WordDocumentParser().parse(item, document, {});
            EXPECT_EQ(nlohmann::json::parse(*output.document.structuredJSON)["source"], "word_via_pdf");
            EXPECT_NE(output.document.plainText.find("Revenue grew in every region"), std::string::npos);
        }
        EXPECT_EQ(runFoldersIn(tmp, "Tessaril-"), 0);
    }
}

// Which routes run and which candidate the policy keeps, with a stand-in converter that gives each target
// the prepared file beside the document ("<document>.html", ".txt", ".pdf") or fails without one.
TEST_F(Office, WordRoutesRunOnlyWhenNeededAndThePolicyKeepsOneCandidate) {
    environment.set("XDG_CACHE_HOME", (sandbox.path() / "cache").string());
    const auto fake = sandbox.path() / "fake" / "soffice";
    writeExecutable(fake, "#!/bin/sh\nout=; target=; previous=\n"
                          "for a; do [ \"$previous\" = --outdir ] && out=$a; [ \"$previous\" = --convert-to ] && target=$a;"
                          " previous=$a; done\n"
                          "ext=${target%%:*}; name=$(basename \"$a\")\n"
                          "printf '%s\\n' \"$ext\" >> \"$a.runs\"\n"
                          "[ -e \"$a.$ext\" ] || exit 5\n"
                          "cp \"$a.$ext\" \"$out/${name%.*}.$ext\"\n");
    environment.set("TESSARIL_SOFFICE_PATH", fake.string());
    const std::string long1 = "Revenue grew in every region during the third quarter of the year.";
    const std::string long2 = "The northern office opened two new branches and hired twelve people.";
    const auto html = [](const std::string& body) {
        return "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><body>" + body + "</body></html>";
    };
    struct Row {
        const char* name;
        const char* extension;
        std::optional<std::string> xhtml, text;
        std::vector<test::fixtures::Lines> pdf;  // empty: the export fails
        std::string runs;                         // the converter runs, in order
        std::optional<std::string> source;        // none: noBody
        std::vector<std::string> candidates;
    };
    const Row rows[] = {
        {"substantial XHTML: no text run, the PDF still read", "docx", html("<p>" + long1 + "</p><p>" + long2 + "</p>"),
         long1, {{long1, long2}}, "html\npdf\n", "libreoffice_html", {"libreoffice_html", "word_via_pdf"}},
        {"doc without XHTML or PDF: the plain text", "doc", std::nullopt, long1 + "\n\n" + long2, {}, "html\ntxt\npdf\n",
         "libreoffice_text", {"libreoffice_text"}},
        {"unsound XHTML, an empty text, the PDF pages", "docx", html("<p>Hi</p>"), " \n", {{long1, long2}, {long2, long1}},
         "html\ntxt\npdf\n", "word_via_pdf", {"libreoffice_html", "libreoffice_text", "word_via_pdf"}},
        {"short texts that agree", "docx", html("<p>Short Memo, for All Staff today</p>"), std::nullopt,
         {{"short memo for all staff today!"}}, "html\npdf\n", "libreoffice_html", {"libreoffice_html", "word_via_pdf"}},
        {"a short text alone", "docx", html("<p>Short Memo, for All Staff today</p>"), std::nullopt, {}, "html\npdf\n",
         std::nullopt, {}},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto document = sandbox.path() / ("Report " + std::to_string(n++) + "." + row.extension);
        test::writeFile(document, "PK not a package");
        if (row.xhtml) test::writeFile(document.string() + ".html", *row.xhtml);
        if (row.text) test::writeFile(document.string() + ".txt", *row.text);
        if (!row.pdf.empty()) test::fixtures::writeTextPdf(document.string() + ".pdf", row.pdf);
        VaultItem item;
        item.id = document.filename().string();
        item.fileExtension = row.extension;
        try {
            const auto output = WordDocumentParser().parse(item, document, {});
            ASSERT_TRUE(row.source) << "a document where none was expected";
            const auto structure = nlohmann::json::parse(*output.document.structuredJSON);
            EXPECT_EQ(structure["source"], *row.source);
            std::vector<std::string> gathered;
            for (const auto& candidate : structure["candidates"]) {
                gathered.push_back(candidate["source"]);
                EXPECT_TRUE(candidate["quality"].contains("score"));
            }
            EXPECT_EQ(gathered, row.candidates);
            const bool fromXhtml = *row.source == "libreoffice_html";
            EXPECT_EQ(output.document.qualityScore, fromXhtml ? 0.9 : 0.75);
            EXPECT_EQ(output.fallbackReason, fromXhtml ? std::nullopt : row.source);
            EXPECT_EQ(output.document.pageCount,
                      *row.source == "word_via_pdf" ? std::optional<int>(static_cast<int>(row.pdf.size())) : std::nullopt);
            EXPECT_EQ(structure["converter"], fake.string());
        } catch (const WordDocumentParser::WordError& error) {
            EXPECT_FALSE(row.source) << "noBody where a document was expected";
            EXPECT_EQ(error.errorCase(), WordDocumentParser::WordError::Case::noBody);
        }
        EXPECT_EQ(test::readFile(document.string() + ".runs"), row.runs);
    }
}

TEST_F(Office, WordWithoutConverterUsesThePackageText) {
    const auto& fixtures = test::fixtures::officeFixtures();
    if (fixtures.docx.empty()) FAIL() << "soffice is not installed (libreoffice-nogui, deps/apt/extraction.txt)";
    withoutConverter();
    EXPECT_THROW(extraction::officeConvertedData(fixtures.docx, "txt:Text (encoded):UTF8", "txt"),
                 WordDocumentParser::WordError);
    EXPECT_EQ(runFoldersIn(tmp, "Tessaril-"), 0);

    addFileItemCopying("w1", "report.docx", fixtures.docx);
    pipeline().parse("w1", 1);
    const auto document = store->fetchParsedDocument("w1", 1).value();
    EXPECT_EQ(document.parserKind, "libreoffice_word");
    EXPECT_EQ(document.qualityScore, 0.75);
    EXPECT_NE(document.plainText.find("Quarterly Report"), std::string::npos);
    const auto structure = nlohmann::json::parse(*document.structuredJSON);
    EXPECT_EQ(structure["source"], "docx_ooxml");
    EXPECT_EQ(structure["converter"], "unavailable");
    EXPECT_EQ(structure["policy"], "word-quality-policy-v1");
    EXPECT_EQ(value<std::string>("SELECT fallback_reason FROM parser_runs WHERE item_id = 'w1'"), "docx_ooxml");

    // A "doc" file has no package route.
    addFileItemCopying("w2", "report.doc", fixtures.doc);
    EXPECT_THROW(pipeline().parse("w2", 1), WordDocumentParser::WordError);
}

TEST_F(Office, WordThroughTheConverter) {
    const auto& fixtures = test::fixtures::officeFixtures();
    if (fixtures.docx.empty()) FAIL() << "soffice is not installed (libreoffice-nogui, deps/apt/extraction.txt)";
    // A usual session umask, and a cache root an earlier version left open to others.
    const mode_t previousUmask = ::umask(022);
    const auto cacheRoot = platform::cacheHome() / "com.tessaril.app";
    std::filesystem::create_directories(cacheRoot);
    std::filesystem::permissions(cacheRoot, std::filesystem::perms(0755), std::filesystem::perm_options::replace);
    addFileItemCopying("w1", "report.docx", fixtures.docx);
    pipeline().parse("w1", 1);
    ::umask(previousUmask);
    const auto document = store->fetchParsedDocument("w1", 1).value();
    EXPECT_EQ(document.qualityScore, 0.9);
    EXPECT_EQ(document.plainText.rfind("## Quarterly Report\n\nParagraph 1 of the quarterly report", 0), 0u);
    EXPECT_NE(document.plainText.find("Region | Amount\n\nNorth | 120"), std::string::npos);
    const auto structure = nlohmann::json::parse(*document.structuredJSON);
    EXPECT_EQ(structure["source"], "libreoffice_html");
    EXPECT_EQ(structure["blocks"][0], (nlohmann::json{{"id", 1}, {"kind", "heading"}, {"text", "Quarterly Report"}}));
    ASSERT_EQ(structure["candidates"].size(), 2u);  // XHTML, then the PDF
    EXPECT_EQ(structure["candidates"][1]["source"], "word_via_pdf");
    EXPECT_NE(structure["converter"], "unavailable");
    EXPECT_FALSE(value<std::optional<std::string>>("SELECT fallback_reason FROM parser_runs WHERE item_id = 'w1'"));
    // The PDF stays in the preview cache for the Word preview.
    const auto cache = extraction::WordPDFPreviewConverter::cacheFolder("WordPreviews");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cache), std::filesystem::directory_iterator()), 1);
    // It holds the document's text: the folders down to it and the file are the user's only.
    const auto modeOf = [](const std::filesystem::path& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
    };
    for (const auto& folder : {cacheRoot, cacheRoot / "Tessaril", cache}) EXPECT_EQ(modeOf(folder), 0700u) << folder;
    for (const auto& entry : std::filesystem::directory_iterator(cache)) EXPECT_EQ(modeOf(entry.path()), 0600u) << entry.path();
    EXPECT_EQ(runFoldersIn(tmp, "Tessaril-"), 0);
    // Unchanged: not parsed again.
    pipeline().parse("w1", 1);
    EXPECT_EQ(runCount("w1"), 1);

    addFileItemCopying("d1", "report.doc", fixtures.doc);
    pipeline().parse("d1", 1);
    EXPECT_EQ(store->fetchParsedDocument("d1", 1)->qualityScore, 0.9);
}

TEST(WordCandidates, BuildersAndPolicy) {
    using Block = WordDocumentParser::Block;
    const auto blocks = WordDocumentParser::xhtmlBlocks(
        "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><body><h2>  Title  </h2>"
        "<div>lost text<p>kept paragraph</p></div><table><tr><td><p>A</p><p>B</p></td><td> </td><td>C</td></tr>"
        "</table></body></html>");
    EXPECT_EQ(blocks, (std::vector<Block>{{"heading", "Title"}, {"paragraph", "kept paragraph"}, {"table_row", "A B | C"}}));
    EXPECT_EQ(WordDocumentParser::blocksText(blocks), "## Title\n\nkept paragraph\n\nA B | C");
    // A line break keeps the words on either side apart (LibreOffice writes a Word line break as <br/>, as in
    // an address block): a new line in a paragraph, a space in a heading or a table row, which are one line.
    EXPECT_EQ(WordDocumentParser::xhtmlBlocks(
                  "<html><body><h1>Your<br/>Name</h1><p><span>Address Line 1</span><br/><span>Address Line 2</span></p>"
                  "<p>you@example.com<BR/>webpage.url</p>"
                  "<table><tr><td>PhD<br/>University</td><td><p>Egg<br/>Engineering</p></td></tr></table></body></html>"),
              (std::vector<Block>{{"heading", "Your Name"},
                                  {"paragraph", "Address Line 1\nAddress Line 2"},
                                  {"paragraph", "you@example.com\nwebpage.url"},
                                  {"table_row", "PhD University | Egg Engineering"}}));
    // Names are local names in lower case: upper-case and prefixed elements are read like the plain ones.
    EXPECT_EQ(WordDocumentParser::xhtmlBlocks("<HTML xmlns:x=\"http://www.w3.org/1999/xhtml\"><x:Body><P>upper</P>"
                                              "<x:p>prefixed</x:p><div><H3>Head</H3><X:TABLE><x:TR><TD>a</TD>"
                                              "<x:Th>b</x:Th></x:TR></X:TABLE></div><p>lower</p></x:Body></HTML>"),
              (std::vector<Block>{{"paragraph", "upper"},
                                  {"paragraph", "prefixed"},
                                  {"heading", "Head"},
                                  {"table_row", "a | b"},
                                  {"paragraph", "lower"}}));
    EXPECT_TRUE(WordDocumentParser::xhtmlBlocks("<html><p>no body</p></html>").empty());
    EXPECT_TRUE(WordDocumentParser::xhtmlBlocks("<html><body><p>broken").empty());
    EXPECT_EQ(WordDocumentParser::textCandidate("  one \r\n\r\n two\r", "libreoffice_text").blocks,
              (std::vector<Block>{{"paragraph", "one"}, {"paragraph", "two"}}));

    auto candidate = [](const std::string& source, int letters) {
        return WordDocumentParser::Candidate{source, {{"paragraph", std::string(letters, 'a')}}, std::nullopt};
    };
    EXPECT_EQ(WordDocumentParser::choose({candidate("libreoffice_html", 1000), candidate("word_via_pdf", 1500)}), 0u);
    EXPECT_EQ(WordDocumentParser::choose({candidate("libreoffice_html", 1000), candidate("word_via_pdf", 1501)}), 1u);
    EXPECT_EQ(WordDocumentParser::choose({candidate("libreoffice_html", 50), candidate("word_via_pdf", 151)}), 1u);
    // Short texts only count when two routes agree (case and punctuation aside).
    WordDocumentParser::Candidate shortHtml{"libreoffice_html", {{"paragraph", "Short Memo, for All Staff today"}}, {}};
    WordDocumentParser::Candidate shortPdf{"word_via_pdf", {{"paragraph", "short memo for all staff today!"}}, {}};
    EXPECT_EQ(WordDocumentParser::choose({shortHtml, shortPdf}), 0u);
    EXPECT_EQ(WordDocumentParser::choose({shortHtml}), std::nullopt);
}

TEST(Ooxml, SlidesComeInNameOrder) {
    const auto& fixtures = test::fixtures::officeFixtures();
    if (fixtures.pptx.empty()) FAIL() << "soffice is not installed (libreoffice-nogui, deps/apt/extraction.txt)";
    VaultItem item;
    item.id = "s";
    item.fileExtension = "pptx";
    const auto output = extraction::OOXMLDocumentParser().parse(item, fixtures.pptx, {});
    EXPECT_EQ(output.document.pageCount, 12);
    EXPECT_EQ(output.document.qualityScore, 0.7);
    EXPECT_EQ(output.fallbackReason, "lightweight_ooxml_text_only");
    const auto& text = output.document.plainText;
    EXPECT_EQ(text.rfind("[Slide 1]\nSlide number 1 talks about topic 1", 0), 0u);
    EXPECT_NE(text.find("[Slide 2]\nSlide number 10 "), std::string::npos);
    EXPECT_NE(text.find("[Slide 5]\nSlide number 2 "), std::string::npos);
    EXPECT_NE(text.find("[Slide 12]\nSlide number 9 "), std::string::npos);
}

TEST(Ooxml, SheetsCellsAndSharedStrings) {
    const auto& fixtures = test::fixtures::officeFixtures();
    if (!fixtures.xlsx.empty()) {
        VaultItem item;
        item.fileExtension = "xlsx";
        const auto output = extraction::OOXMLDocumentParser().parse(item, fixtures.xlsx, {});
        EXPECT_EQ(output.document.plainText.rfind("[Sheet budget]\nA1: Region\nB1: Amount\nC1: Note\nA2: North\nB2: 120", 0), 0u)
            << output.document.plainText;
    }
    test::TempDir dir;
    ASSERT_TRUE(test::writeZip(dir / "book.xlsx",
        {{"xl/workbook.xml", "<workbook><sheets><sheet name=\"R&amp;D\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
         {"xl/_rels/workbook.xml.rels",
          "<Relationships><Relationship Id=\"rId1\" Target=\"/xl/worksheets/sheet1.xml\"/></Relationships>"},
         {"xl/sharedStrings.xml", "<sst><si><t>zero</t></si><si><t>one</t></si><si><t>two</t></si></sst>"},
         {"xl/worksheets/sheet1.xml",
          "<worksheet><sheetData><row><c r=\"A1\" t=\"s\"><v>2</v></c><c r=\"B1\" t=\"s\"><v>7</v></c>"
          "<c r=\"C1\"/><c r=\"D1\" t=\"inlineStr\"><is><t>inline &amp;lt;</t></is></c><c r=\"E1\"><f>SUM(A1)</f></c>"
          "</row></sheetData></worksheet>"},
         {"xl/worksheets/sheet10.xml", "<worksheet><sheetData><row><c r=\"A1\"><v>10</v></c></row></sheetData></worksheet>"},
         {"xl/worksheets/sheet2.xml", "<worksheet><sheetData><row><c r=\"A1\"><v>2</v></c></row></sheetData></worksheet>"}}));
    VaultItem item;
    item.fileExtension = "xlsx";
    const auto output = extraction::OOXMLDocumentParser().parse(item, dir / "book.xlsx", {});
    EXPECT_EQ(output.document.plainText,
              "[Sheet R&D]\nA1: two\nB1: 7\nD1: inline &lt;\n\n[Sheet sheet2]\nA1: 2\n\n[Sheet sheet10]\nA1: 10");
    EXPECT_EQ(extraction::OOXMLDocumentParser::xmlText("<w:p><w:t>&lt;b&gt;</w:t></w:p>"), "<b>");
    EXPECT_FALSE(extraction::OOXMLDocumentParser().canParse("DOCX"));
}

// Part order, run ends, line ends, slide numbering and relationship targets, each on a small package.
TEST(Ooxml, PackageTextsTheirOrderAndLabels) {
    using Entries = std::vector<std::pair<std::string, std::string>>;
    const struct {
        const char* name;
        const char* extension;
        Entries entries;
        std::string text;
        std::optional<std::int64_t> pageCount;
    } cases[] = {
        {"body, then footer, then header", "docx",
         {{"word/header1.xml", "<w:hdr><w:p><w:r><w:t>Head</w:t></w:r></w:p></w:hdr>"},
          {"word/footer1.xml", "<w:ftr><w:p><w:r><w:t>Foot</w:t></w:r></w:p></w:ftr>"},
          {"word/document.xml", "<w:document><w:body><w:p><w:r><w:t>Bo</w:t></w:r><w:r><w:t>dy</w:t></w:r></w:p>"
                                "<w:p><w:r><w:t>end</w:t></w:r></w:p></w:body></w:document>"}},
         "Bo dy \nend\n\nFoot\n\nHead", std::nullopt},
        {"carriage returns end lines", "docx",
         {{"word/document.xml", "<w:p><w:r><w:t>one\r\ntwo\rthree</w:t></w:r></w:p>"}}, "one\ntwo\nthree",
         std::nullopt},
        {"a slide without text takes no number", "pptx",
         {{"ppt/slides/slide3.xml", "<p:sld><a:p><a:r><a:t>C</a:t></a:r></a:p></p:sld>"},
          {"ppt/slides/slide2.xml", "<p:sld><p:cSld/></p:sld>"},
          {"ppt/slides/slide1.xml", "<p:sld><a:p><a:r><a:t>A</a:t></a:r></a:p></p:sld>"},
          {"ppt/slides/_rels/slide1.xml.rels", "<Relationships/>"}},
         "[Slide 1]\nA\n\n[Slide 2]\nC", 2},
        {"no slide text at all", "pptx", {{"ppt/slides/slide1.xml", "<p:sld/>"}}, "", 0},
        {"relative and dotted relationship targets", "xlsx",
         {{"xl/workbook.xml", "<workbook><sheets><sheet name=\"First\" r:id=\"rId1\"/><sheet name=\"Second\" "
                              "r:id=\"rId2\"/><sheet name=\"Lost\" r:id=\"rId9\"/></sheets></workbook>"},
          {"xl/_rels/workbook.xml.rels",
           "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/>"
           "<Relationship Id=\"rId2\" Target=\"./worksheets/sheet2.xml\"/></Relationships>"},
          {"xl/worksheets/sheet1.xml", "<worksheet><row><c r=\"A1\"><v>1</v></c></row></worksheet>"},
          {"xl/worksheets/sheet2.xml", "<worksheet><row><c r=\"A1\"><v>2</v></c></row></worksheet>"},
          {"xl/worksheets/sheet3.xml", "<worksheet><row><c><v>3</v></c></row></worksheet>"}},
         "[Sheet First]\nA1: 1\n\n[Sheet Second]\nA1: 2\n\n[Sheet sheet3]\n3", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto file = dir / (std::string("package.") + c.extension);
        ASSERT_TRUE(test::writeZip(file, c.entries));
        VaultItem item;
        item.fileExtension = c.extension;
        const auto output = extraction::OOXMLDocumentParser().parse(item, file, {});
        EXPECT_EQ(output.document.plainText, c.text);
        EXPECT_EQ(output.document.pageCount, c.pageCount);
        EXPECT_EQ(output.document.qualityScore, c.text.empty() ? 0.0 : 0.7);
    }
}

TEST(Ooxml, OnlyRunTextIsDocumentText) {
    // A frame as an office suite writes it: alignment and offsets as element text, the text box once as a
    // drawing and once as its fallback; a page-number field code; a deleted run.
    test::TempDir dir;
    const std::string frame =
        "<w:r><mc:AlternateContent><mc:Choice Requires=\"wps\"><w:drawing><wp:anchor>"
        "<wp:positionH relativeFrom=\"page\"><wp:align>center</wp:align></wp:positionH>"
        "<wp:positionV relativeFrom=\"page\"><wp:align>top</wp:align></wp:positionV>"
        "<wp14:sizeRelH><wp14:pctWidth>0</wp14:pctWidth></wp14:sizeRelH>"
        "<wps:txbx><w:txbxContent><w:p><w:r><w:t>Designed by Edmund</w:t></w:r></w:p></w:txbxContent></wps:txbx>"
        "</wp:anchor></w:drawing></mc:Choice><mc:Fallback><w:pict><v:textbox><w:txbxContent><w:p><w:r>"
        "<w:t>Designed by Edmund</w:t></w:r></w:p></w:txbxContent></v:textbox></w:pict></mc:Fallback>"
        "</mc:AlternateContent></w:r>";
    ASSERT_TRUE(test::writeZip(dir / "card.docx",
        {{"word/document.xml",
          "<w:document><w:body><w:p>" + frame + "</w:p><w:p><w:r><w:t xml:space=\"preserve\">Page </w:t></w:r>"
          "<w:r><w:instrText> PAGE </w:instrText></w:r><w:r><w:t>1</w:t></w:r><w:del><w:r><w:delText>gone"
          "</w:delText></w:r></w:del><w:r><w:tab/><w:t>Tel 555</w:t></w:r></w:p></w:body></w:document>"}}));
    VaultItem item;
    item.fileExtension = "docx";
    EXPECT_EQ(extraction::OOXMLDocumentParser().parse(item, dir / "card.docx", {}).document.plainText,
              "Designed by Edmund \nPage 1 Tel 555");
    // Slide animations name attributes as element text.
    EXPECT_EQ(extraction::OOXMLDocumentParser::xmlText(
                  "<p:sld><a:p><a:r><a:t>Title</a:t></a:r></a:p><p:timing><p:attrNameLst><p:attrName>style.visibility"
                  "</p:attrName></p:attrNameLst></p:timing></p:sld>"),
              "Title");
    // An equation's runs are text too.
    EXPECT_EQ(extraction::OOXMLDocumentParser::xmlText(
                  "<w:p><w:r><w:t>Area</w:t></w:r><m:oMath><m:r><m:rPr><m:sty m:val=\"p\"/></m:rPr><m:t>πr²</m:t>"
                  "</m:r></m:oMath></w:p>"),
              "Area πr²");
    // A bare cell value has no runs and stays as it is.
    EXPECT_EQ(extraction::OOXMLDocumentParser::xmlText("42"), "42");
}

TEST(Ooxml, ZipBombsAndDamagedPackagesAreRefused) {
    test::TempDir dir;
    // 300 MB of spaces squeezed into a small slide part.
    const std::string script =
        "import zipfile,sys\n"
        "with zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED) as z:\n"
        "  with z.open('ppt/slides/slide1.xml','w',force_zip64=True) as f:\n"
        "    block=b' '*(1<<20)\n"
        "    for i in range(300): f.write(block)\n";
    ASSERT_EQ(test::fixtures::run({"/usr/bin/python3", "-c", script, (dir / "bomb.pptx").string()}), 0);
    ASSERT_LT(std::filesystem::file_size(dir / "bomb.pptx"), 2u * 1024 * 1024);
    VaultItem item;
    item.fileExtension = "pptx";
    EXPECT_THROW(extraction::OOXMLDocumentParser().parse(item, dir / "bomb.pptx", {}), platform::FileError);

    // The total over all entries is capped as well.
    ASSERT_TRUE(test::writeZip(dir / "many.pptx", {{"a", std::string(600, 'x')}, {"b", std::string(600, 'y')}}));
    extraction::ZipPackage package(dir / "many.pptx", 1000, 1000);
    EXPECT_EQ(package.read("a").size(), 600u);
    EXPECT_THROW(package.read("b"), platform::FileError);
    EXPECT_THROW(package.read("A"), platform::FileError);  // names are exact

    // A package that cannot be listed, whatever the cause, is reported as unreadable.
    test::writeFile(dir / "not.docx", "plain text, not a zip");
    test::writeFile(dir / "empty.xlsx", "");
    std::filesystem::create_directories(dir / "folder.pptx");
    const struct {
        const char* name;
        const char* extension;
    } unreadable[] = {{"not.docx", "docx"}, {"empty.xlsx", "xlsx"}, {"missing.docx", "docx"},
                      {"missing.pptx", "pptx"}, {"folder.pptx", "pptx"}};
    for (const auto& c : unreadable) {
        SCOPED_TRACE(c.name);
        item.fileExtension = c.extension;
        try {
            extraction::OOXMLDocumentParser().parse(item, dir / c.name, {});
            ADD_FAILURE() << "no error";
        } catch (const platform::FileError& error) {
            EXPECT_EQ(error.kind(), platform::FileError::Kind::corruptFile);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "another error: " << error.what();
        }
    }
}

namespace {

// `count` letters in words of five, the pattern shifted by `seed` so that texts of different seeds differ.
std::string letters(int count, int seed) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (i > 0 && i % 5 == 0) out += ' ';
        out += static_cast<char>('a' + (i * 7 + seed) % 26);
    }
    return out;
}

}  // namespace

// The converted PDF's pages: a sound page stands as it is; a weak one is read by the recogniser, whose text
// replaces it only when it is sound, confident enough (weighted by the length of each line) and, over a
// sound page text, clearly better and longer; unsound pages beyond a tenth of the document, or no sound page
// at all, leave no body.
TEST(WordCandidates, ConvertedPdfPagesAndTheirRecognition) {
    using test::fixtures::Lines;
    using Observations = std::vector<extraction::RecognizedObservation>;
    enum class Kept { native, recognised };
    struct Case {
        const char* name;
        std::vector<Lines> pages;
        Observations recognised;  // what the recogniser reads on any page
        bool recogniserFails;
        std::optional<std::string> source;  // none: noBody
        size_t blocks;
        Kept first;  // the first block's text
        int recognitions;
    };
    const Lines sound{letters(50, 0), letters(50, 9)};  // 100 letters: not weak
    const Lines short_{"Short note"};                  // unsound
    const Lines weak{letters(40, 1)};                   // sound, 40 letters, score 80
    const std::string same = letters(30, 5);
    const Lines repeated{same, same};  // sound, 60 letters, score 80 (half of it repeated)
    auto soundPages = [&](int count) {
        std::vector<Lines> pages;
        for (int i = 0; i < count; ++i) pages.push_back({letters(50, i), letters(50, i + 13)});
        return pages;
    };
    auto withShortPages = [&](int shortPages) {
        auto pages = soundPages(10 - shortPages);
        for (int i = 0; i < shortPages; ++i) pages.insert(pages.begin() + 2 + 3 * i, short_);
        return pages;
    };
    const std::vector<Case> cases{
        {"sound page", {sound}, {{letters(90, 2), 0.99f}}, false, "word_via_pdf", 1, Kept::native, 0},
        {"unsound page, confident reading", {short_}, {{letters(70, 3), 0.6f}}, false, "word_via_vision", 1,
         Kept::recognised, 1},
        {"unsound page, reading not confident", {short_}, {{letters(70, 3), 0.59f}}, false, std::nullopt, 0,
         Kept::native, 1},
        {"long confident line outweighs a short unsure one", {short_}, {{letters(70, 3), 0.62f}, {"x", 0.0f}}, false,
         "word_via_vision", 1, Kept::recognised, 1},
        {"short sure line does not lift a long unsure one", {short_}, {{"x", 1.0f}, {letters(70, 3), 0.5f}}, false,
         std::nullopt, 0, Kept::native, 1},
        {"weak page, reading 15 points better", {weak}, {{letters(70, 3), 0.9f}}, false, "word_via_vision", 1,
         Kept::recognised, 1},
        {"weak page, reading 14 points better", {weak}, {{letters(68, 3), 0.9f}}, false, "word_via_pdf", 1,
         Kept::native, 1},
        {"repeated page, reading a fifth longer", {repeated}, {{letters(72, 3), 0.9f}}, false, "word_via_vision", 1,
         Kept::recognised, 1},
        {"repeated page, reading not a fifth longer", {repeated}, {{letters(71, 3), 0.9f}}, false, "word_via_pdf", 1,
         Kept::native, 1},
        {"recogniser fails", {weak}, {}, true, "word_via_pdf", 1, Kept::native, 1},
        {"recogniser reads nothing", {weak}, {}, false, "word_via_pdf", 1, Kept::native, 1},
        {"one unsound page in ten", withShortPages(1), {{"??", 0.9f}}, false, "word_via_pdf", 9, Kept::native, 1},
        {"two unsound pages in ten", withShortPages(2), {{"??", 0.9f}}, false, std::nullopt, 0, Kept::native, 2},
        {"blank pages only", {{}, {}, {}}, {}, false, std::nullopt, 0, Kept::native, 3},
    };
    test::TempDir dir;
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pdf = dir / ("case" + std::to_string(index++) + ".pdf");
        test::fixtures::writeTextPdf(pdf, c.pages);
        int recognitions = 0;
        const auto recognise = [&](const extraction::Bitmap& image, const std::stop_token&) {
            ++recognitions;
            EXPECT_FALSE(image.empty());
            if (c.recogniserFails) throw std::runtime_error("recogniser cannot start");
            return c.recognised;
        };
        try {
            const auto candidate = WordDocumentParser::pdfCandidate(pdf, {}, recognise);
            ASSERT_TRUE(c.source) << "a candidate where none was expected";
            EXPECT_EQ(candidate.source, *c.source);
            EXPECT_EQ(candidate.pageCount, std::optional<int>(static_cast<int>(c.pages.size())));
            ASSERT_EQ(candidate.blocks.size(), c.blocks);
            for (const auto& block : candidate.blocks) EXPECT_EQ(block.kind, "paragraph");
            std::vector<std::string> lines;
            for (const auto& observation : c.recognised) lines.push_back(observation.text);
            const std::string read = extraction::text::join(lines, "\n");
            if (c.first == Kept::recognised) {
                EXPECT_EQ(candidate.blocks[0].text, read);
            } else {
                EXPECT_NE(candidate.blocks[0].text, read);
                EXPECT_EQ(candidate.blocks[0].text.substr(0, 5), c.pages.front().front().substr(0, 5));
            }
        } catch (const WordDocumentParser::WordError& error) {
            EXPECT_FALSE(c.source) << "noBody where a candidate was expected";
            EXPECT_EQ(error.errorCase(), WordDocumentParser::WordError::Case::noBody);
        }
        EXPECT_EQ(recognitions, c.recognitions);
    }

    // A cancelled parse stops at the next page.
    const auto pdf = dir / "cancelled.pdf";
    test::fixtures::writeTextPdf(pdf, soundPages(2));
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(WordDocumentParser::pdfCandidate(pdf, stop.get_token(), {}), platform::CancellationError);
}

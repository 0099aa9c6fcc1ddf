// The speaker notes of PowerPoint decks: hand-made packages for the edge cases, and the notes parts of a deck
// that the real soffice wrote.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>


#include "extraction/OfficeConverter.hpp"
#include "extraction/SpeakerNotes.hpp"
#include "platform/Errors.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/ZipPackage.hpp"

namespace tessaril::test {
namespace {

std::string notesPart(const std::vector<std::string>& bodyParagraphs, const std::string& otherShape = "Slide 1") {
    std::string body;
    for (const auto& paragraph : bodyParagraphs)
        body += paragraph.empty() ? "<a:p/>" : "<a:p><a:r><a:t>" + paragraph + "</a:t></a:r></a:p>";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><p:notes xmlns:p=\"p\" xmlns:a=\"a\"><p:cSld><p:spTree>"
           "<p:sp><p:nvSpPr><p:nvPr><p:ph type=\"sldImg\"/></p:nvPr></p:nvSpPr></p:sp>"
           "<p:sp><p:nvSpPr><p:nvPr><p:ph type=\"body\" idx=\"1\"/></p:nvPr></p:nvSpPr><p:txBody>" + body + "</p:txBody></p:sp>"
           "<p:sp><p:nvSpPr><p:nvPr><p:ph type=\"sldNum\"/></p:nvPr></p:nvSpPr><p:txBody><a:p><a:r><a:t>" + otherShape +
           "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:notes>";
}

TEST(SpeakerNotes, PartsSlidesAndParagraphs) {
    TempDir dir("speaker-notes");
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> entries;
        std::vector<std::string> notes;
    };
    const std::string bomb(40'000'000, '\0');  // inflates far past the cap from a small compressed part
    // A part nested far deeper than a thread's stack could walk, still under the size cap.
    std::string deep;
    for (int i = 0; i < 250'000; ++i) deep += "<b>";
    for (int i = 0; i < 250'000; ++i) deep += "</b>";
    deep = notesPart({"deep" + deep});
    const std::vector<Case> cases{
        {"gaps.pptx",
         {{"ppt/notesSlides/notesSlide1.xml", notesPart({"First"})}, {"ppt/notesSlides/notesSlide3.xml", notesPart({"Third"})}},
         {"First", "", "Third"}},
        {"paragraphs.PPTX", {{"ppt/notesSlides/notesSlide1.xml", notesPart({"one", "", "two 讲稿"})}}, {"one\ntwo 讲稿"}},
        {"numbers.pptx",
         {{"ppt/notesSlides/notesSlide0.xml", notesPart({"zero"})},
          {"ppt/notesSlides/notesSlide2001.xml", notesPart({"too far"})},
          {"ppt/notesSlides/notesSlideX.xml", notesPart({"letters"})},
          {"ppt/notesSlides/notesSlide2.xml", notesPart({"two"})}},
         {"", "two"}},
        {"zeros.pptx",
         {{"ppt/notesSlides/notesSlide00000003.xml", notesPart({"three"})},
          {"ppt/notesSlides/notesSlide000.xml", notesPart({"zero"})},
          {"ppt/notesSlides/notesSlide0000002001.xml", notesPart({"too far"})}},
         {"", "", "three"}},
        {"oversized.pptx",
         {{"ppt/notesSlides/notesSlide1.xml", bomb}, {"ppt/notesSlides/notesSlide2.xml", notesPart({"kept"})}},
         {"", "kept"}},
        {"malformed.pptx",
         {{"ppt/notesSlides/notesSlide1.xml", "<p:notes><a:p>"}, {"ppt/notesSlides/notesSlide2.xml", notesPart({"fine"})}},
         {"", "fine"}},
        {"none.pptx", {{"ppt/slides/slide1.xml", "<p:sld/>"}}, {}},
        {"deep.pptx", {{"ppt/notesSlides/notesSlide1.xml", deep}, {"ppt/notesSlides/notesSlide2.xml", notesPart({"after"})}},
         {"deep", "after"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeZip(dir / c.name, c.entries));
        EXPECT_EQ(extraction::loadSpeakerNotes(dir / c.name), c.notes);
    }
    ASSERT_TRUE(writeZip(dir / "last.pptx", {{"ppt/notesSlides/notesSlide2000.xml", notesPart({"end"})}}));
    const auto last = extraction::loadSpeakerNotes(dir / "last.pptx");
    ASSERT_EQ(last.size(), 2000u);
    EXPECT_EQ(last.back(), "end");
    // Other kinds and broken packages have no notes.
    ASSERT_TRUE(writeZip(dir / "deck.ppt", {{"ppt/notesSlides/notesSlide1.xml", notesPart({"x"})}}));
    EXPECT_TRUE(extraction::loadSpeakerNotes(dir / "deck.ppt").empty());
    writeFile(dir / "broken.pptx", "PK\x03\x04 truncated");
    EXPECT_TRUE(extraction::loadSpeakerNotes(dir / "broken.pptx").empty());
    EXPECT_THROW(extraction::readSpeakerNotes(dir / "broken.pptx"), platform::FileError);
    // A sound package with one notes part whose data does not inflate, between readable ones: no notes at all.
    const std::string damagedName = "ppt/notesSlides/notesSlide2.xml";
    ASSERT_TRUE(writeZip(dir / "damaged.pptx", {{"ppt/notesSlides/notesSlide1.xml", notesPart({"First"})},
                                                {damagedName, notesPart({"Second"})},
                                                {"ppt/notesSlides/notesSlide3.xml", notesPart({"Third"})}}));
    ASSERT_EQ(extraction::loadSpeakerNotes(dir / "damaged.pptx").size(), 3u);
    std::string package;
    {
        std::ifstream in(dir / "damaged.pptx", std::ios::binary);
        package.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The part's local header comes first; its deflated data starts after the name and the extra field, and
    // a first byte of all ones is a block of the reserved type.
    const std::size_t name = package.find(damagedName);
    ASSERT_NE(name, std::string::npos);
    ASSERT_GE(name, 30u);
    const auto little = [&](std::size_t at) { return std::size_t(std::uint8_t(package[at])) | std::size_t(std::uint8_t(package[at + 1])) << 8; };
    package[name + little(name - 4) + little(name - 2)] = char(0xFF);
    writeFile(dir / "damaged.pptx", package);
    EXPECT_TRUE(extraction::loadSpeakerNotes(dir / "damaged.pptx").empty());
    EXPECT_THROW(extraction::readSpeakerNotes(dir / "damaged.pptx"), platform::FileError);
}

TEST(SpeakerNotes, ReadsTheNotesSofficeWrites) {
    const auto soffice = extraction::locateSofficeExecutable();
    ASSERT_TRUE(soffice) << "soffice is part of the build machine";
    TempDir dir("speaker-notes");
    std::string pages;
    for (int i = 1; i <= 3; ++i) {
        const std::string notes = i == 2 ? "" :
            "<presentation:notes><draw:frame presentation:class=\"notes\" svg:x=\"2cm\" svg:y=\"14cm\" svg:width=\"17cm\" "
            "svg:height=\"10cm\"><draw:text-box><text:p>Notes for slide " + std::to_string(i) + "</text:p><text:p>第二行</text:p>"
            "</draw:text-box></draw:frame></presentation:notes>";
        pages += "<draw:page draw:name=\"page" + std::to_string(i) + "\" draw:master-page-name=\"Default\"><draw:frame svg:x=\"2cm\" "
                 "svg:y=\"2cm\" svg:width=\"20cm\" svg:height=\"4cm\"><draw:text-box><text:p>Slide " + std::to_string(i) +
                 "</text:p></draw:text-box></draw:frame>" + notes + "</draw:page>";
    }
    const std::string fodp =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document "
        "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
        "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
        "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
        "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
        "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" "
        "xmlns:presentation=\"urn:oasis:names:tc:opendocument:xmlns:presentation:1.0\" office:version=\"1.3\" "
        "office:mimetype=\"application/vnd.oasis.opendocument.presentation\"><office:master-styles>"
        "<style:master-page style:name=\"Default\"/></office:master-styles><office:body><office:presentation>" +
        pages + "</office:presentation></office:body></office:document>";
    writeFile(dir / "deck.fodp", fodp);
    const auto converted = extraction::convertWithOffice(*soffice, dir / "deck.fodp", "pptx:Impress MS PowerPoint 2007 XML", "pptx",
                                                         "Tessaril-Test-", false, {});
    ASSERT_TRUE(converted.output);
    writeFile(dir / "deck.pptx", *converted.output);
    const auto before = readFile(dir / "deck.pptx");
    // soffice writes one notes part per slide; notes that came from a flat OpenDocument source are plain text
    // boxes on the notes page, not its body placeholder, and so are not the slide's speaker notes.
    const auto notes = extraction::loadSpeakerNotes(dir / "deck.pptx");
    ASSERT_EQ(notes.size(), 3u);
    for (const auto& slide : notes) EXPECT_EQ(slide, "");
    EXPECT_EQ(readFile(dir / "deck.pptx"), before);  // reading never changes the file
}

}  // namespace
}  // namespace tessaril::test

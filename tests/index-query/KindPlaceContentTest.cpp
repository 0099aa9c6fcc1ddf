/*
 * Checks the filters that are not dates: file kind and format, folder, file name, image size,
 * favourites and required text. The fixture gives the context a small folder list, and the tables
 * compare a text with the summary of its plan. Where two conditions clash or a value cannot be
 * used, the plan keeps what it can and adds a question. Further checks call the folder helpers
 * directly, including the one that fetches folders only on demand.
 */
#include "tests/index-query/QueryTestSupport.hpp"

namespace tessaril::query::testing {
namespace {

class KindPlaceContentTest : public QueryFixture {
protected:
    // The base set-up runs first, so nothing it puts in the context can replace the folders
    // assigned here.
    void SetUp() override {
        QueryFixture::SetUp();
        // 报表 has two paths on purpose: a name that fits more than one folder must lead to a
        // question, not to a pick.
        context.folderPathsByName = {{"项目资料", {"work/项目资料"}}, {"报表", {"a/报表", "b/报表"}}};
    }
};

TEST_F(KindPlaceContentTest, KindsAndFormats) {
    // A narrower kind beats the general 文档, so PDF和文档 is no conflict, but image against audio is:
    // the first stays, the second goes back into the search text with a question. A format can
    // imply its kind, as JPG sets both jpeg and image. In 有表格的PDF the table is content to look
    // for, not a second kind.
    expectParses({
        {"PDF文件", R"(sem= st=ready sort=null f={"fileKind":"pdf"})"},
        {"XLSX文件", R"(sem= st=ready sort=null f={"fileKind":"xlsx"})"},
        {"excel表格", R"(sem= st=ready sort=null f={"fileKind":"excel"})"},
        {"文档里的PDF", R"(sem=里 st=ready sort=null f={"fileKind":"pdf"})"},
        {"PDF和文档", R"(sem=和 st=ready sort=null f={"fileKind":"pdf"})"},
        {"照片和音频", R"(sem=和音频 st=needs_confirmation sort=null f={"fileKind":"image"} [同时指定了多个文件类型 <音频>])"},
        {"有表格的PDF", R"(sem=有表格 st=ready sort=null f={"fileKind":"pdf"})"},
        {"JPG照片", R"(sem= st=ready sort=null f={"fileFormat":"jpeg","fileKind":"image"})"},
        {"JPG和PNG", R"(sem=和PNG st=needs_confirmation sort=null f={"fileFormat":"jpeg","fileKind":"image"} [同时指定了多个具体文件格式 <PNG>])"},
        {"DOCX 文件", R"(sem= st=ready sort=null f={"fileFormat":"docx","fileKind":"document"})"},
        {"短视频", "sem= st=needs_confirmation sort=null f={} [短视频需要时长信息，当前无法精确筛选 <短视频>]"},
        {"音乐", "sem= st=needs_confirmation sort=null f={} [只能根据文件类型缩小范围，无法证明音频或视频的具体内容 <音乐>]"},
    });
    // Two specific kinds in one text: the first becomes the filter, and the second must survive in
    // the search text so that its words are not lost.
    const Q both = parse("PDF文件和Excel表格");
    EXPECT_EQ(both.filters.fileKind, Q::FileKind::pdf);
    EXPECT_EQ(both.needsConfirmation.front(), (Q::Confirmation{"Excel表格", "同时指定了多个文件类型", {}}));
    EXPECT_NE(both.semanticQuery.find("Excel表格"), std::string::npos);
}

TEST_F(KindPlaceContentTest, FoldersAndFileNames) {
    // Subfolders are included unless 仅此文件夹 says otherwise, and that phrase needs a folder to act
    // on. 收件箱 resolves to inbox without an entry in the folder list. An ambiguous or unknown
    // folder sets no filter and leaves its words in the search text.
    expectParses({
        {"在项目资料文件夹里", R"(sem= st=ready sort=null f={"folder":{"includeDescendants":true,"managedPath":"work/项目资料"}})"},
        {"在项目资料文件夹里 仅此文件夹", R"(sem= st=ready sort=null f={"folder":{"includeDescendants":false,"managedPath":"work/项目资料"}})"},
        {"仅此文件夹", "sem= st=needs_confirmation sort=null f={} [请指定要限制的文件夹 <仅此文件夹>]"},
        {"收件箱里的", R"(sem= st=ready sort=null f={"folder":{"includeDescendants":true,"managedPath":"inbox"}})"},
        {"在报表文件夹", "sem=在报表 夹 st=needs_confirmation sort=null f={} [存在同名文件夹，请指定完整路径 <在报表文件夹>]"},
        {"在旅行文件夹", "sem=在旅行 夹 st=needs_confirmation sort=null f={} [当前文件库中没有该文件夹 <在旅行文件夹>]"},
        {"文件名包含报告的", R"(sem= st=ready sort=null f={"filename":{"match":"contains","value":"报告"}})"},
        // The name is trimmed before its final "的" goes, so a blank in front of that "的" stays.
        {"文件名包含 annual report 的", R"(sem= st=ready sort=null f={"filename":{"match":"contains","value":"annual report "}})"},
        {"文件名包含 报告的 ", R"(sem= st=ready sort=null f={"filename":{"match":"contains","value":"报告"}})"},
        {"文件名以2024开头", R"(sem= st=ready sort=null f={"filename":{"match":"prefix","value":"2024"}})"},
    });
    // Case is ignored, but the word must stand alone: the plural in the next check does not count.
    EXPECT_TRUE(QueryPlanBuilderV1::textNamesFolder("in the Projects FOLDER"));
    EXPECT_FALSE(QueryPlanBuilderV1::textNamesFolder("folders"));
    // The search page hands over its folders only when the text names one.
    const std::map<std::string, std::vector<std::string>> folders = {{"项目资料", {"work/项目资料"}}};
    // Counts the calls of the reader, which shows whether the folder list was fetched and not just
    // whether the result was empty.
    int folderReads = 0;
    const auto readFolders = [&] {
        ++folderReads;
        return folders;
    };
    EXPECT_TRUE(QueryPlanBuilderV1::searchContext("报告", {}, readFolders).folderPathsByName.empty());
    EXPECT_EQ(folderReads, 0);  // the vault's folders are not read for a text that names none
    // The text names a folder, so one read is expected; the other arguments must arrive in the
    // context unchanged.
    const auto named = QueryPlanBuilderV1::searchContext("在项目资料文件夹里的报告", {{"工作", "t"}}, readFolders, {"x"}, true);
    EXPECT_EQ(folderReads, 1);
    EXPECT_EQ(named.folderPathsByName, folders);
    EXPECT_EQ(named.tagIDsByName, (std::map<std::string, std::string>{{"工作", "t"}}));
    EXPECT_EQ(named.asrAlternatives, (std::vector<std::string>{"x"}));
    EXPECT_TRUE(named.primaryTranscriptConfirmed);
    EXPECT_FALSE(named.transcriptWasEdited);
    EXPECT_EQ(named.calendar, QueryCalendar::current());
    // Names that differ only in case are merged, and the paths of both entries are returned
    // together.
    EXPECT_EQ(QueryPlanBuilderV1::matchingFolderPaths({{"Docs", {"a"}}, {"docs", {"b", "c"}}}, "DOCS"),
              (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(KindPlaceContentTest, ImagesFavouritesRequiredTextsAndTopics) {
    // 横图 supplies both the image kind and the landscape orientation. A width of 0 is no condition,
    // so it stays as text with a question. With PDF the kind is kept and the size dropped, since
    // the two conflict. 没有收藏 contains 收藏, so the negation has to be recognised or the filter would
    // come out true.
    expectParses({
        {"宽度至少1920像素的横图", R"(sem= st=ready sort=null f={"fileKind":"image","imageDimensions":{"minWidth":1920,"orientation":"landscape"}})"},
        {"宽度至少0像素", "sem=宽至少0像素 st=needs_confirmation sort=null f={} [有未能安全解析的筛选或排序条件 <宽至少0像素>]"},
        {"PDF文件 宽度至少1920像素", R"(sem= st=needs_confirmation sort=null f={"fileKind":"pdf"} [图片尺寸条件与文件类型冲突 <PDF文件 宽度至少1920像素>])"},
        {"高分辨率照片", R"(sem=高分辨率 st=needs_confirmation sort=null f={"fileKind":"image"} [请指定像素宽度或高度阈值 <高分辨率>] [有未能安全解析的筛选或排序条件 <高分辨率>])"},
        {"没有收藏的", R"(sem= st=ready sort=null f={"favorite":false})"},
        {"已收藏", R"(sem= st=ready sort=null f={"favorite":true})"},
        {"必须包含甲，并且有乙", R"(sem= st=ready sort=null f={"requiredText":["甲","乙"]})"},
        {"与预算有关的报告", "sem=预算 报告 st=ready sort=null f={}"},
    });
    std::string nine;
    // Each clause ends in a full-width comma, which keeps the nine required texts apart.
    for (int i = 1; i <= 9; ++i) nine += "必须包含词" + std::to_string(i) + "，";
    const Q plan = parse(nine);
    ASSERT_TRUE(plan.filters.requiredText);
    // Eight is the most a plan holds; the ninth is reported in a question and does not push out an
    // earlier one.
    EXPECT_EQ(plan.filters.requiredText->size(), 8u);
    EXPECT_EQ(plan.needsConfirmation.front(), (Q::Confirmation{"必须包含词9", "必须包含的文字不明确或条件过多", {}}));
}

}  // namespace
}  // namespace tessaril::query::testing

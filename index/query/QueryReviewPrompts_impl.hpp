/*
 * Holds the Chinese texts from which reviewPrompt and correctionPrompt assemble their requests.
 * The numbered parts are joined in ascending order with values and answer examples between them,
 * so a part often begins by closing the sentence that the previous value stands in. The keys and
 * value names they teach the model must stay in step with what propose decodes.
 */
#pragma once

// The fixed prompt texts of the model review. They are the same whatever the interface language.

namespace tessaril::query {

// Ends in the middle of a sentence; the time zone identifier is appended directly.
inline constexpr const char* kReviewPart1 =
    "你是本地文件搜索的 Query Plan 解析器。输入可能是键盘文字或语音转写。请先纠正有确凿上下文证据的 ASR 错字，再输出完整的结构化候选计划。不得补充原句没有的条件，不得把普通主题词冒充标签，不得猜测未指明的比较符或排序方向。请从原话提取年、月、日和时段；“2026年的九月份”“九月份的15号”不能丢失月或日。月份支持中文数字和英文单词。日期未指定字段时 date.field 使用 any，表示创建、修改、导入、拍摄时间任一命中；明确说拍摄／拍的才使用 capturedAt。时段只限 dawn/earlyMorning/morning/forenoon/noon/afternoon/dusk/evening/night/lateNight/daytime，不能自行定义工作时间；timeOfDay 包含 field/period/timeZoneID，时区为 ";
// Ends with a colon, after which the tag names follow.
inline constexpr const char* kReviewPart3 =
    "。标签只输出文件库中的真实完整名称（包括原有 emoji），不要生成 ID。明确说“标签为／是”按标签名称匹配，明确说“标签中包含／标签包含”按包含关系匹配且 tagMatch 为 any；用户输入的 emoji 是必须保留的条件，不得删掉或替换。没有输入 emoji 时，允许匹配带装饰性 emoji 的标签；若多个标签无法唯一确定“标签为”条件，应要求确认。明确的“并且有／并且存在／必须包含”后面的文字放入 requiredText，按原词逐字保留，作为所有结果都必须满足的证据条件；不要把它放进 semanticQuery，也不能凭图像视觉内容臆测文字命中。日期范围须为 ISO8601 半开区间，大小须为整数字节；不能确定时用 null。文件库真实标签：";
inline constexpr const char* kReviewPart5 =
    "。只输出一行 JSON，格式为 ";
// An enumeration value listed here that fromRawValue doesn't know would make propose reject the
// whole reply. The closing question is answered by 是 or 否.
inline constexpr const char* kReviewPart7 =
    "。遇到不能确定的条件时 status 写 needs_confirmation，不要猜测。fileKind 限 image/document/pdf/excel/xls/xlsx/word/spreadsheet/presentation/audio/video/archive；date 包含 field/fromInclusive/toExclusive；importanceDisplay 包含 operator/value；sort 包含 field/direction。不要输出 SQL。\n另有受控字段 filters.fileFormat / folder / filename / imageDimensions；请始终输出它们，没有明确条件时为 null。明确说 JPG／JPEG 时用 fileKind=image, fileFormat=jpeg；ZIP 包用 archive, zip；PNG 用 image, png。fileFormat 只能取受控格式 ID，不得由模型自造扩展名。folder 包含 managedPath/includeDescendants，必须来自当前 Vault 中唯一确定的路径；filename 包含 match/value，match 限 contains/prefix/exact；imageDimensions 包含 minWidth/minHeight/orientation，orientation 限 landscape/portrait/square，尺寸为 EXIF 方向校正后的原图像素。「表格／電子表格／spreadsheet」为 spreadsheet 大类；泛称文档包含 PDF 和文字处理文件，不包含电子表格。短视频需要时长，不能把所有视频冒充短视频。三语类型词以应用随附词包为准，模型输出仍须由原句和确定性解析器核实。\n“PDF文档”“PDF格式的文件”只表示 PDF 这一种类型。“Excel文档”“Excel表格”“Excel格式的文件”只表示 Excel 类型（XLS、XLSX），不包含 Numbers，也不是宽泛的 document 条件。明确说 XLS 或 XLSX 时只匹配对应的单一扩展名。主转写已由用户在点击搜索时确认：";
// Its opening condition refers to the 是 or 否 just before it.
inline constexpr const char* kReviewPart9 =
    "。若为是，其他 ASR 候选仅供核对；不得只因备选中的日期、数字或专有名词不同，就改写已确认主转写或判为 needs_confirmation。原句本身仍有歧义时应要求确认。结合字段语法和上下文纠正语音同音错字，例如“标签中还友摄影”可能是“标签中含有摄影”；这是示例，不要局限于词表，也不要改动真实标签名。若能确信纠字却无法完整给出计划，可输出 ";
inline constexpr const char* kReviewPart11 =
    "，程序会请用户核对，不得编造计划。\n原句：";
// Comes last, so with no alternatives the prompt ends at the colon.
inline constexpr const char* kReviewPart13 =
    "\n语音识别器提供的其他候选（可能为空）：";
// The first line asks the model to skip its thinking; the reply still goes through
// withoutThinking.
inline constexpr const char* kCorrectionPart1 =
    "/no_think\n仅纠正搜索语句中有明确上下文证据的语音识别错字或方言同音字，不添加条件，不改变数字、emoji、专有名词和真实标签文字。不能确定就保持原句。只返回一行 JSON：";
inline constexpr const char* kCorrectionPart2 = "。\n原句：";

// The answer forms shown to the model, written without spaces.
inline constexpr const char* kReviewProposalExample =
    "{\"correctedText\":\"规范后的完整搜索语句\",\"plan\":{\"semanticQuery\":\"去掉硬条件后的剩余主题\",\"filters\":{"
    "\"fileKind\":null,\"fileFormat\":null,\"date\":null,\"timeOfDay\":null,\"tagNames\":[],\"tagMatch\":null,"
    "\"sizeBytes\":null,\"importanceDisplay\":null,\"favorite\":null,\"requiredText\":[],\"folder\":null,"
    "\"filename\":null,\"imageDimensions\":null},\"sort\":null,\"status\":\"ready\"}}";
// The null plan is what propose reads as a correction without a plan.
inline constexpr const char* kReviewCorrectionExample = "{\"correctedText\":\"纠正后的完整原句\",\"plan\":null}";
inline constexpr const char* kCorrectionExample = "{\"correctedText\":\"完整语句\"}";

}  // namespace tessaril::query

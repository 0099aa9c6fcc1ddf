/*
 * Builds the prompt texts for the Markdown, Word, Numbers and PDF summaries. The anonymous helpers
 * supply an instruction per language, and the public builders join it with the source text,
 * section numbers and, for a repeated PDF attempt, the reason the last one failed. Nothing here
 * calls the model, measures length or keeps state, so equal arguments give equal prompts. Callers
 * rely on that when they count a prompt's tokens first and generate from it afterwards.
 */
#include "index/summaries/SummaryPrompts.hpp"

#include <vector>

namespace tessaril::summaries {
namespace {

// Opens every prompt built below, ahead of the instruction, and brings its own line break.
constexpr std::string_view noThink = "/no_think\n";

// Frame shared by the Markdown prompts and most Word prompts: the instruction first, then the text
// between two marker lines. The markers cost tokens too, so a text has to be measured inside this
// frame.
std::string documentEnvelope(std::string_view instruction, std::string_view text) {
    std::string prompt(noThink);
    prompt += instruction;
    prompt += "\n\n--- DOCUMENT ---\n";
    prompt += text;
    prompt += "\n--- END DOCUMENT ---";
    return prompt;
}

// Instruction for a text that fits in one prompt. The returned view points to a string literal and
// stays valid after the call.
std::string_view markdownDirect(SummaryPromptLanguage language) {
    switch (language) {
        case SummaryPromptLanguage::simplifiedChinese:
            return "请忠实概括下面的 Markdown 文档。只输出一小段连贯、自然、普通人容易理解的主要内容，不要添加标题、标签、列表或 "
                   "Markdown 格式。短文尽量用一句话，较长文档使用二至四句话。不要猜测，不要添加原文没有的信息。";
        case SummaryPromptLanguage::traditionalChinese:
            return "請忠實概括下面的 Markdown 文件。只輸出一小段連貫、自然、普通人容易理解的主要內容，不要加入標題、標籤、列表或 "
                   "Markdown 格式。短文儘量用一句話，較長文件使用二至四句話。不要猜測，不要加入原文沒有的資訊。";
        case SummaryPromptLanguage::english:
            return "Summarize the Markdown document faithfully as one short, clear paragraph for a general reader. Use one "
                   "sentence for short documents and two to four sentences for longer ones. Output no heading, label, "
                   "list, or Markdown formatting. Do not speculate or add information.";
    }
    // Reached only for a value outside the three enumerators; the prompt would then carry the
    // document without an instruction. The same holds for the switches below that end this way.
    return {};
}

// Goes with the numbered summaries from numberedMergeText, not with document text. It asks for
// repetition to be removed, as neighbouring sections can state the same fact. Word merges use it
// as well.
std::string_view markdownMerge(SummaryPromptLanguage language) {
    switch (language) {
        case SummaryPromptLanguage::simplifiedChinese:
            return "下面是同一文档各段的摘要。合并重复内容，只输出一小段连贯、自然、普通人容易理解的主要内容，不要添加标题、标签、列表或 "
                   "Markdown 格式。不得引入新信息。";
        case SummaryPromptLanguage::traditionalChinese:
            return "下面是同一文件各段的摘要。合併重複內容，只輸出一小段連貫、自然、普通人容易理解的主要內容，不要加入標題、標籤、列表或 "
                   "Markdown 格式。不得引入新資訊。";
        case SummaryPromptLanguage::english:
            return "Combine these section summaries into one short, coherent paragraph for a general reader. Remove "
                   "repetition and output no heading, label, list, or Markdown formatting. Add no new information.";
    }
    return {};
}

// Returns a std::string, not a view, because the section numbers are composed at run time. It asks
// for facts, names and numbers and not for finished prose, since the answer is only material for
// the merge.
std::string markdownSection(SummaryPromptLanguage language, int i, int n) {
    const std::string a = std::to_string(i), b = std::to_string(n);
    switch (language) {
        case SummaryPromptLanguage::simplifiedChinese:
            return "这是长文档的第 " + a + "/" + b + " 段。提取本段的关键事实、决定、数字与待办，保留专有名词，为最终摘要提供材料。";
        case SummaryPromptLanguage::traditionalChinese:
            return "這是長文件的第 " + a + "/" + b + " 段。提取本段的關鍵事實、決定、數字與待辦，保留專有名詞，供最終摘要使用。";
        case SummaryPromptLanguage::english:
            return "This is section " + a + " of " + b +
                   " from a long document. Extract key facts, decisions, numbers, names, and action items for a later "
                   "final summary.";
    }
    return {};
}

// Asks for coverage of the whole document, so that the summary does not just retell the opening.
// The rule on resumes keeps contact details out of the result.
std::string_view wordDirect(SummaryPromptLanguage language) {
    switch (language) {
        case SummaryPromptLanguage::simplifiedChinese:
            return "忠实概括这份 Word 文档的目的、主要章节和关键事实。篇幅较长时写成一段较完整的摘要，不只复述开头。不得编造；简历重点概括求职方向、工作经历和技能，不重复电话或邮箱。只输出摘要正文。";
        case SummaryPromptLanguage::traditionalChinese:
            return "忠實概括這份 Word 文件的目的、主要章節和關鍵事實。長文須涵蓋全文，不只複述開頭；不得編造，簡歷不重複電話或電郵。只輸出摘要正文。";
        case SummaryPromptLanguage::english:
            return "Faithfully summarize the purpose, major sections, and key facts of this Word document. Cover the whole "
                   "document, not only its opening. For a resume, emphasize role, experience, and skills rather than "
                   "contact details. Do not invent facts. Output only the summary.";
    }
    return {};
}

// Contact details of resumes are already left out at this stage, so that they do not reach the
// later synthesis through the group notes.
std::string wordGroup(SummaryPromptLanguage language, int i, int n) {
    const std::string a = std::to_string(i), b = std::to_string(n);
    switch (language) {
        case SummaryPromptLanguage::simplifiedChinese:
            return "这是 Word 文档第 " + a + "/" + b + " 组正文。提取本组主要主题和可核对的具体事实，不遗漏后段信息；简历不摘录联系方式。只输出供最终综合的要点。";
        case SummaryPromptLanguage::traditionalChinese:
            return "這是 Word 文件第 " + a + "/" + b + " 組正文。提取本組主要主題與可核對的具體事實；簡歷不摘錄聯絡方式。";
        case SummaryPromptLanguage::english:
            return "This is group " + a + " of " + b +
                   " from a Word document. Extract its major topics and verifiable facts for a final synthesis. Omit "
                   "contact details from resumes.";
    }
    return {};
}

// The workbook text holds only some of the data rows, so the instruction forbids trends, totals
// and proportions, which cannot be drawn from samples.
std::string_view numbersInstruction(SummaryPromptLanguage language) {
    switch (language) {
        case SummaryPromptLanguage::simplifiedChinese:
            return "请概括这个 Numbers 工作簿的用途、工作表／表格及主要字段。输入中的少量数据行只是样本，不能推断全表趋势、总量或比例；不要复述个人联系方式。只使用输入中明确出现的事实。";
        case SummaryPromptLanguage::traditionalChinese:
            return "請概括這個 Numbers 活頁簿的用途、工作表／表格及主要欄位。少量資料列只是樣本，不可推斷全表趨勢、總量或比例；不要重述個人聯絡方式。只使用輸入中明確出現的事實。";
        case SummaryPromptLanguage::english:
            return "Describe the purpose, sheets, tables and main fields of this Numbers workbook. Data rows are only "
                   "samples; do not infer trends, totals or proportions. Do not repeat personal contact details. Use only "
                   "facts explicitly present in the source.";
    }
    return {};
}

// Answer shape shown to the model by the page group and synthesis prompts. buildPDFDirectPrompt
// describes the same keys in words, so a renamed key has to be changed in both places.
constexpr std::string_view pdfJSONExample = R"({"sentences":[{"text":"...","page":1,"quote":"..."}]})";

}  // namespace

// Puts a number before each text and a blank line between them: "A" and "B" become "[1] A\n\n[2]
// B". An empty list gives an empty string.
std::string numberedMergeText(const std::vector<std::string>& texts) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += "\n\n";
        out += "[" + std::to_string(i + 1) + "] " + texts[i];
    }
    return out;
}

// The arguments select one of three instructions: (0, 0, true) the direct summary, any other
// numbers with `final` the merge, and `final` false the section prompt, where 2 and 5 read
// "section 2 of 5".
std::string buildMarkdownSummaryPrompt(std::string_view text, SummaryPromptLanguage language, int sectionIndex,
                                       int sectionCount, bool final) {
    if (final && sectionIndex == 0 && sectionCount == 0) return documentEnvelope(markdownDirect(language), text);
    // The numbers are not used here beyond being different from 0, 0; mergeSectionSummaries passes
    // 1, 1 for this reason. With zeros, the merge would get the whole-document instruction.
    if (final) return documentEnvelope(markdownMerge(language), text);
    return documentEnvelope(markdownSection(language, sectionIndex, sectionCount), text);
}

// Follows the same argument convention as buildMarkdownSummaryPrompt.
std::string buildWordSummaryPrompt(std::string_view text, SummaryPromptLanguage language, int sectionIndex,
                                   int sectionCount, bool final) {
    if (final && sectionIndex == 0 && sectionCount == 0) return documentEnvelope(wordDirect(language), text);
    // The 0, 0 case has returned above, so this call ends in the shared merge instruction and not
    // in the Markdown direct one.
    if (final) return buildMarkdownSummaryPrompt(text, language, sectionIndex, sectionCount, true);
    return documentEnvelope(wordGroup(language, sectionIndex, sectionCount), text);
}

// The instruction names both grounds for a repair, a draft that is too short or one with numbers
// the source lacks, so one prompt serves either case. The source precedes the draft, and the
// rewrite is to be based on the source.
std::string buildWordRepairPrompt(std::string_view source, std::string_view draft) {
    std::string prompt(noThink);
    prompt += "请根据下面的原文材料重新写一段忠实、较完整的摘要。初稿过短，或者包含原文没有的数字。覆盖主要主题，不添加新事实；简历不要复述联系方式。只输出修复后的摘要。\n\n--- SOURCE ---\n";
    prompt += source;
    prompt += "\n--- DRAFT ---\n";
    prompt += draft;
    return prompt;
}

std::string buildNumbersSummaryPrompt(std::string_view text, SummaryPromptLanguage language, int groupIndex,
                                      int groupCount, bool wholeWorkbook, std::string_view note) {
    std::string prompt(noThink);
    prompt += numbersInstruction(language);
    prompt += "\n";
    // For the whole workbook the group numbers are ignored. Otherwise the prompt names the group,
    // such as 2/3, and forbids claiming to cover the entire file, since the model sees just that
    // part.
    if (wholeWorkbook) prompt += "概括整份文件，尽量覆盖所有工作表。";
    else prompt += "这是第 " + std::to_string(groupIndex) + "/" + std::to_string(groupCount) + " 组；仅概括本组，不能声称覆盖整个文件。";
    prompt += "\n";
    // The note has a line of its own; an empty note leaves that line blank.
    prompt += note;
    prompt += "\n只输出 2–3 句纯文本摘要，不添加来源中没有的数字。\n\n--- WORKBOOK ---\n";
    prompt += text;
    return prompt;
}

// One prompt for the whole PDF source. Each summary sentence must come with a page and a literal
// quote, which makes it possible to compare the answer with the page text.
std::string buildPDFDirectPrompt(std::string_view source, SummaryPromptLanguage language,
                                 const std::optional<std::string>& retryReason) {
    std::string prompt(noThink);
    switch (language) {
        case SummaryPromptLanguage::simplifiedChinese:
            prompt += "请用简体中文忠实概括这份 PDF。每句摘要都须给出原文页码和该页连续、逐字摘录的证据。不要猜测或编造数字、日期、金额。";
            break;
        case SummaryPromptLanguage::traditionalChinese:
            prompt += "請用繁體中文忠實概括這份 PDF。每句摘要都須提供原文頁碼及該頁連續、逐字摘錄的證據。不得猜測或編造數字、日期、金額。";
            break;
        case SummaryPromptLanguage::english:
            prompt += "Summarize this PDF faithfully. Give each summary sentence its source page and a short exact "
                      "contiguous quote from that page. Do not invent names, dates, or numbers.";
            break;
    }
    prompt += "\n";
    // Without a reason this is a first attempt and asks for 2-3 sentences. With one, the reason is
    // quoted in parentheses and the model is told to start over from the source, so that it does
    // not continue the rejected answer.
    if (!retryReason) {
        prompt += "For a longer document, write 2-3 substantive sentences totaling at least 40 characters. Cover the main "
                  "topic and at least one important detail; do not only mention the title or publication date.";
    } else {
        prompt += "The previous answer failed validation (";
        prompt += *retryReason;
        prompt += "). Start over from the PDF source. Write 2 substantive sentences totaling at least 40 characters, "
                  "covering different important points. Do not only mention the title or publication date. Do not repeat "
                  "or continue the previous answer.";
    }
    // The output rules are in English for all three languages; only the opening instruction
    // changes. Dates and numbers must be repeated in the quote, so each can be looked up in the
    // evidence of its own sentence.
    prompt += "\nOutput only one complete JSON object, with no Markdown or explanation:\nThe object must have a "
              "\"sentences\" array. Each array entry must have \"text\" (a summary sentence), \"page\" (an integer page "
              "number), and \"quote\" (a literal excerpt copied from that page). Do not use placeholders. Any dates or "
              "numbers in \"text\" must also appear in that entry's \"quote\".\n\n--- PDF SOURCE ---\n";
    prompt += source;
    prompt += "\n--- END PDF SOURCE ---";
    return prompt;
}

// First stage for a PDF handled in page groups: it collects a few quoted facts from one group. The
// group numbers appear as given, for example 2/5.
std::string buildPDFPageGroupPrompt(std::string_view source, int group, int total, SummaryPromptLanguage language) {
    std::string prompt(noThink);
    const std::string g = std::to_string(group), n = std::to_string(total);
    if (language == SummaryPromptLanguage::english) {
        prompt += "Extract 2-3 distinct, concrete facts from PDF page group " + g + "/" + n +
                  ". Prefer rights, obligations, conditions and actions over publication dates or generic descriptions.";
    } else {
        // Both Chinese variants share this text.
        prompt += "从 PDF 第 " + g + "/" + n + " 组页面提取 2–3 条不同的具体要点。优先保留权利、义务、条件和处理方式，不要只写发布日期或笼统介绍。";
    }
    prompt += "\nFor each fact return its original page and a short exact quote. Do not infer facts. Output only one JSON object: ";
    prompt += pdfJSONExample;
    prompt += "\n\n--- PDF SOURCE ---\n";
    prompt += source;
    prompt += "\n--- END PDF SOURCE ---";
    return prompt;
}

// Second stage: writes the summary from the collected facts, without the PDF source. Page and
// quote must therefore be carried over from the facts, as the model has no pages here to quote
// from.
std::string buildPDFSynthesisPrompt(std::string_view facts, SummaryPromptLanguage language,
                                    const std::optional<std::string>& retryReason) {
    std::string prompt(noThink);
    if (language == SummaryPromptLanguage::english) {
        prompt += "Write a substantive 4-6 sentence, roughly 100-220 word summary from the verified facts. First state what "
                  "the whole document is about and its scope; then cover its most important themes from different page "
                  "groups. Do not start with a narrow example, publication date, or a list of unrelated facts.";
    } else {
        prompt += "请根据已核对原文的要点，写 4–6 句、约 150–250 字的摘要。第一句先概括整篇文档的主题、对象和范围，再按重要性说明不同页段的核心内容；不要以单个功能、设备参数、发布日期或零散事实开头。";
    }
    prompt += "\n";
    // Added only on a repeated attempt, between the instruction and the rules, so a first prompt
    // contains no mention of a failure.
    if (retryReason) {
        prompt += "Previous synthesis failed validation: ";
        prompt += *retryReason;
        prompt += ". Start again from the facts.\n";
    }
    prompt += "Only use the facts below. Preserve each sentence's original page and exact quote. Output only one JSON object: ";
    prompt += pdfJSONExample;
    prompt += "\n\n--- VERIFIED PDF FACTS ---\n";
    prompt += facts;
    prompt += "\n--- END VERIFIED FACTS ---";
    return prompt;
}

// Joins two sets of notes into one request, `first` ahead of `second` with a blank line between.
// Quotes must be kept word for word, because a paraphrased quote could no longer be found on its
// page.
std::string buildPDFCombinationPrompt(std::string_view first, std::string_view second) {
    std::string prompt(noThink);
    prompt += "Combine these PDF notes, remove repetition, keep the most important facts with their original page numbers "
              "and exact quotes. Do not invent or paraphrase quotes.\n\n";
    prompt += first;
    prompt += "\n\n";
    prompt += second;
    return prompt;
}

}  // namespace tessaril::summaries

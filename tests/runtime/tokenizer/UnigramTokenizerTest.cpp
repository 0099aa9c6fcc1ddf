// A Unigram tokenizer in XLM-R's tokenizer.json layout, built from a SentencePiece model that
// tests/tools/unigram_xlmr_fixture.py trains with Debian's python3-sentencepiece; ids are compared with
// SentencePiece's own.

#include <gtest/gtest.h>

#include "runtime/tokenizer/Tokenizer.hpp"
#include "tests/runtime/tokenizer/TestSupport.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::tokenizer {
namespace {

class UnigramTokenizer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new tessaril::test::TempDir("tessaril-unigram");
        const int status = test::runProgram({"/usr/bin/python3",
                                             (test::sourceDir() / "tests/tools/unigram_xlmr_fixture.py").string(),
                                             folder_->path().string()});
        ASSERT_EQ(status, 0) << "the SentencePiece fixture script failed";
        tokenizer_ = Tokenizer::loadFromFolder(folder_->path());
        corpus_ = nlohmann::json::parse(tessaril::test::readFile(*folder_ / "corpus.json")).get<std::vector<std::string>>();
        expected_ = nlohmann::json::parse(tessaril::test::readFile(*folder_ / "expected.json"));
    }
    static void TearDownTestSuite() {
        tokenizer_.reset();
        delete folder_;
        folder_ = nullptr;
    }

    static tessaril::test::TempDir* folder_;
    static std::shared_ptr<Tokenizer> tokenizer_;
    static std::vector<std::string> corpus_;
    static nlohmann::json expected_;
};

tessaril::test::TempDir* UnigramTokenizer::folder_ = nullptr;
std::shared_ptr<Tokenizer> UnigramTokenizer::tokenizer_;
std::vector<std::string> UnigramTokenizer::corpus_;
nlohmann::json UnigramTokenizer::expected_;

TEST_F(UnigramTokenizer, EncodesLikeSentencePiece) {
    ASSERT_TRUE(tokenizer_);
    const auto& ids = expected_["ids"];
    ASSERT_EQ(ids.size(), corpus_.size());
    for (std::size_t k = 0; k < corpus_.size(); ++k) {
        EXPECT_EQ(tokenizer_->encode(corpus_[k]), ids[k].get<std::vector<TokenId>>()) << "text #" << k << ": " << corpus_[k];
    }
}

TEST_F(UnigramTokenizer, DecodesLikeSentencePiece) {
    ASSERT_TRUE(tokenizer_);
    const TokenId unk = *tokenizer_->unknownTokenId();
    for (std::size_t k = 0; k < corpus_.size(); ++k) {
        const auto ids = expected_["ids"][k].get<std::vector<TokenId>>();
        if (std::find(ids.begin(), ids.end(), unk) != ids.end()) continue;  // SentencePiece writes " ⁇ " for those
        EXPECT_EQ(tokenizer_->decode(ids, /*skipSpecialTokens=*/true), expected_["decoded"][k].get<std::string>());
    }
    const auto ids = tokenizer_->encode("The quick brown fox.");
    EXPECT_EQ(tokenizer_->decode(ids, false), "<s> The quick brown fox.</s>");
}

TEST_F(UnigramTokenizer, SpecialTokensAndPostProcessing) {
    ASSERT_TRUE(tokenizer_);
    EXPECT_EQ(tokenizer_->bosTokenId(), 0);
    EXPECT_EQ(tokenizer_->padTokenId(), 1);
    EXPECT_EQ(tokenizer_->eosTokenId(), 2);
    EXPECT_EQ(tokenizer_->unknownTokenId(), 3);
    EXPECT_EQ(tokenizer_->eosToken(), "</s>");
    const auto mask = tokenizer_->tokenToId("<mask>");
    ASSERT_TRUE(mask);
    EXPECT_EQ(*mask + 1u, tokenizer_->vocabularySize());

    const auto with = tokenizer_->encode("The quick brown fox.", true);
    const auto without = tokenizer_->encode("The quick brown fox.", false);
    ASSERT_EQ(with.size(), without.size() + 2);
    EXPECT_EQ(with.front(), 0);
    EXPECT_EQ(with.back(), 2);
    EXPECT_TRUE(std::equal(without.begin(), without.end(), with.begin() + 1));
    EXPECT_EQ(tokenizer_->encode("", true), (std::vector<TokenId>{0, 2}));
    EXPECT_TRUE(tokenizer_->encode("", false).empty());

    // "<mask>" strips the space on its left; the text around it is pre-tokenised on its own.
    const auto masked = tokenizer_->encode("The <mask> fox", false);
    std::vector<TokenId> expected = tokenizer_->encode("The", false);
    expected.push_back(*mask);
    const auto fox = tokenizer_->encode("fox", false);
    expected.insert(expected.end(), fox.begin(), fox.end());
    EXPECT_EQ(masked, expected);
    // Special tokens typed in the text are matched before anything else.
    EXPECT_EQ(tokenizer_->encode("</s>", false), (std::vector<TokenId>{2}));
}

TEST_F(UnigramTokenizer, HasNoChatTemplate) {
    ASSERT_TRUE(tokenizer_);
    EXPECT_FALSE(tokenizer_->hasChatTemplate());
    try {
        tokenizer_->applyChatTemplate(TemplateJson::array({{{"role", "user"}, {"content", "hi"}}}));
        FAIL() << "expected missingChatTemplate";
    } catch (const TokenizerError& error) {
        EXPECT_EQ(error.kind(), TokenizerError::Kind::missingChatTemplate);
    }
}

TEST_F(UnigramTokenizer, StreamDecodingMatchesDecode) {
    ASSERT_TRUE(tokenizer_);
    for (const auto& text : corpus_) {
        const auto ids = tokenizer_->encode(text);
        for (bool skip : {false, true}) {
            auto stream = tokenizer_->streamDecoder(skip);
            std::string streamed;
            for (TokenId id : ids) streamed += stream.push(id);
            streamed += stream.finish();
            EXPECT_EQ(streamed, tokenizer_->decode(ids, skip)) << text;
        }
    }
}

}  // namespace
}  // namespace tessaril::tokenizer

/*
 * Checks the way from a failed service reply to the text shown for it. serviceErrorCode takes the
 * code out of the JSON body, serviceErrorKey turns status and code into a text key, and the tables
 * must hold a text for that key in English and both Chinese scripts. A body without a usable code
 * gives nullopt, which leaves the choice to the status.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "localization/L10n.hpp"
#include "speech/reading/ReadingServiceErrors.hpp"

namespace tessaril::speech {
namespace {

TEST(ReadingServiceErrors, CodeFirstThenStatus) {
    struct Case {
        int status;
        std::optional<std::string> code;
        const char* key;
    };
    // A known code wins over the status: 500 with SHUTTING_DOWN reads as unavailable, while 500
    // with an unknown code reads as failed. An unknown code falls through to the status, so
    // VOICE_ACTIVATION_FAILED gives unavailable with 503 and failed with 500. Codes match by exact
    // case: "busy" counts as unknown, and with 429 it is the status that gives the busy text.
    const std::vector<Case> cases{
        {422, "INVALID_VOICE", "read.service.invalidVoice"},
        {404, "VOICE_NOT_FOUND", "read.service.invalidVoice"},
        {409, "VOICE_REQUIRED", "read.service.invalidVoice"},
        {503, "MODEL_NOT_READY", "read.service.unavailable"},
        {500, "SHUTTING_DOWN", "read.service.unavailable"},
        {409, "BUSY", "read.service.busy"},
        {425, "SEGMENT_NOT_READY", "read.service.busy"},
        {500, "DISK_FULL", "error.diskFull"},
        {429, std::nullopt, "read.service.busy"},
        {408, std::nullopt, "read.service.busy"},
        {503, std::nullopt, "read.service.unavailable"},
        {409, "ALREADY_CONFIGURED", "read.service.failed"},
        {503, "VOICE_ACTIVATION_FAILED", "read.service.unavailable"},
        {500, "VOICE_ACTIVATION_FAILED", "read.service.failed"},
        {404, "NOT_FOUND", "read.service.failed"},
        {403, "FILE_ACCESS_DENIED", "read.service.failed"},
        {500, "busy", "read.service.failed"},
        {429, "busy", "read.service.busy"},
        {0, std::nullopt, "read.service.failed"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(serviceErrorKey(c.status, c.code), c.key) << c.status << " " << c.code.value_or("(none)");
}

TEST(ReadingServiceErrors, CodeComesOnlyFromTheErrorEnvelope) {
    EXPECT_EQ(serviceErrorCode(R"({"error":{"code":"BUSY","message":"x","retryable":true}})"), "BUSY");
    EXPECT_EQ(serviceErrorCode(""), std::nullopt);
    EXPECT_EQ(serviceErrorCode("Service Unavailable"), std::nullopt);
    // The code has to be a string inside an object named "error"; a code at the top level, a
    // number or a bare string in its place counts as no code.
    EXPECT_EQ(serviceErrorCode(R"({"code":"BUSY"})"), std::nullopt);
    EXPECT_EQ(serviceErrorCode(R"({"error":{"code":7}})"), std::nullopt);
    EXPECT_EQ(serviceErrorCode(R"({"error":"BUSY"})"), std::nullopt);
    // A 503 whose body is not JSON reads as unavailable.
    EXPECT_EQ(serviceErrorKey(503, serviceErrorCode("<html>")), "read.service.unavailable");
}

TEST(ReadingServiceErrors, EveryTextIsInEveryTable) {
    for (const char* key : {"read.service.invalidVoice", "read.service.unavailable", "read.service.busy",
                            "read.service.failed", "read.service.timeout", "error.diskFull"}) {
        for (const char* code : {"en", "zh-Hans", "zh-Hant"}) {
            const std::string text = L10n::localizedString(key, code);
            // A text equal to its key counts as untranslated.
            EXPECT_NE(text, key) << key << " in " << code;
            EXPECT_FALSE(text.empty());
        }
    }
}

// The reader's own status and error texts are Chinese source texts used as keys: each one reads in English
// and in Traditional Chinese rather than showing the Simplified key.
TEST(ReadingServiceErrors, TheReaderOwnTextsAreTranslated) {
    const std::vector<std::string> texts{
        "TTS Service 尚未连接。", "TTS Service 暂时不可用。", "TTS Service 正在退出，等待重启。",
        "正在下载本地语音模型…", "正在准备本地语音服务…", "TTS 模型下载失败。", "等待 TTS 模型下载超时。",
        "Tessaril 下载中心尚未准备好，请稍后重试。", "TTS 模型加载失败。", "等待 TTS 模型就绪超时。",
        "找不到内置参考音色文件。", "正在加载本地语音模型…", "PDF 正文超过 TTS Service 支持的 64 MiB 上限。",
        "正在生成语音并缓冲…", "TTS 音频格式与播放器不匹配。", "语音播放器尚未准备好。", "无法解码 TTS 音频段。",
        "TTS 音频声道与播放器不匹配。", "无法创建 TTS 音频格式。", "正在等待下一段语音…", "已暂停",
        "正在检查本地语音模型…", "当前位置之后没有可朗读的正文。", "模型下载已暂停，可继续下载后朗读。",
    };
    for (const auto& text : texts) {
        EXPECT_NE(L10n::localizedString(text, "en"), text) << text;
        // The Traditional text has to differ from its source in at least one character, so a new
        // entry written the same way in both scripts would fail here.
        EXPECT_NE(L10n::localizedString(text, "zh-Hant"), text) << text;
    }
}

}  // namespace
}  // namespace tessaril::speech

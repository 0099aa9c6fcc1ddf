#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "assistant/tools/AssistantToolDispatcher.hpp"
#include "tests/assistant-tools/ToolTestHost.hpp"

namespace tessaril::test {

// Starts one tool call on the host's main loop, as the tool server hands it over; the future holds the
// reply. Without `access` the caller keeps its access throughout.
inline std::future<assistant::AIJSON> startToolCall(ToolTestHost& host, assistant::AssistantToolDispatcher& dispatcher,
                                                    const std::string& tool, assistant::AIJSON arguments,
                                                    std::function<bool()> access = {}) {
    auto promise = std::make_shared<std::promise<assistant::AIJSON>>();
    auto answer = promise->get_future();
    if (!access) access = [] { return true; };
    assistant::AIJSON request(assistant::AIJSON::Object{{"tool", tool}, {"arguments", std::move(arguments)}});
    host.loop.post([&dispatcher, request, access, promise] {
        dispatcher.handleAssistantToolRequest(
            request, access, [promise](assistant::AIJSON result) { promise->set_value(std::move(result)); });
    });
    return answer;
}

// The reply, or the text "no answer" when none came within 30 seconds.
inline assistant::AIJSON awaitToolReply(std::future<assistant::AIJSON>& answer) {
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return assistant::AIJSON("no answer");
    return answer.get();
}

inline assistant::AIJSON callTool(ToolTestHost& host, assistant::AssistantToolDispatcher& dispatcher,
                                  const std::string& tool, assistant::AIJSON arguments,
                                  std::function<bool()> access = {}) {
    auto answer = startToolCall(host, dispatcher, tool, std::move(arguments), std::move(access));
    return awaitToolReply(answer);
}

// A string member of a reply, or "" when it is missing or not a string.
inline std::string replyText(const assistant::AIJSON& result, const char* key) {
    const std::string* text = result.value(key).stringValue();
    return text ? *text : "";
}

// Whether no document operation of the assistant is marked as running (read on the main loop).
inline bool documentOperationMarkerFree(ToolTestHost& host, const assistant::AssistantToolDispatcher& dispatcher) {
    return host.loop.sync([&] { return !dispatcher.aiDocumentOperationID().has_value(); });
}

}  // namespace tessaril::test

/*
 * Turns each failure of a model download into one line for the user: a case is mapped to its key
 * and looked up in the interface language, while a hub's refusal fills a template with the model
 * id and the status.
 */
#include "models/ModelSourceError.hpp"

#include <vector>

namespace tessaril::models {

const char* ModelSourceError::descriptionKey(Case value) {
    switch (value) {
    case Case::catalogUnavailable: return "模型下载清单不可用，请更新应用后重试。";
    case Case::noAvailableSource: return "两个下载源均暂不可用，请检查网络后重试。";
    case Case::invalidResponse: return "下载源返回的数据不完整，请稍后重试。";
    case Case::checksum: return "下载文件未通过校验，请重新下载。";
    case Case::unsafePath: return "模型目录不安全，已停止操作。";
    case Case::busy: return "正在切换模型来源，请稍后再试。";
    }
    return "";
}

ModelSourceError::ModelSourceError(Case value) : value_(value) {}

std::string ModelSourceError::localizedDescription() const { return localizedText(descriptionKey(value_)); }

std::string hubRefusalMessage(long status, const std::string& modelID) {
    // The positions matter: the model id comes first and the status second, both for choosing the
    // template and for filling it.
    const std::vector<std::string> arguments{modelID, std::to_string(status)};
    return L10n::fillPlaceholders(L10n::localizedTemplate("models.hubRefused", L10n::currentLanguageCode(), arguments),
                                  arguments);
}

std::string HubAccessRefusedError::localizedDescription() const { return hubRefusalMessage(status_, modelID_); }

}  // namespace tessaril::models

#pragma once

#include "localization/L10n.hpp"

namespace tessaril {

// Leaving the shown document was refused: its view declined, or the note changed while it was saved.
class DetailNavigationError final : public TessarilLocalizedError {
public:
    enum class Case { noteChangedDuringSave };
    explicit DetailNavigationError(Case errorCase = Case::noteChangedDuringSave) : case_(errorCase) {}
    Case errorCase() const { return case_; }  // test seam
    std::string localizedDescription() const override {
        return L10n::localizedString("Markdown 内容在保存期间又发生了变化，请稍后重试跳转。", L10n::currentLanguageCode());
    }

private:
    Case case_;
};

}  // namespace tessaril

#pragma once

#include <cstdint>
#include <string>

#include "localization/L10n.hpp"

// Errors of the vault store that stand beside VaultStore (the store's own nested errors are declared in
// VaultStore.hpp). Each description is looked up anew in the current interface language; the Simplified
// Chinese sentence is both the lookup key and the fallback.
namespace tessaril {

// The outcome of the tag-name check; also thrown (as TagNameIssueError).
enum class TagNameIssue { empty, tooLong, invalidCharacters, duplicate };

std::string localizedDescription(TagNameIssue issue);

class TagNameIssueError : public TessarilLocalizedError {
public:
    explicit TagNameIssueError(TagNameIssue issue) : issue_(issue) {}
    TagNameIssue issue() const { return issue_; }
    std::string localizedDescription() const override { return tessaril::localizedDescription(issue_); }

private:
    TagNameIssue issue_;
};

// A graph group name that is empty after trimming or longer than 80 characters.
class GraphCollectionError : public TessarilLocalizedError {
public:
    enum class Case { invalidName };
    explicit GraphCollectionError(Case errorCase = Case::invalidName) : case_(errorCase) {}
    Case errorCase() const { return case_; }
    std::string localizedDescription() const override;

private:
    Case case_;
};

}  // namespace tessaril

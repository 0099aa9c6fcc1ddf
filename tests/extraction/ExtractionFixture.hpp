#pragma once

// A real vault (tests/vault-index fixture) plus helpers to place an item's file and run the pipeline.

#include <fstream>

#include "extraction/DocumentParsing.hpp"
#include "extraction/NativeDocumentPipeline.hpp"
#include "tests/vault-index/IndexFixture.hpp"

namespace tessaril::test {

class ExtractionFixture : public IndexFixture {
protected:
    // Adds a live item named `name` whose managed file holds `bytes`; returns its id.
    std::string addFileItem(const std::string& id, const std::string& name, const std::string& bytes,
                            std::int64_t contentVersion = 1) {
        addItem(id, name, contentVersion);
        const auto file = store->itemFileURL(id);
        std::filesystem::create_directories(file.parent_path());
        writeFile(file, bytes);
        return id;
    }
    std::string addFileItemCopying(const std::string& id, const std::string& name, const std::filesystem::path& source) {
        return addFileItem(id, name, readFile(source));
    }
    VaultItem item(const std::string& id) { return store->fetchItem(id); }
    extraction::NativeDocumentPipeline& pipeline() {
        if (!pipeline_)
            pipeline_ = std::make_unique<extraction::NativeDocumentPipeline>(
                *store, extraction::DocumentParserRegistry::standard());
        return *pipeline_;
    }
    std::int64_t runCount(const std::string& itemID) {
        return value<std::int64_t>("SELECT COUNT(*) FROM parser_runs WHERE item_id = ?", itemID);
    }
    void TearDown() override {
        pipeline_.reset();
        IndexFixture::TearDown();
    }

private:
    std::unique_ptr<extraction::NativeDocumentPipeline> pipeline_;
};

}  // namespace tessaril::test

// Replays the fuzz seed corpus in every build: each file decodes or fails without crashing, and
// files named ok-* / bad-* must decode / fail.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/record.hpp"

TEST(CatalogueCorpus, EverySeedDecodesOrFailsAsItsNameSays) {
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(VELMORA_CATALOGUE_CORPUS)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        const std::string name = entry.path().filename().string();
        auto result = velmora::decode_catalogue(content.str());
        if (name.rfind("ok-", 0) == 0) {
            EXPECT_TRUE(result.has_value()) << name << ": " << result.error();
        } else if (name.rfind("bad-", 0) == 0) {
            EXPECT_FALSE(result.has_value()) << name;
        }
    }
    EXPECT_GT(files, 0u);
}

// SHA-512 and SHA-256 of a whole file in one pass, as published in the catalogue.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace velmora::tools {

struct FileDigests {
    std::uint64_t size = 0;  // bytes actually hashed
    std::string sha512;      // lower-case hex
    std::string sha256;      // lower-case hex
};

Result<FileDigests, std::string> digest_file(const std::filesystem::path& path);

}  // namespace velmora::tools

// Streams the file once through the engine's two hashers, SHA-512 and SHA-256.
#include "file_digest.hpp"

#include <cstddef>
#include <memory>
#include <vector>

#include "digest/file_hashing.hpp"
#include "digest/hasher.hpp"
#include "files/files.hpp"

namespace velmora::tools {

namespace {
// Bytes read per step.
constexpr std::size_t READ_SIZE = std::size_t{1} << 20;
}  // namespace

Result<FileDigests, std::string> digest_file(const std::filesystem::path& path) {
    std::error_code ec;
    // The error_code overloads do not throw; a failed query counts as not regular. The second
    // query only picks the message, telling a missing path from, say, a directory.
    if (!std::filesystem::is_regular_file(path, ec)) {
        if (!std::filesystem::exists(path, ec)) return fail(path.string() + ": no such file");
        return fail(path.string() + ": not a regular file");
    }
    auto file = File::open_read(path);
    if (!file) return fail(path.string() + ": cannot open: " + file.error().text);
    file->advise_sequential();

    auto sha512 = make_hasher(DigestAlgorithm::Sha512);
    auto sha256 = make_hasher(DigestAlgorithm::Sha256);
    if (!sha512 || !sha256) return fail(std::string("cannot set up the digests"));

    FileDigests out;
    std::vector<std::byte> buf(READ_SIZE);
    // Borrowed pointers: sha512 and sha256 keep ownership and must live until both digests are
    // finished.
    Hasher* const hashers[] = {sha512.get(), sha256.get()};
    // Both hashers are fed from the same read, so the two digests describe the same bytes.
    auto hashed = hash_file_blocks(*file, buf, hashers, {});
    if (!hashed) return fail(path.string() + ": read error: " + hashed.error().text);
    // The size comes from the hashing pass and not from a separate size query, so it matches the
    // digests even if the file changed after the check above.
    out.size = *hashed;
    auto d512 = sha512->finish_hex();
    auto d256 = sha256->finish_hex();
    if (!d512) return fail(path.string() + ": " + d512.error());
    if (!d256) return fail(path.string() + ": " + d256.error());
    out.sha512 = std::move(d512.value());
    out.sha256 = std::move(d256.value());
    return out;
}

}  // namespace velmora::tools

// The file layer on Windows: CreateFileW and friends on wide paths, always in the "\\?\" form so
// that paths longer than MAX_PATH work; errors carry FormatMessageW's text in UTF-8.
#include "files/files.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/windows_text.hpp"

namespace velmora {

namespace {

HANDLE handle_of(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// The path in the "\\?\" form that lifts the MAX_PATH limit. That form is taken literally, so
// the path is made absolute and normalised first (separators, "." and "..").
std::wstring long_path(const std::filesystem::path& p) {
    const std::wstring in = p.wstring();
    if (in.rfind(L"\\\\?\\", 0) == 0) return in;
    std::wstring full(std::max<std::size_t>(in.size() + MAX_PATH, MAX_PATH), L'\0');
    for (int round = 0; round < 4; ++round) {
        const DWORD n = ::GetFullPathNameW(in.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (n == 0) return in;  // leave it to the call to report
        if (n < full.size()) {
            full.resize(n);
            break;
        }
        full.resize(n + 1);
    }
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share
    return L"\\\\?\\" + full;
}

IoError last_error() { return IoError::from_os_error(static_cast<int>(::GetLastError())); }

Result<std::intptr_t, IoError> open(const std::filesystem::path& p, DWORD access, DWORD share, DWORD disposition,
                                    DWORD flags) {
    const std::wstring name = long_path(p);
    HANDLE h = ::CreateFileW(name.c_str(), access, share, nullptr, disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(last_error());
    return reinterpret_cast<std::intptr_t>(h);
}

// Every open shares everything, as POSIX files do: the engine renames and deletes files it holds
// open (the resume record while it is locked, the combined file while it is cut), opens a second
// handle on a file it writes (reading back a prefix, putting part 0 back after a failure), and a
// second job must reach the record's lock to be told another one holds it. Other programs that
// open the final file without sharing are what make a rename fail.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// One ReadFile or WriteFile moves at most this much (its count is 32-bit).
constexpr std::size_t MAX_IO = std::size_t{1} << 30;

}  // namespace

IoError IoError::from_os_error(int code) {
    const Kind kind = code == ERROR_NOT_SAME_DEVICE ? Kind::CrossDevice : Kind::Other;
    return {kind, code, windows::error_text(static_cast<DWORD>(code))};
}

Result<File, IoError> File::open_read(const std::filesystem::path& p) {
    // A folder cannot be opened without FILE_FLAG_BACKUP_SEMANTICS: it is refused here.
    auto h = open(p, GENERIC_READ, SHARE_ALL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN);
    if (!h) return fail(std::move(h.error()));
    return File(*h);
}

Result<File, IoError> File::create_truncate(const std::filesystem::path& p) {
    auto h = open(p, GENERIC_WRITE, SHARE_ALL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    if (!h) return fail(std::move(h.error()));
    return File(*h);
}

Result<File, IoError> File::open_append(const std::filesystem::path& p) {
    // Full write access (cutting the file needs it) and the position at the end: this program is
    // the only writer of its files, so writes stay at the end as with O_APPEND, and truncate()
    // below moves the position back with the end.
    auto h = open(p, GENERIC_WRITE, SHARE_ALL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (!h) return fail(std::move(h.error()));
    File f(*h);
    LARGE_INTEGER zero{};
    if (!::SetFilePointerEx(handle_of(f.handle_), zero, nullptr, FILE_END)) return fail(last_error());
    return f;
}

// Not offered here (FILE_FLAG_NO_BUFFERING would be the way): writes go through the cache.
Result<File, IoError> File::open_append_uncached(const std::filesystem::path&) {
    return fail(IoError{IoError::Kind::Unsupported, 0, "no uncached writes"});
}

Result<File, IoError> File::open_or_create(const std::filesystem::path& p) {
    auto h = open(p, GENERIC_READ | GENERIC_WRITE, SHARE_ALL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    if (!h) return fail(std::move(h.error()));
    return File(*h);
}

Result<std::size_t, IoError> File::read(std::byte* buf, std::size_t len) {
    DWORD got = 0;
    if (!::ReadFile(handle_of(handle_), buf, static_cast<DWORD>(std::min(len, MAX_IO)), &got, nullptr)) {
        return fail(last_error());
    }
    return static_cast<std::size_t>(got);
}

Result<void, IoError> File::write_all(const std::byte* buf, std::size_t len) {
    while (len > 0) {
        DWORD put = 0;
        if (!::WriteFile(handle_of(handle_), buf, static_cast<DWORD>(std::min(len, MAX_IO)), &put, nullptr)) {
            return fail(last_error());
        }
        if (put == 0) return fail(IoError::write_zero());
        buf += put;
        len -= put;
    }
    return {};
}

Result<std::size_t, IoError> File::copy_from(File&, std::size_t) {
    // Windows copies whole files in the kernel (CopyFileEx), not ranges between open handles.
    return fail(IoError{IoError::Kind::Unsupported, 0, "no in-kernel copy"});
}

Result<void, IoError> File::close() {
    if (handle_ == NO_HANDLE) return {};
    HANDLE h = handle_of(std::exchange(handle_, NO_HANDLE));
    if (!::CloseHandle(h)) return fail(last_error());
    return {};
}

Result<void, IoError> File::seek(std::uint64_t offset) {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!::SetFilePointerEx(handle_of(handle_), to, nullptr, FILE_BEGIN)) return fail(last_error());
    return {};
}

void File::advise_sequential() {}  // files are opened for reading with FILE_FLAG_SEQUENTIAL_SCAN

// Windows has no call that starts a file's write-back without waiting for it; the final sync
// does all of it.
void File::start_writeback(std::uint64_t, std::uint64_t) const {}

Result<void, IoError> File::write_out(std::uint64_t, std::uint64_t) const { return {}; }

Result<void, IoError> File::sync() const {
    if (!::FlushFileBuffers(handle_of(handle_))) return fail(last_error());
    return {};
}

Result<void, IoError> File::truncate(std::uint64_t length) {
    // SetEndOfFile cuts at the position, so the position moves there and back; a position beyond
    // the new end comes back to the end (what appending after a cut expects).
    HANDLE h = handle_of(handle_);
    LARGE_INTEGER zero{};
    LARGE_INTEGER was{};
    if (!::SetFilePointerEx(h, zero, &was, FILE_CURRENT)) return fail(last_error());
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(length);
    if (!::SetFilePointerEx(h, to, nullptr, FILE_BEGIN) || !::SetEndOfFile(h)) return fail(last_error());
    if (static_cast<std::uint64_t>(was.QuadPart) < length) return seek(static_cast<std::uint64_t>(was.QuadPart));
    return {};
}

Result<void, IoError> File::rewrite(std::string_view bytes) {
    if (auto t = truncate(0); !t) return t;
    if (auto s = seek(0); !s) return s;
    return write_all(bytes);
}

Result<void, IoError> File::try_lock_exclusive() {
    // A byte-range lock over every possible byte; it belongs to this handle, so a second handle
    // in this same process is refused too, and it goes with the handle.
    OVERLAPPED from_start{};
    if (::LockFileEx(handle_of(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                     &from_start)) {
        return {};
    }
    const DWORD err = ::GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) {
        return fail(IoError{IoError::Kind::Locked, static_cast<int>(err), windows::error_text(err)});
    }
    return fail(IoError::from_os_error(static_cast<int>(err)));
}

Result<bool, IoError> File::is_at(const std::filesystem::path& p) const {
    BY_HANDLE_FILE_INFORMATION mine{};
    if (!::GetFileInformationByHandle(handle_of(handle_), &mine)) return fail(last_error());
    auto h = open(p, FILE_READ_ATTRIBUTES, SHARE_ALL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (!h) {
        const auto code = static_cast<DWORD>(h.error().code);
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return false;
        return fail(std::move(h.error()));
    }
    const File other(*h);  // closed on return
    BY_HANDLE_FILE_INFORMATION there{};
    if (!::GetFileInformationByHandle(handle_of(other.handle_), &there)) return fail(last_error());
    return mine.dwVolumeSerialNumber == there.dwVolumeSerialNumber && mine.nFileIndexHigh == there.nFileIndexHigh &&
           mine.nFileIndexLow == there.nFileIndexLow;
}

Result<std::optional<std::uint64_t>, IoError> length_if_present(const std::filesystem::path& p) {
    const std::wstring name = long_path(p);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::optional<std::uint64_t>{};
        return fail(IoError::from_os_error(static_cast<int>(err)));
    }
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return fail(IoError::from_os_error(ERROR_ACCESS_DENIED));
    return std::optional<std::uint64_t>{(static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow};
}

Result<std::uint64_t, IoError> file_length(const std::filesystem::path& p) {
    const std::wstring name = long_path(p);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) return fail(last_error());
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return fail(IoError::from_os_error(ERROR_ACCESS_DENIED));
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

Result<void, IoError> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails with ERROR_NOT_SAME_DEVICE,
    // which the caller answers by copying. A target that another program holds open fails here
    // (sharing violation or access denied) and stays as it is.
    const std::wstring a = long_path(from);
    const std::wstring b = long_path(to);
    if (!::MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail(last_error());
    return {};
}

namespace {

// The rename with POSIX semantics (Windows 10 1607 and later, NTFS): `to` may be open in this
// process, as the locked resume record is; its handle keeps the replaced file. The build targets
// Windows 10 in general (_WIN32_WINNT 0x0A00), where the headers leave out this class and the
// flags: they are spelt out here as the system defines them.
constexpr auto RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);  // FileRenameInfoEx
constexpr DWORD RENAME_REPLACE_IF_EXISTS = 0x1;                              // FILE_RENAME_FLAG_...
constexpr DWORD RENAME_POSIX_SEMANTICS = 0x2;

// FILE_RENAME_INFO with its first member as the flags word of FileRenameInfoEx.
struct RenameInfoEx {
    DWORD flags;
    HANDLE root_directory;
    DWORD file_name_length;  // bytes, without the terminating zero
    WCHAR file_name[1];
};

bool rename_posix_semantics(const std::wstring& from, const std::wstring& to) {
    HANDLE h = ::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, SHARE_ALL, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const std::size_t name_bytes = to.size() * sizeof(wchar_t);
    // The structure ends in the name; whole words keep it aligned.
    std::vector<std::uint64_t> storage((sizeof(RenameInfoEx) + name_bytes + sizeof(wchar_t)) / 8 + 1);
    auto* info = reinterpret_cast<RenameInfoEx*>(storage.data());
    info->flags = RENAME_POSIX_SEMANTICS | RENAME_REPLACE_IF_EXISTS;
    info->root_directory = nullptr;
    info->file_name_length = static_cast<DWORD>(name_bytes);
    std::memcpy(info->file_name, to.c_str(), name_bytes + sizeof(wchar_t));
    const BOOL renamed = ::SetFileInformationByHandle(h, RENAME_INFO_EX, info,
                                                      static_cast<DWORD>(storage.size() * sizeof(std::uint64_t)));
    ::CloseHandle(h);
    return renamed != FALSE;
}

}  // namespace

Result<void, IoError> rename_replace_held(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Older systems and other file systems (FAT, network shares) refuse it: the plain
    // replacing move is the fallback, which works there whenever nothing else holds `to` open.
    if (rename_posix_semantics(long_path(from), long_path(to))) return {};
    return rename_replace(from, to);
}

Result<void, IoError> sync_directory(const std::filesystem::path& dir) {
    // Windows offers no sync of a folder's entries. MOVEFILE_WRITE_THROUGH (rename_replace above)
    // does not make a rename durable: it only waits for the copy of a copy-and-delete move. NTFS
    // logs the rename and writes that log lazily, so a crash just after can still undo it.
    // Nothing here can flush it; only a folder that is not there is reported.
    const std::wstring name = long_path(dir);
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return fail(last_error());
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return fail(IoError::from_os_error(ERROR_DIRECTORY));
    return {};
}

Result<std::uint64_t, IoError> available_space(const std::filesystem::path& dir) {
    const std::wstring name = long_path(dir);
    ULARGE_INTEGER for_caller{};
    if (!::GetDiskFreeSpaceExW(name.c_str(), &for_caller, nullptr, nullptr)) return fail(last_error());
    return static_cast<std::uint64_t>(for_caller.QuadPart);
}

void remove_quietly(const std::filesystem::path& p) {
    const std::wstring name = long_path(p);
    ::DeleteFileW(name.c_str());
}

}  // namespace velmora

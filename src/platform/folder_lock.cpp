/*
 * Keeps one exclusive flock per settings folder and derives that folder's bus name and its in-use
 * message. lock_folder creates the folder, opens the lock file and polls a non-blocking flock
 * until it succeeds or the wait runs out. The descriptor lives in the FolderLock, and closing it,
 * in the destructor or in a move assignment, is what releases the lock.
 */
#include "platform/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "kit/file.hpp"
#include "kit/hash.hpp"
#include "platform/paths.hpp"

namespace platform {
namespace {

// How often a waiting copy looks again: short beside a quitting copy's few
// seconds, long enough not to spin.
constexpr std::chrono::milliseconds kRetryEvery{50};

std::string os_failure(const std::filesystem::path& folder, int err) {
    return "Could not lock the settings folder " + folder.string() + ": " + kit::file::os_error_text(err);
}

}  // namespace

// The source is left at -1, so its destructor closes nothing.
FolderLock::FolderLock(FolderLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), folder_(std::move(other.folder_)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        // Closing the descriptor this object held releases its lock before it takes the other one.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        folder_ = std::move(other.folder_);
    }
    return *this;
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::string application_id_for(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(folder, ec);
    // A folder that cannot be resolved falls back to its lexically tidied form, so the same
    // spelling still gives the same id.
    if (ec) canonical = folder.lexically_normal();
    // "dir/" names the same folder as "dir".
    if (!canonical.has_filename() && canonical != canonical.root_path()) canonical = canonical.parent_path();
    // Only the first 16 hex digits of the digest are kept.
    return std::string(kAppIdentifier) + ".folder_" + kit::hash::sha256_hex(canonical.string()).substr(0, 16);
}

std::string folder_in_use_message(const std::filesystem::path& folder) {
    return "Another copy of Deskwright is running on " + folder.string() + ".";
}

std::expected<FolderLock, std::string> lock_folder(const std::filesystem::path& folder,
                                                   std::chrono::milliseconds wait) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(os_failure(folder, ec.value()));
    const std::filesystem::path file = folder / kFolderLockFileName;
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(os_failure(folder, errno));
    // The descriptor is wrapped at once, so every failing return below closes it.
    FolderLock lock(fd, folder);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // An interrupted call is retried at once.
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return std::unexpected(os_failure(folder, errno));
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::unexpected(folder_in_use_message(folder));
        // The sleep never passes the deadline, and a wait of 0 makes exactly one attempt before
        // reporting the folder in use.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kRetryEvery, deadline - now));
    }
    return lock;
}

}  // namespace platform

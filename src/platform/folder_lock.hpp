#pragma once
// One running copy per settings folder: an exclusive lock on a file inside the
// folder, held for the life of the process. The kernel lets go of it when the
// process ends however it ends, so a crash never leaves a stale lock behind.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace platform {

// The lock file beside config.json. It is never removed: a copy that removed
// it while another waited on it would let the next copy lock a new file of the
// same name while the waiter held the old one.
inline constexpr const char* kFolderLockFileName = "deskwright.lock";

class FolderLock {
public:
    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();

    const std::filesystem::path& folder() const { return folder_; }

private:
    friend std::expected<FolderLock, std::string> lock_folder(const std::filesystem::path&,
                                                              std::chrono::milliseconds);
    FolderLock(int fd, std::filesystem::path folder) : fd_(fd), folder_(std::move(folder)) {}

    int fd_ = -1;
    std::filesystem::path folder_;
};

// The desktop app's name on the session bus for this folder: a second launch
// on the same folder hands over to the copy that holds the name, and a copy on
// another folder has a name of its own. "com.tallowby.deskwright.folder_" and
// 16 hex digits of the SHA-256 of the folder's canonical path.
std::string application_id_for(const std::filesystem::path& folder);

// "Another copy of Deskwright is running on DIR."
std::string folder_in_use_message(const std::filesystem::path& folder);

// Creates the folder when it is missing and takes the lock, trying again for
// up to `wait` while another process holds it (a copy that is still quitting).
// Errors: folder_in_use_message once the wait is over, or
// "Could not lock the settings folder DIR: <system error>". The descriptor is
// not inherited by programs the process starts, so a browser it opened never
// keeps the folder locked after it.
std::expected<FolderLock, std::string> lock_folder(const std::filesystem::path& folder,
                                                   std::chrono::milliseconds wait);

}  // namespace platform

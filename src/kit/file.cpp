/*
 * Reads whole files and replaces files atomically through POSIX calls, reporting each failure as
 * os_error_text. Fd closes its descriptor on every return path, and close() lets a caller check
 * the close itself. replace_atomically removes any stale temp file, has write_synced write and
 * sync a fresh one, and then renames it over the target.
 */
#include "kit/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace kit::file {
namespace {

// Owns a file descriptor.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports the outcome.
    int close() {
        int r = ::close(fd_);
        fd_ = -1;
        return r;
    }

private:
    int fd_;
};

std::expected<void, std::string> write_synced(const std::filesystem::path& temp, std::string_view bytes) {
    // With O_EXCL the open fails if `temp` exists, which is why replace_atomically unlinks it
    // first.
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(os_error_text(errno));
    std::size_t written = 0;
    // This loop retries short writes and EINTR until every byte is written.
    while (written < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        written += static_cast<std::size_t>(n);
    }
    // The data is synced before the rename, so the rename never puts at `path` a file whose
    // contents are not yet on the device.
    if (::fdatasync(fd.get()) != 0) return std::unexpected(os_error_text(errno));
    if (fd.close() != 0) return std::unexpected(os_error_text(errno));
    return {};
}

}  // namespace

std::string os_error_text(int err) {
    // For example, errno 2 gives "No such file or directory (os error 2)".
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::expected<std::string, std::string> read_all(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(os_error_text(errno));
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        // A read of 0 bytes marks end of file; an empty file yields "".
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

std::expected<void, std::string> replace_atomically(const std::filesystem::path& path,
                                                    const std::filesystem::path& temp, std::string_view bytes) {
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected(os_error_text(ec.value()));
    }
    // A leftover from an interrupted write is only ever our own temporary file.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error_text(errno));

    auto written = write_synced(temp, bytes);
    if (written) {
        (void)::chmod(temp.c_str(), 0600);
        // rename replaces `path` in one step, so readers see either the old file or the new one.
        if (::rename(temp.c_str(), path.c_str()) == 0) {
            (void)::chmod(path.c_str(), 0600);
            return {};
        }
        // errno is captured here, before the unlink below can overwrite it.
        written = std::unexpected(os_error_text(errno));
    }
    (void)::unlink(temp.c_str());
    return written;
}

}  // namespace kit::file

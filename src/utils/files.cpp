/*
 * Reads, checks and replaces files, reporting failures in the system's own words through os_error.
 * An atomic write starts in write_atomic, which settles the real target and the mode, and ends in
 * replace_file, which fills a temporary file and commits it. Links are resolved before that, so
 * the rename happens in the target's own folder.
 */
#include "utils/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelmo::files {

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::string os_error(const std::error_code& ec) {
    // Other categories number their errors in their own way, so strerror would describe an
    // unrelated error.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) return os_error(ec.value());
    return ec.message();
}

Status create_dirs(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return make_error(os_error(ec));
    // Success needs a folder that is really there; anything else at this point, even a failed
    // look, is reported as EEXIST.
    if (!std::filesystem::is_directory(dir, ec)) return make_error(os_error(EEXIST));
    return ok_status();
}

bool exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

Result<std::optional<std::string>> read_up_to(const std::filesystem::path& path, std::size_t limit) {
    PELMO_TRY(file, RegularFile::open(path));
    std::string content;
    bool over = false;
    auto read = file->read_to([&](std::string_view chunk) -> Status {
        // content never grows past limit, so the subtraction cannot wrap. With a limit of 10 and 8
        // bytes held, a chunk of 2 fits and one of 3 stops the reading.
        over = chunk.size() > limit - content.size();
        if (over) return make_error("over the limit");
        content.append(chunk);
        return ok_status();
    });
    // Tested before read, because the callback's error only serves to stop the reading and must
    // not reach the caller as a failure.
    if (over) return std::optional<std::string>();
    if (!read) return make_error(read.error());
    return std::optional<std::string>(std::move(content));
}

bool refuses_unnamed_files(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

Status write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error(os_error(errno));
        }
        // write may take fewer bytes than offered: after 4 of 10, the loop goes on with the
        // remaining 6.
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok_status();
}

Status set_executable(const std::filesystem::path& path, const ExecutableTexts& texts) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return make_error(texts.inspect + os_error(errno));
    if (::chmod(path.c_str(), 0755) != 0) return make_error(texts.mark + os_error(errno));
    return ok_status();
}

Result<std::filesystem::path> resolve_links(std::filesystem::path path) {
    // The cap ends link cycles. A chain of 39 links still resolves; one of 40 uses up every pass
    // and gives ELOOP.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        // Any lstat failure ends the walk without an error, leaving the caller to meet it when
        // using the path.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(path, ec);
        if (ec) return make_error(os_error(ec));
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return make_error(os_error(ELOOP));
}

Status write_atomic(const std::filesystem::path& path, std::string_view content, Links links) {
    std::filesystem::path target = path;
    if (links == Links::follow) {
        PELMO_TRY(resolved, resolve_links(path));
        target = *resolved;
    }
    // A file we may not write keeps its content and reports that, as an in-place write would; a
    // link still standing here is replaced like a missing file.
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
        return replace_file(target, content, 0666, ModeRule::less_umask);
    // Renaming over a FIFO or a device would take it from whoever uses it (the end of a link may
    // be a system file): refused with the reason a read gives.
    if (const int kind = not_regular_error(st.st_mode)) return make_error(os_error(kind));
    if (::access(target.c_str(), W_OK) != 0) return make_error(os_error(errno));
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits:
    // 0100644 becomes 0644.
    return replace_file(target, content, st.st_mode & 07777, ModeRule::exact);
}

Status replace_file(const std::filesystem::path& path, std::string_view content, unsigned mode, ModeRule rule) {
    PELMO_TRY(file, TempFile::create(path, mode, rule));
    PELMO_TRY(written, file->write(content));
    // Commit comes only after the whole content is written, so a failed write returns with the old
    // file still in place.
    return file->commit();
}

}  // namespace pelmo::files

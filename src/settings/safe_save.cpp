// Atomic replacement of a settings file (see safe_save.h).
#include "settings/safe_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Follows a path to the file it finally names, writes the new text to a temporary file beside it
// and renames that into place. safe_write_file resolves the path first, because the temporary has
// to lie in the folder of the resolved file, not in that of a link to it. Owner and group are
// carried over before the mode is set and the text written, and the data is flushed before the
// rename. Failures come back as false with a text in `reason`, if the caller passed one.
void set_reason(std::string* reason, const std::string& text) {
    if (reason) *reason = text;
}

// "/etc/a.ini" gives "/etc" and "a.ini" gives "."; "/a.ini" needs its own case, as the cut would
// leave an empty name.
std::string folder_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        // write may take fewer bytes than offered, so the loop moves on by what was taken. On
        // failure errno is left for the caller to read.
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

void carry_owner(const struct stat& old, int fd) {
    struct stat now{};
    if (::fstat(fd, &now) != 0) return;
    if (now.st_uid == old.st_uid && now.st_gid == old.st_gid) return;
    if (::fchown(fd, old.st_uid, old.st_gid) == 0) return;
    // An owner of -1 means unchanged. Changing both may be refused where the group alone is
    // allowed.
    if (now.st_gid != old.st_gid) (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
}

bool resolve_save_target(const std::string& path, std::string* target, std::string* reason) {
    if (path.empty()) {
        set_reason(reason, "empty file name");
        return false;
    }
    // A zero byte inside the name would end it early in the C calls below and so name another
    // file.
    if (path.size() > kSafeSaveMaxPath || path.find('\0') != std::string::npos) {
        set_reason(reason, "file name too long");
        return false;
    }
    std::string current = path;
    for (int hops = 0;; ++hops) {
        struct stat st{};
        if (::lstat(current.c_str(), &st) != 0) {
            // This also ends a link that points to a name not yet there: the save then creates
            // that file.
            if (errno == ENOENT) break;  // a new name
            set_reason(reason, std::strerror(errno));
            return false;
        }
        if (S_ISREG(st.st_mode)) break;
        if (!S_ISLNK(st.st_mode)) {
            set_reason(reason, "not a regular file");
            return false;
        }
        // Links at hops 0 to 39 are followed; a 41st is taken for a loop.
        if (hops >= 40) {
            set_reason(reason, std::strerror(ELOOP));
            return false;
        }
        std::vector<char> buffer(4096);
        const ssize_t n = ::readlink(current.c_str(), buffer.data(), buffer.size() - 1);
        if (n < 0) {
            set_reason(reason, std::strerror(errno));
            return false;
        }
        // readlink adds no terminating zero, so the length comes from its result.
        std::string link(buffer.data(), static_cast<size_t>(n));
        if (link.empty()) {
            set_reason(reason, "empty symbolic link");
            return false;
        }
        // A relative link counts from the folder the link is in: "/a/b" pointing to "c/d" gives
        // "/a/c/d".
        current = link[0] == '/' ? link : folder_of(current) + "/" + link;
        if (current.size() > 4000) {
            set_reason(reason, "file name too long");
            return false;
        }
    }
    if (target) *target = current;
    return true;
}

bool safe_write_file(const std::string& path, const std::string& text, std::string* reason) {
    std::string target;
    if (!resolve_save_target(path, &target, reason)) return false;

    const std::string folder = folder_of(target);
    const size_t slash = target.find_last_of('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // The temporary name is the target's with a dot before and a random
    // part after it; for a name that leaves no room for those, a short one.
    std::string pattern = folder + "/." + base + ".XXXXXX";
    // The 8 are two dots and six random characters.
    if (base.size() + 8 > NAME_MAX) pattern = folder + "/.settings-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');

    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        set_reason(reason, std::strerror(errno));
        return false;
    }
    const std::string temporary(name.data());
    struct stat old{};
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) carry_owner(old, fd);
    // The chain stops at the first failure, so errno below belongs to that step.
    bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    int error_number = ok ? 0 : errno;
    // A failed close counts as a failed save, but does not replace an earlier error.
    if (::close(fd) != 0 && ok) {
        ok = false;
        error_number = errno;
    }
    if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) {
        ok = false;
        error_number = errno;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        set_reason(reason, std::strerror(error_number ? error_number : EIO));
        return false;
    }
    // The rename itself reaches the disk with the folder.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    // The new content is already in place, so a folder that cannot be opened does not turn the
    // result into a failure.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

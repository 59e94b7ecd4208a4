// The installation: a verified archive unpacked into a staging folder beside the installation
// folder and exchanged with it in one atomic rename.
#include "updater/detail.hpp"
#include "updater/updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace updater {

namespace fs = std::filesystem;
using detail::Fd;
using detail::random_suffix;
using detail::split;

std::string detail::random_suffix() {
    std::array<unsigned char, 6> b{};
    randombytes_buf(b.data(), b.size());
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        s += hex[c >> 4];
        s += hex[c & 15];
    }
    return s;
}

namespace {

// Whether `name` is `prefix` followed by a suffix as random_suffix makes it.
bool leftover_name(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 12) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The names in the folder open as `dir` ("." and ".." aside).
std::vector<std::string> names_in(int dir) {
    std::vector<std::string> out;
    int fd = ::dup(dir);
    if (fd < 0) return out;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return out;
    }
    ::rewinddir(d);
    while (const dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") out.emplace_back(n);
    }
    ::closedir(d);
    return out;
}

// Where an open folder lies: its file system, and the mount it is reached through (a bind mount
// of a folder of the same file system has the same device). Nothing when it cannot be told.
struct Place {
    dev_t dev = 0;
    std::uint64_t mount = 0;  // 0 where the kernel does not tell mounts apart (before Linux 5.8)
    bool operator==(const Place&) const = default;
};

std::optional<Place> place_of(int fd) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_MNT_ID, &sx) == 0)
        return Place{makedev(sx.stx_dev_major, sx.stx_dev_minor), (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0};
    struct stat st {};  // a kernel (or a sandbox) without statx: the device alone
    if (errno == ENOSYS && ::fstat(fd, &st) == 0) return Place{st.st_dev, 0};
    return std::nullopt;
}

void remove_inside(int dir, const Place& place);

// Removes the entry `name` of the folder open as `dir`, which lies at `place`: anything but a
// folder is unlinked (a link itself, never what it leads to); a folder is opened without following
// a link, emptied the same way and removed. A folder that is a mount point, of another file system
// or a bind mount, is left alone with all it holds.
void remove_entry(int dir, const char* name, const Place& place) {
    if (::unlinkat(dir, name, 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
    Fd sub(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub || place_of(sub.get()) != place) return;
    remove_inside(sub.get(), place);
    ::unlinkat(dir, name, AT_REMOVEDIR);
}

void remove_inside(int dir, const Place& place) {
    for (const auto& n : names_in(dir)) remove_entry(dir, n.c_str(), place);
}

// The lock every copy of the program takes on an installation while it changes what lies beside
// it: an update holds it from before its staging folder is made until that folder is gone, and a
// sweep of leftovers holds it while it sweeps. It is an flock on a file of its own beside the
// installation, so that it holds between copies on machines that share the folder over the
// network, where a folder cannot be locked. Whoever holds it removes the file as it lets go; a
// taker checks, once locked, that the name still leads to the file it locked, so that a lock on a
// file already removed is never taken for the installation's.
class UpdateLock {
public:
    // The lock, or the errno that kept it: EWOULDBLOCK while another copy holds it.
    static std::expected<UpdateLock, int> take(const fs::path& install_dir) {
        UpdateLock lock;
        lock.path_ = install_dir.parent_path() / ("." + install_dir.filename().string() + ".update.lock");
        for (int attempt = 0;; ++attempt) {
            Fd fd(::open(lock.path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
            if (!fd) return std::unexpected(errno);
            if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::unexpected(errno);
            struct stat locked {}, named {};
            if (::fstat(fd.get(), &locked) != 0) return std::unexpected(errno);
            if (!S_ISREG(locked.st_mode)) return std::unexpected(EINVAL);
            if (::lstat(lock.path_.c_str(), &named) == 0 && named.st_dev == locked.st_dev &&
                named.st_ino == locked.st_ino) {
                lock.fd_ = std::move(fd);
                return lock;
            }
            // Removed by the copy that held it before: the name now leads to another file, or none.
            if (attempt == 16) return std::unexpected(EAGAIN);
        }
    }
    UpdateLock(UpdateLock&&) = default;
    UpdateLock& operator=(UpdateLock&&) = delete;
    ~UpdateLock() {
        if (fd_) ::unlink(path_.c_str());  // while still locked; closing the descriptor lets go
    }

private:
    UpdateLock() = default;
    fs::path path_;
    Fd fd_;
};

}  // namespace

void detail::remove_leftovers(const fs::path& dir, std::string_view prefix) {
    Fd at(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!at) return;
    const auto place = place_of(at.get());
    if (!place) return;
    for (const auto& n : names_in(at.get())) {
        if (!leftover_name(n, prefix)) continue;
        struct stat st {};
        if (::fstatat(at.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode)) {
            ::unlinkat(at.get(), n.c_str(), 0);  // replaced by a link meanwhile: the link goes, not its target
        } else if (S_ISDIR(st.st_mode)) {
            Fd sub(::openat(at.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat opened {};
            if (!sub || ::fstat(sub.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino ||
                place_of(sub.get()) != place)
                continue;
            remove_inside(sub.get(), *place);
            ::unlinkat(at.get(), n.c_str(), AT_REMOVEDIR);
        }
        // Links, pipes and the like under such a name are not the program's: left alone.
    }
}

void remove_update_leftovers(const fs::path& install_dir) {
    // Another copy of the program updating this installation now: what lies beside it is that
    // copy's, not left over. The next start sweeps it if it is left over by then.
    auto lock = UpdateLock::take(install_dir);
    if (!lock) return;
    const auto beside = install_dir.parent_path();
    const auto name = install_dir.filename().string();
    detail::remove_leftovers(beside, "." + name + ".download-");
    detail::remove_leftovers(beside, "." + name + ".update-");
}

// ---- installation -----------------------------------------------------------------------------

namespace {

// True when the kernel resolves paths beneath a folder itself (openat2 with RESOLVE_BENEATH, Linux
// 5.6 and later): an absolute path is then refused with EXDEV rather than the call being unknown.
bool kernel_resolves_beneath() {
    static const bool yes = [] {
        open_how how{};
        how.flags = O_PATH | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH;
        long fd = ::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how);
        if (fd >= 0) ::close(static_cast<int>(fd));
        return fd < 0 && errno == EXDEV;
    }();
    return yes;
}

bool real_component(std::string_view c) { return !c.empty() && c != "."; }

// The rights an entry keeps of those the archive gives: no set-id bits, and no write for group or
// others (as the usual umask), so that no other local user can change what the owner runs.
constexpr mode_t kModeKept = 0755;

// The folder being unpacked into, and the one way paths inside it are opened: no step of the
// resolution, links included, may leave it (EXDEV); `follow` false refuses any link (ELOOP).
struct Tree {
    int root;
    bool kernel;

    std::expected<Fd, int> open(std::string_view path, int flags, bool follow = true) const {
        return kernel ? open_by_kernel(path, flags, follow) : open_by_walk(path, flags, follow);
    }

    std::expected<Fd, int> open_by_kernel(std::string_view path, int flags, bool follow) const {
        std::string p = path.empty() ? "." : std::string(path);
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (follow ? 0 : RESOLVE_NO_SYMLINKS);
        for (int attempt = 0;; ++attempt) {
            long fd = ::syscall(SYS_openat2, root, p.c_str(), &how, sizeof how);
            if (fd >= 0) return Fd(static_cast<int>(fd));
            // EAGAIN: a rename elsewhere raced the resolution; the kernel asks for another try.
            if (errno != EAGAIN || attempt == 16) return std::unexpected(errno);
        }
    }

    // The same by hand: one component at a time with O_NOFOLLOW, each link read and its target
    // walked in its place, ".." taken back along the folders actually walked through.
    std::expected<Fd, int> open_by_walk(std::string_view path, int flags, bool follow) const {
        std::vector<Fd> folders;  // below the root, innermost last
        auto here = [&] { return folders.empty() ? root : folders.back().get(); };
        std::deque<std::string> todo;
        for (auto c : split(path, '/')) todo.emplace_back(c);
        int links = 0;
        while (!todo.empty()) {
            std::string c = std::move(todo.front());
            todo.pop_front();
            if (!real_component(c)) continue;
            if (c == "..") {
                if (folders.empty()) return std::unexpected(EXDEV);
                folders.pop_back();
                continue;
            }
            Fd fd(::openat(here(), c.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            struct stat st {};
            if (!fd || ::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
            if (S_ISLNK(st.st_mode)) {
                if (!follow || ++links > 40) return std::unexpected(ELOOP);
                std::array<char, PATH_MAX> buf{};
                auto n = ::readlinkat(fd.get(), "", buf.data(), buf.size());
                if (n < 0) return std::unexpected(errno);
                if (static_cast<std::size_t>(n) == buf.size()) return std::unexpected(ENAMETOOLONG);
                std::string_view target(buf.data(), static_cast<std::size_t>(n));
                if (target.empty()) return std::unexpected(ENOENT);
                if (target[0] == '/') return std::unexpected(EXDEV);
                auto parts = split(target, '/');
                todo.insert(todo.begin(), parts.begin(), parts.end());
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                folders.push_back(std::move(fd));
                continue;
            }
            if (std::any_of(todo.begin(), todo.end(), [](const std::string& t) { return real_component(t); }))
                return std::unexpected(ENOTDIR);
            Fd last(::openat(here(), c.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
            if (!last) return std::unexpected(errno);
            return last;
        }
        Fd folder(::openat(here(), ".", flags | O_CLOEXEC));
        if (!folder) return std::unexpected(errno);
        return folder;
    }
};

std::string join(std::span<const std::string_view> parts) {
    std::string s;
    for (auto p : parts) s += (s.empty() ? "" : "/") + std::string(p);
    return s;
}

std::string error_text(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown error";
}

struct ArchiveCloser {
    void operator()(archive* a) const {
        archive_read_free(a);
    }
};

// A folder's mode and time, set once everything inside it is written.
struct FolderFixup {
    std::string path;
    mode_t mode;
    std::optional<timespec> mtime;
};

class Unpacker {
public:
    Unpacker(Tree tree, const UnpackLimits& limits) : tree_(tree), limits_(limits) {
        fixups_.push_back({"", 0755, std::nullopt});
    }

    std::expected<void, std::string> run(int archive_fd) {
        std::unique_ptr<archive, ArchiveCloser> in(archive_read_new());
        archive_read_support_filter_gzip(in.get());
        archive_read_support_format_tar(in.get());
        if (::lseek(archive_fd, 0, SEEK_SET) != 0)
            return std::unexpected("cannot open the update archive: " + std::string(std::strerror(errno)));
        if (archive_read_open_fd(in.get(), archive_fd, 1 << 16) != ARCHIVE_OK)
            return std::unexpected("cannot open the update archive: " + error_text(in.get()));
        bool any = false;
        for (;;) {
            archive_entry* e = nullptr;
            int r = archive_read_next_header(in.get(), &e);
            if (r == ARCHIVE_EOF) break;
            if (r != ARCHIVE_OK) return damaged(in.get());
            if (auto w = entry(in.get(), e); !w) return w;
            any = true;
        }
        if (!any) return std::unexpected("the update archive is empty");
        if (auto l = check_links(); !l) return l;
        return {};
    }

    // Folder modes and times. The owner keeps every right on each folder, whatever the archive
    // says: the folders' contents can then be set in any order, and the installation can be
    // removed by its user once the next update has replaced it. The installation folder itself
    // is 0755 unless the archive's "./" entry says otherwise.
    std::expected<void, std::string> finish() {
        for (const auto& f : fixups_) {
            auto fd = tree_.open(f.path, O_RDONLY | O_DIRECTORY);
            if (!fd) return failed(f.path, fd.error());
            if (f.mtime) {
                timespec times[2] = {{0, UTIME_OMIT}, *f.mtime};
                ::futimens(fd->get(), times);
            }
            if (::fchmod(fd->get(), (f.mode | S_IRWXU) & kModeKept) != 0) return failed(f.path, errno);
        }
        return {};
    }

private:
    static std::unexpected<std::string> damaged(archive* in) {
        return std::unexpected("the update archive is damaged: " + error_text(in));
    }
    static std::unexpected<std::string> failed(const std::string& name, int err) {
        if (err == EXDEV) return std::unexpected("the update archive has a path outside its folder: " + name);
        return std::unexpected("cannot unpack the update: " + name + ": " + std::strerror(err));
    }

    // Each entry and each folder its name implies counts against the cap.
    std::expected<void, std::string> count_entry() {
        if (++entries_ > limits_.entries)
            return std::unexpected("the update archive holds more than " + std::to_string(limits_.entries) + " entries");
        return {};
    }

    // The folder made of `parts` beneath the root, made where it is missing. The deepest part
    // that is there already is looked for from the end, so that a name whose folders all exist
    // costs one resolution however deep it is; the folders made are entered without a lookup.
    std::expected<Fd, std::string> folder(std::span<const std::string_view> parts, const std::string& name) {
        std::size_t have = parts.size();
        auto fd = tree_.open(join(parts), O_PATH | O_DIRECTORY);
        while (!fd && fd.error() == ENOENT && have > 0) fd = tree_.open(join(parts.first(--have)), O_PATH | O_DIRECTORY);
        if (!fd) return failed(name, fd.error());
        for (auto c : parts.subspan(have)) {
            if (auto n = count_entry(); !n) return std::unexpected(n.error());
            std::string leaf(c);
            if (::mkdirat(fd->get(), leaf.c_str(), 0755) != 0) return failed(name, errno);
            Fd made(::openat(fd->get(), leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!made) return failed(name, errno);
            *fd = std::move(made);
        }
        return std::move(*fd);
    }

    std::expected<void, std::string> entry(archive* in, archive_entry* e) {
        if (auto n = count_entry(); !n) return n;
        std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
        // Longer than the kernel opens (and not echoed: it may be a megabyte).
        if (name.size() >= PATH_MAX)
            return std::unexpected("the update archive has a name longer than " + std::to_string(PATH_MAX - 1) + " bytes");
        if (name.empty() || name[0] == '/') return std::unexpected("the update archive has a path outside its folder: " + name);
        std::vector<std::string_view> parts;
        for (auto c : split(name, '/')) {
            if (c == "..") return std::unexpected("the update archive has a path outside its folder: " + name);
            if (real_component(c)) parts.push_back(c);
        }
        if (archive_entry_hardlink(e)) return std::unexpected("the update archive holds a hard link: " + name);
        auto type = archive_entry_filetype(e);
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
            return std::unexpected("the update archive holds an unsupported entry: " + name);
        if (parts.empty()) {  // "./": the folder itself
            if (type != AE_IFDIR) return std::unexpected("the update archive holds an unsupported entry: " + name);
            fixups_.push_back({"", archive_entry_perm(e) & 0777, mtime(e)});
            return {};
        }
        std::string leaf(parts.back());
        auto parent = folder(std::span(parts).first(parts.size() - 1), name);
        if (!parent) return std::unexpected(parent.error());
        int dir = parent->get();
        if (type == AE_IFDIR) {
            if (::mkdirat(dir, leaf.c_str(), 0755) != 0) {
                if (errno != EEXIST) return failed(name, errno);
                if (auto existing = tree_.open(join(parts), O_PATH | O_DIRECTORY); !existing)
                    return failed(name, existing.error());
            }
            fixups_.push_back({join(parts), archive_entry_perm(e) & 0777, mtime(e)});
            return {};
        }
        // What an earlier entry left under this name goes; a link is removed, never followed.
        if (::unlinkat(dir, leaf.c_str(), 0) != 0 && errno != ENOENT) return failed(name, errno);
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(e);
            if (!target || target[0] == '/')
                return std::unexpected("the update archive has a link outside its folder: " + name);
            if (++links_ > limits_.links)
                return std::unexpected("the update archive holds more than " + std::to_string(limits_.links) + " links");
            if (std::strlen(target) > limits_.link_length)
                return std::unexpected("the update archive has a link whose target is longer than " +
                                       std::to_string(limits_.link_length) + " bytes: " + name);
            if (::symlinkat(target, dir, leaf.c_str()) != 0) return failed(name, errno);
            return {};
        }
        // The size the header gives is refused before anything is written; what is written is
        // counted as well, up to the end of the last block.
        std::uint64_t room = limits_.bytes - bytes_;
        std::uint64_t size_given = archive_entry_size_is_set(e) ? static_cast<std::uint64_t>(archive_entry_size(e)) : 0;
        if (size_given > room) return too_large();
        Fd out(::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out) return failed(name, errno);
        std::uint64_t end = size_given;
        const void* buf;
        size_t size;
        la_int64_t offset;
        for (;;) {
            int rb = archive_read_data_block(in, &buf, &size, &offset);
            if (rb == ARCHIVE_EOF) break;
            if (rb != ARCHIVE_OK) return damaged(in);
            if (offset < 0 || static_cast<std::uint64_t>(offset) > room || size > room - static_cast<std::uint64_t>(offset))
                return too_large();
            end = std::max<std::uint64_t>(end, static_cast<std::uint64_t>(offset) + size);
            for (std::size_t done = 0; done < size;) {
                auto n = ::pwrite(out.get(), static_cast<const char*>(buf) + done, size - done,
                                  static_cast<off_t>(offset) + static_cast<off_t>(done));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return failed(name, n < 0 ? errno : EIO);
                done += static_cast<std::size_t>(n);
            }
        }
        bytes_ += end;
        // A sparse file's hole at its end.
        if (archive_entry_size_is_set(e) && ::ftruncate(out.get(), archive_entry_size(e)) != 0) return failed(name, errno);
        if (::fchmod(out.get(), archive_entry_perm(e) & kModeKept) != 0) return failed(name, errno);
        if (auto t = mtime(e)) {
            timespec times[2] = {{0, UTIME_OMIT}, *t};
            ::futimens(out.get(), times);
        }
        return {};
    }

    static std::optional<timespec> mtime(archive_entry* e) {
        if (!archive_entry_mtime_is_set(e)) return std::nullopt;
        return timespec{archive_entry_mtime(e), archive_entry_mtime_nsec(e)};
    }

    // Every link in the unpacked tree must lead to something inside it. The tree is walked as it
    // stands on disk, whatever order the entries came in and whatever they replaced.
    std::expected<void, std::string> check_links() const {
        using Dir = std::unique_ptr<DIR, int (*)(DIR*)>;
        // The folders being read, outermost first: each is opened from the one above it (a folder
        // found by reading its parent is no link), so a deep tree costs no lookup from the root.
        std::vector<std::pair<std::string, Dir>> open;
        auto enter = [&](std::string path, Fd fd) -> std::expected<void, std::string> {
            DIR* d = ::fdopendir(fd.get());
            if (!d) return failed(path, errno);
            fd.release();  // the stream owns the descriptor now
            open.emplace_back(std::move(path), Dir(d, ::closedir));
            return {};
        };
        auto root = tree_.open("", O_RDONLY | O_DIRECTORY, false);
        if (!root) return failed("", root.error());
        if (auto r = enter("", std::move(*root)); !r) return r;
        while (!open.empty()) {
            DIR* d = open.back().second.get();
            dirent* de = ::readdir(d);
            if (!de) {
                open.pop_back();
                continue;
            }
            std::string_view n = de->d_name;
            if (n == "." || n == "..") continue;
            auto child = (open.back().first.empty() ? "" : open.back().first + "/") + std::string(n);
            struct stat st {};
            if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(child, errno);
            if (S_ISDIR(st.st_mode)) {
                Fd fd(::openat(::dirfd(d), de->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!fd) return failed(child, errno);
                if (auto r = enter(std::move(child), std::move(fd)); !r) return r;
            } else if (S_ISLNK(st.st_mode)) {
                auto to = tree_.open(child, O_PATH);
                if (!to && to.error() == EXDEV)
                    return std::unexpected("the update archive has a link outside its folder: " + child);
                if (!to && to.error() == ELOOP)
                    return std::unexpected("the update archive has a link in a loop or behind more than 40 links: " + child);
                if (!to) return std::unexpected("the update archive has a link that leads nowhere: " + child);
            }
        }
        return {};
    }

    std::unexpected<std::string> too_large() const {
        return std::unexpected("the update archive unpacks to more than " + std::to_string(limits_.bytes) + " bytes");
    }

    Tree tree_;
    UnpackLimits limits_;
    std::uint64_t entries_ = 0;
    std::uint64_t links_ = 0;
    std::uint64_t bytes_ = 0;  // the sizes of the files written so far
    std::vector<FolderFixup> fixups_;
};

// Writes the installation marker as a file of its own, whatever the archive put under its name.
std::expected<void, std::string> write_marker(int root) {
    if (::unlinkat(root, INSTALLATION_MARKER, 0) != 0 && errno != ENOENT)
        return std::unexpected("cannot write the installation marker");
    Fd fd(::openat(root, INSTALLATION_MARKER, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    std::string_view text = "velmor host installation\n";
    struct stat st {};
    if (!fd || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected("cannot write the installation marker");
    return {};
}

}  // namespace

std::expected<void, std::string> unpack_release(int archive_fd, int root_fd, const UnpackLimits& limits,
                                                Resolver resolver) {
    Tree tree{root_fd, resolver == Resolver::Automatic && kernel_resolves_beneath()};
    Unpacker unpacker(tree, limits);
    if (auto r = unpacker.run(archive_fd); !r) return r;
    // The program is a file of its own in a folder of its own: no link on the way.
    auto program = tree.open("bin/velmor-host", O_PATH, false);
    struct stat st {};
    if (!program || ::fstat(program->get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected("the update archive holds no bin/velmor-host");
    // A program its owner cannot run would only fail at the restart, with the old one gone.
    if (!(st.st_mode & S_IXUSR)) return std::unexpected("the update archive's bin/velmor-host is not executable by its owner");
    if (auto m = write_marker(root_fd); !m) return m;
    return unpacker.finish();
}

fs::path program_in(const fs::path& install_dir) { return install_dir / "bin" / "velmor-host"; }

std::optional<fs::path> running_install_dir() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.parent_path().filename() != "bin") return std::nullopt;
    auto dir = exe.parent_path().parent_path();
    if (!fs::is_regular_file(dir / INSTALLATION_MARKER, ec) || program_in(dir) != exe) return std::nullopt;
    return dir;
}

std::expected<void, std::string> install_archive(int archive_fd, const fs::path& install_dir,
                                                 const UnpackLimits& limits, Resolver resolver) {
    std::error_code ec;
    if (!fs::is_directory(install_dir, ec)) return std::unexpected("the installation folder does not exist");
    auto parent = install_dir.parent_path();
    auto base = "." + install_dir.filename().string() + ".update-";
    // Held until this returns, when the staging folder is gone whatever happened.
    auto lock = UpdateLock::take(install_dir);
    if (!lock && lock.error() == EWOULDBLOCK)
        return std::unexpected("another copy of the program is updating this installation");
    if (!lock)
        return std::unexpected("cannot lock the installation for the update: " + std::string(std::strerror(lock.error())));
    detail::remove_leftovers(parent, base);
    auto staging = parent / (base + random_suffix());
    if (!fs::create_directory(staging, ec)) return std::unexpected("cannot create the staging folder: " + ec.message());
    auto fail = [&](std::string text) -> std::expected<void, std::string> {
        std::error_code ignore;
        fs::remove_all(staging, ignore);
        return std::unexpected(std::move(text));
    };
    {
        Fd root(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!root) return fail("cannot open the staging folder: " + std::string(std::strerror(errno)));
        if (auto r = unpack_release(archive_fd, root.get(), limits, resolver); !r) return fail(r.error());
    }
    // One atomic exchange: install_dir is at every moment either the old or the new whole.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) != 0)
        return fail(std::string("cannot swap in the update: ") + std::strerror(errno));
    fs::remove_all(staging, ec);  // now the old installation
    return {};
}

std::expected<void, std::string> install_archive(const fs::path& archive, const fs::path& install_dir,
                                                 const UnpackLimits& limits, Resolver resolver) {
    Fd fd(::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected("cannot open the update archive: " + std::string(std::strerror(errno)));
    return install_archive(fd.get(), install_dir, limits, resolver);
}

}  // namespace updater

#pragma once
// Helpers shared by the update mechanism's parts (internal to src/updater).
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace updater::detail {

// The pieces of `s` between `sep` characters (one piece more than there are separators).
inline std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        auto i = s.find(sep);
        out.push_back(s.substr(0, i));
        if (i == std::string_view::npos) break;
        s.remove_prefix(i + 1);
    }
    return out;
}

// Nothing when `address` is an https:// address; else "<what> is not an HTTPS address: <address>".
std::expected<void, std::string> https_only(std::string_view what, std::string_view address);

// Twelve random lower-case hex digits, for the names of downloads and staging folders.
std::string random_suffix();

// Removes what an attempt that was cut short left in `dir` under `prefix` (".velmor-host.download-",
// ".velmor-host.update-") and a suffix of random_suffix's form: plain files and folders only, the
// folders emptied without following a link (links inside are removed, never followed) and without
// entering a mount point; a link, a mount point or anything else under such a name is left alone.
void remove_leftovers(const std::filesystem::path& dir, std::string_view prefix);

// A file descriptor that closes itself.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace updater::detail

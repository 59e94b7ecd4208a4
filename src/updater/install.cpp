// The installation: a verified archive unpacked into a staging folder beside the installation
// folder and exchanged with it in one atomic rename.
#include "updater/split.hpp"
#include "updater/updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>

#include <cstring>
#include <fstream>
#include <memory>

namespace updater {

namespace fs = std::filesystem;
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

// ---- installation -----------------------------------------------------------------------------

namespace {

// True when `name` (an archive entry path) stays inside the folder it is unpacked into.
bool stays_inside(std::string_view name) {
    if (name.empty() || name[0] == '/') return false;
    int depth = 0;
    for (auto part : split(name, '/')) {
        if (part == "..") {
            if (--depth < 0) return false;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
    }
    return true;
}

struct ArchiveCloser {
    void operator()(archive* a) const {
        archive_read_free(a);
    }
};
struct DiskCloser {
    void operator()(archive* a) const {
        archive_write_free(a);
    }
};

std::expected<void, std::string> unpack(const fs::path& tarball, const fs::path& into) {
    std::unique_ptr<archive, ArchiveCloser> in(archive_read_new());
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    if (archive_read_open_filename(in.get(), tarball.c_str(), 1 << 16) != ARCHIVE_OK)
        return std::unexpected(std::string("cannot open the update archive: ") + archive_error_string(in.get()));
    std::unique_ptr<archive, DiskCloser> out(archive_write_disk_new());
    // Entries are written under the staging folder's absolute path (checked by stays_inside first).
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    bool any = false;
    for (;;) {
        archive_entry* e = nullptr;
        int r = archive_read_next_header(in.get(), &e);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return std::unexpected(std::string("the update archive is damaged: ") + archive_error_string(in.get()));
        std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
        if (!stays_inside(name)) return std::unexpected("the update archive has a path outside its folder: " + name);
        auto type = archive_entry_filetype(e);
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
            return std::unexpected("the update archive holds an unsupported entry: " + name);
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(e);
            auto parent = fs::path(name).parent_path().string();
            if (!target || target[0] == '/' || !stays_inside((parent.empty() ? "" : parent + "/") + target))
                return std::unexpected("the update archive has a link outside its folder: " + name);
        }
        if (archive_entry_hardlink(e)) return std::unexpected("the update archive holds a hard link: " + name);
        archive_entry_set_pathname(e, (into / name).c_str());
        if (archive_write_header(out.get(), e) != ARCHIVE_OK)
            return std::unexpected(std::string("cannot unpack the update: ") + archive_error_string(out.get()));
        const void* buf;
        size_t size;
        la_int64_t offset;
        for (;;) {
            int rb = archive_read_data_block(in.get(), &buf, &size, &offset);
            if (rb == ARCHIVE_EOF) break;
            if (rb != ARCHIVE_OK) return std::unexpected(std::string("the update archive is damaged: ") + archive_error_string(in.get()));
            if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK)
                return std::unexpected(std::string("cannot unpack the update: ") + archive_error_string(out.get()));
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
            return std::unexpected(std::string("cannot unpack the update: ") + archive_error_string(out.get()));
        any = true;
    }
    if (!any) return std::unexpected("the update archive is empty");
    return {};
}

}  // namespace

fs::path program_in(const fs::path& install_dir) { return install_dir / "bin" / "velmor-host"; }

std::optional<fs::path> running_install_dir() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.parent_path().filename() != "bin") return std::nullopt;
    auto dir = exe.parent_path().parent_path();
    if (!fs::is_regular_file(dir / INSTALLATION_MARKER, ec) || program_in(dir) != exe) return std::nullopt;
    return dir;
}

std::expected<void, std::string> install_archive(const fs::path& archive, const fs::path& install_dir) {
    std::error_code ec;
    if (!fs::is_directory(install_dir, ec)) return std::unexpected("the installation folder does not exist");
    auto parent = install_dir.parent_path();
    auto base = "." + install_dir.filename().string() + ".update-";
    // Leftovers of an attempt that was cut short are removed first.
    for (auto& e : fs::directory_iterator(parent, ec))
        if (e.path().filename().string().starts_with(base)) fs::remove_all(e.path(), ec);
    auto staging = parent / (base + random_suffix());
    if (!fs::create_directory(staging, ec)) return std::unexpected("cannot create the staging folder: " + ec.message());
    auto fail = [&](std::string text) -> std::expected<void, std::string> {
        std::error_code ignore;
        fs::remove_all(staging, ignore);
        return std::unexpected(std::move(text));
    };
    if (auto r = unpack(archive, staging); !r) return fail(r.error());
    if (!fs::is_regular_file(program_in(staging), ec)) return fail("the update archive holds no bin/velmor-host");
    std::ofstream(staging / INSTALLATION_MARKER) << "velmor host installation\n";
    if (!fs::is_regular_file(staging / INSTALLATION_MARKER, ec)) return fail("cannot write the installation marker");
    // One atomic exchange: install_dir is at every moment either the old or the new whole.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) != 0)
        return fail(std::string("cannot swap in the update: ") + std::strerror(errno));
    fs::remove_all(staging, ec);  // now the old installation
    return {};
}

}  // namespace updater

// The update archive's entry checks on arbitrary archives, unpacked for real into a staging folder
// inside a sandbox folder that also holds a sentinel file. Nothing may crash, nothing may appear
// beside the staging folder or change the sentinel, and an archive that is taken has every link
// leading inside the staging folder and its program and marker as plain files.
//
// Input: "R" and the raw bytes of an archive; otherwise one entry a line, built into a tar here:
// a kind ('f' file, 'd' folder, 'l' link, 'h' hard link), the name, a tab, and the file's content
// or the link's target. A first line "W" takes the walk in place of the kernel's resolution.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "updater/updater.hpp"

namespace fs = std::filesystem;

namespace {

std::vector<std::string_view> lines(std::string_view s) {
    std::vector<std::string_view> out;
    while (!s.empty() && out.size() < 64) {
        auto nl = s.find('\n');
        out.push_back(s.substr(0, nl));
        if (nl == std::string_view::npos) break;
        s.remove_prefix(nl + 1);
    }
    return out;
}

// A tar of the entries the lines describe.
la_ssize_t append(archive*, void* out, const void* buf, size_t n) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
}

std::string build_tar(const std::vector<std::string_view>& entries) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_none(a);
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open2(a, &out, nullptr, append, nullptr, nullptr);
    for (auto line : entries) {
        if (line.size() < 2) continue;
        auto tab = line.find('\t');
        std::string name(line.substr(1, tab == std::string_view::npos ? std::string_view::npos : tab - 1));
        std::string rest(tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1));
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        switch (line[0]) {
            case 'd':
                archive_entry_set_filetype(e, AE_IFDIR);
                archive_entry_set_perm(e, 0755);
                break;
            case 'l':
                archive_entry_set_filetype(e, AE_IFLNK);
                archive_entry_set_symlink(e, rest.c_str());
                archive_entry_set_perm(e, 0777);
                break;
            case 'h':
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_hardlink(e, rest.c_str());
                archive_entry_set_perm(e, 0644);
                break;
            default:
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_perm(e, 0755);
                archive_entry_set_size(e, static_cast<la_int64_t>(rest.size()));
                break;
        }
        if (archive_write_header(a, e) == ARCHIVE_OK && line[0] != 'd' && line[0] != 'l' && line[0] != 'h')
            archive_write_data(a, rest.data(), rest.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool inside(const fs::path& p, const fs::path& root) {
    auto r = root.string() + "/";
    return p == root || p.string().starts_with(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // In memory where the machine has a tmpfs; removed at exit.
    static const fs::path& sandbox = *[] {
        std::string tmpl = fs::is_directory("/dev/shm") ? "/dev/shm/velmor-archive-fuzz-XXXXXX"
                                                        : "/tmp/velmor-archive-fuzz-XXXXXX";
        auto* p = new fs::path(fs::canonical(::mkdtemp(tmpl.data())));
        std::ofstream(*p / "outside") << "sentinel";
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(sandbox, ec);
        });
        return p;
    }();
    const fs::path staging = sandbox / "staging";
    std::error_code ec;
    fs::remove_all(staging, ec);
    fs::create_directory(staging);

    auto resolver = updater::Resolver::Automatic;
    std::string archive;
    if (!text.empty() && text[0] == 'R') {
        archive = std::string(text.substr(1));
    } else {
        auto entries = lines(text);
        if (!entries.empty() && entries[0] == "W") resolver = updater::Resolver::Walk;
        archive = build_tar(entries);
    }
    int afd = ::memfd_create("archive", MFD_CLOEXEC);
    if (afd < 0 || ::write(afd, archive.data(), archive.size()) != static_cast<ssize_t>(archive.size())) std::abort();
    int root = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto result = updater::unpack_release(afd, root, {.bytes = 1 << 20, .entries = 256}, resolver);
    ::close(root);
    ::close(afd);

    for (auto& e : fs::directory_iterator(sandbox))
        if (e.path().filename() != "outside" && e.path().filename() != "staging") std::abort();
    if (read(sandbox / "outside") != "sentinel") std::abort();
    if (result) {
        for (auto it = fs::recursive_directory_iterator(staging); it != fs::recursive_directory_iterator(); ++it) {
            if (!it->is_symlink()) continue;
            auto to = fs::canonical(it->path(), ec);  // every link leads to something inside
            if (ec || !inside(to, staging)) std::abort();
        }
        if (!fs::is_regular_file(fs::symlink_status(updater::program_in(staging)))) std::abort();
        if (!fs::is_regular_file(fs::symlink_status(staging / updater::INSTALLATION_MARKER))) std::abort();
    }
    return 0;
}

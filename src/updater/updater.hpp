#pragma once
// Self-update: the feed, the signature check, the installation and the background task.
//
// The update endpoint answers a JSON manifest:
//   {"version": "0.1.8", "notes": "...",
//    "platforms": {"linux-x86_64": {"url": "https://.../velmor-host-0.1.8-linux-x86_64.tar.gz",
//                                   "signature": "<the whole .minisig file as text>"}}}
// A release is offered only when its version is newer than the running one in semantic-version
// order. The archive is downloaded next to the installation folder into a file that is then read
// only through the descriptor it was written with: its minisign signature (prehashed "ED" or
// legacy "Ed", key id compared, trusted comment checked) is verified against the configured
// public key before anything is unpacked, it is unpacked into a staging folder beside the
// installation (no entry and no link may lead out of it, within size and entry caps), and the two
// folders are exchanged in one atomic rename, so that a crash at any moment leaves either the old
// or the new installation whole.
#include "rt/rt.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace updater {

// ---- semantic versions ----------------------------------------------------------------------

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // pre-release identifiers; build metadata is dropped
};
std::expected<Version, std::string> parse_version(std::string_view text);
// <0, 0, >0 in semantic-version precedence.
int compare(const Version& a, const Version& b);

// ---- minisign ---------------------------------------------------------------------------------

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};
// Accepts the configured form (base64 of the two-line key file), the key file's text, or its key
// line alone.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);
// Checks the signature text (a .minisig file) of the open file `fd`, read from its start.
std::expected<void, std::string> verify_fd(const PublicKey& key, int fd, std::string_view signature_text);
// The same for the file at `path`.
std::expected<void, std::string> verify_file(const PublicKey& key, const std::filesystem::path& path,
                                             std::string_view signature_text);
// The same for bytes in memory.
std::expected<void, std::string> verify_bytes(const PublicKey& key, std::span<const std::uint8_t> data,
                                              std::string_view signature_text);

// ---- manifest ---------------------------------------------------------------------------------

struct Release {
    std::string version;
    std::string notes;
    std::string url;
    std::string signature;
};
// The longest version, notes and archive address a manifest may give (in bytes); a longer one
// makes the whole manifest refused.
inline constexpr std::size_t MAX_VERSION_LENGTH = 64;
inline constexpr std::size_t MAX_NOTES_LENGTH = 64 << 10;
inline constexpr std::size_t MAX_URL_LENGTH = 2048;

// "linux-x86_64" and the like, for the machine the program was built for.
std::string platform_key();
// Nothing when the manifest offers no newer release for `platform`.
std::expected<std::optional<Release>, std::string> parse_manifest(std::string_view json, std::string_view platform,
                                                                  const Version& running);

// ---- installation -----------------------------------------------------------------------------

// The largest archive a download may be.
inline constexpr std::uint64_t DOWNLOAD_LIMIT = 256ull << 20;

// How much an archive may unpack to, so that a small archive of zeros cannot fill the disk: the
// files' sizes together, and the number of entries (each folder a name implies counts as one);
// names are at most 4,095 bytes. The links, and how long a link's target may be, are capped too:
// checking where each link leads then costs at most a few thousand steps per link (a path
// follows at most 40 links), however the links point into each other. Beyond any of these the
// archive is refused.
struct UnpackLimits {
    std::uint64_t bytes = 4 * DOWNLOAD_LIMIT;
    std::uint64_t entries = 20000;
    std::uint64_t links = 1000;
    std::size_t link_length = 255;
};

// How paths inside the staging folder are resolved: by the kernel (openat2 with RESOLVE_BENEATH)
// where it can, else by a walk of our own that opens one component at a time without following
// links and walks each link's target in its place. Both refuse any step that leaves the folder.
enum class Resolver { Automatic, Walk };

// Unpacks the .tar.gz read from `archive_fd` (from its start) into a staging folder beside
// `install_dir` and exchanges the two atomically; the old installation is removed afterwards.
// `install_dir` must exist. Every entry is written beneath the staging folder, every link in the
// unpacked tree must lead to something inside it, and bin/velmor-host must be a file reached
// through no link; otherwise nothing is exchanged and the staging folder is removed. While it runs
// it holds a lock on the installation (a file ".<name>.update.lock" beside it, removed at the end)
// that every other copy of the program respects: a second update meanwhile is refused with
// "another copy of the program is updating this installation".
std::expected<void, std::string> install_archive(int archive_fd, const std::filesystem::path& install_dir,
                                                 const UnpackLimits& limits = {},
                                                 Resolver resolver = Resolver::Automatic);
// The same for the archive file at `archive` (opened without following a link).
std::expected<void, std::string> install_archive(const std::filesystem::path& archive,
                                                 const std::filesystem::path& install_dir,
                                                 const UnpackLimits& limits = {},
                                                 Resolver resolver = Resolver::Automatic);
// The unpacking and the checks alone, into the empty folder open as `root_fd`, which then holds a
// whole installation with its marker.
std::expected<void, std::string> unpack_release(int archive_fd, int root_fd, const UnpackLimits& limits = {},
                                                Resolver resolver = Resolver::Automatic);
// An installation folder is a folder of its own (CMake installs it as <prefix>/lib/velmor-host,
// with <prefix>/bin/velmor-host a link into it) that holds bin/velmor-host and this marker file;
// nothing else is ever exchanged by an update.
inline constexpr const char* INSTALLATION_MARKER = ".velmor-installation";
// The installation folder of the running program, or nothing when the program does not run from
// one (a build folder, say). Read it at start: after an update the old files are gone.
std::optional<std::filesystem::path> running_install_dir();
// The program inside an installation folder.
std::filesystem::path program_in(const std::filesystem::path& install_dir);
// Removes what updates cut short (a crash, a power loss) left beside `install_dir`: its downloads
// and staging folders, by their names, plain files and folders only, never through a link and
// never into another mount (a bind mount or another file system inside a leftover stays as it
// is). Nothing is removed while another copy of the program holds the installation's update
// lock. It may take a while (a staging folder holds a whole installation): call it on the worker.
void remove_update_leftovers(const std::filesystem::path& install_dir);

// ---- the mechanism ----------------------------------------------------------------------------

// Fetches `url` into the open file `out` (the caller's descriptor, written from where it stands
// and left open); calls `on_chunk(length, total)` for each piece of the body written (total when
// the answer gave one). Gives the error text on failure.
using Fetch = std::function<rt::Task<std::expected<void, std::string>>(
    std::string url, int out, std::function<void(std::uint64_t, std::optional<std::uint64_t>)> on_chunk)>;
// Fetches a small text (the manifest).
using FetchText = std::function<rt::Task<std::expected<std::string, std::string>>(std::string url)>;

// The feed and the archive over HTTPS, verified against `roots_pem` (empty: the built-in root
// set). The archive may be at most `limit` bytes, and each request takes at most `timeout`.
struct Fetchers {
    FetchText text;
    Fetch file;
};
Fetchers https_fetchers(std::string roots_pem = {}, std::uint64_t limit = DOWNLOAD_LIMIT,
                        std::chrono::milliseconds timeout = std::chrono::minutes(10));

struct Settings {
    std::string endpoint;
    std::string pubkey;
    std::string running_version;
    std::filesystem::path install_dir;
    std::string platform = platform_key();
    UnpackLimits limits = {};
    // The signature check, `verify_fd` unless a test puts a stand-in here. It runs on the
    // runtime's worker, as the unpacking does.
    std::function<std::expected<void, std::string>(const PublicKey&, int fd, std::string_view signature)> verify =
        verify_fd;
};

class Updater {
public:
    static std::expected<Updater, std::string> build(Settings settings, FetchText fetch_text, Fetch fetch);
    rt::Task<std::expected<std::optional<Release>, std::string>> check();
    // Downloads, verifies and installs; `on_chunk` as for Fetch. The download is written on the
    // calling task; the verification, the unpacking and everything else that touches the disk
    // at length run on the runtime's worker, so that the runtime thread stays free meanwhile.
    rt::Task<std::expected<void, std::string>> download_and_install(
        Release release, std::function<void(std::uint64_t, std::optional<std::uint64_t>)> on_chunk);

private:
    Settings settings_;
    PublicKey key_;
    Version running_;
    FetchText fetch_text_;
    Fetch fetch_;
};

// ---- the background task ----------------------------------------------------------------------

struct TaskTimings {
    std::chrono::nanoseconds first_check = std::chrono::seconds(30);
    std::chrono::nanoseconds period = std::chrono::seconds(1800);
};

// Follows the download's chunks and gives the percentages to post (0..100, only on change).
class Progress {
public:
    // The new percentage to post, if it changed.
    std::optional<std::uint8_t> add(std::uint64_t length, std::optional<std::uint64_t> total);

private:
    std::uint64_t received_ = 0;
    std::uint8_t last_ = 0;
};

// What the task reports: nothing to offer, a download under way (the release's version as the
// feed gives it and the percentage done), or a release installed that takes effect at the next
// start. The caller maps it to whatever its own status is.
struct NoUpdate {
    bool operator==(const NoUpdate&) const = default;
};
struct Downloading {
    std::string version;
    std::uint8_t percent = 0;
    bool operator==(const Downloading&) const = default;
};
struct Ready {
    std::string version;
    bool operator==(const Ready&) const = default;
};
using Status = std::variant<NoUpdate, Downloading, Ready>;

// The task body: checks after `first_check`, then every `period`, until a release is installed.
// `post` hands on each status; `make_updater` builds the mechanism for each attempt.
rt::Task<void> update_task(std::function<std::expected<Updater, std::string>()> make_updater,
                           std::function<void(Status)> post, TaskTimings timings = {});

}  // namespace updater

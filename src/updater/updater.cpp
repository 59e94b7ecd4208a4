#include "updater/updater.hpp"
#include "text/text.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sodium.h>
#include <stdio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <system_error>

namespace updater {

namespace fs = std::filesystem;

// ---- semantic versions ----------------------------------------------------------------------

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<std::uint64_t> numeric(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        auto i = s.find(sep);
        out.push_back(s.substr(0, i));
        if (i == std::string_view::npos) break;
        s.remove_prefix(i + 1);
    }
    return out;
}

bool identifier_ok(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") ==
                             std::string_view::npos;
}

}  // namespace

std::expected<Version, std::string> parse_version(std::string_view text) {
    auto bad = [&] { return std::unexpected("not a semantic version: \"" + std::string(text) + "\""); };
    std::string_view s = text;
    if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
    if (auto plus = s.find('+'); plus != std::string_view::npos) {
        for (auto id : split(s.substr(plus + 1), '.'))
            if (!identifier_ok(id)) return bad();
        s = s.substr(0, plus);
    }
    Version v;
    if (auto dash = s.find('-'); dash != std::string_view::npos) {
        for (auto id : split(s.substr(dash + 1), '.')) {
            if (!identifier_ok(id) || (all_digits(id) && !numeric(id))) return bad();
            v.pre.emplace_back(id);
        }
        s = s.substr(0, dash);
    }
    auto core = split(s, '.');
    if (core.size() != 3) return bad();
    auto a = numeric(core[0]), b = numeric(core[1]), c = numeric(core[2]);
    if (!a || !b || !c) return bad();
    v.major = *a;
    v.minor = *b;
    v.patch = *c;
    return v;
}

int compare(const Version& a, const Version& b) {
    auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = cmp(a.major, b.major)) return c;
    if (int c = cmp(a.minor, b.minor)) return c;
    if (int c = cmp(a.patch, b.patch)) return c;
    if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
    for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
        const auto &x = a.pre[i], &y = b.pre[i];
        bool xn = all_digits(x), yn = all_digits(y);
        if (xn && yn) {
            if (int c = cmp(*numeric(x), *numeric(y))) return c;
        } else if (xn != yn) {
            return xn ? -1 : 1;
        } else if (int c = x.compare(y)) {
            return c < 0 ? -1 : 1;
        }
    }
    return cmp(a.pre.size(), b.pre.size());
}

// ---- minisign ---------------------------------------------------------------------------------

namespace {

std::optional<std::vector<std::uint8_t>> b64decode(std::string_view text) {
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    for (int variant : {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING}) {
        std::size_t len = 0;
        if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr, variant) ==
            0) {
            out.resize(len);
            return out;
        }
    }
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    auto ws = " \t\r\n";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    for (auto l : split(text, '\n')) {
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        if (!trim(l).empty()) out.push_back(l);
    }
    return out;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

struct Signature {
    bool prehashed = false;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> sig{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_sig{};
};

std::expected<Signature, std::string> parse_signature(std::string_view text) {
    auto ls = lines(text);
    if (ls.size() < 4 || !ls[0].starts_with(kUntrusted) || !ls[2].starts_with(kTrusted))
        return std::unexpected("the signature is not in minisign format");
    auto raw = b64decode(trim(ls[1]));
    if (!raw || raw->size() != 74) return std::unexpected("the signature is not in minisign format");
    Signature s;
    if ((*raw)[0] == 'E' && (*raw)[1] == 'D')
        s.prehashed = true;
    else if ((*raw)[0] == 'E' && (*raw)[1] == 'd')
        s.prehashed = false;
    else
        return std::unexpected("unsupported signature algorithm");
    std::copy_n(raw->begin() + 2, 8, s.key_id.begin());
    std::copy_n(raw->begin() + 10, 64, s.sig.begin());
    s.trusted_comment = std::string(ls[2].substr(kTrusted.size()));
    auto global = b64decode(trim(ls[3]));
    if (!global || global->size() != 64) return std::unexpected("the signature is not in minisign format");
    std::copy_n(global->begin(), 64, s.global_sig.begin());
    return s;
}

std::expected<void, std::string> check(const PublicKey& key, const Signature& s,
                                       std::span<const std::uint8_t> signed_message) {
    if (sodium_init() < 0) return std::unexpected("the crypto library could not start");
    if (s.key_id != key.key_id) return std::unexpected("the signature was made with another key");
    if (crypto_sign_verify_detached(s.sig.data(), signed_message.data(), signed_message.size(), key.key.data()) != 0)
        return std::unexpected("the signature does not match the file");
    std::vector<std::uint8_t> global(s.sig.begin(), s.sig.end());
    global.insert(global.end(), s.trusted_comment.begin(), s.trusted_comment.end());
    if (crypto_sign_verify_detached(s.global_sig.data(), global.data(), global.size(), key.key.data()) != 0)
        return std::unexpected("the signature's trusted comment does not match");
    return {};
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
    std::string file(trim(text));
    if (!file.starts_with(kUntrusted) && file.find('\n') == std::string::npos) {
        // The configured form: base64 of the whole key file.
        if (auto decoded = b64decode(file); decoded && decoded->size() > kUntrusted.size()) {
            std::string s(decoded->begin(), decoded->end());
            if (s.starts_with(kUntrusted)) file = s;
        }
    }
    auto ls = lines(file);
    std::string_view key_line;
    if (ls.size() == 2 && ls[0].starts_with(kUntrusted))
        key_line = ls[1];
    else if (ls.size() == 1)
        key_line = ls[0];
    else
        return std::unexpected("the update public key is not a minisign key");
    auto raw = b64decode(trim(key_line));
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return std::unexpected("the update public key is not a minisign key");
    PublicKey k;
    std::copy_n(raw->begin() + 2, 8, k.key_id.begin());
    std::copy_n(raw->begin() + 10, 32, k.key.begin());
    return k;
}

std::expected<void, std::string> verify_bytes(const PublicKey& key, std::span<const std::uint8_t> data,
                                              std::string_view signature_text) {
    auto sig = parse_signature(signature_text);
    if (!sig) return std::unexpected(sig.error());
    if (!sig->prehashed) return check(key, *sig, data);
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    return check(key, *sig, hash);
}

std::expected<void, std::string> verify_file(const PublicKey& key, const fs::path& path,
                                             std::string_view signature_text) {
    auto sig = parse_signature(signature_text);
    if (!sig) return std::unexpected(sig.error());
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot read the downloaded file");
    if (!sig->prehashed) {
        std::vector<std::uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return check(key, *sig, all);
    }
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<char> buf(1 << 16);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        auto n = in.gcount();
        if (n > 0) crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(buf.data()),
                                             static_cast<unsigned long long>(n));
    }
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash_final(&st, hash.data(), hash.size());
    return check(key, *sig, hash);
}

// ---- manifest ---------------------------------------------------------------------------------

std::string platform_key() {
    utsname u{};
    std::string machine = uname(&u) == 0 ? u.machine : "unknown";
    return "linux-" + machine;
}

std::expected<std::optional<Release>, std::string> parse_manifest(std::string_view json, std::string_view platform,
                                                                  const Version& running) {
    auto doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::unexpected("the update manifest is not JSON");
    auto str = [](const nlohmann::json& o, const char* k) -> std::optional<std::string> {
        auto it = o.find(k);
        if (it == o.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto version_text = str(doc, "version");
    if (!version_text) return std::unexpected("the update manifest has no version");
    auto version = parse_version(*version_text);
    if (!version) return std::unexpected(version.error());
    if (compare(*version, running) <= 0) return std::optional<Release>{};
    auto platforms = doc.find("platforms");
    if (platforms == doc.end() || !platforms->is_object()) return std::unexpected("the update manifest has no platforms");
    auto entry = platforms->find(std::string(platform));
    if (entry == platforms->end()) return std::optional<Release>{};  // nothing for this machine
    if (!entry->is_object()) return std::unexpected("the update manifest's platform entry is not an object");
    auto url = str(*entry, "url");
    auto signature = str(*entry, "signature");
    if (!url || !signature) return std::unexpected("the update manifest's platform entry lacks url or signature");
    if (auto address = text::parse_address(*url); !address || (address->scheme != "https" && address->scheme != "http"))
        return std::unexpected("the update manifest's url is not a web address");
    return Release{*version_text, str(doc, "notes").value_or(""), *url, *signature};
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

std::string random_suffix() {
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

// ---- the mechanism ----------------------------------------------------------------------------

std::expected<Updater, std::string> Updater::build(Settings settings, FetchText fetch_text, Fetch fetch) {
    auto key = parse_public_key(settings.pubkey);
    if (!key) return std::unexpected(key.error());
    auto running = parse_version(settings.running_version);
    if (!running) return std::unexpected(running.error());
    if (settings.endpoint.empty()) return std::unexpected("no update endpoint is configured");
    std::error_code ec;
    if (settings.install_dir.empty() || !fs::is_regular_file(settings.install_dir / INSTALLATION_MARKER, ec))
        return std::unexpected("the program is not running from an installation folder");
    Updater u;
    u.settings_ = std::move(settings);
    u.key_ = *key;
    u.running_ = *running;
    u.fetch_text_ = std::move(fetch_text);
    u.fetch_ = std::move(fetch);
    return u;
}

rt::Task<std::expected<std::optional<Release>, std::string>> Updater::check() {
    auto op = fetch_text_(settings_.endpoint);
    auto body = co_await std::move(op);
    if (!body) co_return std::unexpected(body.error());
    co_return parse_manifest(*body, settings_.platform, running_);
}

rt::Task<std::expected<void, std::string>> Updater::download_and_install(
    Release release, std::function<void(std::uint64_t, std::optional<std::uint64_t>)> on_chunk) {
    std::error_code ec;
    auto download = settings_.install_dir.parent_path() /
                    ("." + settings_.install_dir.filename().string() + ".download-" + random_suffix());
    auto op = fetch_(release.url, download, std::move(on_chunk));
    auto got = co_await std::move(op);
    std::expected<void, std::string> result;
    if (!got)
        result = std::unexpected(got.error());
    else if (auto v = verify_file(key_, download, release.signature); !v)
        result = std::unexpected(v.error());
    else
        result = install_archive(download, settings_.install_dir);
    fs::remove(download, ec);  // a file that did not verify is never kept
    co_return result;
}

// ---- the background task ----------------------------------------------------------------------

std::optional<std::uint8_t> Progress::add(std::uint64_t length, std::optional<std::uint64_t> total) {
    received_ += length;
    if (!total || *total == 0) return std::nullopt;
    auto pct = static_cast<std::uint8_t>(std::min<std::uint64_t>(received_ * 100 / *total, 100));
    if (pct == last_) return std::nullopt;
    last_ = pct;
    return pct;
}

rt::Task<void> update_task(std::function<std::expected<Updater, std::string>()> make_updater,
                           std::function<void(host::UpdateStatus)> post, TaskTimings timings) {
    co_await rt::sleep(timings.first_check);
    for (;;) {
        std::string error;
        auto updater = make_updater();
        if (!updater) {
            error = updater.error();
        } else {
            auto op = updater->check();
            auto offered = co_await std::move(op);
            if (!offered) {
                error = offered.error();
            } else if (*offered) {
                Release release = **offered;
                post(host::UpdateDownloading{release.version, 0});
                Progress progress;
                std::function<void(std::uint64_t, std::optional<std::uint64_t>)> on_chunk =
                    [&progress, &post, version = release.version](std::uint64_t n, std::optional<std::uint64_t> total) {
                        if (auto pct = progress.add(n, total)) post(host::UpdateDownloading{version, *pct});
                    };
                auto install = updater->download_and_install(release, std::move(on_chunk));
                auto done = co_await std::move(install);
                if (done) {
                    post(host::UpdateReady{release.version});
                    co_return;
                }
                error = done.error();
            }
        }
        if (!error.empty()) {
            std::fprintf(stderr, "update check failed: %s\n", error.c_str());
            post(host::UpdateNone{});
        }
        co_await rt::sleep(timings.period);
    }
}

}  // namespace updater

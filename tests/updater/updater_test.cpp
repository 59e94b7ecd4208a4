#include "rt/log.hpp"
#include "updater/test_files.hpp"
#include "updater/test_key.hpp"
#include "updater/updater.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

using testing_support::read;
using testing_support::TempDir;
using testing_support::write;

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Debian's own interpreter when it is there: a version manager's shim costs a second a call.
std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// A release archive holding bin/velmor-host (a script printing `version`) and a data file.
fs::path make_release(const fs::path& dir, const std::string& version) {
    auto root = dir / ("tree-" + version);
    write(root / "bin" / "velmor-host", "#!/bin/sh\necho " + version + "\n");
    fs::permissions(root / "bin" / "velmor-host", fs::perms::owner_all);
    write(root / "share" / "version.txt", version);
    auto tarball = dir / ("release-" + version + ".tar.gz");
    EXPECT_EQ(sh("tar -czf " + tarball.string() + " -C " + root.string() + " bin share"), 0);
    return tarball;
}

// A gzip-compressed tar holding bin/velmor-host (unless `program` is false) and whatever `script`
// adds with t.add(f(name)), link(name, target) or t.addfile (Python's tarfile, which writes the
// names it is given unchanged).
fs::path make_tarball(const fs::path& dir, const std::string& name, const std::string& script, bool program = true) {
    auto tarball = (dir / (name + ".tar.gz")).string();
    auto py = std::string("import tarfile,io,sys\n") + "def f(n):\n  i=tarfile.TarInfo(n); i.size=1; return i\n" +
              "def link(n, to):\n  i=tarfile.TarInfo(n); i.type=tarfile.SYMTYPE; i.linkname=to; t.addfile(i)\n" +
              "t=tarfile.open('" + tarball + "','w:gz')\n" +
              (program ? "i=tarfile.TarInfo('bin/velmor-host'); i.size=2; i.mode=0o755; t.addfile(i, io.BytesIO(b'ok'))\n"
                       : "") +
              "t.add=lambda i: t.addfile(i, io.BytesIO(b'x'))\n" + script + "\nt.close()\n";
    write(dir / "make.py", py);
    EXPECT_EQ(sh(python() + " " + (dir / "make.py").string()), 0) << name;
    return tarball;
}

// What a program prints.
std::string output_of(const fs::path& program) {
    std::string out;
    if (FILE* p = ::popen(program.c_str(), "r")) {
        char buf[256];
        while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// An old installation at <dir>/x/y/velmor-host whose program prints "old", and two sentinel files
// in <dir> itself, where links climbing out of the staging folder beside the installation land.
struct OldInstall {
    fs::path install;
    struct Sentinel {
        fs::path path;
        std::string bytes;
        struct stat st {};
    };
    std::vector<Sentinel> sentinels;

    explicit OldInstall(const fs::path& dir) : install(dir / "x" / "y" / "velmor-host") {
        write(updater::program_in(install), "#!/bin/sh\necho old\n");
        fs::permissions(updater::program_in(install), fs::perms::owner_all);
        write(install / updater::INSTALLATION_MARKER, "velmor host installation\n");
        for (auto [name, bytes] : {std::pair{"victim.txt", "sentinel"}, {"victim_prog", "#!/bin/sh\necho outside\n"}}) {
            Sentinel s{dir / name, bytes};
            write(s.path, s.bytes);
            fs::permissions(s.path, fs::perms::owner_all);
            ::stat(s.path.c_str(), &s.st);
            sentinels.push_back(s);
        }
    }
    // Nothing outside the staging folder was touched, the old installation still runs, and no
    // staging folder or download is left beside it.
    void expect_intact(const std::string& what) const {
        for (const auto& s : sentinels) {
            EXPECT_EQ(read(s.path), s.bytes) << what << ": " << s.path;
            struct stat now {};
            ::stat(s.path.c_str(), &now);
            EXPECT_TRUE(now.st_mtim.tv_sec == s.st.st_mtim.tv_sec && now.st_mtim.tv_nsec == s.st.st_mtim.tv_nsec &&
                        now.st_ctim.tv_sec == s.st.st_ctim.tv_sec && now.st_ctim.tv_nsec == s.st.st_ctim.tv_nsec)
                << what << ": " << s.path << " was touched";
        }
        EXPECT_EQ(output_of(updater::program_in(install)), "old\n") << what;
        EXPECT_TRUE(fs::is_regular_file(install / updater::INSTALLATION_MARKER)) << what;
        for (auto& e : fs::directory_iterator(install.parent_path()))
            EXPECT_EQ(e.path(), install) << what << ": left behind";
    }
};

// Links that each stay inside on their own and lead out together: d is the staging folder, e its
// parent (x/y), f is x, g the folder that holds x.
constexpr const char* kChain = "link('d', '.'); link('e', 'd/..'); link('f', 'e/..'); link('g', 'f/..')\n";

TEST(Version, ParsesAndOrdersBySemanticVersionRules) {
    auto v = [](std::string_view s) { return *updater::parse_version(s); };
    struct Case {
        const char* a;
        const char* b;
        int order;
    } cases[] = {
        {"0.1.7", "0.1.8", -1}, {"0.1.10", "0.1.9", 1},      {"1.0.0", "1.0.0", 0},
        {"1.0.0-alpha", "1.0.0", -1}, {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1}, {"1.0.0-rc.2", "1.0.0-rc.10", -1},
        {"1.0.0+build.5", "1.0.0", 0}, {"v2.0.0", "1.9.9", 1},
    };
    for (auto& c : cases) EXPECT_EQ(updater::compare(v(c.a), v(c.b)), c.order) << c.a << " vs " << c.b;
    for (auto bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+"})
        EXPECT_FALSE(updater::parse_version(bad)) << bad;
}

TEST(Minisign, VerifiesBothFormsAndRefusesEveryForgery) {
    testing_support::TestKey key;
    auto pk = updater::parse_public_key(key.config());
    ASSERT_TRUE(pk) << pk.error();
    std::string data = "release bytes";
    EXPECT_TRUE(updater::verify_bytes(*pk, bytes(data), key.sign(data, true)));
    EXPECT_TRUE(updater::verify_bytes(*pk, bytes(data), key.sign(data, false)));
    EXPECT_FALSE(updater::verify_bytes(*pk, bytes("release bytez"), key.sign(data)));

    testing_support::TestKey other;
    auto wrong_id = other.sign(data);
    EXPECT_EQ(updater::verify_bytes(*pk, bytes(data), wrong_id).error(), "the signature was made with another key");

    // A trusted comment changed after signing breaks the global signature.
    auto sig = key.sign(data);
    auto pos = sig.find("timestamp:1");
    sig.replace(pos, 11, "timestamp:2");
    EXPECT_EQ(updater::verify_bytes(*pk, bytes(data), sig).error(), "the signature's trusted comment does not match");
    EXPECT_FALSE(updater::verify_bytes(*pk, bytes(data), "not a signature"));
    EXPECT_FALSE(updater::parse_public_key("   "));

    // From a file, in both forms: empty, and longer than one read.
    TempDir dir;
    std::string big(3 * 65536 + 1, 'b');
    for (const std::string& content : {std::string(), big}) {
        for (bool prehash : {true, false}) {
            auto what = std::to_string(content.size()) + (prehash ? " ED" : " Ed");
            write(dir.path / "f", content);
            EXPECT_TRUE(updater::verify_file(*pk, dir.path / "f", key.sign(content, prehash))) << what;
            write(dir.path / "f", content + "x");
            EXPECT_EQ(updater::verify_file(*pk, dir.path / "f", key.sign(content, prehash)).error(),
                      "the signature does not match the file")
                << what;
        }
    }
}

TEST(Minisign, AcceptsWhatDebiansMinisignToolMakes) {
    if (sh("command -v minisign >/dev/null") != 0) GTEST_SKIP() << "minisign is not installed";
    TempDir dir;
    auto d = dir.path.string();
    ASSERT_EQ(sh("minisign -G -W -p " + d + "/k.pub -s " + d + "/k.sec >/dev/null 2>&1"), 0);
    write(dir.path / "file.bin", "signed by the minisign tool");
    ASSERT_EQ(sh("minisign -S -s " + d + "/k.sec -m " + d + "/file.bin -t 'velmor test' >/dev/null 2>&1"), 0);
    auto key_file = read(dir.path / "k.pub");
    auto config = testing_support::b64(bytes(key_file));
    auto pk = updater::parse_public_key(config);
    ASSERT_TRUE(pk) << pk.error();
    EXPECT_TRUE(updater::verify_file(*pk, dir.path / "file.bin", read(dir.path / "file.bin.minisig")));
    write(dir.path / "file.bin", "changed");
    EXPECT_FALSE(updater::verify_file(*pk, dir.path / "file.bin", read(dir.path / "file.bin.minisig")));
}

TEST(Manifest, OffersOnlyNewerReleasesForThisPlatform) {
    auto running = *updater::parse_version("0.1.7");
    auto manifest = [](std::string version) {
        return R"({"version":")" + version +
               R"(","notes":"fixes","platforms":{"linux-x86_64":{"url":"https://example.invalid/a.tar.gz","signature":"s"}}})";
    };
    auto newer = updater::parse_manifest(manifest("0.1.8"), "linux-x86_64", running);
    ASSERT_TRUE(newer && *newer);
    EXPECT_EQ((*newer)->url, "https://example.invalid/a.tar.gz");
    EXPECT_EQ((*newer)->notes, "fixes");
    EXPECT_FALSE(*updater::parse_manifest(manifest("0.1.7"), "linux-x86_64", running));
    EXPECT_FALSE(*updater::parse_manifest(manifest("0.1.6"), "linux-x86_64", running));
    EXPECT_FALSE(*updater::parse_manifest(manifest("0.1.8"), "linux-aarch64", running));
    EXPECT_EQ(updater::parse_manifest("<html>", "linux-x86_64", running).error(), "the update manifest is not JSON");
    EXPECT_FALSE(updater::parse_manifest(manifest("0.1.8.x"), "linux-x86_64", running));  // an error, not a release
    for (auto url : {"file:///etc/passwd", "http://example.invalid/a.tar.gz", "HTTP://example.invalid/a.tar.gz",
                     "ftp://example.invalid/a.tar.gz", "example.invalid/a.tar.gz"}) {
        auto r = updater::parse_manifest(
            R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":")" + std::string(url) + R"(","signature":"s"}}})",
            "linux-x86_64", running);
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error(), "the update manifest's url is not an HTTPS address: " + std::string(url));
    }
}

// A version, notes or address longer than any real release needs is refused with a short text
// (a 900 KB version must not reach the status item); at the limit it is taken.
TEST(Manifest, RefusesOverlongFields) {
    auto running = *updater::parse_version("0.1.7");
    auto manifest = [](std::string version, std::string notes, std::string url) {
        nlohmann::json j = {{"version", version},
                            {"notes", notes},
                            {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", "s"}}}}}};
        return j.dump();
    };
    std::string url = "https://example.invalid/";
    auto version_at_limit = "0.1.8-" + std::string(updater::MAX_VERSION_LENGTH - 6, 'a');
    auto notes_at_limit = std::string(updater::MAX_NOTES_LENGTH, 'n');
    auto url_at_limit = url + std::string(updater::MAX_URL_LENGTH - url.size(), 'u');
    auto ok = updater::parse_manifest(manifest(version_at_limit, notes_at_limit, url_at_limit), "linux-x86_64", running);
    ASSERT_TRUE(ok && *ok) << (ok ? "" : ok.error());
    EXPECT_EQ((*ok)->version, version_at_limit);
    struct Case {
        const char* name;
        std::string json;
    } cases[] = {
        {"version", manifest("0.1.8-" + std::string(900000, 'a'), "", url + "a")},
        {"version by one", manifest(version_at_limit + "a", "", url + "a")},
        {"notes", manifest("0.1.8", notes_at_limit + "n", url + "a")},
        {"url", manifest("0.1.8", "", url_at_limit + "u")},
    };
    for (const auto& c : cases) {
        auto r = updater::parse_manifest(c.json, "linux-x86_64", running);
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().find("too long"), std::string::npos) << c.name << ": " << r.error();
        EXPECT_LT(r.error().size(), 200u) << c.name;
    }
    EXPECT_FALSE(updater::parse_version(std::string(100000, '1')));  // the reader itself, too
    EXPECT_LT(updater::parse_version(std::string(100000, '1')).error().size(), 200u);
}

TEST(Install, SwapsTheNewInstallationIn) {
    TempDir dir;
    auto install = dir.path / "velmor-host";
    write(updater::program_in(install), "old");
    write(install / "share" / "stale.txt", "only in the old one");
    auto tarball = make_release(dir.path, "0.1.8");
    auto r = updater::install_archive(tarball, install);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read(install / "share" / "version.txt"), "0.1.8");
    EXPECT_FALSE(fs::exists(install / "share" / "stale.txt"));
    EXPECT_TRUE(fs::exists(install / updater::INSTALLATION_MARKER));  // the next update finds it again
    for (auto& e : fs::directory_iterator(dir.path))  // no staging folder left behind
        EXPECT_FALSE(e.path().filename().string().starts_with(".velmor-host.update-")) << e.path();
}

TEST(Install, RefusesEntriesThatLeaveTheStagingFolder) {
    TempDir dir;
    auto install = dir.path / "velmor-host";
    write(updater::program_in(install), "old");
    struct Case {
        const char* name;
        const char* script;
    } cases[] = {
        {"dotdot", "t.add(f('../escaped'))"},
        {"absolute", "t.add(f('/tmp/velmor-absolute-escape'))"},
        {"link", "i=tarfile.TarInfo('bin/link'); i.type=tarfile.SYMTYPE; i.linkname='../../outside'; t.addfile(i)"},
        {"absolute-link", "i=tarfile.TarInfo('bin/abs'); i.type=tarfile.SYMTYPE; i.linkname='/etc/passwd'; t.addfile(i)"},
    };
    for (auto& c : cases) {
        auto tarball = make_tarball(dir.path, c.name, c.script);
        auto r = updater::install_archive(tarball, install);
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().find("outside its folder"), std::string::npos) << r.error();
        EXPECT_EQ(read(updater::program_in(install)), "old") << c.name;
    }
    EXPECT_FALSE(fs::exists(dir.path / "escaped"));
    EXPECT_FALSE(fs::exists("/tmp/velmor-absolute-escape"));
}

// Archives whose links each look inside on their own but lead out together, and the kinds of
// entries that could follow them: all refused, nothing outside touched.
struct ChainCase {
    const char* name;
    std::string script;
    bool program;
    const char* error = "outside its folder";  // in part
};
const ChainCase kChainCases[] = {
    {"marker through chained links", std::string(kChain) + "link('.velmor-installation', 'g/victim.txt')", true},
    {"program through chained links", std::string(kChain) + "link('bin/velmor-host', '../g/victim_prog')", false},
    {"file written through chained links", std::string(kChain) + "t.add(f('g/victim.txt'))", true},
    {"chained links alone", kChain, true},
    {"link into a link that leaves", "link('a', 'b/../..'); link('b', '.')", true},
    {"link loop", "link('a', 'b'); link('b', 'a')", true,
     "the update archive has a link in a loop or behind more than 40 links: "},
    {"a chain of 41 links", "for n in range(41): link('l%d' % n, 'l%d' % (n - 1) if n else 'bin')", true,
     "the update archive has a link in a loop or behind more than 40 links: l40"},
    {"link to nothing", "link('a', 'none')", true, "the update archive has a link that leads nowhere: a"},
};

// The kernel's resolution where it has one, and the walk that stands in for it elsewhere.
constexpr updater::Resolver kResolvers[] = {updater::Resolver::Automatic, updater::Resolver::Walk};

TEST(Install, RefusesLinksThatLeaveTogether) {
    for (const auto& c : kChainCases) {
        TempDir dir;
        auto tarball = make_tarball(dir.path, "chain", c.script, c.program);
        for (auto resolver : kResolvers) {
            auto what = std::string(c.name) + (resolver == updater::Resolver::Walk ? " (walk)" : "");
            OldInstall old(dir.path);
            auto r = updater::install_archive(tarball, old.install, {}, resolver);
            ASSERT_FALSE(r) << what;
            EXPECT_NE(r.error().find(c.error), std::string::npos) << what << ": " << r.error();
            old.expect_intact(what);
        }
    }
}

TEST(Install, KeepsLinksThatStayInsideAndWritesTheMarkerAsAFile) {
    TempDir dir;
    auto tarball = make_tarball(dir.path, "inside",
                                "t.add(f('./lib/libv.so.1')); link('./lib/libv.so', 'libv.so.1');"
                                "link('share', 'lib/../lib'); link('d', '.'); link('bin/up', '../d/lib');"
                                "t.add(f('notes.txt')); link('.velmor-installation', 'notes.txt')");
    for (auto resolver : kResolvers) {
        OldInstall old(dir.path);
        auto r = updater::install_archive(tarball, old.install, {}, resolver);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(read(old.install / "share" / "libv.so"), "x");
        EXPECT_EQ(read(old.install / "bin" / "up" / "libv.so.1"), "x");
        EXPECT_EQ(read(old.install / "notes.txt"), "x");  // the marker link was replaced, not written through
        EXPECT_FALSE(fs::is_symlink(old.install / updater::INSTALLATION_MARKER));
        EXPECT_TRUE(fs::is_regular_file(old.install / updater::INSTALLATION_MARKER));
        fs::remove_all(old.install);
    }
}

// A tar bomb's shapes against small caps: one file larger than the cap, many files that together
// pass it, too many entries, and too many folders implied by the names of a few (each folder made
// counts as an entry). Each is refused with nothing left beside the installation; what fits within
// the caps installs (bin/velmor-host and its folder are two of the entries).
TEST(Install, RefusesWhatUnpacksBeyondItsLimits) {
    const updater::UnpackLimits small{.bytes = 64 << 10, .entries = 8};
    struct Case {
        const char* name;
        std::string script;
        const char* error;  // nothing: installs
    } cases[] = {
        {"one large file", "i=tarfile.TarInfo('share/zeros'); i.size=1<<20; t.addfile(i, io.BytesIO(bytes(1<<20)))",
         "unpacks to more than 65536 bytes"},
        {"many files",
         "for n in range(4):\n  i=tarfile.TarInfo('share/%d' % n); i.size=20000; t.addfile(i, io.BytesIO(bytes(20000)))",
         "unpacks to more than 65536 bytes"},
        {"many entries", "for n in range(8): link('l%d' % n, 'bin')", "holds more than 8 entries"},
        {"many implied folders", "t.add(f('a/b/c/d/e/f/g/h'))", "holds more than 8 entries"},
        {"within the limits",
         "for n in range(5):\n  i=tarfile.TarInfo('share/%d' % n); i.size=10000; t.addfile(i, io.BytesIO(bytes(10000)))",
         nullptr},
    };
    for (const auto& c : cases) {
        TempDir dir;
        OldInstall old(dir.path);
        auto r = updater::install_archive(make_tarball(dir.path, "bomb", c.script), old.install, small);
        if (!c.error) {
            EXPECT_TRUE(r) << c.name << ": " << r.error();
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
        old.expect_intact(c.name);
    }
    // The defaults leave room for any real release (a few times the largest download) and no more.
    updater::UnpackLimits defaults;
    EXPECT_GE(defaults.bytes, 2 * updater::DOWNLOAD_LIMIT);
    EXPECT_LE(defaults.bytes, 8 * updater::DOWNLOAD_LIMIT);
    EXPECT_GE(defaults.entries, 1000u);
    EXPECT_LE(defaults.entries, 1000000u);
}

// What the archive gives as writable by group or others is installed without those rights, as
// the user's umask would have it, even when the program runs with a umask of 0: another local
// user must not be able to replace what the owner runs. Read and run rights stay as given.
TEST(Install, TakesWriteAwayFromGroupAndOthers) {
    struct Case {
        const char* name;
        std::string script;
        std::vector<std::pair<std::string, mode_t>> modes;  // "" is the installation folder
    } cases[] = {
        {"all writable",
         "i=tarfile.TarInfo('.'); i.type=tarfile.DIRTYPE; i.mode=0o777; t.addfile(i)\n"
         "i=tarfile.TarInfo('bin'); i.type=tarfile.DIRTYPE; i.mode=0o777; t.addfile(i)\n"
         "i=tarfile.TarInfo('bin/velmor-host'); i.size=2; i.mode=0o777; t.addfile(i, io.BytesIO(b'ok'))\n"
         "i=tarfile.TarInfo('share'); i.type=tarfile.DIRTYPE; i.mode=0o777; t.addfile(i)\n"
         "i=tarfile.TarInfo('share/data'); i.size=1; i.mode=0o666; t.addfile(i, io.BytesIO(b'x'))\n"
         "i=tarfile.TarInfo('lib/libv.so'); i.size=1; i.mode=0o776; t.addfile(i, io.BytesIO(b'x'))",
         {{"", 0755}, {"bin", 0755}, {"bin/velmor-host", 0755}, {"share", 0755}, {"share/data", 0644},
          {"lib", 0755}, {"lib/libv.so", 0754}, {updater::INSTALLATION_MARKER, 0644}}},
        {"no entry for the folder itself",
         "i=tarfile.TarInfo('bin/velmor-host'); i.size=2; i.mode=0o775; t.addfile(i, io.BytesIO(b'ok'))",
         {{"", 0755}, {"bin", 0755}, {"bin/velmor-host", 0755}}},
        {"narrower rights kept",
         "i=tarfile.TarInfo('.'); i.type=tarfile.DIRTYPE; i.mode=0o750; t.addfile(i)\n"
         "i=tarfile.TarInfo('bin/velmor-host'); i.size=2; i.mode=0o700; t.addfile(i, io.BytesIO(b'ok'))\n"
         "i=tarfile.TarInfo('share'); i.type=tarfile.DIRTYPE; i.mode=0o570; t.addfile(i)\n"
         "i=tarfile.TarInfo('share/data'); i.size=1; i.mode=0o620; t.addfile(i, io.BytesIO(b'x'))",
         {{"", 0750}, {"bin/velmor-host", 0700}, {"share", 0750}, {"share/data", 0600}}},
    };
    mode_t before = ::umask(0);
    for (const auto& c : cases) {
        TempDir dir;
        OldInstall old(dir.path);
        auto r = updater::install_archive(make_tarball(dir.path, "modes", c.script, false), old.install);
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        for (const auto& [path, mode] : c.modes) {
            struct stat st {};
            ASSERT_EQ(::lstat((old.install / path).c_str(), &st), 0) << c.name << ": " << path;
            EXPECT_EQ(st.st_mode & 07777, mode) << c.name << ": " << path << std::oct << " is " << (st.st_mode & 07777);
        }
    }
    ::umask(before);
}

// Where a link leads is checked for each link, and a path may follow up to 40 links: so the
// links are capped in number and in the length of their targets, and an archive of links into
// long chains of one another (cheap to pack, slow to resolve) is refused as it is read. At the
// caps, the worst such archive installs in a moment.
TEST(Install, RefusesLinkHeavyArchivesAsTheyAreRead) {
    // A chain of `n` links, each `length` bytes long ("./././…/previous"), starting at bin.
    auto chains = [](int n, int length, int per_chain = 1 << 30) {
        return "for n in range(" + std::to_string(n) + "):\n"
               "  prev = 'bin' if n % " + std::to_string(per_chain) + " == 0 else 'l%d' % (n - 1)\n"
               "  pad = " + std::to_string(length) + " - len(prev)\n"
               "  link('l%d' % n, './' * (pad // 2) + '/' * (pad % 2) + prev)";
    };
    updater::UnpackLimits defaults;
    struct Case {
        const char* name;
        std::string script;
        std::string error;  // empty: installs
    } cases[] = {
        {"one link more than the cap", "for n in range(1001): link('l%d' % n, 'bin')", "holds more than 1000 links"},
        {"a target one byte too long", chains(1, 256), "a link whose target is longer than 255 bytes: l0"},
        {"19,950 links into chains", chains(19950, 255), "holds more than 1000 links"},
        {"19,950 links into long chains", chains(19950, 4000), "a link whose target is longer than 255 bytes: l0"},
        {"the caps, in chains of 39", chains(1000, 255, 39), ""},
    };
    EXPECT_EQ(defaults.links, 1000u);
    EXPECT_EQ(defaults.link_length, 255u);
    for (const auto& c : cases) {
        TempDir dir;
        auto tarball = make_tarball(dir.path, "links", c.script);
        for (auto resolver : kResolvers) {
            auto what = std::string(c.name) + (resolver == updater::Resolver::Walk ? " (walk)" : "");
            OldInstall old(dir.path);
            auto start = std::chrono::steady_clock::now();
            auto r = updater::install_archive(tarball, old.install, {}, resolver);
            auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            std::printf("%s: %lld ms\n", what.c_str(), static_cast<long long>(spent.count()));
            EXPECT_LT(spent, 30s) << what;
            if (c.error.empty()) {
                EXPECT_TRUE(r) << what << ": " << r.error();
                fs::remove_all(old.install);
                continue;
            }
            ASSERT_FALSE(r) << what;
            EXPECT_NE(r.error().find(c.error), std::string::npos) << what << ": " << r.error();
            old.expect_intact(what);
        }
    }
}

// Folders the archive marks read-only (the installation folder itself among them) stay
// removable by the user who runs the program: updating twice leaves no old installation behind.
// Run as that user (nobody, when the test runs as root, who could remove anything).
TEST(Install, ReadOnlyFoldersLeaveNothingBehindAfterTheNextUpdate) {
    TempDir dir;
    auto tarball = make_tarball(dir.path, "readonly",
                                "i=tarfile.TarInfo('.'); i.type=tarfile.DIRTYPE; i.mode=0o555; t.addfile(i)\n"
                                "i=tarfile.TarInfo('share'); i.type=tarfile.DIRTYPE; i.mode=0o500; t.addfile(i)\n"
                                "t.add(f('share/x'))");
    auto beside = dir.path / "x";
    auto install = beside / "velmor-host";
    write(updater::program_in(install), "old");
    if (::geteuid() == 0) {
        ASSERT_EQ(sh("chown -R 65534:65534 " + dir.path.string()), 0);
    }
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        for (int i = 0; i < 2; ++i)
            if (!updater::install_archive(tarball, install)) ::_exit(2);
        std::error_code ec;
        for (auto& e : fs::directory_iterator(beside, ec)) {
            if (e.path() != install) ::_exit(1);
        }
        ::_exit(ec ? 4 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: an old installation left behind, 2: an update failed, 3: setuid failed";
    if (::geteuid() == 0) sh("chmod -R u+rwx " + dir.path.string());
}

// Deep names cost one resolution each, not one for every folder on the way (which takes minutes
// for a hundred names a thousand folders deep), and a name longer than the kernel opens is refused
// by both resolvers alike, without being echoed.
TEST(Install, UnpacksDeepNamesInTimeAndRefusesOverlongOnes) {
    TempDir dir;
    auto deep = make_tarball(dir.path, "deep", "p='a/'*1000\nfor n in range(100): t.add(f(p + 'f%d' % n))");
    auto overlong = make_tarball(dir.path, "overlong", "t.add(f('a/'*3000 + 'f'))");
    for (auto resolver : kResolvers) {
        auto what = std::string(resolver == updater::Resolver::Walk ? "walk" : "kernel");
        OldInstall old(dir.path);
        auto r = updater::install_archive(overlong, old.install, {}, resolver);
        ASSERT_FALSE(r) << what;
        EXPECT_NE(r.error().find("a name longer than"), std::string::npos) << what << ": " << r.error().substr(0, 200);
        EXPECT_LT(r.error().size(), 200u) << what;
        old.expect_intact(what);
        auto start = std::chrono::steady_clock::now();
        r = updater::install_archive(deep, old.install, {}, resolver);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << what;
        ASSERT_TRUE(r) << what << ": " << r.error();
        fs::path last = old.install;
        for (int i = 0; i < 1000; ++i) last /= "a";
        EXPECT_EQ(read(last / "f99"), "x") << what;
        fs::remove_all(old.install);
    }
}

// The task against in-memory fetchers: what it posts, in order.
struct TaskRun {
    rt::Runtime runtime{2};
    testing_support::TestKey key;
    TempDir dir;
    OldInstall old{dir.path};
    fs::path install = old.install;
    updater::UnpackLimits limits;
    std::string endpoint = "https://127.0.0.1/latest.json";
    std::string archive_url = "https://127.0.0.1/r.tar.gz";
    std::string manifest;
    std::string archive;
    std::optional<std::uint64_t> total;
    int chunks = 10;
    std::function<void()> after_download;  // runs once the archive is written
    std::mutex m;
    std::vector<updater::Status> posts;

    // When set, the manifest of each check in turn (0, 1, ...), in place of `manifest`.
    std::function<std::string(int)> manifest_for;
    int checks = 0;
    std::chrono::nanoseconds period = 1h;

    static rt::Task<std::expected<std::string, std::string>> serve_manifest(TaskRun* t) {
        co_return t->manifest_for ? t->manifest_for(t->checks++) : t->manifest;
    }
    static rt::Task<std::expected<void, std::string>> serve_archive(
        TaskRun* t, int out, std::function<void(std::uint64_t, std::optional<std::uint64_t>)> on_chunk) {
        const auto& a = t->archive;
        std::size_t step = a.size() / static_cast<std::size_t>(t->chunks), done = 0;
        while (done < a.size()) {
            auto n = std::min(std::max<std::size_t>(step, 1), a.size() - done);
            if (::write(out, a.data() + done, n) != static_cast<ssize_t>(n)) co_return std::unexpected("write failed");
            done += n;
            on_chunk(n, t->total);
        }
        if (t->after_download) t->after_download();
        co_return std::expected<void, std::string>{};
    }

    void offer(const std::string& version, bool good_signature = true) {
        archive = read(make_release(dir.path, version));
        publish(version, good_signature);
    }

    // The manifest offering `archive` as `version`.
    void publish(const std::string& version, bool good_signature = true) {
        auto sig = key.sign(good_signature ? archive : archive + "x");
        nlohmann::json j = {{"version", version},
                            {"platforms", {{updater::platform_key(), {{"url", archive_url}, {"signature", sig}}}}}};
        manifest = j.dump();
        total = archive.size();
    }

    // Runs the task until it ends (after ready), `wait` has passed (it then sleeps for an hour) or
    // what it posted satisfies `done`.
    std::vector<updater::Status> run(std::chrono::milliseconds wait = 3s,
                                     std::function<bool(const std::vector<updater::Status>&)> done = nullptr) {
        updater::FetchText fetch_text = [this](std::string) { return serve_manifest(this); };
        updater::Fetch fetch = [this](std::string, int out,
                                      std::function<void(std::uint64_t, std::optional<std::uint64_t>)> on_chunk) {
            return serve_archive(this, out, std::move(on_chunk));
        };
        auto make = [=, this]() {
            updater::Settings settings{endpoint, key.config(), "0.1.7", install};
            settings.limits = limits;
            return updater::Updater::build(settings, fetch_text, fetch);
        };
        auto post = [this](updater::Status s) {
            std::lock_guard lk(m);
            posts.push_back(std::move(s));
        };
        auto h = rt::spawn(runtime.executor(), updater::update_task(make, post, {10ms, period}));
        const auto until = std::chrono::steady_clock::now() + wait;
        while (!h.wait_for(done ? 5ms : wait) && std::chrono::steady_clock::now() < until) {
            std::lock_guard lk(m);
            if (done(posts)) break;
        }
        h.abort();
        h.wait_for(2s);
        std::lock_guard lk(m);
        return posts;
    }
};

std::vector<int> percents(const std::vector<updater::Status>& posts) {
    std::vector<int> out;
    for (auto& p : posts)
        if (auto* d = std::get_if<updater::Downloading>(&p)) out.push_back(d->percent);
    return out;
}

TEST(UpdateTask, PostsRisingPercentagesThenReadyAndInstalls) {
    TaskRun t;
    t.offer("0.1.8");
    // Ten equal chunks: pad the archive to a multiple of ten so that each is exactly a tenth.
    t.archive.resize((t.archive.size() / 10 + 1) * 10, '\0');
    t.manifest = nlohmann::json::parse(t.manifest).dump();
    auto sig = t.key.sign(t.archive);
    auto j = nlohmann::json::parse(t.manifest);
    j["platforms"][updater::platform_key()]["signature"] = sig;
    t.manifest = j.dump();
    t.total = t.archive.size();
    auto posts = t.run();
    EXPECT_EQ(percents(posts), (std::vector<int>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
    ASSERT_FALSE(posts.empty());
    EXPECT_EQ(posts.back(), updater::Status(updater::Ready{"0.1.8"}));
    EXPECT_EQ(read(t.install / "share" / "version.txt"), "0.1.8");
}

// The archive is verified and unpacked through the descriptor it was downloaded into: another
// file put in its place by name is never read. Leftovers of downloads and unpacking cut short are
// removed.
TEST(UpdateTask, ReadsTheDownloadOnlyThroughItsOwnDescriptorAndClearsLeftovers) {
    TaskRun t;
    t.offer("0.1.8");
    auto other = make_release(t.dir.path, "6.6.6");
    auto beside = t.install.parent_path();
    t.after_download = [&] {
        for (auto& e : fs::directory_iterator(beside))
            if (e.path().filename().string().starts_with(".velmor-host.download-")) {
                fs::copy_file(other, beside / "swap");
                fs::rename(beside / "swap", e.path());
            }
    };
    write(beside / ".velmor-host.download-0123456789ab", "cut short");
    fs::create_directories(beside / ".velmor-host.update-0123456789ab" / "bin");
    auto posts = t.run();
    ASSERT_FALSE(posts.empty());
    EXPECT_EQ(posts.back(), updater::Status(updater::Ready{"0.1.8"}));
    EXPECT_EQ(read(t.install / "share" / "version.txt"), "0.1.8");
    for (auto& e : fs::directory_iterator(beside)) EXPECT_EQ(e.path(), t.install) << "left behind";
}

// What an update cut short by a crash leaves beside the installation goes at the next start: only
// the names of its own downloads and staging folders, only plain files and folders, and nothing
// is ever reached through a link, neither one under such a name nor one inside a staging folder.
TEST(UpdateLeftovers, OnlyTheProgramsOwnAreRemovedAndNeverThroughALink) {
    TempDir dir;
    OldInstall old(dir.path);
    const auto beside = old.install.parent_path();
    const auto outside = dir.path / "outside";
    write(outside / "keep.txt", "not the program's");
    write(dir.path / "outside.txt", "not the program's either");
    const std::string download = ".velmor-host.download-", staging = ".velmor-host.update-";
    // A staging folder cut short, with links that lead out of it.
    write(beside / (staging + "0123456789ab") / "bin" / "velmor-host", "half");
    write(beside / (staging + "0123456789ab") / "share" / "deep" / "f", "x");
    fs::create_directory_symlink(outside, beside / (staging + "0123456789ab") / "share" / "out");
    fs::create_symlink(dir.path / "outside.txt", beside / (staging + "0123456789ab") / "file-out");
    write(beside / (download + "ba9876543210"), "cut short");
    fs::create_directories(beside / (staging + "00000000ffff"));
    struct Kept {
        const char* why;
        std::string name;
    } kept[] = {
        {"a link to a folder under a staging name", staging + "aaaaaaaaaaaa"},
        {"a link to a file under a download name", download + "bbbbbbbbbbbb"},
        {"a pipe under a download name", download + "cccccccccccc"},
        {"another program's download", ".other-app.download-0123456789ab"},
        {"a suffix of other digits", download + "0123456789AB"},
        {"a suffix too short", download + "0123456789a"},
        {"a suffix too long", staging + "0123456789abc"},
        {"no suffix", staging},
        {"the installation itself", "velmor-host"},
    };
    fs::create_directory_symlink(outside, beside / kept[0].name);
    fs::create_symlink(dir.path / "outside.txt", beside / kept[1].name);
    ASSERT_EQ(::mkfifo((beside / kept[2].name).c_str(), 0600), 0);
    for (std::size_t i = 3; i + 1 < std::size(kept); ++i) write(beside / kept[i].name / "f", "someone's");

    updater::remove_update_leftovers(old.install);

    std::set<std::string> left;
    for (auto& e : fs::directory_iterator(beside)) left.insert(e.path().filename().string());
    std::set<std::string> want;
    for (auto& k : kept) want.insert(k.name);
    EXPECT_EQ(left, want);
    for (auto& k : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(beside / k.name))) << k.why;
    EXPECT_EQ(read(outside / "keep.txt"), "not the program's") << "nothing a link leads to is touched";
    EXPECT_EQ(read(dir.path / "outside.txt"), "not the program's either");
    EXPECT_TRUE(fs::is_symlink(beside / kept[0].name));
    EXPECT_EQ(read(updater::program_in(old.install)), "#!/bin/sh\necho old\n");
}

// The staging folder of an update under way in `beside` that holds bin/velmor-host, if any.
std::optional<fs::path> staging_with_program(const fs::path& beside) {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(beside, ec))
        if (e.path().filename().string().starts_with(".velmor-host.update-") &&
            fs::is_regular_file(e.path() / "bin" / "velmor-host", ec))
            return e.path();
    return std::nullopt;
}

// Two copies of the program on one installation (one home on two machines, say). One is updating,
// stopped in the middle of unpacking as on a slow disk; meanwhile the other starts and sweeps
// leftovers, and tries an update of its own. Neither touches the first copy's staging folder,
// whose update then goes in whole.
TEST(UpdateLeftovers, AnotherCopysUpdateUnderWayIsLeftAlone) {
    TempDir dir;
    // A last file large enough that the unpacking can be caught before it is done.
    const auto tarball = make_tarball(dir.path, "slow",
                                      "i=tarfile.TarInfo('share/zz-last'); i.size=48<<20; "
                                      "t.addfile(i, io.BytesIO(bytes(48<<20)))");
    const auto second = make_release(dir.path, "0.1.9");
    bool caught = false;
    for (int trial = 0; trial < 20 && !caught; ++trial) {
        TempDir here;
        OldInstall old(here.path);
        const auto beside = old.install.parent_path();
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto r = updater::install_archive(tarball, old.install);
            if (!r) std::fprintf(stderr, "the first copy's update failed: %s\n", r.error().c_str());
            ::_exit(r ? 0 : 1);
        }
        std::optional<fs::path> staging;
        int status = 0;
        while (!(staging = staging_with_program(beside)) && ::waitpid(child, &status, WNOHANG) == 0)
            std::this_thread::yield();
        if (staging) {
            ASSERT_EQ(::kill(child, SIGSTOP), 0);
            ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
            // Still unpacking: the installation is the old one (else the update was over too soon).
            caught = WIFSTOPPED(status) && output_of(updater::program_in(old.install)) == "old\n";
            if (caught) {
                updater::remove_update_leftovers(old.install);
                EXPECT_EQ(read(*staging / "bin" / "velmor-host"), "ok") << "the other copy's sweep emptied it";
                // (No ASSERT while the child is stopped: it would be left so.)
                auto r = updater::install_archive(second, old.install);
                EXPECT_FALSE(r) << "two updates of one installation at once";
                if (!r) {
                    EXPECT_EQ(r.error(), "another copy of the program is updating this installation");
                }
                EXPECT_EQ(output_of(updater::program_in(old.install)), "old\n");
                EXPECT_EQ(read(*staging / "bin" / "velmor-host"), "ok") << "the other copy's update emptied it";
            }
            if (WIFSTOPPED(status)) {
                ::kill(child, SIGCONT);
                ASSERT_EQ(::waitpid(child, &status, 0), child);
            }
        }
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the first copy's update failed";
        EXPECT_EQ(read(updater::program_in(old.install)), "ok");
        std::error_code ec;
        EXPECT_EQ(fs::file_size(old.install / "share" / "zz-last", ec), 48u << 20) << ec.message();
        for (auto& e : fs::directory_iterator(beside)) EXPECT_EQ(e.path(), old.install) << "left behind";
        // Once it is done, the other copy updates as usual.
        ASSERT_TRUE(updater::install_archive(second, old.install));
        EXPECT_EQ(output_of(updater::program_in(old.install)), "0.1.9\n");
        for (auto& e : fs::directory_iterator(beside)) EXPECT_EQ(e.path(), old.install) << "left behind";
    }
    EXPECT_TRUE(caught) << "the update was never caught while unpacking";
}

// A leftover of an update cut short may hold a mount point (a bind mount of a folder of the same
// file system, another file system), or be one itself: the sweep removes what is the leftover's
// own and leaves everything behind a mount point alone. The mounts are made in a mount namespace
// of a child's own, so nothing outside the test sees them.
TEST(UpdateLeftovers, NothingBehindAMountPointIsRemoved) {
    TempDir dir;
    OldInstall old(dir.path);
    const auto beside = old.install.parent_path();
    const auto staging = beside / ".velmor-host.update-0123456789ab";
    const auto mounted = beside / ".velmor-host.update-aaaaaaaaaaaa";
    const auto bound = dir.path / "bound";
    for (auto n : {"a", "b", "c"}) write(bound / n, "bound");
    write(staging / "bin" / "velmor-host", "half");
    fs::create_directories(staging / "share" / "bind");
    fs::create_directories(staging / "share" / "tmpfs");
    fs::create_directories(mounted);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(out[0]);
        auto say = [&](const std::string& text) { (void)!::write(out[1], text.data(), text.size()); };
        auto mount = [&](const char* what, const fs::path& at, const char* type, unsigned long flags) {
            if (::mount(what, at.c_str(), type, flags, nullptr) == 0) return true;
            say(std::string("mount ") + at.string() + ": " + std::strerror(errno));
            return false;
        };
        if (::unshare(CLONE_NEWNS) != 0) {
            say(std::string("unshare: ") + std::strerror(errno));
            ::_exit(77);
        }
        if (!mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE) || !mount(bound.c_str(), staging / "share" / "bind", nullptr, MS_BIND) ||
            !mount("none", staging / "share" / "tmpfs", "tmpfs", 0) || !mount("none", mounted, "tmpfs", 0))
            ::_exit(77);
        for (auto n : {"a", "b", "c"}) {
            write(staging / "share" / "tmpfs" / n, "another file system");
            write(mounted / n, "another file system");
        }
        updater::remove_update_leftovers(old.install);
        for (auto n : {"a", "b", "c"}) {
            if (read(staging / "share" / "bind" / n) != "bound") say(std::string("bind/") + n + " removed; ");
            if (read(staging / "share" / "tmpfs" / n) != "another file system") say(std::string("tmpfs/") + n + " removed; ");
            if (read(mounted / n) != "another file system") say(std::string("mounted leftover's ") + n + " removed; ");
        }
        if (fs::exists(staging / "bin")) say("the leftover's own files stayed; ");
        ::_exit(0);
    }
    ::close(out[1]);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of our own here (" << said << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(said, "");
    for (auto n : {"a", "b", "c"}) EXPECT_EQ(read(bound / n), "bound") << n;
}

TEST(UpdateTask, WithoutATotalPostsZeroThenReady) {
    TaskRun t;
    t.offer("0.2.0");
    t.total.reset();
    auto posts = t.run();
    EXPECT_EQ(percents(posts), std::vector<int>{0});
    EXPECT_EQ(posts.back(), updater::Status(updater::Ready{"0.2.0"}));
}

TEST(UpdateTask, TheSameOrAnOlderVersionPostsNothing) {
    for (auto v : {"0.1.7", "0.1.6"}) {
        TaskRun t;
        t.offer(v);
        EXPECT_TRUE(t.run(400ms).empty()) << v;
    }
}

TEST(UpdateTask, FailuresWriteTheLineAndPostNone) {
    struct Case {
        const char* name;
        std::function<void(TaskRun&)> spoil;
        const char* error = "";  // the line's text after "update check failed: ", in part
    } cases[] = {
        {"bad signature", [](TaskRun& t) { t.offer("0.1.8", false); }},
        {"truncated archive",
         [](TaskRun& t) {
             t.offer("0.1.8");
             t.archive.resize(t.archive.size() / 2);
         }},
        {"not JSON", [](TaskRun& t) { t.manifest = "<html>oops</html>"; }},
        {"signed entry outside the folder",
         [](TaskRun& t) {
             t.archive = read(make_tarball(t.dir.path, "escaping", "t.add(f('../escaped'))"));
             t.publish("0.1.8");
         }},
        {"tar bomb",
         [](TaskRun& t) {
             t.limits.bytes = 64 << 10;
             t.archive = read(make_tarball(t.dir.path, "bomb",
                                           "i=tarfile.TarInfo('zeros'); i.size=1<<20; t.addfile(i, io.BytesIO(bytes(1<<20)))"));
             t.publish("0.1.8");
         }},
        {"program not executable",
         [](TaskRun& t) {
             t.archive = read(make_tarball(t.dir.path, "noexec",
                                           "i=tarfile.TarInfo('bin/velmor-host'); i.size=2; i.mode=0o644;"
                                           "t.addfile(i, io.BytesIO(b'ok'))",
                                           false));
             t.publish("0.1.8");
         },
         "the update archive's bin/velmor-host is not executable by its owner"},
        {"program executable by others only",
         [](TaskRun& t) {
             t.archive = read(make_tarball(t.dir.path, "noexec",
                                           "i=tarfile.TarInfo('bin/velmor-host'); i.size=2; i.mode=0o655;"
                                           "t.addfile(i, io.BytesIO(b'ok'))",
                                           false));
             t.publish("0.1.8");
         },
         "the update archive's bin/velmor-host is not executable by its owner"},
        {"http feed",
         [](TaskRun& t) {
             t.offer("0.1.8");
             t.endpoint = "http://127.0.0.1/latest.json";
         },
         "the update feed's address is not an HTTPS address: http://127.0.0.1/latest.json"},
        {"http archive",
         [](TaskRun& t) {
             t.archive_url = "http://127.0.0.1/r.tar.gz";
             t.offer("0.1.8");
         },
         "the update manifest's url is not an HTTPS address: http://127.0.0.1/r.tar.gz"},
        {"other key", [](TaskRun& t) {
             t.offer("0.1.8");
             testing_support::TestKey other;
             auto j = nlohmann::json::parse(t.manifest);
             j["platforms"][updater::platform_key()]["signature"] = other.sign(t.archive);
             t.manifest = j.dump();
         }},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    for (const auto& chain : kChainCases)
        all.push_back({chain.name,
                       [&chain](TaskRun& t) {
                           t.archive = read(make_tarball(t.dir.path, "chain", chain.script, chain.program));
                           t.publish("0.1.8");
                       },
                       // The whole text where the table gives it.
                       std::string_view(chain.error).starts_with("the ") ? chain.error : ""});
    for (auto& c : all) {
        TaskRun t;
        c.spoil(t);
        // The lines are of one kind: the last case's second is over before this one's line.
        std::this_thread::sleep_for(rt::LOG_KIND_PERIOD);
        testing::internal::CaptureStderr();
        // Until the check's failure has been told (the task then waits for its next period).
        auto posts = t.run(60s, [](const std::vector<updater::Status>& p) {
            return !p.empty() && p.back() == updater::Status(updater::NoUpdate{});
        });
        rt::flush_log();
        auto err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("update check failed: " + std::string(c.error)), std::string::npos) << c.name << ": " << err;
        ASSERT_FALSE(posts.empty()) << c.name;
        EXPECT_EQ(posts.back(), updater::Status(updater::NoUpdate{})) << c.name;
        t.old.expect_intact(c.name);  // and the download is deleted
    }
}

// Failures that differ from check to check are still one kind of line: one a second is written,
// the others counted.
TEST(UpdateTask, ItsFailuresAreOneKindOfLine) {
    TaskRun t;
    t.manifest_for = [](int n) {
        return nlohmann::json{{"version", "not-" + std::to_string(n)}, {"platforms", nlohmann::json::object()}}.dump();
    };
    t.period = 1ms;
    std::this_thread::sleep_for(rt::LOG_KIND_PERIOD);  // the kind's last second is over
    testing::internal::CaptureStderr();
    const auto t0 = std::chrono::steady_clock::now();
    auto posts = t.run(300ms);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
    rt::flush_log();
    const auto err = testing::internal::GetCapturedStderr();
    std::size_t written = 0, pos = 0;
    while ((pos = err.find("update check failed: ", pos)) != std::string::npos) ++written, ++pos;
    std::uint64_t counted = 0;
    const std::regex more(R"(update check failed \((\d+) more\))");
    for (auto it = std::sregex_iterator(err.begin(), err.end(), more); it != std::sregex_iterator(); ++it)
        counted += std::stoull((*it)[1]);
    ASSERT_GE(t.checks, 3) << "the checks came one after another";
    EXPECT_LE(written, static_cast<std::size_t>(seconds + 1)) << err;
    // Every check's failure is written or counted (the last one may have been cut off by the end).
    EXPECT_LE(written + counted, static_cast<std::size_t>(t.checks)) << err;
    EXPECT_GE(written + counted + 1, static_cast<std::size_t>(t.checks)) << err;
    EXPECT_NE(err.find("update check failed: not a semantic version: \"not-0\""), std::string::npos) << err;
}

}  // namespace

namespace {
TEST(Install, OnlyAMarkedInstallationFolderIsEverUpdated) {
    TempDir dir;  // a build folder, say: no marker
    write(updater::program_in(dir.path), "program");
    testing_support::TestKey key;
    auto u = updater::Updater::build({"https://127.0.0.1/latest.json", key.config(), "0.1.7", dir.path}, {}, {});
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error(), "the program is not running from an installation folder");
    EXPECT_FALSE(updater::running_install_dir());  // this test program runs from the build folder
}
}  // namespace

/*
 * Tests the open-at-login support. This covers the autostart desktop entry that a Linux session
 * reads from the user's config folder, and the text of a launch agent property list. The fixture
 * gives each test a fresh temporary HOME with XDG_CONFIG_HOME unset, both set through EnvVar,
 * which puts the old values back on teardown. parse_exec reads an entry's Exec line back the way a
 * desktop environment does, so the tests can show that paths with spaces, quotes, dollars, percent
 * signs, tabs and line breaks come back unchanged.
 */
#include "app/core/login_item.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/core/app_config.hpp"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Sets an environment variable for one test and puts the old value back afterwards.
class EnvVar {
public:
    // The old value is saved before the new one is set. An unset variable is kept as nullopt, so
    // the destructor unsets it again.
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    ~EnvVar() { set(old_); }
    // Copying is deleted so that exactly one object puts each variable back.
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    void set(const std::optional<std::string>& v) {
        // nullopt unsets the variable rather than setting it to an empty text.
        if (v) ::setenv(name_, v->c_str(), 1);
        else ::unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> old_;
};

class LoginItem : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX with a unique name and creates the folder for the owner
        // only.
        char tmpl[] = "/tmp/velmor-login-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        home_var_.emplace("HOME", home_.string());
        // XDG_CONFIG_HOME is unset so that the entry falls under HOME/.config, which entry()
        // assumes.
        xdg_var_.emplace("XDG_CONFIG_HOME", std::nullopt);
    }
    void TearDown() override {
        // The variables are reset in the reverse order of SetUp, so HOME is restored last.
        xdg_var_.reset();
        home_var_.reset();
        std::error_code ec;
        // Write permission is given back first, because a test may leave a read-only folder that
        // remove_all could not empty. The error codes keep cleanup from throwing.
        fs::permissions(home_, fs::perms::owner_all, ec);
        fs::remove_all(home_, ec);
    }
    fs::path entry() const { return home_ / ".config/autostart" / (std::string(app::IDENTIFIER) + ".desktop"); }

    fs::path home_;
    std::optional<EnvVar> home_var_, xdg_var_;
};

// The entry must name the running program, found through /proc/self/exe.
std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

TEST_F(LoginItem, OnOnAgainOffOffWhenAbsent) {
    EXPECT_EQ(app::autostart_entry_path(), entry());
    EXPECT_FALSE(app::autostart_entry_exists());

    ASSERT_TRUE(app::set_open_at_login(true));
    EXPECT_TRUE(app::autostart_entry_exists());
    // The file holds exactly the text of autostart_entry for this program's path.
    EXPECT_EQ(read_file(entry()), app::autostart_entry(self_path()));

    // Turning on again refreshes the same file.
    std::ofstream(entry(), std::ios::trunc) << "stale";
    ASSERT_TRUE(app::set_open_at_login(true));
    EXPECT_EQ(read_file(entry()), app::autostart_entry(self_path()));

    ASSERT_TRUE(app::set_open_at_login(false));
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_FALSE(app::autostart_entry_exists());
    // Turning off when there is no entry still succeeds.
    EXPECT_TRUE(app::set_open_at_login(false));
}

TEST_F(LoginItem, XdgConfigHomeWhenAbsolute) {
    {
        // An absolute XDG_CONFIG_HOME takes the place of HOME/.config. The inner scope puts the
        // old value back before the next case.
        EnvVar xdg("XDG_CONFIG_HOME", (home_ / "xdg").string());
        EXPECT_EQ(app::autostart_entry_path(), home_ / "xdg/autostart" / (std::string(app::IDENTIFIER) + ".desktop"));
    }
    // A relative value is ignored, and the path falls back to HOME/.config.
    EnvVar relative("XDG_CONFIG_HOME", "relative/config");
    EXPECT_EQ(app::autostart_entry_path(), entry());
}

TEST_F(LoginItem, WithoutHomeBothDirectionsFail) {
    EnvVar no_home("HOME", std::nullopt);
    // With HOME unset there is no path. Both directions fail with the same text, and no entry
    // counts as existing.
    EXPECT_FALSE(app::autostart_entry_path());
    EXPECT_FALSE(app::autostart_entry_exists());
    EXPECT_EQ(app::set_open_at_login(true).error(), "Could not find your home folder.");
    EXPECT_EQ(app::set_open_at_login(false).error(), "Could not find your home folder.");
    EXPECT_FALSE(app::autostart_entry_exists());
}

TEST_F(LoginItem, FailuresCarryTheSystemsText) {
    // The folder cannot be made: ".config" is a file.
    std::ofstream(home_ / ".config") << "x";
    auto on = app::set_open_at_login(true);
    ASSERT_FALSE(on);
    // The error joins a fixed prefix to the system's message for the call that failed. Here
    // creating the folder fails because a part of its path is a file.
    EXPECT_EQ(on.error(), "Could not turn on Open at login: Not a directory");
    fs::remove(home_ / ".config");

    // The file cannot be written: the folder is read-only (root ignores permission bits).
    if (::geteuid() != 0) {
        fs::create_directories(entry().parent_path());
        // Only read and search rights remain on the folder, so creating the entry file inside it
        // fails.
        fs::permissions(entry().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_EQ(app::set_open_at_login(true).error(), "Could not turn on Open at login: Permission denied");
        fs::permissions(entry().parent_path(), fs::perms::owner_all);
    }

    // Something that cannot be removed stands at the item's path.
    fs::create_directories(entry() / "inside");
    EXPECT_EQ(app::set_open_at_login(false).error(), "Could not turn off Open at login: Directory not empty");
    EXPECT_TRUE(app::autostart_entry_exists());
}

TEST(LaunchAgentPlist, EscapesThePathInThreePasses) {
    // In the path, & is replaced before < and >, so an "&amp;" already in the path becomes
    // "&amp;amp;" and is not read back as an escape. Quotes are left as they are.
    const std::string text = app::launch_agent_plist("net.example.a&b", "/Users/me/R&D<1>/a &amp; b's \"x\"/host");
    EXPECT_EQ(text,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "  <key>Label</key>\n"
              "  <string>net.example.a&b</string>\n"
              "  <key>ProgramArguments</key>\n"
              "  <array>\n"
              "    <string>/Users/me/R&amp;D&lt;1&gt;/a &amp;amp; b's \"x\"/host</string>\n"
              "    <string>--hidden</string>\n"
              "  </array>\n"
              "  <key>RunAtLoad</key>\n"
              "  <true/>\n"
              "  <key>AbandonProcessGroup</key>\n"
              "  <true/>\n"
              "  <key>ProcessType</key>\n"
              "  <string>Interactive</string>\n"
              "</dict>\n"
              "</plist>\n");
    // 19 line breaks: one ends each line of the text, and the path adds none.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 19);
}

// Reads an Exec value back the way a desktop environment does: string escapes first, then the
// quoting of arguments, then field codes.
std::vector<std::string> parse_exec(const std::string& entry) {
    // Only the first Exec line that follows a line break is read. An entry without one gives no
    // arguments.
    const auto start = entry.find("\nExec=");
    if (start == std::string::npos) return {};
    const auto begin = start + 6;
    const std::string raw = entry.substr(begin, entry.find('\n', begin) - begin);
    std::string value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) {
            const char c = raw[++i];
            value += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
        } else {
            value += raw[i];
        }
    }
    std::vector<std::string> args;
    std::string cur;
    bool in_quotes = false, have = false;
    // Second pass: spaces outside double quotes split arguments. Inside quotes, a backslash
    // escapes only ", `, $ and \. The "have" flag lets "" produce an empty argument.
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (in_quotes) {
            if (c == '\\' && i + 1 < value.size() && std::string_view("\"`$\\").find(value[i + 1]) != std::string::npos) {
                cur += value[++i];
            } else if (c == '"') {
                in_quotes = false;
            } else {
                cur += c;
            }
        } else if (c == ' ') {
            if (have) args.push_back(cur);
            cur.clear();
            have = false;
        } else if (c == '"') {
            in_quotes = have = true;
        } else {
            cur += c;
            have = true;
        }
    }
    if (have) args.push_back(cur);
    // Third pass: %% becomes a single %, and other % sequences are kept as they are.
    for (auto& a : args) {
        std::string out;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%') ++i;
            out += a[i];
        }
        a = out;
    }
    return args;
}

TEST(AutostartEntry, ExecStartsTheProgramHidden) {
    // The paths are a plain one, one with spaces and quotes, and one with shell and field-code
    // characters, a tab and a line break.
    for (std::string path : {std::string("/opt/velmor/velmor-host"), std::string("/home/me/My Apps/it's \"q\"/velmor-host"),
                             std::string("/home/me/a$b`c\\d%e 100%/x\ty\nz")}) {
        const std::string entry = app::autostart_entry(path);
        EXPECT_TRUE(entry.starts_with("[Desktop Entry]\nType=Application\n")) << entry;
        EXPECT_NE(entry.find("\nName=velmor host\n"), std::string::npos);
        EXPECT_NE(entry.find("\nIcon=net.velmor.host\n"), std::string::npos) << entry;
        EXPECT_EQ(std::count(entry.begin(), entry.end(), '\n'), 7) << entry;  // no raw line break from the path
        EXPECT_EQ(parse_exec(entry), (std::vector<std::string>{path, "--hidden"})) << entry;
    }
    // Worked example: each quote in the path is escaped for quoting as \", and that backslash is
    // escaped again for the string pass. This gives \\" inside the outer quotes.
    EXPECT_EQ(app::desktop_exec_argument("/a b/\"c\""), "\"/a b/\\\\\"c\\\\\"\"");
}

}  // namespace

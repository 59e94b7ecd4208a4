// The login item: its two texts and writing, removing and finding its file.
#include "app/core/login_item.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <span>
#include <system_error>

#include "app/core/app_config.hpp"
#include "app/core/program_path.hpp"
#include "text/text.hpp"

namespace app {
namespace {

// Copies character by character and replaces each `from` with `to`. The reserve covers only the
// input size, so replacements that lengthen the text make it grow.
std::string replace_all(std::string_view text, char from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == from) out += to;
        else out += c;
    }
    return out;
}

// Unset and empty variables are treated alike, so HOME="" counts as no home.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// The program as it was started, not /proc/self/exe at this moment: after a self-update that
// names the removed old file, while the started path holds the new program.
std::expected<std::string, std::string> program_text() {
    const auto& path = program_path();
    // The lookup's own error text is kept after the prefix.
    if (!path) return std::unexpected("Could not find this app: " + path.error());
    return text::utf8_lossy(path->native());
}

// Writes `text` to `path` whole: created when missing (0666 before the file-creation mask),
// emptied when present. Gives the system's description of a failure.
std::optional<std::string> write_whole(const std::filesystem::path& path, std::string_view text) {
    // O_TRUNC empties an existing file first, so a failure partway leaves it short or empty.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::generic_category().message(errno);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that takes zero bytes is reported as EIO, so the loop cannot spin.
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            return std::generic_category().message(err);
        }
        done += static_cast<std::size_t>(n);
    }
    // A close interrupted by EINTR counts as success.
    if (::close(fd) != 0 && errno != EINTR) return std::generic_category().message(errno);
    return std::nullopt;
}

}  // namespace

// "&" goes first, because escaping it after "<" would turn "&lt;" into "&amp;lt;". For example,
// "a<b&c" gives "a&lt;b&amp;c".
std::string escape_plist_text(std::string_view text) {
    std::string s = replace_all(text, '&', "&amp;");
    s = replace_all(s, '<', "&lt;");
    return replace_all(s, '>', "&gt;");
}

std::string launch_agent_plist(std::string_view identifier, std::string_view program_path) {
    std::string out;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
    out += "<plist version=\"1.0\">\n";
    out += "<dict>\n";
    out += "  <key>Label</key>\n";
    // The identifier goes in unescaped. Only the program path is escaped.
    out += "  <string>" + std::string(identifier) + "</string>\n";
    out += "  <key>ProgramArguments</key>\n";
    out += "  <array>\n";
    out += "    <string>" + escape_plist_text(program_path) + "</string>\n";
    out += "    <string>--hidden</string>\n";
    out += "  </array>\n";
    out += "  <key>RunAtLoad</key>\n";
    out += "  <true/>\n";
    out += "  <key>AbandonProcessGroup</key>\n";
    out += "  <true/>\n";
    out += "  <key>ProcessType</key>\n";
    out += "  <string>Interactive</string>\n";
    out += "</dict>\n";
    out += "</plist>\n";
    return out;
}

// For /a$b%c the first pass gives "/a\$b%%c" in quotes, and the second doubles the backslash:
// "/a\\$b%%c".
std::string desktop_exec_argument(std::string_view argument) {
    // Innermost first: field codes, then the quoting of the Exec key, then the string escapes
    // that every desktop-entry value goes through when it is read.
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '%') quoted += "%%";
        else if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += {'\\', c};
        else quoted += c;
    }
    quoted += '"';
    std::string value;
    for (char c : quoted) {
        switch (c) {
            case '\\': value += "\\\\"; break;
            case '\n': value += "\\n"; break;
            case '\r': value += "\\r"; break;
            case '\t': value += "\\t"; break;
            default: value += c;
        }
    }
    return value;
}

std::string autostart_entry(std::string_view program_path) {
    const auto& config = app_config();
    std::string out;
    out += "[Desktop Entry]\n";
    out += "Type=Application\n";
    out += "Name=" + std::string(config.product_name) + "\n";
    out += "Comment=" + std::string(config.package.description) + "\n";
    // The quoted program path is followed by --hidden as a separate argument.
    out += "Exec=" + desktop_exec_argument(program_path) + " --hidden\n";
    out += "Icon=" + std::string(ICON_NAME) + "\n";
    out += "Terminal=false\n";
    return out;
}

std::optional<std::filesystem::path> autostart_entry_path() {
    std::filesystem::path config;
    // XDG_CONFIG_HOME counts only when it is absolute, and a relative value falls back to HOME.
    // With HOME=/home/u the result is /home/u/.config/autostart/net.velmor.host.desktop.
    if (auto xdg = env("XDG_CONFIG_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
        config = *xdg;
    } else if (auto home = env("HOME")) {
        config = std::filesystem::path(*home) / ".config";
    } else {
        return std::nullopt;
    }
    return config / "autostart" / (std::string(IDENTIFIER) + ".desktop");
}

bool autostart_entry_exists() {
    auto path = autostart_entry_path();
    struct stat st {};
    // Any stat failure, permission included, reads as absent, and so does having no path.
    return path && ::stat(path->c_str(), &st) == 0;
}

// To turn it off, the file is removed, and a file that is already gone still counts as success. To
// turn it on, the program path is resolved first, then the folders are created, then the file is
// written whole.
std::expected<void, std::string> set_open_at_login(bool on) {
    auto path = autostart_entry_path();
    if (!path) return std::unexpected(std::string("Could not find your home folder."));
    std::error_code ec;
    if (!on) {
        std::filesystem::remove(*path, ec);
        // Only a missing file is tolerated. Any other removal error is reported.
        if (ec && ec != std::errc::no_such_file_or_directory)
            return std::unexpected("Could not turn off Open at login: " + ec.message());
        return {};
    }
    auto program = program_text();
    if (!program) return std::unexpected(std::move(program.error()));
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) return std::unexpected("Could not turn on Open at login: " + ec.message());
    if (auto err = write_whole(*path, autostart_entry(*program)))
        return std::unexpected("Could not turn on Open at login: " + *err);
    return {};
}

}  // namespace app

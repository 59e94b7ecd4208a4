// host.json: the pretty writer, the atomic save and the strict reader of Saved and HostConfig.
#include "host/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "host/json_text.hpp"
#include "seal/seal.hpp"

namespace host {
namespace {

using Kind = JsonNode::Kind;

// ----------------------------------------------------------------------------------------------
// Reading

template <class T>
using Result = std::expected<T, std::string>;

Result<std::uint8_t> read_u8(const JsonNode& n) {
    if (n.kind == Kind::Uint) {
        if (n.uinteger <= 255) return static_cast<std::uint8_t>(n.uinteger);
        return std::unexpected("invalid value: " + describe(n) + ", expected u8");
    }
    if (n.kind == Kind::Int) {
        if (n.integer >= 0 && n.integer <= 255) return static_cast<std::uint8_t>(n.integer);
        return std::unexpected("invalid value: " + describe(n) + ", expected u8");
    }
    return std::unexpected(invalid_type(n, "u8"));
}

Result<std::vector<std::uint8_t>> read_ids(const JsonNode& n) {
    if (n.kind != Kind::Array) return std::unexpected(invalid_type(n, "a sequence"));
    std::vector<std::uint8_t> out;
    out.reserve(n.items.size());
    for (const auto& item : n.items) {
        auto v = read_u8(item);
        if (!v) return std::unexpected(std::move(v.error()));
        out.push_back(*v);
    }
    return out;
}

Result<std::string> read_string(const JsonNode& n) {
    if (n.kind != Kind::String) return std::unexpected(invalid_type(n, "a string"));
    return n.text;
}

Result<std::optional<std::string>> read_optional_string(const JsonNode& n) {
    if (n.kind == Kind::Null) return std::optional<std::string>{};
    auto s = read_string(n);
    if (!s) return std::unexpected(std::move(s.error()));
    return std::optional<std::string>(std::move(*s));
}

Result<bool> read_bool(const JsonNode& n) {
    if (n.kind != Kind::Bool) return std::unexpected(invalid_type(n, "a boolean"));
    return n.boolean;
}

std::string duplicate(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }
std::string missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string invalid_length(std::size_t n, std::string_view expected) {
    return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

// Every key of a record object may appear once, known or not.
std::optional<std::string> repeated_key(const JsonNode& n) {
    for (std::size_t i = 0; i < n.items.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (n.items[j].key == n.items[i].key) return duplicate(n.items[i].key);
    return std::nullopt;
}

// Assigns a decoded field or passes its error on.
template <class T, class U>
std::optional<std::string> take(Result<T> r, U& into) {
    if (!r) return std::move(r.error());
    into = std::move(*r);
    return std::nullopt;
}

// What a reading dropped: one text for each optional field that could not be read.
using Dropped = std::vector<std::string>;

void drop(Dropped* dropped, std::string_view field, const std::string& why) {
    if (dropped) dropped->push_back("\"" + std::string(field) + "\" could not be read (" + why + ")");
}

// What the user set, within the bounds the actions give it: a name of at most ROOM_TEXT_MOST
// characters after trimming, and a password of as many, which as a sealed text (not opened here)
// is no longer than the seal of ROOM_TEXT_MOST four-byte characters. Gives what is beyond them.
std::optional<std::string> name_beyond_bounds(const std::string& name) {
    if (!room_text_too_long(name)) return std::nullopt;
    return "the name is longer than " + std::to_string(ROOM_TEXT_MOST) + " characters";
}
std::optional<std::string> password_beyond_bounds(const std::optional<std::string>& sealed) {
    if (!sealed || sealed->size() <= seal::sealed_length(4 * ROOM_TEXT_MOST)) return std::nullopt;
    return "the password is longer than " + std::to_string(ROOM_TEXT_MOST) + " characters";
}

// The room, with what the user set as the earlier form of the file kept it ("wishName" and
// "wishPassword" beside the room's own fields): `wish` is set when both are there. A wish with a
// part that is missing, cannot be read or is beyond the bounds is dropped whole, so that a
// password is never taken as none.
Result<std::optional<SavedRoom>> read_room(const JsonNode& n, std::optional<RoomWish>& wish, Dropped* dropped) {
    auto room = SavedRoom::deserialize(n);
    if (!room || !*room || n.kind != Kind::Object) return room;
    const JsonNode* name = nullptr;
    const JsonNode* password = nullptr;
    for (const auto& value : n.items) {
        if (value.key == "wishName") name = &value;
        if (value.key == "wishPassword") password = &value;
    }
    if (!name && !password) return room;
    RoomWish w;
    bool readable = true;
    // The first problem is told, one line for the wish.
    auto part = [&](const char* field, const JsonNode* value, auto check) {
        if (!readable) return;
        std::optional<std::string> err = value ? check() : missing(field);
        if (!err) return;
        drop(dropped, field, *err);
        readable = false;
    };
    part("wishName", name, [&] { return take(read_string(*name), w.name); });
    part("wishPassword", password, [&] { return take(read_optional_string(*password), w.password); });
    part("wishName", name, [&] { return name_beyond_bounds(w.name); });
    part("wishPassword", password, [&] { return password_beyond_bounds(w.password); });
    if (readable) wish = std::move(w);
    return room;
}

enum class SavedField { DeskHost, Config, TestDesk, Configured, Room, RoomWish, Other };
SavedField saved_field(std::string_view key) {
    if (key == "deskHost") return SavedField::DeskHost;
    if (key == "config") return SavedField::Config;
    if (key == "testDesk") return SavedField::TestDesk;
    if (key == "configured") return SavedField::Configured;
    if (key == "room") return SavedField::Room;
    if (key == "roomWish") return SavedField::RoomWish;
    return SavedField::Other;
}

// What the fields of the room's record gave, besides the fields themselves.
struct SavedReading {
    std::optional<RoomWish> earlier_wish;  // "wishName" and "wishPassword" of the room
    Dropped* dropped = nullptr;
};

std::optional<std::string> read_saved_field(SavedField f, const JsonNode& v, Saved& s, SavedReading& r) {
    switch (f) {
        case SavedField::DeskHost: return take(read_optional_string(v), s.deskHost);
        case SavedField::Config: return take(HostConfig::visit(v), s.config);
        case SavedField::TestDesk: return take(read_bool(v), s.testDesk);
        case SavedField::Configured: return take(read_bool(v), s.configured);
        case SavedField::Room: return take(read_room(v, r.earlier_wish, r.dropped), s.room);
        case SavedField::RoomWish:
            // Optional: one that cannot be read is dropped, the rest of the file stays.
            if (v.kind == Kind::Null) return std::nullopt;
            if (auto wish = RoomWish::visit(v)) s.roomWish = std::move(*wish);
            else drop(r.dropped, "roomWish", wish.error());
            return std::nullopt;
        case SavedField::Other: return std::nullopt;
    }
    return std::nullopt;
}

Result<Saved> visit_saved(const JsonNode& n, Dropped* dropped) {
    Saved s;
    SavedReading r{std::nullopt, dropped};
    auto done = [&]() -> Result<Saved> {
        // A file of the earlier form: the room's wish is what the user set.
        if (!s.roomWish && s.room) s.roomWish = std::move(r.earlier_wish);
        return std::move(s);
    };
    if (n.kind == Kind::Object) {
        if (auto err = repeated_key(n)) return std::unexpected(std::move(*err));
        for (const auto& value : n.items) {
            if (auto err = read_saved_field(saved_field(value.key), value, s, r)) return std::unexpected(std::move(*err));
        }
        return done();
    }
    if (n.kind == Kind::Array) {
        constexpr SavedField order[] = {SavedField::DeskHost, SavedField::Config, SavedField::TestDesk,
                                        SavedField::Configured, SavedField::Room, SavedField::RoomWish};
        if (n.items.size() > std::size(order))
            return std::unexpected(invalid_length(n.items.size(), "struct Saved with at most 6 elements"));
        for (std::size_t i = 0; i < n.items.size(); ++i)
            if (auto err = read_saved_field(order[i], n.items[i], s, r)) return std::unexpected(std::move(*err));
        return done();
    }
    return std::unexpected(invalid_type(n, "struct Saved"));
}

// ----------------------------------------------------------------------------------------------
// Converting an already parsed value: only as deep as a configuration is ever read.

JsonNode from_nlohmann(const nlohmann::json& j, std::size_t depth, std::size_t keep_depth) {
    JsonNode n;
    switch (j.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded: n.kind = Kind::Null; break;
        case nlohmann::json::value_t::boolean:
            n.kind = Kind::Bool;
            n.boolean = j.get<bool>();
            break;
        case nlohmann::json::value_t::number_integer:
            n.kind = Kind::Int;
            n.integer = j.get<std::int64_t>();
            break;
        case nlohmann::json::value_t::number_unsigned:
            n.kind = Kind::Uint;
            n.uinteger = j.get<std::uint64_t>();
            break;
        case nlohmann::json::value_t::number_float:
            n.kind = Kind::Float;
            n.real = j.get<double>();
            break;
        case nlohmann::json::value_t::string:
            n.kind = Kind::String;
            n.text = j.get_ref<const std::string&>();
            break;
        case nlohmann::json::value_t::binary: n.kind = Kind::Array; break;
        case nlohmann::json::value_t::array:
            n.kind = Kind::Array;
            if (depth < keep_depth)
                for (const auto& item : j) n.items.push_back(from_nlohmann(item, depth + 1, keep_depth));
            break;
        case nlohmann::json::value_t::object:
            n.kind = Kind::Object;
            if (depth < keep_depth)
                for (const auto& [k, v] : j.items()) {
                    n.items.push_back(from_nlohmann(v, depth + 1, keep_depth));
                    n.items.back().key = k;
                }
            break;
    }
    return n;
}

// Depths the readers look at: a configuration's ids lie at depth 2 below it, a Saved's at 3.
constexpr std::size_t CONFIG_DEPTH = 2;
constexpr std::size_t SAVED_DEPTH = 3;

// ----------------------------------------------------------------------------------------------
// Writing

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

void key(std::string& out, int level, std::string_view k) {
    indent(out, level);
    append_json_string(out, k);
    out += ": ";
}

void write_ids(std::string& out, int level, const std::vector<std::uint8_t>& ids) {
    if (ids.empty()) {
        out += "[]";
        return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        indent(out, level + 1);
        out += std::to_string(ids[i]);
        out += i + 1 < ids.size() ? ",\n" : "\n";
    }
    indent(out, level);
    out += ']';
}

void write_optional_string(std::string& out, const std::optional<std::string>& s) {
    if (s) append_json_string(out, *s);
    else out += "null";
}

std::string system_error(std::string_view what, int err) {
    return std::string(what) + ": " + std::generic_category().message(err);
}

}  // namespace

// ----------------------------------------------------------------------------------------------
// The reader's record parts

HostConfig::Field HostConfig::field_id(std::string_view key) {
    if (key == "buses") return Field::Buses;
    if (key == "strips") return Field::Strips;
    return Field::Other;
}

std::expected<HostConfig, std::string> HostConfig::visit(const JsonNode& n) {
    HostConfig c;
    if (n.kind == Kind::Object) {
        bool buses = false, strips = false;
        for (std::size_t i = 0; i < n.items.size(); ++i) {
            const auto& value = n.items[i];
            for (std::size_t j = 0; j < i; ++j)
                if (n.items[j].key == value.key) return std::unexpected(duplicate(value.key));
            switch (field_id(value.key)) {
                case Field::Buses:
                    if (auto err = take(read_ids(value), c.buses)) return std::unexpected(std::move(*err));
                    buses = true;
                    break;
                case Field::Strips:
                    if (auto err = take(read_ids(value), c.strips)) return std::unexpected(std::move(*err));
                    strips = true;
                    break;
                case Field::Other: break;
            }
        }
        if (!buses) return std::unexpected(missing("buses"));
        if (!strips) return std::unexpected(missing("strips"));
        return c;
    }
    if (n.kind == Kind::Array) {
        if (n.items.size() != 2)
            return std::unexpected(invalid_length(n.items.size(), "struct HostConfig with 2 elements"));
        if (auto err = take(read_ids(n.items[0]), c.buses)) return std::unexpected(std::move(*err));
        if (auto err = take(read_ids(n.items[1]), c.strips)) return std::unexpected(std::move(*err));
        return c;
    }
    return std::unexpected(invalid_type(n, "struct HostConfig"));
}

std::expected<HostConfig, std::string> HostConfig::from_value(const nlohmann::json& value) {
    return visit(from_nlohmann(value, 0, CONFIG_DEPTH));
}

std::expected<HostConfig, std::string> HostConfig::from_json(std::string_view text) {
    auto node = parse_json(text, CONFIG_DEPTH);
    if (!node) return std::unexpected(std::move(node.error()));
    return visit(*node);
}

std::expected<std::optional<SavedRoom>, std::string> SavedRoom::deserialize(const JsonNode& n) {
    if (n.kind == Kind::Null) return std::optional<SavedRoom>{};
    auto room = visit(n);
    if (!room) return std::unexpected(std::move(room.error()));
    return std::optional<SavedRoom>(std::move(*room));
}

std::expected<SavedRoom, std::string> SavedRoom::visit(const JsonNode& n) {
    SavedRoom r;
    enum { RelayUrl, RoomId, Secret, Name, Password, Unsure, Other };
    auto field = [](std::string_view k) {
        if (k == "relayUrl") return RelayUrl;
        if (k == "roomId") return RoomId;
        if (k == "secret") return Secret;
        if (k == "name") return Name;
        if (k == "password") return Password;
        if (k == "unsure") return Unsure;
        return Other;  // "wishName" and "wishPassword" among them: read_room takes those
    };
    auto read = [&](int f, const JsonNode& v) -> std::optional<std::string> {
        switch (f) {
            case RelayUrl: return take(read_string(v), r.relayUrl);
            case RoomId: return take(read_string(v), r.roomId);
            case Secret: return take(read_string(v), r.secret);
            case Name: return take(read_string(v), r.name);
            case Password: return take(read_optional_string(v), r.password);
            case Unsure:
                // Optional, and read on the safe side: a value that cannot be read costs one more
                // sending of the name and password, never a relay left on another password.
                if (auto on = read_bool(v)) r.unsure = *on;
                else r.unsure = true;
                return std::nullopt;
            default: return std::nullopt;
        }
    };
    static constexpr std::string_view names[] = {"relayUrl", "roomId", "secret", "name"};
    if (n.kind == Kind::Object) {
        if (auto err = repeated_key(n)) return std::unexpected(std::move(*err));
        bool seen[Other] = {};
        for (const auto& value : n.items) {
            const int f = field(value.key);
            if (auto err = read(f, value)) return std::unexpected(std::move(*err));
            if (f != Other) seen[f] = true;
        }
        for (int f = RelayUrl; f <= Name; ++f)
            if (!seen[f]) return std::unexpected(missing(names[f]));
        return r;
    }
    if (n.kind == Kind::Array) {
        if (n.items.size() < 4 || n.items.size() > 5)
            return std::unexpected(invalid_length(n.items.size(), "struct SavedRoom with 5 elements"));
        for (std::size_t i = 0; i < n.items.size(); ++i)
            if (auto err = read(static_cast<int>(i), n.items[i])) return std::unexpected(std::move(*err));
        return r;
    }
    return std::unexpected(invalid_type(n, "struct SavedRoom"));
}

std::expected<RoomWish, std::string> RoomWish::visit(const JsonNode& n) {
    RoomWish w;
    if (n.kind == Kind::Object) {
        if (auto err = repeated_key(n)) return std::unexpected(std::move(*err));
        bool name = false, password = false;
        for (const auto& value : n.items) {
            if (value.key == "name") {
                if (auto err = take(read_string(value), w.name)) return std::unexpected(std::move(*err));
                name = true;
            } else if (value.key == "password") {
                if (auto err = take(read_optional_string(value), w.password)) return std::unexpected(std::move(*err));
                password = true;
            }
        }
        // Both are always written: a password left out is not taken as none.
        if (!name) return std::unexpected(missing("name"));
        if (!password) return std::unexpected(missing("password"));
    } else if (n.kind == Kind::Array) {
        if (n.items.size() != 2) return std::unexpected(invalid_length(n.items.size(), "struct RoomWish with 2 elements"));
        if (auto err = take(read_string(n.items[0]), w.name)) return std::unexpected(std::move(*err));
        if (auto err = take(read_optional_string(n.items[1]), w.password)) return std::unexpected(std::move(*err));
    } else {
        return std::unexpected(invalid_type(n, "struct RoomWish"));
    }
    if (auto err = name_beyond_bounds(w.name)) return std::unexpected(std::move(*err));
    if (auto err = password_beyond_bounds(w.password)) return std::unexpected(std::move(*err));
    return w;
}

std::expected<Saved, std::string> read_settings(std::string_view bytes, std::vector<std::string>* dropped) {
    auto node = parse_json(bytes, SAVED_DEPTH);
    if (!node) return std::unexpected(std::move(node.error()));
    return visit_saved(*node, dropped);
}

namespace {

// What reading the file found.
struct FileRead {
    enum class Kind {
        Bytes,       // read whole into `bytes`
        Missing,     // no file at the path
        ReadError,   // there, but open, fstat or read failed: the file itself may be good
        NotSettings  // something that can never be a settings file: a link, a folder, a FIFO, too large
    } kind = Kind::Bytes;
    std::string problem;  // for the last two
};

// Reads the whole file into `bytes`. The open neither blocks (a FIFO in the file's place) nor
// follows a link, and only a regular file is read.
FileRead read_settings_file(const std::filesystem::path& path, std::string& bytes, const ReadCall& read_call) {
    using Kind = FileRead::Kind;
    bytes.clear();
    auto read_error = [](int err) {
        return FileRead{Kind::ReadError, "could not be read (" + std::string(std::strerror(err)) + ")"};
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return FileRead{Kind::Missing, {}};
        if (errno == ELOOP) return FileRead{Kind::NotSettings, "is a symbolic link, not a settings file"};
        return read_error(errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return read_error(err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return FileRead{Kind::NotSettings,
                        std::string(S_ISDIR(st.st_mode) ? "is a folder" : "is not a regular file") + ", not a settings file"};
    }
    if (static_cast<std::uint64_t>(st.st_size) > MAX_SETTINGS_BYTES) {
        ::close(fd);
        return FileRead{Kind::NotSettings, "is too large to be a settings file (" + std::to_string(st.st_size) + " bytes)"};
    }
    char buf[8192];
    for (;;) {
        const ssize_t n = read_call ? read_call(fd, buf, sizeof buf) : ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            bytes.clear();
            return read_error(err);
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
        if (bytes.size() > MAX_SETTINGS_BYTES) {
            ::close(fd);
            return FileRead{Kind::NotSettings, "is too large to be a settings file"};
        }
    }
    ::close(fd);
    return FileRead{Kind::Bytes, {}};
}

// One line on standard error, whatever the texts hold.
void say_line(std::string line) {
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    std::fprintf(stderr, "%s\n", line.c_str());
}

// Moves a file that could not be loaded to the first free name of "<path>.bad", "<path>.bad.1",
// "<path>.bad.2", ... (however many earlier ones there are), so that neither the next save nor a
// later bad file destroys what it holds, and says so in one line. Nothing set aside earlier is
// ever replaced.
void keep_aside(const std::filesystem::path& path, const std::string& problem) {
    std::string line = path.string() + " " + problem + "; ";
    std::string bad;
    int err = 0;
    for (unsigned long long n = 0;; ++n) {
        bad = path.string() + ".bad" + (n == 0 ? std::string() : "." + std::to_string(n));
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, bad.c_str(), RENAME_NOREPLACE) == 0) {
            err = 0;
            break;
        }
        err = errno;
        if (err == EINVAL || err == ENOSYS) {
            // A file system that cannot refuse to replace: a second link never replaces a name
            // either; a folder, which cannot be linked, is moved once its name is seen free.
            if (::link(path.c_str(), bad.c_str()) == 0) {
                err = ::unlink(path.c_str()) == 0 ? 0 : errno;
                break;
            }
            err = errno;
            if (err == EEXIST) continue;
            struct stat st {};
            if (::lstat(bad.c_str(), &st) == 0) {
                err = EEXIST;
                continue;
            }
            err = ::rename(path.c_str(), bad.c_str()) == 0 ? 0 : errno;
            break;
        }
        if (err != EEXIST && err != ENOTEMPTY) break;
    }
    if (err == 0)
        line += "kept as " + bad + ", starting with the default settings";
    else
        line += "could not keep it as " + bad + " (" + std::strerror(err) + ")";
    say_line(std::move(line));
}

// Whether `name` is one of the temporary files a save makes beside `file`: "<file>.tmp.XXXXXX".
bool is_save_temporary(std::string_view name, std::string_view file) {
    const std::string prefix = std::string(file) + ".tmp.";
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Removes the temporary files that saves cut short (the program killed while saving) left in the
// folder; only regular files of that name, and nothing is opened.
void remove_save_leftovers(const std::filesystem::path& path) {
    std::error_code ec;
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const std::string file = path.filename().string();
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!is_save_temporary(name, file)) continue;
        std::error_code kind;
        if (it->symlink_status(kind).type() == std::filesystem::file_type::regular) ::unlink(it->path().c_str());
    }
}

}  // namespace

SettingsLoad load_settings_file(const std::filesystem::path& path, const ReadCall& read_call) {
    remove_save_leftovers(path);
    std::string bytes;
    // A read that fails (a network home that is slow to come back, a disk that stumbles) says
    // nothing about the file: it is tried again after a pause, and a file that still cannot be
    // read is left where it is.
    auto pause = SETTINGS_READ_PAUSE;
    FileRead got;
    for (int attempt = 1;; ++attempt) {
        got = read_settings_file(path, bytes, read_call);
        if (got.kind != FileRead::Kind::ReadError || attempt == SETTINGS_READ_TRIES) break;
        std::this_thread::sleep_for(pause);
        pause *= 2;
    }
    switch (got.kind) {
        case FileRead::Kind::Missing:
            return {};
        case FileRead::Kind::ReadError:
            say_line(path.string() + " " + got.problem + " after " + std::to_string(SETTINGS_READ_TRIES) +
                     " tries; it is left as it is, and this run starts with the default settings and saves "
                     "nothing over it");
            return SettingsLoad{Saved{}, path.string() + " " + got.problem};
        case FileRead::Kind::NotSettings:
            keep_aside(path, got.problem);
            return {};
        case FileRead::Kind::Bytes:
            break;
    }
    std::vector<std::string> dropped;
    auto saved = read_settings(bytes, &dropped);
    if (!saved) {
        keep_aside(path, "could not be parsed (" + saved.error() + ")");
        return {};
    }
    for (auto& line : dropped) say_line(path.string() + ": " + line + "; it is left out, the rest is kept");
    return SettingsLoad{std::move(*saved), std::nullopt};
}

Saved load_settings(const std::filesystem::path& path) { return load_settings_file(path).saved; }

// ----------------------------------------------------------------------------------------------
// The writer

std::string serialize_settings(const Saved& s) {
    std::string out = "{\n";
    key(out, 1, "deskHost");
    write_optional_string(out, s.deskHost);
    out += ",\n";
    key(out, 1, "config");
    out += "{\n";
    key(out, 2, "buses");
    write_ids(out, 2, s.config.buses);
    out += ",\n";
    key(out, 2, "strips");
    write_ids(out, 2, s.config.strips);
    out += "\n";
    indent(out, 1);
    out += "},\n";
    key(out, 1, "testDesk");
    out += s.testDesk ? "true" : "false";
    out += ",\n";
    key(out, 1, "configured");
    out += s.configured ? "true" : "false";
    out += ",\n";
    key(out, 1, "room");
    if (!s.room) {
        out += "null";
    } else {
        const auto& r = *s.room;
        out += "{\n";
        key(out, 2, "relayUrl");
        append_json_string(out, r.relayUrl);
        out += ",\n";
        key(out, 2, "roomId");
        append_json_string(out, r.roomId);
        out += ",\n";
        key(out, 2, "secret");
        append_json_string(out, r.secret);
        out += ",\n";
        key(out, 2, "name");
        append_json_string(out, r.name);
        out += ",\n";
        key(out, 2, "password");
        write_optional_string(out, r.password);
        if (r.unsure) {
            out += ",\n";
            key(out, 2, "unsure");
            out += "true";
        }
        out += "\n";
        indent(out, 1);
        out += "}";
    }
    if (s.roomWish) {
        out += ",\n";
        key(out, 1, "roomWish");
        out += "{\n";
        key(out, 2, "name");
        append_json_string(out, s.roomWish->name);
        out += ",\n";
        key(out, 2, "password");
        write_optional_string(out, s.roomWish->password);
        out += "\n";
        indent(out, 1);
        out += "}";
    }
    out += "\n}";
    return out;
}

std::filesystem::path settings_temp_path(const std::filesystem::path& path) {
    std::filesystem::path tmp = path;
    tmp.replace_extension("json.tmp");
    return tmp;
}

std::expected<std::string, std::string> settings_text(const Saved& saved) {
    std::string text = serialize_settings(saved);
    // The reader refuses a larger file; writing one would lose everything at the next start.
    if (text.size() > MAX_SETTINGS_BYTES)
        return std::unexpected("the settings would take " + std::to_string(text.size()) + " bytes, more than the " +
                               std::to_string(MAX_SETTINGS_BYTES) + " a settings file may hold");
    return text;
}

std::expected<void, std::string> write_settings_text(const std::filesystem::path& path, const std::string& text) {
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected("create folder " + path.parent_path().string() + ": " + ec.message());
    }
    // A new file of a name no one else has, made here (O_CREAT|O_EXCL): whatever stands at any
    // other name in the folder (a link, a FIFO, a folder, a leftover) is never opened.
    std::string tmp = settings_temp_path(path).string() + ".XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(system_error("create " + tmp, errno));
    auto fail = [&](std::string_view what, int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(system_error(std::string(what) + " " + tmp, err));
    };
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("write", n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    // On disk before it replaces the old file, so that a power cut cannot leave an empty one.
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        if (errno == EINVAL || errno == ENOTSUP) break;  // a file system without syncing
        return fail("fsync", errno);
    }
    if (::close(fd) != 0 && errno != EINTR) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(system_error("close " + tmp, err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(system_error("rename " + tmp, err));
    }
    return {};
}

std::expected<void, std::string> write_settings(const std::filesystem::path& path, const Saved& saved) {
    auto text = settings_text(saved);
    if (!text) return std::unexpected(std::move(text.error()));
    return write_settings_text(path, *text);
}

void save_settings(const std::filesystem::path& path, const Saved& saved) { (void)write_settings(path, saved); }

}  // namespace host

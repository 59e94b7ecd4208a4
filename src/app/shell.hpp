#pragma once
// The thin desktop shell the application is built on: a GtkApplication with a typed state
// registry, run events, a command handler for the page, windows found by label, the asset scheme
// that serves the embedded page, and the page API (invoke, listen, current window) that the
// bridge script uses. Everything GTK runs on the main thread; `AppHandle` is the cheap, cloneable
// way in from any thread (it posts to the main thread or to the asynchronous runtime).
#include "rt/rt.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace app {

// ---------------------------------------------------------------------------------------------
// Typed state registry: one value per type; the first registration of a type wins.

class StateRegistry {
public:
    // False (and the value dropped) when a value of this type is already registered.
    template <class T>
    bool manage(T value) {
        std::lock_guard lk(m_);
        auto [it, fresh] = values_.try_emplace(std::type_index(typeid(T)));
        if (!fresh) return false;
        it->second = std::make_shared<T>(std::move(value));
        return true;
    }
    // The registered value, or null.
    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard lk(m_);
        auto it = values_.find(std::type_index(typeid(T)));
        if (it == values_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex m_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// ---------------------------------------------------------------------------------------------
// Run events

struct RunEvent {
    enum class Kind {
        Exit,           // the application is exiting: the last event before the process ends
        ExitRequested,  // an exit was asked for; `code` is set for the program's own exit or restart
        Reopen,         // the desktop asked to activate the running application
    };
    Kind kind;
    std::optional<int> code;
};

// ---------------------------------------------------------------------------------------------
// Page calls

struct ShellCore;

// Answers one page call exactly once, from any thread. A reply dropped unanswered answers with
// an error, so the page's promise never hangs.
class Reply {
public:
    Reply() = default;
    Reply(std::shared_ptr<ShellCore> core, void* native, void* context);
    Reply(Reply&&) noexcept;
    Reply& operator=(Reply&&) noexcept;
    Reply(const Reply&) = delete;
    ~Reply();

    void ok(const nlohmann::json& value);
    void ok_raw(std::string json_text);  // an already serialised JSON value
    void error(std::string text);
    bool answered() const { return !native_; }

    // For tests: a reply that hands its answer to a function instead of a web view.
    using Sink = std::function<void(std::optional<std::string> ok_json, std::optional<std::string> error)>;
    static Reply to(Sink sink);

private:
    void finish(std::optional<std::string> ok_json, std::optional<std::string> error);
    std::shared_ptr<ShellCore> core_;
    void* native_ = nullptr;   // WebKitScriptMessageReply*
    void* context_ = nullptr;  // JSCContext*
    std::shared_ptr<Sink> sink_;
};

struct Invocation {
    std::string command;
    nlohmann::json args;  // always an object
    std::string window;   // the label of the calling window
    Reply reply;
};

class AppHandle;
// Takes one call; false when the command is not its own (the shell then answers it).
using InvokeHandler = std::function<bool(const AppHandle&, Invocation&)>;
using SetupStep = std::function<std::expected<void, std::string>(AppHandle&)>;
using RunEventHandler = std::function<void(const AppHandle&, const RunEvent&)>;
using SingleInstanceHandler =
    std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)>;

// ---------------------------------------------------------------------------------------------
// The application handle

class AppHandle {
public:
    AppHandle() = default;
    explicit AppHandle(std::shared_ptr<ShellCore> core) : core_(std::move(core)) {}

    StateRegistry& state() const;
    rt::Executor runtime() const;
    const std::string& identifier() const;
    const std::vector<std::string>& args() const;

    // Runs `f` on the main thread later; from any thread, never waiting.
    void post_main(std::function<void()> f) const;
    bool on_main_thread() const;

    // Emits an event to every web view whose document the shell trusts; from any thread, never
    // waiting. Only the latest payload of an event counts: one that a later emit replaces before
    // the main thread and the view are free for it is not delivered.
    void emit(const std::string& event, std::string json_payload) const;
    // Asks the application to exit with `code` (from any thread).
    void exit(int code) const;
    // Asks the application to exit and start the program again.
    void restart() const;

    explicit operator bool() const { return static_cast<bool>(core_); }
    const std::shared_ptr<ShellCore>& core() const { return core_; }

private:
    std::shared_ptr<ShellCore> core_;
};

// ---------------------------------------------------------------------------------------------
// The builder

struct Context {
    std::string identifier;
    std::string product_name;
    std::string version;
};

class Builder {
public:
    Builder& single_instance(SingleInstanceHandler h);
    Builder& invoke_handler(InvokeHandler h);
    Builder& setup(SetupStep s);
    // Builds the application; fails when GTK cannot start (no display).
    std::expected<AppHandle, std::string> build(Context context, int argc, char** argv);

private:
    SingleInstanceHandler single_;
    InvokeHandler invoke_;
    SetupStep setup_;
};

// Runs the event loop; gives the process's exit status.
int run_app(const AppHandle& app, RunEventHandler on_event);

}  // namespace app

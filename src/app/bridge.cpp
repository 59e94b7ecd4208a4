// The page's way to the host: the shell's page API, the bridge script on top of it, and the two
// checks every call passes (the document it comes from and the capability of the window).
#include "app/app.hpp"
#include "app/assets.hpp"
#include "app/shell_core.hpp"

#include <glib.h>

#include <algorithm>
#include <array>

namespace app {

// The bridge script's one source is src/app/bridge/bridge.js, embedded at build time (the page's
// tests run the same file). The embedded text ends in a NUL, as string literals do.
namespace {
const char* embedded_bridge_script() {
    const EmbeddedFile* f = find_in(embedded_bridge(), "/bridge.js");
    return f ? f->bytes.data() : "";
}
}  // namespace

const char* const BRIDGE_SCRIPT = embedded_bridge_script();

std::string page_api_script(const std::string& token) {
    // Every call carries the run's token, which only this script (main frame only) knows.
    std::string s = R"JS((function () {
  if (window.__velmorShell) return;
  var TOKEN = "@TOKEN@";
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmor;
  var listeners = {};
  var nextId = 1;
  function call(cmd, args) {
    if (!handler) return Promise.reject("the host app is not reachable from this document");
    var msg = JSON.stringify({ t: TOKEN, cmd: String(cmd), args: args === undefined ? {} : args });
    return handler.postMessage(msg).then(function (text) {
      var answer = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(answer, "err")) throw answer.err;
      return answer.ok;
    });
  }
  var api = {
    invoke: function (cmd, args) { return call(cmd, args); },
    listen: function (event, handle) {
      var id = nextId++;
      return call("event.listen", { event: String(event), id: id }).then(function () {
        (listeners[event] = listeners[event] || {})[id] = handle;
        return function () {
          if (listeners[event]) delete listeners[event][id];
          call("event.unlisten", { event: String(event), id: id }).catch(function () {});
        };
      });
    },
    currentWindow: function () {
      return {
        startDragging: function () { return call("window.start_dragging", {}); },
        toggleMaximize: function () { return call("window.toggle_maximize", {}); }
      };
    },
    __emit: function (event, payload) {
      var set = listeners[event];
      if (!set) return;
      Object.keys(set).forEach(function (id) {
        try { set[id](payload); } catch (e) { setTimeout(function () { throw e; }); }
      });
    }
  };
  Object.defineProperty(window, "__velmorShell", { value: Object.freeze(api) });
})();
)JS";
    s.replace(s.find("@TOKEN@"), 7, token);
    return s;
}

bool document_trusted(std::string_view uri) {
    GUri* u = g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!u) return false;
    std::string scheme = g_uri_get_scheme(u) ? g_uri_get_scheme(u) : "";
    std::string host = g_uri_get_host(u) ? g_uri_get_host(u) : "";
    int port = g_uri_get_port(u);
    g_uri_unref(u);
    if (scheme == ASSET_SCHEME && host == ASSET_HOST) return true;
#ifdef VELMOR_DEV_SERVER
    if (scheme == "http" && host == "localhost" && port == 3210) return true;
#else
    (void)port;
#endif
    return false;
}

std::optional<std::string> capability_refusal(std::string_view window, std::string_view command) {
    static constexpr std::array<std::string_view, 7> allowed{
        "get_state", "install_update", "action", "event.listen", "event.unlisten",
        "window.start_dragging", "window.toggle_maximize"};
    if (window != MAIN_WINDOW)
        return "the window " + std::string(window) + " may not call " + std::string(command);
    if (std::find(allowed.begin(), allowed.end(), command) == allowed.end())
        return std::string(command) + " not allowed for the window main";
    return std::nullopt;
}

}  // namespace app

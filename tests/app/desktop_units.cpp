// How the program meets the desktop: the icons the application configuration lists, the
// windows' default icon, and the action names the page can send.
#include "app/app.hpp"
#include "app/app_icon.hpp"
#include "app/assets.hpp"
#include "app/commands.hpp"
#include "app/core/app_config.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------------
// Icons

TEST(Icons, EveryIconTheConfigurationListsIsBuiltIn) {
    // Each listed icon starts with "icons/". Cutting those six characters and adding "/" gives the
    // embedded key, so "icons/a.png" becomes "/a.png".
    for (std::string_view listed : app::app_config().icons) {
        ASSERT_TRUE(listed.starts_with("icons/")) << listed;
        const std::string key = "/" + std::string(listed.substr(6));
        bool found = app::find_in(app::embedded_icons(), key) != nullptr;
        // A listed folder counts as built in when any embedded key lies under it.
        for (const auto& f : app::embedded_icons()) found = found || f.key.starts_with(key + "/");  // a folder
        EXPECT_TRUE(found) << listed;
    }
}

TEST(Icons, WindowsGetThe32PixelRgbaIcon) {
    GdkPixbuf* icon = app::default_window_icon();
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
    EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
    EXPECT_EQ(gdk_pixbuf_get_n_channels(icon), 4);
    // 32 × 32 pixels × 4 channels is 4096 bytes, so the rows carry no padding.
    EXPECT_EQ(gdk_pixbuf_get_byte_length(icon), 4096u);
    g_object_unref(icon);

    // After this call the default icon list holds exactly one icon, the 32-pixel one. g_list_free
    // frees only the list itself.
    app::set_default_window_icon();
    GList* list = gtk_window_get_default_icon_list();
    ASSERT_EQ(g_list_length(list), 1u);
    EXPECT_EQ(gdk_pixbuf_get_width(GDK_PIXBUF(list->data)), 32);
    g_list_free(list);
}

// ---------------------------------------------------------------------------------------------
// Action names

// The members of the page's API object as apps/desktop/core/api/types.ts declares it.
std::vector<std::string> declared_api_members() {
    // The declaration is read from the source tree, so the test follows types.ts as that file is
    // edited.
    std::ifstream in(std::string(VELMOR_SOURCE_DIR) + "/apps/desktop/core/api/types.ts");
    std::stringstream text;
    text << in.rdbuf();
    std::vector<std::string> members;
    std::string line;
    bool inside = false;
    // Between the interface's opening line and the first line starting with "}", any line with a
    // "(" after its first non-space character is a member. Its name is the text before the "(", so
    // "  copyLink(): Promise<void>;" gives "copyLink".
    while (std::getline(text, line)) {
        if (line.starts_with("export interface QuintavelApi {")) inside = true;
        else if (inside && line.starts_with("}")) break;
        else if (inside) {
            const auto start = line.find_first_not_of(' ');
            const auto open = line.find('(');
            if (start != std::string::npos && open != std::string::npos && open > start)
                members.push_back(line.substr(start, open - start));
        }
    }
    return members;
}

// The bridge script in a bare JavaScript context, with a shell page API that records each call.
class Bridge {
public:
    Bridge() : ctx_(jsc_context_new()) {
        // This setup makes window the global object and adds a shell whose invoke pushes each
        // command and its arguments (null when there are none) onto "sent", so the bridge's calls
        // can be read back as JSON.
        run(R"JS(var window = this;
window.addEventListener = function () {};
var sent = [];
window.__velmorShell = {
  invoke: function (command, args) { sent.push({ command: command, args: args === undefined ? null : args }); return Promise.resolve(null); },
  listen: function () { return Promise.resolve(function () {}); },
  currentWindow: function () { return {}; }
};)JS");
        // The shell is defined first, so it is already in place when the bridge script runs and
        // when the bridge later sends calls through it.
        run(app::BRIDGE_SCRIPT);
    }
    ~Bridge() { g_object_unref(ctx_); }
    // Runs `code`; its value as JSON text (or the exception's text).
    std::string run(const std::string& code) {
        JSCValue* v = jsc_context_evaluate(ctx_, code.c_str(), gssize(code.size()));
        std::string out;
        // An exception comes back as text and is cleared, so later runs in the same context start
        // clean. A value with no JSON text leaves the result empty.
        if (JSCException* e = jsc_context_get_exception(ctx_)) {
            out = std::string("exception: ") + jsc_exception_get_message(e);
            jsc_context_clear_exception(ctx_);
        } else if (char* json = jsc_value_to_json(v, 0)) {
            out = json;
            g_free(json);
        }
        g_object_unref(v);
        return out;
    }

private:
    JSCContext* ctx_;
};

TEST(Actions, EveryActionThePageCanSendIsParsed) {
    const auto members = declared_api_members();
    // There must be at least as many declared members as table entries. Fewer means the interface
    // line was not found.
    ASSERT_GE(members.size(), app::ACTIONS.size()) << "types.ts declares no QuintavelApi";
    Bridge bridge;
    // Both lists are sorted, so only the set of names is compared, not their order.
    auto keys = nlohmann::json::parse(bridge.run("Object.keys(window.quintavel).sort()"));
    std::vector<std::string> sorted = members;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(keys, nlohmann::json(sorted)) << "the bridge's API differs from types.ts";

    // Each declared function, called with no arguments: what it sends as "action" must parse.
    std::set<std::string> sent_names;
    for (const auto& m : members) {
        // "sent" is cleared before each call, so only what that member sent is parsed.
        auto sent = nlohmann::json::parse(bridge.run("sent = []; window.quintavel." + m + "(); sent"));
        for (const auto& call : sent) {
            if (call["command"] != "action") continue;
            const std::string name = call["args"]["action"];
            sent_names.insert(name);
            auto parsed = app::parse_action(name, call["args"]["args"]);
            // A call made without arguments may fail because of its arguments. Only an
            // unknown-action error counts as a failure here.
            EXPECT_TRUE(parsed || parsed.error() != "unknown action " + name) << m << " sends " << name;
        }
    }
    std::set<std::string> table;
    for (const auto& entry : app::ACTIONS) table.insert(std::string(entry.name));
    // The comparison works both ways: every name in the table is sent by some member, and every
    // name sent is in the table.
    EXPECT_EQ(sent_names, table) << "every name in the table is one the page sends";
}

TEST(Actions, TableFollowsTheOrderOfTheActionKinds) {
    // One argument list that every maker accepts. The object with empty buses and strips satisfies
    // setConfig, and the other makers fall back on it.
    const auto args = nlohmann::json::parse(R"([{"buses": [], "strips": []}])");
    for (std::size_t i = 0; i < app::ACTIONS.size(); ++i) {
        auto made = app::ACTIONS[i].make(args);
        ASSERT_TRUE(made) << app::ACTIONS[i].name << ": " << made.error();
        // Entry i must make the action whose variant index is i, so the table lists the Action
        // kinds in the variant's order.
        EXPECT_EQ(made->kind.index(), i) << app::ACTIONS[i].name;
    }
}

}  // namespace

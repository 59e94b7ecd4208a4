// window.quintavel: the page's one way to the host app. The page's side of this API is defined
// in apps/desktop/core/api; keep the two in step.
(function () {
  var ACTIONS = ["discover", "connectDesk", "connectTestDesk", "disconnectDesk", "setConfig",
    "setPassword", "setRoomName", "newRoom", "copyLink", "setOpenAtLogin"];
  var CONTROLS = 'button, a, input, select, textarea, [role="button"], .no-drag';
  // The shell's page API is looked up at each call: it may be installed after this script. A
  // document from elsewhere has none; its calls are refused like any failed command.
  function shell() { return window.__velmorShell; }
  function invoke(cmd, args) {
    var s = shell();
    return s ? s.invoke(cmd, args) : Promise.reject("the host app cannot be reached from this page");
  }
  var api = {
    getState: function () { return invoke("get_state"); },
    installUpdate: function () { return invoke("install_update"); },
    onState: function (listener) {
      var stop = null;
      var gone = false;
      var s = shell();
      if (s) s.listen("state", function (payload) { listener(payload); }).then(function (fn) {
        if (gone) fn(); else stop = fn;
      });
      return function () {
        gone = true;
        if (stop) stop();
      };
    }
  };
  ACTIONS.forEach(function (name) {
    api[name] = function () {
      return invoke("action", { action: name, args: Array.prototype.slice.call(arguments) });
    };
  });
  window.quintavel = api;
  window.addEventListener("mousedown", function (e) {
    if (e.button !== 0) return;
    var target = e.target instanceof Element ? e.target : null;
    var s = shell();
    if (!s || !target || !target.closest(".drag") || target.closest(CONTROLS)) return;
    e.preventDefault();
    var win = s.currentWindow();
    var done = e.detail === 2 ? win.toggleMaximize() : win.startDragging();
    done.catch(function () {});
  });
})();

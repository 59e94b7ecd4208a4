// Bridge between the window's page and the host: the page's one API object, window.quintavel,
// and window dragging by the top strip. Its page-side counterpart is defined in apps/desktop/core/api.
// The shell's page API (window.velmorShell) is looked up on every call, never at install time.
(function () {
  var ACTIONS = ["discover", "connectDesk", "connectTestDesk", "disconnectDesk", "setConfig",
    "setPassword", "setRoomName", "newRoom", "copyLink", "setOpenAtLogin"];
  var CONTROLS = 'button, a, input, select, textarea, [role="button"], .no-drag';
  function shell() { return window.velmorShell; }
  function invoke(command, args) { return shell().invoke(command, args); }
  var api = {
    getState: function () { return invoke("get_state"); },
    installUpdate: function () { return invoke("install_update"); },
    onState: function (listener) {
      var stop = null;
      var gone = false;
      shell().listen("state", function (event) { listener(event.payload); }).then(function (fn) {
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
  window.addEventListener("mousedown", function (event) {
    if (event.button !== 0) return;
    var target = event.target instanceof Element ? event.target : null;
    if (!target || !target.closest(".drag") || target.closest(CONTROLS)) return;
    event.preventDefault();
    try {
      var win = shell().currentWindow();
      var done = event.detail === 2 ? win.toggleMaximize() : win.startDragging();
      Promise.resolve(done).catch(function () {});
    } catch (e) { /* the shell refused: nothing to do */ }
  });
})();

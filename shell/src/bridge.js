// The page side of the bridge, put into the main frame of the window "main" before any page script.
//
//   window.__VANTREL__.invoke(cmd, args?)      -> Promise; resolves with the answer, rejects with a
//                                                 {kind, message} object or the shell's plain text
//   new window.__VANTREL__.Channel(onmessage?)  per-call channel; pass it inside args; the core calls
//                                                 onmessage(value) for each message it sends
//   window.__VANTREL__.listen(event, handler)   -> Promise<unlisten()>; handler({event, id, payload})
//   window.__VANTREL__.window.{minimize, toggleMaximize, isMaximized, startDragging,
//                              internalToggleMaximize}()   -> Promise
//   window.__VANTREL__.RESIZE_EVENT            the event sent on every resize of the window
//
// An element with the attribute data-vantrel-drag-region moves the window when pressed and
// maximizes or restores it on a double-click.
(function () {
  "use strict";
  if (window.__VANTREL__) return;
  var TOKEN = "@TOKEN@";
  var post = window.webkit.messageHandlers.vantrel;
  var nextId = 1;
  var pending = new Map();
  var channels = new Map();

  function send(msg) {
    msg.token = TOKEN;
    post.postMessage(JSON.stringify(msg));
  }

  function Channel(onmessage) {
    if (!(this instanceof Channel)) throw new TypeError("Channel must be created with new");
    this.id = nextId++;
    this.onmessage = typeof onmessage === "function" ? onmessage : function () {};
    channels.set(this.id, this);
  }
  Channel.prototype.toJSON = function () { return { __channel: this.id }; };

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      var text;
      try {
        text = JSON.stringify(args === undefined ? {} : args);
      } catch (e) {
        reject(String(e && e.message || e));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        send({ kind: "invoke", id: id, cmd: String(cmd), args: text });
      } catch (e) {
        pending.delete(id);
        reject(String(e && e.message || e));
      }
    });
  }

  function settle(id, ok, value) {
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    (ok ? p.resolve : p.reject)(value);
  }

  function deliver(id, value) {
    var ch = channels.get(id);
    if (ch) {
      try { ch.onmessage(value); } catch (e) { setTimeout(function () { throw e; }); }
    }
  }

  function dropChannel(id) { channels.delete(id); }

  function listen(event, handler) {
    var ch = new Channel(handler);
    return invoke("plugin:event|listen", { event: String(event), handler: ch }).then(function (eventId) {
      return function () {
        dropChannel(ch.id);
        return invoke("plugin:event|unlisten", { event: String(event), eventId: eventId });
      };
    });
  }

  function windowCall(name) {
    return function () { return invoke("plugin:window|" + name, {}); };
  }

  var internal = Object.freeze({ settle: settle, deliver: deliver, drop: dropChannel });
  Object.defineProperty(window, "__VANTREL_INTERNAL__", { value: internal });
  Object.defineProperty(window, "__VANTREL__", {
    value: Object.freeze({
      invoke: invoke,
      Channel: Channel,
      listen: listen,
      RESIZE_EVENT: "window:resize",
      window: Object.freeze({
        minimize: windowCall("minimize"),
        toggleMaximize: windowCall("toggle_maximize"),
        isMaximized: windowCall("is_maximized"),
        startDragging: windowCall("start_dragging"),
        internalToggleMaximize: windowCall("internal_toggle_maximize"),
      }),
    }),
  });

  document.addEventListener("mousedown", function (e) {
    if (e.button !== 0 || !e.target || !e.target.closest) return;
    if (!e.target.closest("[data-vantrel-drag-region]")) return;
    e.preventDefault();
    invoke(e.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging", {})
      .catch(function () {});
  }, true);
})();

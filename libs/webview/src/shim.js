// Runs at document start in the top frame of every application page, before
// the page's own scripts. The native side fills in the four constants.
(function () {
  'use strict';
  const ORIGIN = __TV_ORIGIN__;
  const LABEL = __TV_LABEL__;
  const TOKEN = __TV_TOKEN__;
  const HANDLER = __TV_HANDLER__;

  if (window.top !== window || location.origin !== ORIGIN) return;
  if (Object.prototype.hasOwnProperty.call(window, '__TALVENOR__')) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers[HANDLER];
  if (!channel) return;

  // Kept before any page script can replace them.
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const freeze = Object.freeze;
  const EVENT_NAME = /^[A-Za-z0-9\-\/:_]+$/;

  let pendingCalls = 0;
  const listeners = new Map();  // event name -> Map(id -> callback)
  let nextListenerId = 1;

  function invoke(cmd, args) {
    if (typeof cmd !== 'string' || cmd.length === 0) {
      return Promise.reject('invalid_command');
    }
    let text;
    try {
      text = stringify({ t: TOKEN, c: cmd, a: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject('invalid_args');
    }
    pendingCalls++;
    return post(text).then(
      (raw) => {
        pendingCalls--;
        const answer = parse(raw);
        if (Object.prototype.hasOwnProperty.call(answer, 'ok')) return answer.ok;
        throw answer.err;
      },
      (e) => {
        pendingCalls--;
        throw String((e && e.message) || e);
      });
  }

  function addListener(name, cb) {
    let byId = listeners.get(name);
    if (!byId) {
      byId = new Map();
      listeners.set(name, byId);
    }
    const id = nextListenerId++;
    byId.set(id, cb);
    return id;
  }

  function removeListener(name, id) {
    const byId = listeners.get(name);
    if (!byId) return;
    byId.delete(id);
    if (byId.size === 0) listeners.delete(name);
  }

  // The callback is in place before the promise settles, so an event sent
  // right after listen() is called is not missed.
  function listen(name, cb) {
    if (typeof name !== 'string' || !EVENT_NAME.test(name)) {
      return Promise.reject('invalid_event_name');
    }
    if (typeof cb !== 'function') return Promise.reject('invalid_callback');
    const id = addListener(name, cb);
    return invoke('plugin:event|listen', { event: name }).then(
      () => () => removeListener(name, id),
      (e) => {
        removeListener(name, id);
        throw e;
      });
  }

  function once(name, cb) {
    let unlisten = null;
    let fired = false;
    return listen(name, (event) => {
      if (fired) return;
      fired = true;
      if (unlisten) unlisten();
      cb(event);
    }).then((u) => {
      unlisten = u;
      if (fired) u();
      return u;
    });
  }

  function dispatch(name, payload) {
    const byId = listeners.get(name);
    if (!byId) return;
    for (const [id, cb] of Array.from(byId.entries())) {
      try {
        cb({ event: name, id: id, payload: payload });
      } catch (e) {
        console.error('event handler failed', name, e);
      }
    }
  }

  // Channel objects the page made, by id. Ids start at a random base so that
  // an opening meant for an earlier document of this window finds nothing.
  const channels = new Map();
  const randomWords = new Uint32Array(1);
  crypto.getRandomValues(randomWords);
  let nextChannelId = (randomWords[0] & 0x1fffff) * 0x100000 + 1;
  const NativeWebSocket = window.WebSocket;

  class Channel {
    constructor(onmessage) {
      this.id = nextChannelId++;
      this.onmessage = typeof onmessage === 'function' ? onmessage : null;
      this.onclose = null;
      this.closed = false;
      this.socket = null;
      channels.set(this.id, this);
    }
    toJSON() { return { __channel__: this.id }; }
    close() {
      if (this.closed) return;
      this.closed = true;
      channels.delete(this.id);
      if (this.socket) {
        this.socket.close();
        // The socket's close can wait behind what is still in flight.
        invoke('plugin:__channel|close', { id: this.id }).catch(() => {});
      }
      if (typeof this.onclose === 'function') {
        try { this.onclose(); } catch (e) { console.error('channel close handler failed', e); }
      }
    }
  }

  function channelOpen(id, url) {
    const ch = channels.get(id);
    if (!ch || ch.closed || ch.socket) return;
    const socket = new NativeWebSocket(url);
    socket.binaryType = 'arraybuffer';
    ch.socket = socket;
    socket.onmessage = (event) => {
      if (ch.closed || typeof ch.onmessage !== 'function') return;
      try {
        ch.onmessage(event.data);
      } catch (e) {
        console.error('channel handler failed', e);
      }
    };
    socket.onclose = () => ch.close();
  }

  // The native side ended the channel before this page connected.
  function channelWithdraw(id) {
    const ch = channels.get(id);
    if (ch) ch.close();
  }

  function windowCall(cmd, args) {
    return invoke('plugin:window|' + cmd, args || {});
  }

  function makeWindow() {
    return freeze({
      label: LABEL,
      close: () => windowCall('close'),
      destroy: () => windowCall('destroy'),
      hide: () => windowCall('hide'),
      show: () => windowCall('show'),
      setFocus: () => windowCall('set_focus'),
      minimize: () => windowCall('minimize'),
      unminimize: () => windowCall('unminimize'),
      maximize: () => windowCall('maximize'),
      unmaximize: () => windowCall('unmaximize'),
      toggleMaximize: () => windowCall('internal_toggle_maximize'),
      isMaximized: () => windowCall('is_maximized'),
      isMinimized: () => windowCall('is_minimized'),
      isFullscreen: () => windowCall('is_fullscreen'),
      isVisible: () => windowCall('is_visible'),
      isFocused: () => windowCall('is_focused'),
      isResizable: () => windowCall('is_resizable'),
      setFullscreen: (on) => windowCall('set_fullscreen', { value: on }),
      setSize: (size) => windowCall('set_size', size),
      setPosition: (pos) => windowCall('set_position', pos),
      innerSize: () => windowCall('inner_size'),
      outerSize: () => windowCall('outer_size'),
      innerPosition: () => windowCall('inner_position'),
      outerPosition: () => windowCall('outer_position'),
      scaleFactor: () => windowCall('scale_factor'),
      title: () => windowCall('title'),
      currentMonitor: () => windowCall('current_monitor'),
      startDragging: () => windowCall('start_dragging'),
      listen: listen,
      once: once,
      emit: (name, payload) => emit(name, payload),
    });
  }

  function emit(name, payload) {
    return invoke('plugin:event|emit', { event: name, payload: payload === undefined ? null : payload });
  }

  function emitTo(target, name, payload) {
    return invoke('plugin:event|emit_to',
      { target: target, event: name, payload: payload === undefined ? null : payload });
  }

  const currentWindow = makeWindow();

  const api = freeze({
    core: freeze({
      invoke: invoke,
      Channel: Channel,
      // Subscriptions plus unanswered calls; read by the pages' memory census.
      callbackCount: () => pendingCalls + Array.from(listeners.values()).reduce((n, m) => n + m.size, 0),
    }),
    event: freeze({ listen: listen, once: once, emit: emit, emitTo: emitTo }),
    window: freeze({ getCurrentWindow: () => currentWindow, getCurrent: () => currentWindow }),
    webviewWindow: freeze({ getCurrentWebviewWindow: () => currentWindow }),
    app: freeze({
      getName: () => invoke('plugin:app|name'),
      getVersion: () => invoke('plugin:app|version'),
    }),
    deepLink: freeze({
      getCurrent: () => invoke('plugin:deep-link|get_current'),
      onOpenUrl: (cb) => listen('deep-link://new-url', (event) => cb(event.payload)),
    }),
    dialog: freeze({ open: (options) => invoke('plugin:dialog|open', { options: options || {} }) }),
    process: freeze({
      exit: (code) => invoke('plugin:process|exit', { code: code === undefined ? 0 : code }),
      relaunch: () => invoke('plugin:process|restart'),
    }),
    shell: freeze({ open: (path) => invoke('plugin:shell|open', { path: path }) }),
    updater: freeze({
      // The update the program found, or null; its methods act on that update.
      // A download's progress arrives as {event: "Started" | "Progress" | "Finished", data}.
      check: () => invoke('plugin:updater|check').then((u) => {
        if (!u) return null;
        const events = (cb) => (typeof cb !== 'function' ? null : new Channel((bytes) => {
          cb(parse(new TextDecoder().decode(bytes)));
        }));
        const rid = u.rid;
        return freeze(Object.assign({}, u, {
          download: (cb) => invoke('plugin:updater|download', { rid: rid, onEvent: events(cb) }),
          install: () => invoke('plugin:updater|install', { rid: rid }),
          downloadAndInstall: (cb) => invoke('plugin:updater|download_and_install', { rid: rid, onEvent: events(cb) }),
        }));
      }),
    }),
  });

  Object.defineProperty(window, '__TALVENOR__', { value: api, enumerable: false });
  Object.defineProperty(window, '__TALVENOR_INTERNALS__', {
    value: freeze({ dispatch: dispatch, channelOpen: channelOpen, channelWithdraw: channelWithdraw }),
    enumerable: false,
  });
})();

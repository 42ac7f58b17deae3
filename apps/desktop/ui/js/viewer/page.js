// The web viewer page: connects to one remote device, draws its screen from
// the frame channel, sends the user's input to it, and carries the toolbar,
// overlays, statistics overlay and toasts.
(function () {
  'use strict';
  const TV = window.__TALVENOR__;
  if (!TV) return;
  // The program's commands, by the declaration's names (generated /js/api.js).
  const api = window.TalvenorApi.bind(TV.core.invoke);
  const win = TV.window.getCurrentWindow();
  const F = window.viewerFrames;
  const t = window.viewerTexts.t;
  const $ = (id) => document.getElementById(id);

  const params = new URLSearchParams(location.search);
  const targetId = params.get('targetId') || '';
  const targetName = params.get('targetName') || targetId;
  const windowLabel = 'viewer-' + targetId;

  // The page-wide state.
  const S = {
    connected: false,
    closing: false,
    hostDisplays: [],
    activeDisplayId: 0,
    hostWidth: 0,
    hostHeight: 0,
    currentFps: 60,
    adaptedFps: null,
    codecCapabilities: null,
    hostSupportedCodecs: [],
    currentCodec: null,
    currentCodecString: '',
    lowLatencyMode: false,
    audioAvailable: false,
    audioMuted: false,
    audioMuteDecided: false,
    appAudioPref: true,
    accurateColors: false,
    hostCursorVisible: true,
    hostStats: null,
    viewerRules: { toolbar: {}, prefs: {}, specialKeys: [], fpsOptions: [], hudRows: [] },
    viewerOs: F.osFromUserAgent(navigator.userAgent),
    toolbarPinned: false,
    statsHud: false,
    lastSeq: 0,
    lastCapsLock: false,
    composing: false,
    leftDown: false,
    userCodecChoice: null,
    dropNoticeArmed: false,
    groupNoticeShown: false,
    subscriberId: null,
    heartbeat: null,
    errorShown: null,  // {titleKey, descKey, params}
    lostShown: false,  // the error overlay is the connection's loss, which may come back
    lastAutoFit: '',
  };

  // ---- sending -------------------------------------------------------------

  function send(message, userRequest) {
    const args = { targetId: targetId, message: typeof message === 'string' ? message : JSON.stringify(message) };
    if (userRequest) args.userRequest = userRequest;
    return api.viewerSend(args).catch(() => {});
  }
  function latLog(line) { api.viewerLatLog({ line: String(line) }).catch(() => {}); }
  function jsLog(message) { api.viewerJsLog({ message: String(message) }).catch(() => {}); }

  function qualityMode() { return $('quality-select').value || 'balanced'; }

  function sendScreenRequest(width, height) {
    if (!S.connected) return;
    const dpr = window.devicePixelRatio || 1;
    let w = width;
    let h = height;
    if (w === undefined) {
      if (S.hostWidth > 0 && S.hostHeight > 0) {
        w = S.hostWidth;
        h = S.hostHeight;
      } else {
        w = Math.round(window.innerWidth * dpr);
        h = Math.round(window.innerHeight * dpr);
      }
    }
    const message = F.screenRequest({
      width: w, height: h, fps: S.adaptedFps !== null ? S.adaptedFps : S.currentFps,
      lowLatency: S.lowLatencyMode, qualityMode: qualityMode(), capabilities: S.codecCapabilities,
    });
    send(message, { fps: S.currentFps, qualityMode: qualityMode() });
  }
  function sendScreenRequestForWindow() {
    const dpr = window.devicePixelRatio || 1;
    sendScreenRequest(Math.round(window.innerWidth * dpr), Math.round(window.innerHeight * dpr));
  }

  // ---- overlays ------------------------------------------------------------

  function show(el, on) { el.classList.toggle('hidden', !on); }

  function showError(titleKey, descKey, p) {
    S.errorShown = { titleKey: titleKey || 'viewer.errorTitle', descKey: descKey || '', params: p || null };
    S.lostShown = false;
    show($('connecting'), false);
    show($('waiting'), false);
    show($('screen'), false);
    show($('local-cursor'), false);
    renderError();
    show($('error'), true);
  }
  function renderError() {
    const e = S.errorShown;
    $('error-title').textContent = t(e ? e.titleKey : 'viewer.errorTitle', e && e.params);
    $('error-desc').textContent = e && e.descKey ? t(e.descKey, e.params) : '';
  }

  // ---- toasts --------------------------------------------------------------

  const TOAST_ICONS = { info: 'helpCircle', success: 'check', warning: 'triangleAlert', error: 'x' };
  function toast(kind, title, message, duration) {
    const k = Object.prototype.hasOwnProperty.call(TOAST_ICONS, kind) ? kind : 'info';
    const el = document.createElement('div');
    el.className = 'vtoast vtoast-' + k;
    const icon = document.createElement('span');
    icon.className = 'vtoast-icon';
    icon.innerHTML = window.icon ? window.icon(TOAST_ICONS[k]) : '';  // our own icon markup
    const body = document.createElement('div');
    body.className = 'vtoast-body';
    const titleEl = document.createElement('div');
    titleEl.className = 'vtoast-title';
    titleEl.textContent = title;
    body.appendChild(titleEl);
    if (message) {
      const msg = document.createElement('div');
      msg.className = 'vtoast-message';
      msg.textContent = message;
      body.appendChild(msg);
    }
    el.append(icon, body);
    let timer = null;
    let gone = false;
    const dismiss = () => {
      if (gone) return;
      gone = true;
      clearTimeout(timer);
      el.classList.add('vtoast-out');
      setTimeout(() => el.remove(), 200);
    };
    el.addEventListener('mouseenter', () => clearTimeout(timer));
    el.addEventListener('mouseleave', () => { clearTimeout(timer); timer = setTimeout(dismiss, 1500); });
    el.addEventListener('click', dismiss);
    $('toasts').appendChild(el);
    timer = setTimeout(dismiss, duration || 4000);
    return el;
  }

  // ---- texts and theme -----------------------------------------------------

  function applyTheme(theme) {
    const dark = theme === 'dark' ||
      (theme === 'system' && window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches);
    document.documentElement.setAttribute('data-theme', dark ? 'dark' : 'light');
  }
  function setLanguage(lang) {
    const l = lang || 'tr';
    window.viewerTexts.setLanguage(l);
    document.documentElement.setAttribute('lang', l);
  }

  function setTip(el, key) {
    const text = t(key);
    el.setAttribute('title', text);
    el.setAttribute('aria-label', text);
  }

  function applyTexts() {
    if ($('connect-text').dataset.key) $('connect-text').textContent = t($('connect-text').dataset.key);
    $('waiting-title').textContent = t('viewer.waitingTitle');
    $('waiting-desc').textContent = t('viewer.waitingDesc');
    $('error-close').textContent = t('viewer.close');
    renderError();
    setTip($('btn-back'), 'viewer.close');
    $('fps-select').setAttribute('title', 'FPS');
    setTip($('quality-select'), 'viewer.qualityMode');
    for (const o of $('quality-select').options) o.textContent = t(QUALITY_KEYS[o.value]);
    $('codec-select').setAttribute('title', 'Codec');
    if ($('codec-select').options.length) $('codec-select').options[0].textContent = t('viewer.codecAuto');
    setTip($('btn-fit'), 'viewer.fitToHost');
    setTip($('btn-stats'), 'viewer.stats');
    setTip($('btn-fullscreen'), 'viewer.fullscreen');
    setTip($('btn-disconnect'), 'viewer.disconnect');
    updateToggles();
  }

  const QUALITY_KEYS = { maxQuality: 'viewer.qualityMax', balanced: 'viewer.qualityBalanced', minLatency: 'viewer.qualityMin' };

  function setConnectText(key) {
    $('connect-text').dataset.key = key;
    $('connect-text').textContent = t(key);
  }
  function setName(name) {
    $('device-name').textContent = name;
    $('connect-name').textContent = name;
  }

  // ---- toolbar -------------------------------------------------------------

  function toolbarHeight() { return Number(S.viewerRules.toolbar.heightPx) || 45; }

  function toggleLook(el, on, onKey, offKey, dim) {
    el.classList.toggle('active', on);
    if (dim) el.classList.toggle('dim', !on);
    setTip(el, on ? onKey : offKey);
  }
  function updateToggles() {
    toggleLook($('btn-colors'), S.accurateColors, 'viewer.accurateColorsOn', 'viewer.accurateColorsOff', true);
    toggleLook($('btn-cursor'), S.hostCursorVisible, 'viewer.hostCursorOn', 'viewer.hostCursorOff', true);
    toggleLook($('btn-latency'), S.lowLatencyMode, 'viewer.lowLatencyOn', 'viewer.lowLatencyOff', true);
    toggleLook($('btn-audio'), !S.audioMuted, 'viewer.audioOn', 'viewer.audioOff', false);
    $('btn-audio').innerHTML = window.icon ? window.icon(S.audioMuted ? 'volumeX' : 'volume2') : '';
    toggleLook($('btn-pin'), S.toolbarPinned, 'viewer.unpinToolbar', 'viewer.pinToolbar', false);
    $('btn-stats').classList.toggle('active', S.statsHud);
  }

  let hideTimer = null;
  function showToolbar() {
    clearTimeout(hideTimer);
    $('toolbar').classList.add('shown');
  }
  function scheduleHide() {
    clearTimeout(hideTimer);
    if (S.toolbarPinned) return;
    hideTimer = setTimeout(() => $('toolbar').classList.remove('shown'), Number(S.viewerRules.toolbar.hideMs) || 200);
  }

  function sourceSize() {
    if (D.frameSourceW > 0 && D.frameSourceH > 0) return [D.frameSourceW, D.frameSourceH];
    return [S.hostWidth, S.hostHeight];
  }
  function updateFitButton() {
    const [w, h] = sourceSize();
    show($('btn-fit'), window.viewerFit.fitAvailable(w, h));
  }

  // Content size step: the window's content becomes width x height, the
  // window first pulled inside the work area of its monitor. The frame
  // counts for the placement only: the window's size is its content's.
  async function setContentSize(width, height) {
    const scale = (await win.scaleFactor()) || 1;
    const outer = await win.outerSize();
    const inner = await win.innerSize();
    const innerW = Math.round(inner.width / scale);
    const innerH = Math.round(inner.height / scale);
    const allowW = Math.max(0, Math.round(outer.width / scale) - innerW);
    const allowH = Math.max(0, Math.round(outer.height / scale) - innerH);
    try {
      const monitor = await win.currentMonitor();
      const pos = await win.outerPosition();
      if (monitor) {
        const area = { x: monitor.position.x, y: monitor.position.y, w: monitor.size.width, h: monitor.size.height };
        const want = {
          x: pos.x, y: pos.y, width: Math.round((width + allowW) * scale), height: Math.round((height + allowH) * scale),
        };
        const next = window.viewerFit.clampToWorkArea(want, area);
        if (next.x !== pos.x || next.y !== pos.y) {
          await win.setPosition({ x: next.x, y: next.y });
          jsLog('pencere iceri cekildi: ' + pos.x + ',' + pos.y + ' -> ' + next.x + ',' + next.y + ' alan ' + area.x +
                ',' + area.y + ' ' + area.w + 'x' + area.h);
        }
      }
    } catch (e) {
      jsLog('pencere konumu ayarlanamadi: ' + e);
    }
    if (innerW !== width || innerH !== height) {
      await win.setSize({ width: Math.round(width * scale), height: Math.round(height * scale) });
    }
  }

  async function fitToHost() {
    const [sw, sh] = sourceSize();
    if (!(sw > 0 && sh > 0)) return;
    const extra = S.toolbarPinned ? toolbarHeight() : 0;
    const target = window.viewerFit.fitTarget(sw, sh, screen.availWidth, screen.availHeight, extra);
    if (!target) return;
    try {
      const scale = (await win.scaleFactor()) || 1;
      const before = await win.innerSize();
      await setContentSize(target.width, target.height);
      setTimeout(async () => {
        const after = await win.innerSize();
        const aw = Math.round(after.width / scale);
        const ah = Math.round(after.height / scale);
        jsLog('sigdirma: kaynak ' + sw + 'x' + sh + ' istenen ' + target.width + 'x' + target.height + ' once ' +
              Math.round(before.width / scale) + 'x' + Math.round(before.height / scale) + ' oturan ' + aw + 'x' + ah +
              ' ek ' + extra + ' tuttu=' + (aw === target.width && ah === target.height));
      }, 80);
    } catch (e) {
      console.error('fit failed', e);
    }
  }

  async function autoFit(w, h) {
    const key = w + 'x' + h;
    if (key === S.lastAutoFit) return;
    S.lastAutoFit = key;
    let full = false;
    try { full = await win.isFullscreen(); } catch (e) { full = false; }
    if (!full) fitToHost();
  }

  function fillFpsSelect() {
    const sel = $('fps-select');
    sel.textContent = '';
    for (const v of S.viewerRules.fpsOptions || []) {
      const o = document.createElement('option');
      o.value = String(v);
      o.textContent = String(v);
      sel.appendChild(o);
    }
    sel.value = String(S.currentFps);
  }

  function renderStats() {
    const el = $('stats');
    el.textContent = '';
    if (!S.hostStats) return;
    const rows = window.hudRows.renderHudRows(S.viewerRules.hudRows, S.hostStats, {
      codec: S.currentCodec || '', audioAvailable: S.audioAvailable, audioMuted: S.audioMuted,
      audioMutedLabel: t('viewer.audioMutedShort'),
    });
    for (const r of rows) {
      const row = document.createElement('div');
      row.className = 'stats-row';
      const l = document.createElement('span');
      l.textContent = r.label;
      const v = document.createElement('span');
      v.textContent = r.value;
      row.append(l, v);
      el.appendChild(row);
    }
  }

  function applyAudio() {
    updateToggles();
    api.viewerSetAudioMuted({ targetId: targetId, muted: S.audioMuted }).catch(() => {});
    send({ type: 'setAudioEnabled', enabled: !S.audioMuted });
    if (S.statsHud) renderStats();
  }

  function applyHostCursor(on) {
    S.hostCursorVisible = !!on;
    if (S.hostCursorVisible) show($('local-cursor'), false);
    updateToggles();
  }

  function codecCandidates() {
    const mine = (S.codecCapabilities && S.codecCapabilities.codecs) || [];
    const host = (S.hostSupportedCodecs || []).map((c) => (typeof c === 'string' ? c : c && c.codec)).filter(Boolean);
    return mine.filter((c) => c !== 'jpeg' && host.indexOf(c) >= 0);
  }
  function fillCodecSelect() {
    if (!S.codecCapabilities) return;
    const sel = $('codec-select');
    const candidates = codecCandidates();
    if (candidates.length === 0) {
      show(sel, false);
      return;
    }
    sel.textContent = '';
    const auto = document.createElement('option');
    auto.value = 'auto';
    auto.textContent = t('viewer.codecAuto');
    sel.appendChild(auto);
    for (const c of candidates) {
      const o = document.createElement('option');
      o.value = c;
      o.textContent = c.toUpperCase();
      sel.appendChild(o);
    }
    let pref = S.codecCapabilities.preferredCodec;
    if (pref && candidates.indexOf(pref) < 0) {
      delete S.codecCapabilities.preferredCodec;
      if (S.userCodecChoice === pref) S.dropNoticeArmed = true;
      pref = null;
    }
    sel.value = pref || 'auto';
    show(sel, true);
  }
  function codecDropNotice(active) {
    if (!S.dropNoticeArmed) return;
    S.dropNoticeArmed = false;
    if (S.userCodecChoice && S.userCodecChoice !== active) {
      const dropped = S.userCodecChoice;
      S.userCodecChoice = null;
      toast('warning', t('viewer.codecDropped', { dropped: dropped.toUpperCase(), active: String(active).toUpperCase() }),
            '', 5000);
    }
  }

  function groupNotice(m) {
    const lines = [];
    const req = m.requested || {};
    const app = m.applied || {};
    if (m.merged) lines.push(t('viewer.groupNotice.merged'));
    if (m.overCap) lines.push(t('viewer.groupNotice.overCap'));
    if (req.fps !== undefined && app.fps !== undefined && req.fps !== app.fps) {
      lines.push(t('viewer.groupNotice.fps', { req: req.fps, app: app.fps }));
    }
    if (req.qualityMode !== undefined && app.qualityMode !== undefined && req.qualityMode !== app.qualityMode) {
      lines.push(t('viewer.groupNotice.qualityMode', {
        req: t(QUALITY_KEYS[req.qualityMode] || 'viewer.qualityBalanced'),
        app: t(QUALITY_KEYS[app.qualityMode] || 'viewer.qualityBalanced'),
      }));
    }
    if (app.qualityMode !== undefined && app.qualityMode !== qualityMode() && QUALITY_KEYS[app.qualityMode]) {
      $('quality-select').value = app.qualityMode;
    }
    if (lines.length) {
      toast('info', t('viewer.groupNotice.title'), lines.join('\n'), 8000);
      S.groupNoticeShown = true;
    } else if (S.groupNoticeShown) {
      toast('info', t('viewer.groupNotice.title'), t('viewer.groupNotice.restored'), 8000);
      S.groupNoticeShown = false;
    }
  }

  function renderDisplaySelect() {
    const sel = $('display-select');
    const options = F.displayOptions(S.hostDisplays, S.activeDisplayId);
    sel.textContent = '';
    for (const o of options) {
      const el = document.createElement('option');
      el.value = o.value;
      el.textContent = o.text;
      el.selected = o.selected;
      sel.appendChild(el);
    }
    show(sel, options.length > 0);
  }

  function applyDisplays(displays, activeDisplay) {
    if (Array.isArray(displays) && displays.length > 0) S.hostDisplays = displays;
    if (typeof activeDisplay === 'number') S.activeDisplayId = activeDisplay;
    const active = S.hostDisplays.find((d) => d.id === S.activeDisplayId) || S.hostDisplays[0];
    if (active) {
      const changed = active.width !== S.hostWidth || active.height !== S.hostHeight;
      S.hostWidth = active.width | 0;
      S.hostHeight = active.height | 0;
      if (S.hostDisplays.length === 1) S.activeDisplayId = active.id;
      updateFitButton();
      if (changed && D.decoder && S.currentCodec !== 'jpeg') {
        if (ensureDecoder(S.currentCodecString)) {
          jsLog('cozucu yeni ekran boyutuyla kuruldu: ' + S.hostWidth + 'x' + S.hostHeight);
        }
      }
    }
    renderDisplaySelect();
  }

  // ---- decoding and drawing ------------------------------------------------

  const D = {
    decoder: null,
    key: '',
    keySeen: false,
    holding: false,  // input held back from a decoder that fell behind
    lastKeyRequestAt: 0,
    totalFrames: 0,
    // Timestamps of decoded frames go on across streams: a stream's first
    // one must not meet the entry of an earlier stream's frame still waiting.
    lastTimestamp: 0,
    pending: new Map(),
    jpegInFlight: false,
    frameSourceW: 0,
    frameSourceH: 0,
    cssW: 0,
    cssH: 0,
    signature: '',
    errors: 0,
    errorCount: 0,
    drawErrors: 0,
    gl: null,
    ctx2d: null,
    glProgram: null,
    glTexture: null,
    uSource: null,
    uDest: null,
    uBilinear: null,
    filter: null,  // 'lanczos' or 'bilinear' on WebGL2
    samples: [],
    counters: null,
    drawnTotal: 0,
    nextFrame: null,
    drawQueued: false,
    jpegErrors: 0,
  };
  function resetCounters() {
    D.counters = { rx: 0, key: 0, jpegSkip: 0, held: 0, qMax: 0, decSum: 0, decMax: 0, decN: 0, drawSum: 0, drawMax: 0,
                   drawN: 0, drawn: 0 };
  }
  resetCounters();

  const VERTEX = `#version 300 es
in vec2 pos;
out vec2 uv;
void main() {
  uv = vec2((pos.x + 1.0) * 0.5, 1.0 - (pos.y + 1.0) * 0.5);
  gl_Position = vec4(pos, 0.0, 1.0);
}`;
  const FRAGMENT = `#version 300 es
precision highp float;
in vec2 uv;
out vec4 color;
uniform sampler2D tex;
uniform vec2 sourceSize;
uniform vec2 destSize;
uniform bool bilinear;
const float A = 3.0;
const float PI = 3.14159265358979;
float lanczos(float x) {
  float ax = abs(x);
  if (ax < 0.001) return 1.0;
  if (ax >= A) return 0.0;
  float px = PI * x;
  return A * sin(px) * sin(px / A) / (px * px);
}
void main() {
  vec2 scale = sourceSize / destSize;
  if (bilinear || (scale.x <= 1.001 && scale.y <= 1.001)) {
    color = texture(tex, uv);
    return;
  }
  vec2 c = uv * sourceSize - 0.5;
  vec2 base = floor(c);
  vec2 f = c - base;
  vec4 sum = vec4(0.0);
  float total = 0.0;
  for (int dy = -2; dy <= 3; dy++) {
    float wy = lanczos(float(dy) - f.y);
    for (int dx = -2; dx <= 3; dx++) {
      float w = lanczos(float(dx) - f.x) * wy;
      vec2 at = (base + vec2(float(dx), float(dy)) + 0.5) / sourceSize;
      sum += texture(tex, at) * w;
      total += w;
    }
  }
  if (total > 0.0) sum /= total;
  color = clamp(sum, 0.0, 1.0);
}`;

  // A GPU draws with WebGL, Lanczos when its timing allows. Software GL
  // draws bilinear on a 2D canvas kept in memory: a WebGL upload of a
  // decoded picture there takes 36 ms at 720p and 325 ms at 1080p, a 2D draw
  // 17 to 30 ms, and a GPU canvas would also be composited through the
  // rasteriser on every picture.
  function setupDrawing() {
    const canvas = $('screen');
    let filter = probeFilter();
    let how = F.drawingFor(filter);
    if (how.context === 'webgl2') {
      const gl = canvas.getContext('webgl2', GL_ATTRIBUTES);
      if (gl && setupWebGl(gl)) {
        D.filter = filter;
        return;
      }
      filter = null;
      how = F.drawingFor(filter);
    }
    // Kept in memory: the canvas is then shown as a picture, not rasterised anew.
    D.ctx2d = canvas.getContext('2d', { alpha: false, willReadFrequently: true });
    if (!D.ctx2d) return;
    D.filter = filter;
    D.ctx2d.imageSmoothingEnabled = true;
    D.ctx2d.imageSmoothingQuality = how.smoothing;
  }

  // The drawing buffer is kept between frames so the picture can be read back.
  const GL_ATTRIBUTES = { alpha: false, antialias: false, desynchronized: true, powerPreference: 'high-performance',
                          preserveDrawingBuffer: true };

  function compileProgram(gl) {
    const compile = (type, src) => {
      const s = gl.createShader(type);
      gl.shaderSource(s, src);
      gl.compileShader(s);
      if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) console.error('shader', gl.getShaderInfoLog(s));
      return s;
    };
    const prog = gl.createProgram();
    gl.attachShader(prog, compile(gl.VERTEX_SHADER, VERTEX));
    gl.attachShader(prog, compile(gl.FRAGMENT_SHADER, FRAGMENT));
    gl.linkProgram(prog);
    if (!gl.getProgramParameter(prog, gl.LINK_STATUS)) {
      console.error('link', gl.getProgramInfoLog(prog));
      return null;
    }
    gl.useProgram(prog);
    const buf = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, buf);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
    const loc = gl.getAttribLocation(prog, 'pos');
    gl.enableVertexAttribArray(loc);
    gl.vertexAttribPointer(loc, 2, gl.FLOAT, false, 0, 0);
    return {
      prog: prog,
      uSource: gl.getUniformLocation(prog, 'sourceSize'),
      uDest: gl.getUniformLocation(prog, 'destSize'),
      uBilinear: gl.getUniformLocation(prog, 'bilinear'),
    };
  }

  function setupWebGl(gl) {
    const p = compileProgram(gl);
    if (!p) return false;
    D.gl = gl;
    D.glProgram = p.prog;
    D.uSource = p.uSource;
    D.uDest = p.uDest;
    D.uBilinear = p.uBilinear;
    gl.uniform1i(D.uBilinear, 0);
    // Lanczos reads single texels.
    D.glTexture = pictureTexture(gl, gl.NEAREST);
    return true;
  }

  // The filter, decided on a WebGL context of a canvas of its own, which is
  // let go again; null without WebGL.
  function probeFilter() {
    const gl = document.createElement('canvas').getContext('webgl2', GL_ATTRIBUTES);
    if (!gl) return null;
    const p = compileProgram(gl);
    const filter = p ? chooseFilter(gl, p) : 'bilinear';
    const lose = gl.getExtension('WEBGL_lose_context');
    if (lose) lose.loseContext();
    return filter;
  }

  function pictureTexture(gl, filter) {
    const tex = gl.createTexture();
    gl.bindTexture(gl.TEXTURE_2D, tex);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, filter);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, filter);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    return tex;
  }

  // A software rasteriser spends several frames' time on a picture's upload
  // and Lanczos draw, and the picture then lags and stalls: it draws
  // bilinear. The renderer's unmasked name tells; when the web view hides
  // it, a picture's upload and draw are timed.
  function chooseFilter(gl, p) {
    let renderer = '';
    try {
      const info = gl.getExtension('WEBGL_debug_renderer_info');
      if (info) renderer = String(gl.getParameter(info.UNMASKED_RENDERER_WEBGL) || '');
    } catch (e) { /* the name stays unknown */ }
    let filter = F.filterForRenderer(renderer);
    let how = 'ad';
    if (!filter) {
      const ms = timePicture(gl, p);
      filter = F.filterForDrawTime(ms);
      how = 'olcum ' + ms.toFixed(1) + 'ms';
    }
    latLog('cizim filtresi: ' + filter + ' (' + how + ', renderer=' + (renderer || '-') + ')');
    return filter;
  }

  // The median of three uploads of a 1920x1080 picture, each drawn with
  // Lanczos into half its size, off screen; reading a pixel back waits for
  // each to finish. The upload is what sets software GL apart: it is bound
  // by memory, so more cores for the rasteriser do not make it fast (25 to
  // 35 ms here, where the draw alone measured 12 to 24 ms).
  function timePicture(gl, p) {
    const source = pictureTexture(gl, gl.NEAREST);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, 1920, 1080, 0, gl.RGBA, gl.UNSIGNED_BYTE, null);
    const target = pictureTexture(gl, gl.NEAREST);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, 960, 540, 0, gl.RGBA, gl.UNSIGNED_BYTE, null);
    const fb = gl.createFramebuffer();
    gl.bindFramebuffer(gl.FRAMEBUFFER, fb);
    gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, target, 0);
    gl.bindTexture(gl.TEXTURE_2D, source);
    gl.uniform1i(p.uBilinear, 0);
    gl.uniform2f(p.uSource, 1920, 1080);
    gl.uniform2f(p.uDest, 960, 540);
    gl.viewport(0, 0, 960, 540);
    const pixels = new Uint8Array(1920 * 1080 * 4);
    const upload = (i) => {
      if (typeof VideoFrame === 'undefined') {
        gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, 1920, 1080, gl.RGBA, gl.UNSIGNED_BYTE, pixels);
        return;
      }
      // Decoded pictures reach the texture as video frames.
      const frame = new VideoFrame(pixels, { format: 'RGBA', codedWidth: 1920, codedHeight: 1080, timestamp: i });
      try {
        gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, frame);
      } finally {
        frame.close();
      }
    };
    const pixel = new Uint8Array(4);
    const times = [];
    try {
      for (let i = 0; i < 4; i++) {
        const t0 = performance.now();
        upload(i);
        gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
        gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel);
        if (i > 0) times.push(performance.now() - t0);  // the first one also compiles
      }
    } catch (e) {
      times.length = 0;
    }
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    gl.deleteFramebuffer(fb);
    gl.deleteTexture(target);
    gl.deleteTexture(source);
    if (gl.getError() !== gl.NO_ERROR || gl.isContextLost() || times.length !== 3) return NaN;
    times.sort((a, b) => a - b);
    return times[1];
  }

  // The picture's place in the window; the canvas buffer in device pixels.
  let pictureRect = null;
  function layoutCanvas() {
    if (!(D.frameSourceW > 0 && D.frameSourceH > 0)) return;
    const top = S.toolbarPinned ? toolbarHeight() : 0;
    const r = F.layout(D.frameSourceW, D.frameSourceH, window.innerWidth, window.innerHeight - top, top);
    if (!r) return;
    const canvas = $('screen');
    canvas.style.left = r.left + 'px';
    canvas.style.top = r.top + 'px';
    canvas.style.width = r.width + 'px';
    canvas.style.height = r.height + 'px';
    D.cssW = r.width;
    D.cssH = r.height;
    pictureRect = r;
    const dpr = window.devicePixelRatio || 1;
    const bw = Math.round(r.width * dpr);
    const bh = Math.round(r.height * dpr);
    if (canvas.width !== bw) canvas.width = bw;
    if (canvas.height !== bh) canvas.height = bh;
  }

  function drawSource(source, w, h) {
    const canvas = $('screen');
    if (D.gl) {
      const gl = D.gl;
      gl.bindTexture(gl.TEXTURE_2D, D.glTexture);
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, source);
      gl.uniform2f(D.uSource, w, h);
      gl.uniform2f(D.uDest, canvas.width, canvas.height);
      gl.viewport(0, 0, canvas.width, canvas.height);
      gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
    } else if (D.ctx2d) {
      D.ctx2d.drawImage(source, 0, 0, canvas.width, canvas.height);
    }
  }

  function pictureDrawn() {
    D.counters.drawn++;
    D.drawnTotal++;
    show($('waiting'), false);
  }

  function newSourceSize(w, h) {
    if (w !== D.frameSourceW || h !== D.frameSourceH) {
      D.frameSourceW = w;
      D.frameSourceH = h;
      updateFitButton();
    }
    autoFit(w, h);
    $('res-text').textContent = w + '\u00D7' + h;
  }

  function onDecoded(frame) {
    D.errors = 0;
    const meta = F.takeDecoded(D.pending, frame.timestamp);
    if (meta) {
      const dec = performance.now() - meta.start;
      D.counters.decSum += dec;
      D.counters.decMax = Math.max(D.counters.decMax, dec);
      D.counters.decN++;
      D.samples.push(F.frameSample(meta.rxUs, meta.callUs, Date.now() * 1000, meta.queue));
    }
    // Only the newest picture is drawn: on a slow renderer a backlog of
    // draws would hold the page's own timers (the frame heartbeat) back.
    // With nothing else in the decoder this is the newest there will be for
    // a while: drawn at once, before the web view's next paint. Otherwise a
    // later turn draws whichever came out last.
    if (D.nextFrame) D.nextFrame.close();
    D.nextFrame = frame;
    if (D.pending.size === 0 && !D.drawQueued) {
      drawNewest();
    } else if (!D.drawQueued) {
      D.drawQueued = true;
      setTimeout(drawNewest, 0);
    }
    if (D.decoder && F.keyframeRequestDue(D.holding, D.decoder.decodeQueueSize, performance.now() - D.lastKeyRequestAt)) {
      askKeyframe('cozucu kuyrugu azaldi, keyframe');
    }
  }

  function drawNewest() {
    D.drawQueued = false;
    const frame = D.nextFrame;
    D.nextFrame = null;
    if (!frame) return;
    const t0 = performance.now();
    try {
      if (S.closing) return;
      const w = frame.codedWidth || frame.displayWidth;
      const h = frame.codedHeight || frame.displayHeight;
      newSourceSize(w, h);
      const vr = frame.visibleRect;
      const sig = [S.currentCodec, frame.format, frame.codedWidth, frame.codedHeight, frame.displayWidth,
                   frame.displayHeight, vr ? vr.width + 'x' + vr.height : '-'].join('|');
      if (sig !== D.signature) {
        D.signature = sig;
        latLog('kare: codec=' + S.currentCodec + ' format=' + frame.format + ' coded=' + frame.codedWidth + 'x' +
               frame.codedHeight + ' display=' + frame.displayWidth + 'x' + frame.displayHeight + ' visible=' +
               (vr ? vr.x + ',' + vr.y + ' ' + vr.width + 'x' + vr.height : '-') + ' webgl=' + !!D.gl + ' dpr=' +
               (window.devicePixelRatio || 1) + ' canvas=' + $('screen').width + 'x' + $('screen').height);
      }
      layoutCanvas();
      drawSource(frame, w, h);
      pictureDrawn();
    } catch (e) {
      D.drawErrors++;
      if (D.drawErrors <= 5) {
        latLog('kare cizim hatasi #' + D.drawErrors + ': ' + (e && e.message) + ' codec=' + S.currentCodec + ' format=' +
               frame.format);
      }
    } finally {
      frame.close();
    }
    const drawMs = performance.now() - t0;
    D.counters.drawSum += drawMs;
    D.counters.drawMax = Math.max(D.counters.drawMax, drawMs);
    D.counters.drawN++;
  }

  // A codec this web view cannot decode after all is left out of the
  // capabilities, and the stream asked for again: the host then sends what is
  // left (JPEG at least) instead of a picture that stays black.
  function giveUpCodec(codec, why) {
    const caps = S.codecCapabilities;
    if (!caps || !codec || codec === 'jpeg' || caps.codecs.indexOf(codec) < 0) return;
    caps.codecs = caps.codecs.filter((c) => c !== codec);
    if (Array.isArray(caps.lossTolerant)) caps.lossTolerant = caps.lossTolerant.filter((c) => c !== codec);
    if (caps.preferredCodec === codec) delete caps.preferredCodec;
    latLog('kodek cozulemiyor, birakildi: ' + codec + ' (' + why + ')');
    fillCodecSelect();
    sendScreenRequestForWindow();
  }

  function onDecoderError(e) {
    D.errorCount++;
    D.errors++;
    latLog('decoderError #' + D.errorCount + ': ' + (e && e.message) + ' | totalFrames=' + D.totalFrames +
           ' queueSize=' + (D.decoder ? D.decoder.decodeQueueSize : -1) + ' codec=' +
           (S.currentCodecString || S.currentCodec));
    closeDecoder();
    if (D.errors >= 3) {
      giveUpCodec(S.currentCodec, 'decoderError');
      return;
    }
    createDecoder(S.currentCodecString);
    send({ type: 'requestKeyframe' });
    send({ type: 'decoderError' });
  }

  function decoderKey(codecString) { return codecString + '|' + S.hostWidth + 'x' + S.hostHeight; }

  function closeDecoder() {
    if (D.decoder) {
      try { if (D.decoder.state !== 'closed') D.decoder.close(); } catch (e) { /* already closed */ }
    }
    D.decoder = null;
    D.key = '';
    D.pending.clear();
    D.holding = false;
    if (D.nextFrame) {
      D.nextFrame.close();
      D.nextFrame = null;
    }
  }

  function configure() {
    const config = { codec: S.currentCodecString, optimizeForLatency: true };
    if (S.hostWidth > 0 && S.hostHeight > 0) {
      config.codedWidth = S.hostWidth;
      config.codedHeight = S.hostHeight;
    }
    D.decoder.configure(config);
  }

  function createDecoder(codecString) {
    if (!codecString) {
      jsLog('cozucu kurulamadi: host codecString gondermedi (codec=' + S.currentCodec + ')');
      return false;
    }
    D.keySeen = false;
    D.lastKeyRequestAt = performance.now();
    closeDecoder();
    D.key = decoderKey(codecString);
    try {
      D.decoder = new VideoDecoder({ output: onDecoded, error: onDecoderError });
      configure();
    } catch (e) {
      latLog('cozucu kurulamadi: ' + (e && e.message));
      D.decoder = null;
      giveUpCodec(S.currentCodec, 'configure');
      return false;
    }
    return true;
  }

  // True when it had to be made anew.
  function ensureDecoder(codecString) {
    if (D.decoder && D.decoder.state !== 'closed' && D.key === decoderKey(codecString)) return false;
    return createDecoder(codecString);
  }

  function flushDecoder() {
    if (!D.decoder || D.decoder.state === 'closed' || !S.currentCodecString) return;
    try {
      D.decoder.reset();
      configure();
    } catch (e) {
      console.error('decoder reset failed', e);
    }
    D.keySeen = false;
    D.holding = false;
    D.pending.clear();
    latLog('cozucu kuyrugu bosaltildi (yakalama kipi, codec=' + S.currentCodec + ')');
  }

  // The web view here cannot read a Blob for createImageBitmap, and the page
  // policy admits data: images: the picture goes through a data address.
  function decodeJpeg(bytes) {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    const img = new Image();
    img.src = 'data:image/jpeg;base64,' + btoa(text);
    return img.decode().then(() => img);
  }

  async function drawJpeg(bytes, rxUs) {
    if (D.jpegInFlight) {
      D.counters.jpegSkip++;
      return;
    }
    D.jpegInFlight = true;
    const callUs = Date.now() * 1000;
    const start = performance.now();
    try {
      const image = await decodeJpeg(bytes);
      const dec = performance.now() - start;
      D.counters.decSum += dec;
      D.counters.decMax = Math.max(D.counters.decMax, dec);
      D.counters.decN++;
      if (S.closing) return;
      newSourceSize(image.naturalWidth, image.naturalHeight);
      layoutCanvas();
      drawSource(image, image.naturalWidth, image.naturalHeight);
      pictureDrawn();
      D.samples.push(F.frameSample(rxUs, callUs, Date.now() * 1000, 0));
    } catch (e) {
      console.error('jpeg frame failed', e);
      D.jpegErrors++;
      if (D.jpegErrors <= 5) latLog('jpeg kare hatasi #' + D.jpegErrors + ': ' + (e && e.message ? e.message : e));
    } finally {
      D.jpegInFlight = false;
    }
  }

  function onFrameMessage(buffer) {
    if (S.closing) return;
    D.counters.rx++;
    const m = F.parseFrameMessage(buffer);
    if (!m) return;
    S.lastSeq = m.seq;
    if (S.currentCodec === 'jpeg') {
      drawJpeg(m.bytes, m.rxUs);
      return;
    }
    const key = F.isKeyframe(m.bytes, S.currentCodec);
    if (key) D.counters.key++;
    if (D.decoder) D.counters.qMax = Math.max(D.counters.qMax, D.decoder.decodeQueueSize);
    if (!D.decoder || D.decoder.state === 'closed') return;
    if (key) D.keySeen = true;
    if (!key && !D.keySeen) {
      const now = performance.now();
      if (now - D.lastKeyRequestAt >= 1000) askKeyframe('keyframe bekleniyor');
      return;
    }
    // The decoder's own queue: a decoder may keep a few frames it was given
    // until more input comes, so frames not out yet would never drain.
    const queue = D.decoder.decodeQueueSize;
    const admit = F.admitFrame(key, D.holding, queue);
    if (!admit.decode) {
      if (!D.holding) latLog('cozucu geride, girdi tutuluyor (kuyruk=' + queue + ')');
      D.holding = true;
      D.counters.held++;
      if (F.keyframeRequestDue(true, queue, performance.now() - D.lastKeyRequestAt)) askKeyframe('cozucu kuyrugu azaldi, keyframe');
      return;
    }
    D.holding = false;
    D.totalFrames++;
    D.lastTimestamp += 40000;
    const ts = D.lastTimestamp;
    // Entries of frames the decoder never gives back go with the oldest.
    if (D.pending.size >= 120) D.pending.delete(D.pending.keys().next().value);
    D.pending.set(ts, { start: performance.now(), rxUs: m.rxUs, callUs: Date.now() * 1000,
                        queue: Math.max(queue, D.pending.size) });
    try {
      D.decoder.decode(new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp: ts, data: m.bytes }));
    } catch (e) {
      /* the error handler re-creates the decoder */
    }
  }

  function askKeyframe(why) {
    D.lastKeyRequestAt = performance.now();
    send({ type: 'requestKeyframe' });
    jsLog(why + ', yeniden istendi (codec=' + S.currentCodec + ')');
  }

  function oneDecimal(sum, n) { return n > 0 ? (sum / n).toFixed(1) : '0'; }
  function everySecond() {
    const c = D.counters;
    $('fps-text').textContent = c.drawn + ' fps';
    if (c.rx > 0 || c.drawn > 0) {
      latLog('rx=' + c.rx + ' key=' + c.key + ' jpegSkip=' + c.jpegSkip + ' held=' + c.held + ' qMax=' + c.qMax + ' dec=' +
             oneDecimal(c.decSum, c.decN) + '/' + c.decMax.toFixed(1) + 'ms draw=' + oneDecimal(c.drawSum, c.drawN) + '/' +
             c.drawMax.toFixed(1) + 'ms drawn=' + c.drawn + 'fps');
    }
    resetCounters();
  }
  function reportSamples() {
    if (S.closing || D.samples.length === 0) return;
    const frames = D.samples;
    D.samples = [];
    api.viewerFrameReport({ targetId: targetId, frames: frames }).catch(() => {});
  }

  async function probeCapabilities() {
    if (S.codecCapabilities) return S.codecCapabilities;
    let probe;
    if (typeof VideoDecoder === 'undefined') {
      probe = 'none';
    } else {
      try {
        const h265 = await VideoDecoder.isConfigSupported({ codec: 'hev1.1.6.L186.B0' });
        const h264 = await VideoDecoder.isConfigSupported({ codec: 'avc1.42001f' });
        probe = { h264: !!h264.supported, h265: !!h265.supported };
      } catch (e) {
        probe = 'threw';
      }
    }
    S.codecCapabilities = F.capabilities(probe, S.viewerOs);
    return S.codecCapabilities;
  }

  // ---- host messages -------------------------------------------------------

  function takeCodec(codec, codecString) {
    if (codec === 'jpeg') {
      S.currentCodec = 'jpeg';
      S.currentCodecString = '';
      closeDecoder();
    } else {
      S.currentCodec = codec;
      S.currentCodecString = codecString || '';
      D.totalFrames = 0;
    }
  }

  function onControl(m) {
    if (!m || typeof m !== 'object') return;
    const type = m.type;
    if (type === 'hello' || type === 'availableCodecsUpdate') {
      S.hostSupportedCodecs = Array.isArray(m.supportedCodecs) ? m.supportedCodecs : [];
      latLog(type + ' codecs=' + JSON.stringify(S.hostSupportedCodecs.map((c) => (c && typeof c === 'object' ? c.codec : c))) +
             ' caps=' + (S.codecCapabilities ? 'hazir' : 'yok'));
      fillCodecSelect();
    }
    if (type === 'viewerDecoderFlush') {
      if (!F.flushIsStale(m.afterSeq, S.lastSeq)) flushDecoder();
    }
    if (type === 'viewerFpsRequest') {
      S.adaptedFps = m.fps;
      sendScreenRequest();
      latLog("uyum: host'tan istenen fps -> " + m.fps + ' (secim ' + S.currentFps + ')');
    }
    if (type === 'viewerFpsAdapted') {
      toast('info', t('viewer.groupNotice.title'),
            t(m.restored ? 'viewer.fpsAdapted.restored' : 'viewer.fpsAdapted.lowered', { fps: m.fps }), 8000);
    }
    if (type === 'encodeGroupChanged') {
      latLog('encodeGroupChanged codec=' + m.codec + ' merged=' + m.merged + ' overCap=' + m.overCap + ' istenen=' +
             JSON.stringify(m.requested === undefined ? null : m.requested) + ' uygulanan=' +
             JSON.stringify(m.applied === undefined ? null : m.applied));
      groupNotice(m);
    }
    if (type === 'accurateColorsChanged') {
      S.accurateColors = !!m.enabled;
      updateToggles();
    }
    if (type === 'showHostCursorChanged') applyHostCursor(m.enabled);
    if (type === 'screenShareStopped') {
      if (m.titleKey) {
        showError(m.titleKey, m.descKey);
        closeDecoder();
      }
      if (m.closeSession === true) {
        S.connected = false;
        api.closeViewerSession({ targetId: targetId }).catch(() => {});
      }
    }
    if (type === 'encoderStats') {
      S.hostStats = m;
      if (S.statsHud) renderStats();
    }
    if (type === 'codecChanged' && m.codec) {
      codecDropNotice(m.codec);
      if (m.codec !== S.currentCodec) {
        takeCodec(m.codec, m.codecString);
        show($('waiting'), true);
        if (m.codec !== 'jpeg') ensureDecoder(S.currentCodecString);
      }
    }
    if (type === 'ping') {
      send(JSON.stringify({ type: 'pong', ts: m.ts, vts: Date.now() }));
      if (typeof m.ts === 'number') showPing(Date.now() - m.ts);
    }
    if (type === 'cursorShape') applyCursorShape(m);
    if (type === 'screenShareStarted') screenShareStarted(m);
    if (type === 'displaysChanged') applyDisplays(m.displays, m.activeDisplay);
  }

  function showPing(ms) {
    $('ping').textContent = Math.round(ms) + 'ms';
    show($('ping'), true);
  }

  function screenShareStarted(m) {
    if (m.codec) {
      takeCodec(m.codec, m.codecString);
      $('codec-select').disabled = false;
      $('codec-select').classList.remove('loading');
      latLog('screenShareStarted codec=' + m.codec + ' transport=' + m.transport + ' kaynak=' + m.transportSource +
             ' fps=' + m.fps + ' merged=' + m.merged);
      codecDropNotice(m.codec);
    }
    const video = !!m.codec && m.codec !== 'jpeg';
    if (m.accurateColors !== undefined) {
      S.accurateColors = !!m.accurateColors;
      updateToggles();
      show($('btn-colors'), true);
    }
    if (m.showHostCursor !== undefined) {
      applyHostCursor(m.showHostCursor);
      if (video) show($('btn-cursor'), true);
    }
    if (video) {
      show($('quality-select'), true);
      show($('btn-colors'), true);
      show($('btn-cursor'), true);
      show($('btn-latency'), true);
      updateToggles();
    }
    if (m.audio === true) {
      S.audioAvailable = true;
      show($('btn-audio'), true);
      if (!S.audioMuteDecided) {
        S.audioMuteDecided = true;
        S.audioMuted = !S.appAudioPref;
      }
      applyAudio();
    } else if (m.audio === false) {
      S.audioAvailable = false;
      show($('btn-audio'), false);
    }
    applyDisplays(m.displays, m.activeDisplay);
    if (video) {
      ensureDecoder(S.currentCodecString);
      send({ type: 'requestKeyframe' });
    }
  }

  // ---- input ---------------------------------------------------------------

  const ARROW_SVG = $('local-cursor') ? $('local-cursor').innerHTML : '';
  function applyCursorShape(m) {
    if (typeof m.png !== 'string' || m.png === '' || !(m.width > 0) || !(m.height > 0)) return;
    // Only base64 text goes into the image address.
    if (!/^[A-Za-z0-9+/=]+$/.test(m.png)) return;
    const scale = m.scale > 0 ? m.scale : 1;
    const el = $('local-cursor');
    el.textContent = '';
    const img = document.createElement('img');
    img.src = 'data:image/png;base64,' + m.png;
    img.width = m.width / scale;
    img.height = m.height / scale;
    img.alt = '';
    el.appendChild(img);
    el.style.marginLeft = (-(Number(m.hotX) || 0) / scale) + 'px';
    el.style.marginTop = (-(Number(m.hotY) || 0) / scale) + 'px';
  }
  function restoreArrow() {
    const el = $('local-cursor');
    el.innerHTML = ARROW_SVG;  // our own drawing from the page itself
    el.style.marginLeft = '-2px';
    el.style.marginTop = '-2px';
  }

  function modifiers(e) { return { ctrl: e.ctrlKey, alt: e.altKey, shift: e.shiftKey, meta: e.metaKey }; }

  function pointerMoved(e) {
    const cursor = $('local-cursor');
    if (S.hostCursorVisible) {
      show(cursor, false);
    } else {
      cursor.style.left = e.clientX + 'px';
      cursor.style.top = e.clientY + 'px';
      show(cursor, true);
    }
    if (!S.connected || S.activeDisplayId === 0) return;
    let f = F.pointerFraction(e.clientX, e.clientY, pictureRect);
    // While the button is held the pointer is followed to the picture's edge.
    if (!f && S.leftDown && pictureRect) {
      f = F.pointerFraction(Math.min(Math.max(e.clientX, pictureRect.left), pictureRect.left + pictureRect.width),
                            Math.min(Math.max(e.clientY, pictureRect.top), pictureRect.top + pictureRect.height),
                            pictureRect);
    }
    if (f) send({ type: 'mouseMoveTo', x: f.x, y: f.y, displayId: S.activeDisplayId });
  }

  function setupInput() {
    const canvas = $('screen');
    canvas.addEventListener('pointermove', pointerMoved);
    canvas.addEventListener('pointerleave', () => show($('local-cursor'), false));
    canvas.addEventListener('pointerdown', (e) => {
      if (!S.connected) return;
      pointerMoved(e);
      const m = modifiers(e);
      if (e.button === 0) {
        S.leftDown = true;
        try { canvas.setPointerCapture(e.pointerId); } catch (err) { /* not capturable */ }
        send(Object.assign({ type: 'mouseClick', button: 'leftDown', clickCount: e.detail || 1 }, m));
      } else if (e.button === 2) {
        send(Object.assign({ type: 'mouseClick', button: 'right' }, m));
      }
      focusSink();
    });
    // A release anywhere ends a press that went out, so the host's button
    // never stays held.
    const release = (e) => {
      if (e.button !== 0 || !S.leftDown) return;
      S.leftDown = false;
      if (S.connected) send(Object.assign({ type: 'mouseClick', button: 'leftUp', clickCount: e.detail || 1 }, modifiers(e)));
    };
    window.addEventListener('pointerup', release);
    window.addEventListener('pointercancel', (e) => release({ button: 0, detail: 1, ctrlKey: e.ctrlKey, altKey: e.altKey,
                                                              shiftKey: e.shiftKey, metaKey: e.metaKey }));
    window.addEventListener('wheel', (e) => {
      e.preventDefault();
      if (!S.connected) return;
      send({ type: 'scroll', dy: Math.round(e.deltaY), dx: Math.round(e.deltaX), pixel: true, viewer: true });
    }, { passive: false });
    canvas.addEventListener('contextmenu', (e) => e.preventDefault());

    const sink = $('text-sink');
    sink.addEventListener('compositionstart', () => { S.composing = true; });
    sink.addEventListener('compositionend', () => { S.composing = false; flushSink(); });
    sink.addEventListener('input', (e) => { if (!e.isComposing && !S.composing) flushSink(); });
    document.addEventListener('focusout', (e) => { if (!e.relatedTarget) setTimeout(focusSink, 0); });
    window.addEventListener('focus', focusSink);

    document.addEventListener('keydown', (e) => {
      if (!S.connected) return;
      if (e.target && e.target.tagName === 'SELECT') return;
      S.lastCapsLock = e.getModifierState ? e.getModifierState('CapsLock') : false;
      if (['Control', 'Shift', 'Alt', 'Meta', 'AltGraph'].indexOf(e.key) >= 0) return;
      if (e.isComposing || S.composing) return;
      const altGr = e.getModifierState ? e.getModifierState('AltGraph') : false;
      const asKey = window.keyRule.sendsAsKey({ name: e.key, ctrl: e.ctrlKey, alt: e.altKey, meta: e.metaKey, altGr: altGr,
                                                viewerOs: S.viewerOs }, S.viewerRules.specialKeys);
      if (!asKey) {
        if (e.repeat) {
          const text = window.keyRule.repeatedText(e.key);
          if (text) {
            e.preventDefault();
            send({ type: 'typedText', text: text, capsLock: S.lastCapsLock });
          }
        }
        return;
      }
      e.preventDefault();
      send({ type: 'keyPress', key: e.key, code: e.code, ctrl: e.ctrlKey, alt: e.altKey, shift: e.shiftKey,
             meta: e.metaKey, capsLock: S.lastCapsLock });
    });
  }

  function focusSink() {
    const active = document.activeElement;
    if (active && active.tagName === 'SELECT') return;
    $('text-sink').focus({ preventScroll: true });
  }
  function flushSink() {
    const sink = $('text-sink');
    const text = sink.value;
    sink.value = '';
    if (text && S.connected) send({ type: 'typedText', text: text, capsLock: S.lastCapsLock });
  }

  // Input handed over from elsewhere for this window: keys and text only
  // (the router forwards text as "textInput", which the host types as it is).
  const FORWARDED_TYPES = ['keyPress', 'typedText', 'textInput'];
  function onForwardedInput(payload) {
    if (!S.connected || !payload || typeof payload !== 'object' || Array.isArray(payload)) return;
    if (FORWARDED_TYPES.indexOf(payload.type) < 0) return;
    send(payload);
  }

  // ---- toolbar wiring ------------------------------------------------------

  function setupToolbar() {
    const tb = $('toolbar');
    const trigger = $('trigger');
    trigger.style.height = (Number(S.viewerRules.toolbar.triggerPx) || 8) + 'px';
    const top = (Number(S.viewerRules.toolbar.heightPx) || 45) + (Number(S.viewerRules.toolbar.toastGapPx) || 12);
    $('toasts').style.top = top + 'px';
    trigger.addEventListener('mouseenter', showToolbar);
    tb.addEventListener('mouseenter', showToolbar);
    tb.addEventListener('mouseleave', scheduleHide);

    $('btn-back').addEventListener('click', closeWindow);
    $('btn-disconnect').addEventListener('click', closeWindow);
    $('error-close').addEventListener('click', closeWindow);
    $('fps-select').addEventListener('change', () => {
      S.currentFps = Number($('fps-select').value) || 60;
      S.adaptedFps = null;
      sendScreenRequest();
      focusSink();
    });
    $('quality-select').addEventListener('change', () => {
      sendScreenRequest();
      focusSink();
    });
    $('codec-select').addEventListener('change', () => {
      const choice = $('codec-select').value;
      if (S.codecCapabilities) {
        if (choice === 'auto') delete S.codecCapabilities.preferredCodec;
        else S.codecCapabilities.preferredCodec = choice;
      }
      S.userCodecChoice = choice === 'auto' ? null : choice;
      S.dropNoticeArmed = false;
      $('codec-select').disabled = true;
      $('codec-select').classList.add('loading');
      toast('info', 'Codec: ' + (choice === 'auto' ? t('viewer.codecAuto') : choice.toUpperCase()),
            t('viewer.codecSwitching'), 2000);
      sendScreenRequestForWindow();
      latLog('codec secimi istendi codec=' + choice);
      focusSink();
    });
    $('display-select').addEventListener('change', () => {
      const id = Number($('display-select').value);
      S.activeDisplayId = id;
      applyDisplays(null, id);
      send({ type: 'selectMonitor', displayId: id });
      sendScreenRequest();
      focusSink();
    });
    $('btn-colors').addEventListener('click', () => {
      S.accurateColors = !S.accurateColors;
      updateToggles();
      send({ type: 'setAccurateColors', enabled: S.accurateColors });
    });
    $('btn-cursor').addEventListener('click', () => {
      applyHostCursor(!S.hostCursorVisible);
      send({ type: 'setShowHostCursor', enabled: S.hostCursorVisible });
    });
    $('btn-latency').addEventListener('click', () => {
      S.lowLatencyMode = !S.lowLatencyMode;
      updateToggles();
      sendScreenRequest();
      latLog('dusuk gecikme modu=' + (S.lowLatencyMode ? 'acik' : 'kapali'));
    });
    $('btn-audio').addEventListener('click', () => {
      S.audioMuted = !S.audioMuted;
      applyAudio();
    });
    $('btn-stats').addEventListener('click', () => {
      S.statsHud = !S.statsHud;
      api.viewerSetUiPref({ name: 'statsHud', on: S.statsHud }).catch(() => {});
      show($('stats'), S.statsHud);
      updateToggles();
      if (S.statsHud && S.hostStats) renderStats();
    });
    $('btn-pin').addEventListener('click', async () => {
      S.toolbarPinned = !S.toolbarPinned;
      api.viewerSetUiPref({ name: 'toolbarPinned', on: S.toolbarPinned }).catch(() => {});
      updateToggles();
      if (S.toolbarPinned) showToolbar();
      try {
        const scale = (await win.scaleFactor()) || 1;
        const inner = await win.innerSize();
        const h = toolbarHeight() * (S.toolbarPinned ? 1 : -1);
        await setContentSize(Math.round(inner.width / scale), Math.round(inner.height / scale) + h);
      } catch (e) {
        console.error('pin resize failed', e);
      }
      layoutCanvas();
      updateFitButton();
      sendScreenRequest();
    });
    $('btn-fullscreen').addEventListener('click', async () => {
      try { await win.setFullscreen(!(await win.isFullscreen())); } catch (e) { console.error(e); }
      updateFitButton();
    });
    $('btn-fit').addEventListener('click', async () => {
      let full = false;
      try { full = await win.isFullscreen(); } catch (e) { full = false; }
      if (full) {
        await win.setFullscreen(false);
        await new Promise((r) => setTimeout(r, 300));
      }
      fitToHost();
    });
    window.addEventListener('resize', () => {
      layoutCanvas();
      updateFitButton();
    });
    updateToggles();
  }

  // ---- closing -------------------------------------------------------------

  let frameChannel = null;
  async function closeWindow() {
    if (S.closing) return;
    S.closing = true;
    if (frameChannel) frameChannel.onmessage = null;
    clearInterval(S.heartbeat);
    closeDecoder();
    try { await api.disconnectViewer({ targetId: targetId }); } catch (e) { /* closing anyway */ }
    win.destroy().catch(() => {});
  }
  window.__viewerCloseWindow = closeWindow;

  // ---- start-up ------------------------------------------------------------

  async function connect() {
    try {
      const caps = await probeCapabilities();
      delete caps.preferredCodec;
      await api.connectToDevice({ targetId: targetId, capabilities: caps });
      frameChannel.onmessage = onFrameMessage;
      const id = await api.subscribeViewerFrames({ targetId: targetId, frameChannel: frameChannel,
                                                            windowLabel: windowLabel });
      S.subscriberId = id;
      window.__viewerSubscriberId = id;
      S.heartbeat = setInterval(() => {
        api.viewerHeartbeat({ targetId: targetId, subscriberId: id }).catch(() => {});
      }, 2000);
    } catch (e) {
      const info = window.connectErrors.connectErrorViewerInfo(e);
      showError(info.titleKey, info.descKey, info.params);
    }
  }

  function forThisTarget(payload, missingOk) {
    if (!payload || typeof payload !== 'object') return missingOk;
    if (payload.targetId === undefined) return missingOk;
    return payload.targetId === targetId;
  }

  async function start() {
    setupDrawing();
    setName(targetName);
    setConnectText('viewer.connecting');
    try {
      const s = await api.getSettings();
      applyTheme(s.theme);
      if (s.accent) document.documentElement.setAttribute('data-accent', s.accent);
      setLanguage(s.language || 'tr');
      S.appAudioPref = s.audioPlayIncoming !== false;
    } catch (e) { /* defaults stay */ }
    applyTexts();

    TV.event.listen('signaling:connectStatus', (e) => {
      const p = e.payload || {};
      if (!forThisTarget(p, true) || $('connecting').classList.contains('hidden')) return;
      setConnectText(p.state === 'awaitingApproval' ? 'viewer.awaitingApproval'
        : p.state === 'autoAccepted' ? 'viewer.autoAccepted'
          : p.state === 'delivered' ? 'viewer.requestSent' : 'viewer.connecting');
    });
    TV.event.listen('viewer:deviceInfo', (e) => {
      const p = e.payload || {};
      if (forThisTarget(p, true) && typeof p.name === 'string' && p.name !== '') setName(p.name);
    });
    TV.event.listen('settings_changed', (e) => {
      const p = e.payload || {};
      if (p.language) {
        setLanguage(p.language);
        applyTexts();
      }
      if (p.theme) applyTheme(p.theme);
      if (p.accent) document.documentElement.setAttribute('data-accent', p.accent);
    });
    api.isDebug().then((debug) => {
      if (!debug) document.addEventListener('contextmenu', (e) => e.preventDefault());
    }, () => {});

    try {
      const rules = await api.viewerRules();
      if (rules && typeof rules === 'object') S.viewerRules = Object.assign(S.viewerRules, rules);
    } catch (e) {
      latLog('kural verisi alinamadi: ' + e);
    }
    S.toolbarPinned = !!(S.viewerRules.prefs && S.viewerRules.prefs.toolbarPinned);
    S.statsHud = !!(S.viewerRules.prefs && S.viewerRules.prefs.statsHud);
    fillFpsSelect();
    setupToolbar();
    show($('stats'), S.statsHud);
    if (S.toolbarPinned) showToolbar();

    if (typeof VideoDecoder === 'undefined') {
      showError('viewer.error.webcodecs.title', 'viewer.error.webcodecs.desc');
      return;
    }

    frameChannel = new TV.core.Channel();
    TV.event.listen('viewer:connected', (e) => {
      if (!e.payload || e.payload.targetId !== targetId) return;
      S.connected = true;
      // The link came back: the loss's overlay goes, and the decoder closed
      // with it is made again and starts from a keyframe.
      if (S.lostShown) {
        S.lostShown = false;
        S.errorShown = null;
        show($('error'), false);
        if (S.currentCodec && S.currentCodec !== 'jpeg' && ensureDecoder(S.currentCodecString)) {
          send({ type: 'requestKeyframe' });
        }
      }
      show($('connecting'), false);
      show($('screen'), true);
      show($('trigger'), true);
      show($('waiting'), true);
      layoutCanvas();
      probeCapabilities().then(() => sendScreenRequestForWindow());
    });
    TV.event.listen('viewer:disconnected', (e) => {
      if (!e.payload || e.payload.targetId !== targetId) return;
      S.connected = false;
      showError(e.payload.titleKey || 'viewer.disconnect.normal.title', e.payload.descKey || 'viewer.disconnect.normal.desc');
      S.lostShown = true;
      closeDecoder();
    });
    win.listen('viewer:control', (e) => onControl(e.payload));
    win.listen('viewer:stats', (e) => {
      if (e.payload && typeof e.payload.kbps === 'number') $('bw-text').textContent = e.payload.kbps + ' kbps';
    });
    win.listen('viewer:status', (e) => {
      const p = e.payload || {};
      if (p.type === 'pong' && typeof p.ts === 'number') showPing(Date.now() - p.ts);
    });
    win.listen('mobile_input_forward', (e) => onForwardedInput(e.payload));
    win.listen('viewer:closeRequested', () => closeWindow());
    setupInput();
    focusSink();
    setInterval(everySecond, 1000);
    setInterval(reportSamples, 100);
    restoreArrow();
    await connect();
  }

  // For tests and diagnostics: the page state, read only.
  window.__viewerState = () => ({ connected: S.connected, codec: S.currentCodec, lastSeq: S.lastSeq,
                                  drawn: D.drawnTotal, webgl: !!D.gl, filter: D.filter, rect: pictureRect,
                                  error: S.errorShown, activeDisplayId: S.activeDisplayId, caps: S.codecCapabilities });

  document.title = 'Talvenor Viewer';
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();

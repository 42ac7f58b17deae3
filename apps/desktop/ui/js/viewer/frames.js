// The viewer page's pure rules around the picture: the frame message header,
// keyframe recognition, the stale decoder flush, the capability object, the
// screen request, frame samples, the decoder's input hold, the display
// selector's options and the scaling filter.
(function (root, factory) {
  const api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.viewerFrames = api;
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  const HEADER = 16;

  // {seq, rxUs, bytes} of one frame message, or null when it is too short.
  function parseFrameMessage(buffer) {
    if (!buffer || buffer.byteLength < HEADER) return null;
    const v = new DataView(buffer);
    return {
      seq: v.getUint32(0, true),
      rxUs: v.getUint32(8, true) + v.getUint32(12, true) * 4294967296,
      bytes: new Uint8Array(buffer, HEADER),
    };
  }

  // A frame opens a picture when one of its NAL units is an H.264 IDR or SPS,
  // or an H.265 IRAP (19, 20) or VPS/SPS (32, 33). The stream's own codec
  // decides the reading when it is known: read as H.265, the header of an
  // ordinary H.264 P slice (0x41) says VPS. Unknown: both are tried.
  function isKeyframe(bytes, codec) {
    const tryH264 = codec !== 'h265';
    const tryH265 = codec !== 'h264';
    const n = bytes.length;
    for (let i = 0; i < n - 4; i++) {
      if (bytes[i] !== 0 || bytes[i + 1] !== 0) continue;
      let start = -1;
      if (bytes[i + 2] === 1) start = i + 3;
      else if (bytes[i + 2] === 0 && bytes[i + 3] === 1) start = i + 4;
      if (start < 0 || start >= n) continue;
      const b = bytes[start];
      const h264 = b & 0x1f;
      const h265 = (b >> 1) & 0x3f;
      if (tryH264 && (h264 === 5 || h264 === 7)) return true;
      if (tryH265 && (h265 === 19 || h265 === 20 || h265 === 32 || h265 === 33)) return true;
      i = start - 1;
    }
    return false;
  }

  // A catch-up flush is stale when a frame written after it began has arrived.
  function flushIsStale(afterSeq, lastSeq) {
    return typeof afterSeq === 'number' && afterSeq < lastSeq;
  }

  function osFromUserAgent(ua) {
    const s = String(ua || '');
    if (s.indexOf('Win') >= 0) return 'windows';
    if (s.indexOf('Mac') >= 0) return 'macos';
    if (s.indexOf('Linux') >= 0) return 'linux';
    return 'unknown';
  }

  // probe: {h264, h265} booleans, 'threw', or 'none' (no decoder interface).
  function capabilities(probe, os) {
    if (probe === 'none') return { codecs: ['jpeg'], audio: true, deviceType: 'desktop', os: os, drawsCursor: true };
    if (probe === 'threw') {
      return { codecs: ['h264', 'jpeg'], audio: true, deviceType: 'desktop', os: os, drawsCursor: true };
    }
    const codecs = [];
    if (probe.h264) codecs.push('h264');
    if (probe.h265) codecs.push('h265');
    codecs.push('jpeg');
    return {
      codecs: codecs,
      audio: true,
      deviceType: 'desktop',
      os: os,
      retransmit: false,
      lossTolerant: probe.h264 ? ['h264'] : [],
      drawsCursor: true,
    };
  }

  // s: {width, height, fps, lowLatency, qualityMode, capabilities}
  function screenRequest(s) {
    const m = {
      type: 'startScreenShare',
      touchpadWidth: s.width,
      touchpadHeight: s.height,
      scaleFactor: 1,
      quality: 100,
      fps: s.fps,
      highRes: false,
      fullScreen: true,
      lowLatency: !!s.lowLatency,
      qualityMode: s.qualityMode,
    };
    if (s.capabilities) m.capabilities = s.capabilities;
    return m;
  }

  // One consumed frame for the frame-rate adapter.
  function frameSample(rxUs, callUs, nowUs, queue) {
    return {
      ageUs: rxUs > 0 && callUs > rxUs ? Math.round(callUs - rxUs) : 0,
      decodeUs: Math.max(0, Math.round(nowUs - callUs)),
      outUs: Math.round(nowUs),
      queue: queue | 0,
    };
  }

  // Input held back from a decoder that falls behind. `decode()` takes every
  // frame at once, so a slow decoder grows a queue of seconds; at HOLD_AT
  // frames in its queue (about a quarter of a second at 60 fps) no more go
  // in. What is queued is still decoded and shown (a reset would
  // throw away the keyframe that is to end the wait), and since a dropped
  // frame breaks the references of those after it, input resumes at a
  // keyframe, asked for once the queue is down to RESUME_AT.
  const HOLD_AT = 16;
  const RESUME_AT = 2;
  const KEYFRAME_REQUEST_EVERY_MS = 1000;
  // {decode, waitForKey} for a frame arriving with `queued` frames in the decoder's queue.
  function admitFrame(key, waitingForKey, queued) {
    if (queued >= HOLD_AT) return { decode: false, waitForKey: true };
    if (waitingForKey && !key) return { decode: false, waitForKey: true };
    return { decode: true, waitForKey: false };
  }
  function keyframeRequestDue(waitingForKey, queued, sinceLastMs) {
    return !!waitingForKey && queued <= RESUME_AT && sinceLastMs >= KEYFRAME_REQUEST_EVERY_MS;
  }

  // The entry of a decoded frame, taken out of the map of frames in flight
  // (timestamp -> what was known at decode(), in decode order) with every
  // earlier one: those the decoder dropped come out with the next picture
  // instead of counting as in flight for ever. Null when it is not there.
  function takeDecoded(pending, timestamp) {
    if (!pending.has(timestamp)) return null;
    for (const [ts, meta] of pending) {
      pending.delete(ts);
      if (ts === timestamp) return meta;
    }
    return null;
  }

  // The display selector: [{value, text, selected}], empty with one display or none.
  function displayOptions(displays, activeId) {
    if (!Array.isArray(displays) || displays.length < 2) return [];
    return displays.map((d, i) => ({
      value: String(d.id),
      text: '\u{1F5A5} ' + (i + 1) + ' (' + d.width + '\u00D7' + d.height + ')',
      selected: d.id === activeId,
    }));
  }

  // Where the picture goes inside the area: full width or full height, the
  // source's aspect kept, centred; null while the source size is unknown.
  function layout(sourceW, sourceH, areaW, areaH, top) {
    if (!(sourceW > 0) || !(sourceH > 0) || !(areaW > 0) || !(areaH > 0)) return null;
    const ratio = sourceW / sourceH;
    let w;
    let h;
    if (areaW / areaH > ratio) {
      h = areaH;
      w = Math.round(areaH * ratio);
    } else {
      w = areaW;
      h = Math.round(areaW / ratio);
    }
    return { left: Math.round((areaW - w) / 2), top: (top || 0) + Math.round((areaH - h) / 2), width: w, height: h };
  }

  // The position of a pointer over the picture as fractions, or null outside it.
  function pointerFraction(x, y, rect) {
    if (!rect || !(rect.width > 0) || !(rect.height > 0)) return null;
    const fx = (x - rect.left) / rect.width;
    const fy = (y - rect.top) / rect.height;
    if (fx < 0 || fx > 1 || fy < 0 || fy > 1) return null;
    return { x: fx, y: fy };
  }

  // The scaling filter for a WebGL renderer's unmasked name: a software
  // rasteriser spends far more than a frame on the 36 taps of Lanczos, so it
  // draws bilinear; a GPU keeps Lanczos. Null when the name says nothing
  // (missing, or a masked name: this web view answers "Apple GPU" even over
  // llvmpipe): the timing probe decides.
  const SOFTWARE_RENDERER = /llvmpipe|softpipe|swiftshader|swrast|software rasterizer/i;
  const MASKED_RENDERER = /^(webkit webgl|apple gpu)$/i;
  function filterForRenderer(renderer) {
    if (typeof renderer !== 'string') return null;
    const name = renderer.trim();
    if (name === '' || MASKED_RENDERER.test(name)) return null;
    return SOFTWARE_RENDERER.test(name) ? 'bilinear' : 'lanczos';
  }

  // The timing probe's verdict: Lanczos only when a picture's upload and
  // downscaling draw take at most half of a 60 fps frame, which leaves the
  // other half to decoding.
  const PROBE_BUDGET_MS = 1000 / 60 / 2;
  function filterForDrawTime(ms) {
    return Number.isFinite(ms) && ms >= 0 && ms <= PROBE_BUDGET_MS ? 'lanczos' : 'bilinear';
  }

  // How the pictures are drawn for a filter: WebGL only for Lanczos (a GPU);
  // software GL's bilinear and a page without WebGL draw on a 2D canvas,
  // smoothing bilinear ('low') or the 2D canvas's best ('high').
  function drawingFor(filter) {
    if (filter === 'lanczos') return { context: 'webgl2', smoothing: null };
    return { context: '2d', smoothing: filter === 'bilinear' ? 'low' : 'high' };
  }

  return Object.freeze({
    parseFrameMessage, isKeyframe, flushIsStale, osFromUserAgent, capabilities, screenRequest, frameSample,
    HOLD_AT, RESUME_AT, admitFrame, keyframeRequestDue, takeDecoded, displayOptions, layout,
    pointerFraction, filterForRenderer, filterForDrawTime, drawingFor,
  });
});

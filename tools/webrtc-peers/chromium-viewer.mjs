// Headless Chromium as a remote viewer of a host peer session.
// Usage: node chromium-viewer.mjs <ws-url>
// The page answers the host's offer relayed by the test over its signaling
// WebSocket, answers the host's pings on "control", sends what the test asks
// it to send there and reports every control text, the decoder's statistics
// and the decoded picture's colours at the points the test asks about.
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [url] = process.argv.slice(2);
if (!url) {
  console.error('usage: chromium-viewer.mjs <ws-url>');
  process.exit(2);
}

const profile = mkdtempSync(join(tmpdir(), 'talvenor-chromium-viewer-'));
let context;
const finish = async (code) => {
  try { if (context) await context.close(); } catch {}
  rmSync(profile, { recursive: true, force: true });
  process.exit(code);
};
process.on('SIGTERM', () => finish(0));

function pageMain({ url }) {
  return new Promise((resolve) => {
    const ws = new WebSocket(url);
    const pc = new RTCPeerConnection({ iceServers: [] });
    const send = (obj) => ws.send(JSON.stringify(obj));
    const pendingRemote = [];
    let remoteSet = false;
    let control = null;
    let video = null;
    const canvas = document.createElement('canvas');

    pc.ondatachannel = (e) => {
      const dc = e.channel;
      dc.binaryType = 'arraybuffer';
      const opened = () => send({ type: 'channel', label: dc.label, ordered: dc.ordered,
                                  maxRetransmits: dc.maxRetransmits });
      if (dc.readyState === 'open') opened(); else dc.onopen = opened;
      if (dc.label !== 'control') return;
      control = dc;
      dc.onmessage = (m) => {
        if (typeof m.data !== 'string') { send({ type: 'binary', size: m.data.byteLength }); return; }
        let parsed = null;
        try { parsed = JSON.parse(m.data); } catch {}
        if (parsed && parsed.type === 'ping') dc.send(JSON.stringify({ type: 'pong', ts: parsed.ts, vts: Date.now() }));
        send({ type: 'control', text: m.data });
      };
    };

    const report = async () => {
      const stats = await pc.getStats();
      const codecs = new Map();
      stats.forEach((r) => { if (r.type === 'codec') codecs.set(r.id, r.mimeType); });
      stats.forEach((r) => {
        if (r.type !== 'inbound-rtp' || r.kind !== 'video') return;
        send({ type: 'media', codec: codecs.get(r.codecId) ?? '', packetsReceived: r.packetsReceived ?? 0,
               packetsLost: r.packetsLost ?? 0, nackCount: r.nackCount ?? 0, pliCount: r.pliCount ?? 0,
               framesReceived: r.framesReceived ?? 0, framesDecoded: r.framesDecoded ?? 0,
               keyFramesDecoded: r.keyFramesDecoded ?? 0, frameWidth: r.frameWidth ?? 0,
               frameHeight: r.frameHeight ?? 0 });
      });
    };
    let reporting = null;
    pc.ontrack = (e) => {
      video = document.createElement('video');
      video.autoplay = true;
      video.muted = true;
      video.srcObject = new MediaStream([e.track]);
      document.body.appendChild(video);
      video.play().catch((err) => send({ type: 'log', text: `play: ${err}` }));
      if (!reporting) reporting = setInterval(() => report().catch(() => {}), 250);
    };

    // Colours of the picture being shown at fractions of its size.
    const probe = (points) => {
      if (!video || video.videoWidth === 0) return { type: 'pixels', width: 0, height: 0, values: [] };
      canvas.width = video.videoWidth;
      canvas.height = video.videoHeight;
      const g = canvas.getContext('2d', { willReadFrequently: true });
      g.drawImage(video, 0, 0);
      const values = points.map(([fx, fy]) => {
        const d = g.getImageData(Math.floor(fx * canvas.width), Math.floor(fy * canvas.height), 1, 1).data;
        return [d[0], d[1], d[2]];
      });
      return { type: 'pixels', width: canvas.width, height: canvas.height, values };
    };

    pc.onicecandidate = (e) => send({ type: 'candidate', candidate: e.candidate ? e.candidate.toJSON() : null });
    pc.onconnectionstatechange = () => send({ type: 'state', state: pc.connectionState });
    ws.onmessage = async (e) => {
      const msg = JSON.parse(e.data);
      try {
        if (msg.type === 'offer') {
          await pc.setRemoteDescription({ type: 'offer', sdp: msg.sdp });
          remoteSet = true;
          for (const c of pendingRemote.splice(0)) await pc.addIceCandidate(c);
          const answer = await pc.createAnswer();
          await pc.setLocalDescription(answer);
          send({ type: 'answer', sdp: pc.localDescription.sdp });
        } else if (msg.type === 'candidate') {
          if (remoteSet) await pc.addIceCandidate(msg.candidate); else pendingRemote.push(msg.candidate);
        } else if (msg.type === 'send') {
          if (control && control.readyState === 'open') control.send(msg.text);
          else send({ type: 'error', text: 'control is not open' });
        } else if (msg.type === 'probe') {
          send(probe(msg.points));
        } else if (msg.type === 'quit') {
          if (reporting) clearInterval(reporting);
          pc.close();
          resolve('quit');
        }
      } catch (err) {
        send({ type: 'error', text: String(err) });
      }
    };
    ws.onclose = () => resolve('closed');
  });
}

try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--allow-loopback-in-peer-connection', '--autoplay-policy=no-user-gesture-required',
      '--disable-features=WebRtcHideLocalIpsWithMdns',
    ],
  });
  const page = context.pages()[0] ?? await context.newPage();
  page.on('console', (m) => console.error(`[page] ${m.text()}`));
  const how = await page.evaluate(pageMain, { url });
  console.error(`chromium viewer finished: ${how}`);
  await finish(0);
} catch (err) {
  console.error(`chromium viewer failed: ${err}`);
  await finish(1);
}

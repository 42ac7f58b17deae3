// Drives headless Chromium as a WebRTC peer for interoperability tests.
// Usage: node chromium-peer.mjs <ws-url> <offer|answer>
// The page talks to the test's signaling WebSocket itself; this script only
// starts the browser, runs the page logic and relays its console to stderr.
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [url, role] = process.argv.slice(2);
if (!url || (role !== 'offer' && role !== 'answer')) {
  console.error('usage: chromium-peer.mjs <ws-url> <offer|answer>');
  process.exit(2);
}

const profile = mkdtempSync(join(tmpdir(), 'talvenor-chromium-'));
let context;
const finish = async (code) => {
  try { if (context) await context.close(); } catch {}
  rmSync(profile, { recursive: true, force: true });
  process.exit(code);
};
process.on('SIGTERM', () => finish(0));

// Runs inside the page: answers or offers, echoes data-channel messages,
// plays the tracks it receives and reports what it saw over the signaling
// socket.
function pageMain({ url, role }) {
  return new Promise((resolve) => {
    const ws = new WebSocket(url);
    const pc = new RTCPeerConnection({ iceServers: [] });
    const send = (obj) => ws.send(JSON.stringify(obj));
    const pendingRemote = [];
    let remoteSet = false;
    const wire = (dc) => {
      dc.binaryType = 'arraybuffer';
      // A channel the remote opened may be open before this handler runs,
      // its open event already gone: greet once, whichever comes first.
      let greeted = false;
      const greet = () => {
        if (greeted) return;
        greeted = true;
        send({ type: 'log', text: `open ${dc.label}` });
        dc.send(`hello from chromium on ${dc.label}`);
      };
      dc.onopen = greet;
      if (dc.readyState === 'open') greet();
      dc.onmessage = (e) => {
        if (typeof e.data === 'string') {
          if (e.data === 'bye') { send({ type: 'done' }); return; }
          dc.send(`echo:${e.data}`);
        } else {
          const bytes = new Uint8Array(e.data);
          const out = new Uint8Array(bytes.length);
          for (let i = 0; i < bytes.length; i++) out[i] = bytes[i] ^ 0xff;
          dc.send(out);
        }
      };
      dc.onclose = () => send({ type: 'log', text: `closed ${dc.label}` });
    };
    pc.ondatachannel = (e) => wire(e.channel);
    // Received tracks play in media elements, as a page would show them;
    // their inbound-rtp statistics go to the test four times a second.
    let reporting = null;
    const report = async () => {
      const stats = await pc.getStats();
      const codecs = new Map();
      stats.forEach((r) => { if (r.type === 'codec') codecs.set(r.id, r.mimeType); });
      const out = { type: 'media' };
      stats.forEach((r) => {
        if (r.type !== 'inbound-rtp') return;
        const common = { codec: codecs.get(r.codecId) ?? '', packetsReceived: r.packetsReceived ?? 0,
                         packetsLost: r.packetsLost ?? 0, nackCount: r.nackCount ?? 0 };
        if (r.kind === 'video') {
          out.video = { ...common, framesReceived: r.framesReceived ?? 0, framesDecoded: r.framesDecoded ?? 0,
                        keyFramesDecoded: r.keyFramesDecoded ?? 0, framesDropped: r.framesDropped ?? 0,
                        freezeCount: r.freezeCount ?? 0, pliCount: r.pliCount ?? 0,
                        frameWidth: r.frameWidth ?? 0, frameHeight: r.frameHeight ?? 0 };
        } else {
          out.audio = { ...common, totalSamplesReceived: r.totalSamplesReceived ?? 0,
                        concealedSamples: r.concealedSamples ?? 0 };
        }
      });
      send(out);
    };
    pc.ontrack = (e) => {
      const element = document.createElement(e.track.kind);
      element.autoplay = true;
      element.muted = e.track.kind === 'video';
      element.srcObject = new MediaStream([e.track]);
      document.body.appendChild(element);
      element.play().catch((err) => send({ type: 'log', text: `play ${e.track.kind}: ${err}` }));
      if (!reporting) reporting = setInterval(() => report().catch(() => {}), 250);
    };
    pc.onicecandidate = (e) => send({ type: 'candidate', candidate: e.candidate ? e.candidate.toJSON() : null });
    pc.onconnectionstatechange = () => send({ type: 'state', state: pc.connectionState });
    const flush = async () => {
      remoteSet = true;
      for (const c of pendingRemote.splice(0)) await pc.addIceCandidate(c);
    };
    ws.onmessage = async (e) => {
      const msg = JSON.parse(e.data);
      try {
        if (msg.type === 'offer') {
          await pc.setRemoteDescription({ type: 'offer', sdp: msg.sdp });
          await flush();
          const answer = await pc.createAnswer();
          await pc.setLocalDescription(answer);
          send({ type: 'answer', sdp: pc.localDescription.sdp });
        } else if (msg.type === 'answer') {
          await pc.setRemoteDescription({ type: 'answer', sdp: msg.sdp });
          await flush();
        } else if (msg.type === 'candidate') {
          if (remoteSet) await pc.addIceCandidate(msg.candidate); else pendingRemote.push(msg.candidate);
        } else if (msg.type === 'quit') {
          if (reporting) clearInterval(reporting);
          pc.close();
          resolve('quit');
        }
      } catch (err) {
        send({ type: 'error', text: String(err) });
      }
    };
    ws.onopen = async () => {
      if (role === 'offer') {
        wire(pc.createDataChannel('chat'));
        const offer = await pc.createOffer();
        await pc.setLocalDescription(offer);
        send({ type: 'offer', sdp: pc.localDescription.sdp });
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
  const how = await page.evaluate(pageMain, { url, role });
  console.error(`chromium peer finished: ${how}`);
  await finish(0);
} catch (err) {
  console.error(`chromium peer failed: ${err}`);
  await finish(1);
}

// A developer's measure of the page channel, run from the console:
// runIpcBenchmark(sizeKb, count) resolves with what arrived and how fast.
(function () {
  'use strict';
  const tv = window.__TALVENOR__;
  if (!tv) return;
  const api = window.TalvenorApi.bind(tv.core.invoke);

  window.runIpcBenchmark = async function (sizeKb = 100, count = 100) {
    let received = 0;
    let bytes = 0;
    let firstSize = null;
    const channel = new tv.core.Channel((data) => {
      received++;
      bytes += data.byteLength;
      if (firstSize === null) firstSize = data.byteLength;
    });
    const started = performance.now();
    try {
      await api.ipcChannelBenchmark({ channel, sizeKb, count });
      // Whatever is still on its way gets a moment to arrive.
      await new Promise((resolve) => setTimeout(resolve, 500));
    } finally {
      channel.close();
    }
    const elapsedMs = performance.now() - started;
    const totalMb = bytes / 1048576;
    return {
      received,
      count,
      lost: count - received,
      totalMb,
      elapsedMs,
      mbPerSec: elapsedMs > 0 ? totalMb / (elapsedMs / 1000) : 0,
      firstSize,
    };
  };
})();

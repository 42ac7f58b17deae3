// The Screen tab's encoder list: each family's chosen encoder and its
// candidates with their verdicts, followed while a test runs, and the retest.
(function (root) {
  'use strict';

  // The page's record of the encoder report.
  function encoderViewOf(r) {
    const report = r && typeof r === 'object' ? r : {};
    const families = (Array.isArray(report.families) ? report.families : []).map((f) => ({
      family: f.family,
      recommended: f.recommended,
      chosenLabel: ((Array.isArray(f.candidates) ? f.candidates : []).find((c) => c.id === f.recommended) || {}).label || null,
      // A candidate this build cannot open is no choice here.
      candidates: (Array.isArray(f.candidates) ? f.candidates : []).filter((c) => c.status !== 'unavailable')
        .map((c) => ({ id: c.id, label: c.label, hardware: c.hardware === true, status: c.status, reason: c.reason })),
    }));
    const at = report.status === 'ready' && Number.isFinite(report.probed_at_unix) && report.probed_at_unix > 0
      ? report.probed_at_unix * 1000 : null;
    const rows = families.flatMap((f) => f.candidates.map((c) => Object.assign({ family: f.family }, c)));
    return { testing: report.status === 'probing', families, rows, testedAtMs: at };
  }

  // The translation key of an unusable encoder's reason code.
  function encoderReasonKey(code) {
    const c = String(code || '');
    const head = c.split(':')[0];
    const keys = { crashed: 'reason.crashed', timed_out: 'reason.timedOut', step_failed: 'reason.incomplete',
      not_measured: 'reason.incomplete', empty_picture: 'reason.emptyPicture', corrupt_keyframe: 'reason.corruptPicture',
      budget_collapse: 'reason.unclearPicture', rate_ignored: 'reason.rateIgnored',
      bitrate_change_stall: 'reason.rateChangeSlow' };
    return keys[head] ? 'encoders.' + keys[head] : '';
  }

  function create(env) {
    const commands = env.api || root.TalvenorApi.bind(env.invoke);
    const con = env.console || console;

    return {
      encoderView: { testing: false, families: [], rows: [], testedAtMs: null },
      _encoderRetest: null,
      async loadEncoderReport() {
        try {
          const r = await commands.encoderSelectionReport();
          this.encoderView = encoderViewOf(r);
          // A retest's thread may not have begun probing when the first
          // report is read: the list waits a few seconds for it.
          const retest = this._encoderRetest;
          if (retest && (this.encoderView.testing || this.encoderView.testedAtMs !== retest.from || ++retest.polls > 5)) {
            this._encoderRetest = null;
          }
          // The probes run for some seconds; the list follows them.
          if ((this.encoderView.testing || this._encoderRetest) && !this._encoderPoll) {
            this._encoderPoll = setTimeout(() => { this._encoderPoll = 0; this.loadEncoderReport(); }, 1000);
          }
        } catch (e) {
          con.warn('[Kodlayici] rapor alinamadi:', e);
          this.encoderView = { testing: false, families: [], rows: [], testedAtMs: null };
        }
      },
      get encoderRetesting() { return this.encoderView.testing || !!this._encoderRetest; },
      // Every candidate is measured again; the list shows the probes as they run.
      async retestEncoders() {
        if (this.encoderRetesting) return;
        try {
          await commands.encoderSelectionRetest();
        } catch (e) {
          this.showToast(this.errorMessage(e), 'error');
          return;
        }
        this._encoderRetest = { from: this.encoderView.testedAtMs, polls: 0 };
        this.loadEncoderReport();
      },
      encoderRowStatus(c) {
        if (c.status === 'recommended') return this.t('encoders.status.selected');
        if (c.status === 'usable') return this.t('encoders.status.ready');
        const reason = encoderReasonKey(c.reason);
        return this.t('encoders.status.unusable') + (reason ? ' · ' + this.t(reason) : '');
      },
      get encoderLastTest() {
        const ms = this.encoderView.testedAtMs;
        if (!ms) return '';
        const date = new Date(ms).toLocaleString(env.dateLocale ? env.dateLocale() : undefined);
        return this.t('encoders.lastTest', { date });
      },
    };
  }

  const api = { create, encoderViewOf, encoderReasonKey };
  root.TalvenorEncoders = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);

// The second sign-in step: the code of the authenticator app, or one of the
// account's backup codes, for the temporary token the first step gave.
(function (root) {
  'use strict';

  // What the cloud gets of a typed code: no spaces, and a backup code's eight
  // digits without the dash shown in its middle.
  function totpCodeOf(typed, backup) {
    const s = String(typed || '').replace(/\s+/g, '');
    return backup ? s.replace(/-/g, '') : s;
  }

  function create(env) {
    const commands = env.api || root.TalvenorApi.bind(env.invoke);

    return {
      totpTempToken: null,
      totpCode: '',
      totpUseBackup: false,
      totpLoading: false,
      totpError: '',
      async submitTotp() {
        const code = totpCodeOf(this.totpCode, this.totpUseBackup === true);
        if (this.totpLoading || !this.totpTempToken || !code) return;
        this.totpLoading = true;
        this.totpError = '';
        try {
          await commands.authTotp({ tempToken: this.totpTempToken, code, backup: this.totpUseBackup === true });
          this.showAccountView('login');
          this.showToast(this.t('auth.loginSuccess'), 'success');
        } catch (e) {
          this.totpError = this.errorMessage(e);
          this.totpCode = '';
        } finally {
          this.totpLoading = false;
        }
      },
      toggleTotpBackup() {
        this.totpUseBackup = !this.totpUseBackup;
        this.totpCode = '';
        this.totpError = '';
      },
    };
  }

  const api = { create, totpCodeOf };
  root.TalvenorTwoFactor = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);

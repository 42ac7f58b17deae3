// The account page's forms: sign-in (the two-step code is two_factor.js),
// sign-up with the cloud's field errors, deleting the account after the
// password, and reading the profile again. A signed-in session reaches the page through
// the "session:changed" event, not through these answers.
(function (root) {
  'use strict';

  const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
  const PASSWORD_MIN = 8;

  // The sign-up form's own checks, as translation keys per field.
  function registerProblems(f) {
    const out = {};
    if (!String(f.firstname || '').trim() || !String(f.lastname || '').trim()) out.name = 'account.nameError';
    if (!EMAIL.test(String(f.email || '').trim())) out.email = 'account.emailError';
    if (String(f.password || '').length < PASSWORD_MIN) out.password = 'account.passwordMin';
    else if (f.password !== f.passwordConfirmation) out.passwordConfirmation = 'account.passwordMismatch';
    return out;
  }

  // The cloud's field errors ({field: [code, ...]}) as translation keys.
  function serverProblems(errors) {
    const out = {};
    if (!errors || typeof errors !== 'object' || Array.isArray(errors)) return out;
    const has = (field, code) => Array.isArray(errors[field]) && errors[field].includes(code);
    if (has('email', 'taken')) out.email = 'auth.emailAlreadyTaken';
    else if (errors.email) out.email = 'auth.emailInvalid';
    if (has('password', 'confirmation')) out.passwordConfirmation = 'account.passwordMismatch';
    else if (errors.password) out.password = 'auth.passwordRequirements';
    if (errors.firstname || errors.lastname) out.name = 'auth.nameRequired';
    return out;
  }

  function create(env) {
    const commands = env.api || root.TalvenorApi.bind(env.invoke);
    const con = env.console || console;

    return {
      registerFirstname: '',
      registerLastname: '',
      registerEmail: '',
      registerPassword: '',
      registerPasswordConfirm: '',
      registerLoading: false,
      registerErrors: {},
      registerError: '',
      profileRefreshing: false,
      passwordMin: PASSWORD_MIN,

      showAccountView(view) {
        this.accountView = view;
        this.loginError = '';
        this.registerError = '';
        this.registerErrors = {};
        this.totpError = '';
        if (view !== 'totp') {
          this.totpTempToken = null;
          this.totpCode = '';
          this.totpUseBackup = false;
        }
      },
      async login() {
        if (this.loginLoading) return;
        this.loginLoading = true;
        this.loginError = '';
        try {
          const r = await commands.authLogin({ email: this.loginEmail, password: this.loginPassword });
          this.loginPassword = '';
          if (r && r.totp_required === true && typeof r.temp_token === 'string') {
            this.showAccountView('totp');
            this.totpTempToken = r.temp_token;
            this.focusField('[data-totp-code]');
          }
        } catch (e) {
          this.loginError = this.errorMessage(e);
        } finally {
          this.loginLoading = false;
        }
      },
      async register() {
        if (this.registerLoading) return;
        const form = { firstname: this.registerFirstname.trim(), lastname: this.registerLastname.trim(),
          email: this.registerEmail.trim(), password: this.registerPassword,
          passwordConfirmation: this.registerPasswordConfirm };
        this.registerErrors = registerProblems(form);
        this.registerError = '';
        if (Object.keys(this.registerErrors).length) return;
        this.registerLoading = true;
        try {
          const r = await commands.authRegister(form);
          if (r && r.ok === false) {
            this.registerErrors = serverProblems(r.errors);
            if (!Object.keys(this.registerErrors).length) this.registerError = this.t('auth.registerFailed');
            return;
          }
          this.registerPassword = '';
          this.registerPasswordConfirm = '';
          this.showAccountView('login');
          this.showToast(this.t('account.registered'), 'success');
        } catch (e) {
          this.registerError = this.errorMessage(e);
        } finally {
          this.registerLoading = false;
        }
      },
      registerFieldError(field) {
        const k = this.registerErrors[field];
        return k ? this.t(k, { n: PASSWORD_MIN }) : '';
      },
      async refreshProfile() {
        if (this.profileRefreshing) return;
        this.profileRefreshing = true;
        try {
          const user = await commands.authRefreshProfile();
          if (user && typeof user === 'object') this.applySession(user, null, this.twoFactor);
        } catch (e) {
          this.showToast(this.errorMessage(e), 'error');
        } finally {
          this.profileRefreshing = false;
        }
      },
      // The password is asked for whenever the account has one.
      confirmDeleteAccount() {
        const needsPassword = this.user.has_password === true;
        this.showModal({
          type: 'warning', icon: 'trash', kind: 'delete_account', title: this.t('account.deleteAccount'),
          body: this.t('account.deleteAccountDesc'), passwordInput: needsPassword, autoFocus: needsPassword,
          actions: [
            { label: this.t('modal.cancel'), style: 'secondary', action: 'close' },
            { label: this.t('account.deleteAccountBtn'), style: 'danger', loading: true,
              disabled: () => needsPassword && !this.deleteAccountPassword,
              action: () => this.deleteAccount(needsPassword) },
          ],
        });
      },
      async deleteAccount(needsPassword) {
        const args = needsPassword ? { password: this.deleteAccountPassword } : {};
        try {
          await commands.authDeleteAccount(args);
          this.deleteAccountPassword = '';
          this.closeModal();
          this.showAccountView('login');
          this.showModal({ type: 'info', icon: 'user', kind: 'account_deleted', title: this.t('account.accountDeletedTitle'),
            body: this.t('account.accountDeletedDesc'),
            actions: [{ label: this.t('common.ok'), style: 'primary', action: 'close' }] });
        } catch (e) {
          con.warn('[Hesap] silinemedi:', e);
          this.deleteAccountPassword = '';
          this.modalError = this.t('account.deleteAccountFailed') + ': ' + this.errorMessage(e);
        }
      },
      focusField(css) {
        if (!env.doc) return;
        setTimeout(() => {
          const el = env.doc.querySelector(css);
          if (el) el.focus();
        }, 50);
      },
    };
  }

  const api = { create, registerProblems, serverProblems, PASSWORD_MIN };
  root.TalvenorAuth = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);

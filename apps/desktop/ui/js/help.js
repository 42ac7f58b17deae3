// The help page: the user's tickets, a new ticket in three steps (topic,
// the topic's fields, sending) and one ticket's conversation with a reply.
// The cloud describes each topic's fields; the page checks them before
// anything is sent.
(function (root) {
  'use strict';

  // The form's checks and values are the ticket form's own.
  const form = typeof module === 'object' && module.exports ? require('./ticketform.js') : root.TalvenorTicketForm;
  const { fieldsOf, ticketProblems, ticketFormData } = form;

  // The translation key of a ticket error object's code.
  function ticketErrorKey(e, has) {
    const code = e && typeof e === 'object' && typeof e.code === 'string' ? e.code : '';
    return code && has('help.err.' + code) ? 'help.err.' + code : 'help.err.generic';
  }

  function statusKey(status) {
    if (status === 'closed') return 'help.statusClosed';
    if (status === 'answered') return 'help.statusAnswered';
    return 'help.statusOpen';
  }

  function create(env) {
    const commands = env.api || root.TalvenorApi.bind(env.invoke);
    const has = env.hasText || (() => false);

    return {
      helpView: 'home',
      helpSwipeReveal: false,
      helpFillReveal: false,
      tickets: null,
      ticketsLoading: false,
      ticketsError: '',
      ticketUnread: 0,
      ticketCategories: null,
      ticketCatsLoading: false,
      ticketCatsError: '',
      ticketCategoryKey: '',
      ticketValues: {},
      ticketErrors: {},
      ticketEmail: '',
      ticketIncludeDiag: true,
      ticketDiagText: null,
      ticketDiagShown: false,
      ticketDiagLoading: false,
      ticketSubmitting: false,
      ticketDetail: null,
      ticketDetailId: null,
      ticketDetailLoading: false,
      ticketDetailError: '',
      ticketReplyText: '',
      ticketReplySending: false,

      get ticketCategory() {
        return (this.ticketCategories || []).find((c) => c && c.key === this.ticketCategoryKey) || null;
      },
      get ticketFields() { return fieldsOf(this.ticketCategory); },
      get ticketWantsDiag() { return !!this.ticketCategory && this.ticketCategory.wants_diag === true; },
      get ticketClosed() { return !!this.ticketDetail && this.ticketDetail.status === 'closed'; },
      get ticketMessages() {
        const m = this.ticketDetail && this.ticketDetail.messages;
        return Array.isArray(m) ? m.filter((x) => x && typeof x === 'object') : [];
      },
      ticketStatusText(status) { return this.t(statusKey(status)); },
      ticketFieldError(key) {
        const p = this.ticketErrors[key];
        return p ? this.t(p[0], p[1]) : '';
      },
      ticketErrorText(e) { return this.t(ticketErrorKey(e, has)); },
      // A field being corrected no longer shows its old problem.
      ticketInput(key) {
        if (!this.ticketErrors[key]) return;
        const rest = Object.assign({}, this.ticketErrors);
        delete rest[key];
        this.ticketErrors = rest;
      },

      async loadTickets() {
        this.ticketsLoading = true;
        try {
          const r = await commands.ticketList();
          this.tickets = r && Array.isArray(r.tickets) ? r.tickets : [];
          if (r && typeof r.unread === 'number') this.ticketUnread = r.unread;
          this.ticketsError = '';
        } catch (e) {
          if (this.tickets === null) this.ticketsError = this.ticketErrorText(e);
        } finally {
          this.ticketsLoading = false;
        }
      },
      async openTicketForm() {
        this.helpView = 'form';
        this.ticketCategoryKey = '';
        await this.loadTicketCategories();
      },
      async loadTicketCategories() {
        this.ticketCatsLoading = true;
        this.ticketCatsError = '';
        try {
          const r = await commands.ticketCategories();
          this.ticketCategories = r && Array.isArray(r.categories)
            ? r.categories.filter((c) => c && typeof c.key === 'string') : [];
        } catch (e) {
          this.ticketCatsError = this.ticketErrorText(e);
        } finally {
          this.ticketCatsLoading = false;
        }
      },
      pickTicketCategory(key) {
        this.ticketCategoryKey = key;
        this.ticketValues = {};
        this.ticketErrors = {};
        this.ticketIncludeDiag = true;
        this.ticketDiagShown = false;
        this.ticketDiagText = null;
        this.helpView = 'fill';
      },
      async toggleTicketDiag() {
        this.ticketDiagShown = !this.ticketDiagShown;
        if (!this.ticketDiagShown || this.ticketDiagLoading) return;
        this.ticketDiagLoading = true;
        try {
          const text = await commands.ticketDiagPreview();
          this.ticketDiagText = typeof text === 'string' ? text : '';
        } catch (e) {
          this.ticketDiagText = '';
        } finally {
          this.ticketDiagLoading = false;
        }
      },
      async submitTicket() {
        const category = this.ticketCategory;
        if (!category || this.ticketSubmitting) return;
        const signedIn = !!this.user.loggedIn;
        this.ticketErrors = ticketProblems(category, this.ticketValues, signedIn ? '' : this.ticketEmail);
        if (Object.keys(this.ticketErrors).length) return;
        const args = {
          categoryKey: category.key,
          formData: ticketFormData(category, this.ticketValues),
          includeDiag: this.ticketWantsDiag && this.ticketIncludeDiag,
        };
        const email = String(this.ticketEmail || '').trim();
        if (!signedIn && email) args.email = email;
        this.ticketSubmitting = true;
        try {
          await commands.ticketSubmit(args);
          this.showToast(this.t('help.created'), 'success');
          this.helpView = 'home';
          this.ticketCategoryKey = '';
          this.ticketValues = {};
          this.ticketEmail = '';
          await this.loadTickets();
        } catch (e) {
          this.showToast(this.t('help.createFailedTitle'), 'error', this.ticketErrorText(e));
        } finally {
          this.ticketSubmitting = false;
        }
      },
      async showTicket(id) {
        if (!id) return;
        this.navigate('help');
        this.helpView = 'detail';
        this.ticketDetailId = id;
        this.ticketDetail = null;
        this.ticketReplyText = '';
        await this.loadTicketDetail();
      },
      async loadTicketDetail() {
        const id = this.ticketDetailId;
        if (!id) return;
        this.ticketDetailLoading = true;
        try {
          const r = await commands.ticketDetail({ id: Number(id) });
          if (this.ticketDetailId !== id) return;
          this.ticketDetail = r && r.ticket && typeof r.ticket === 'object' ? r.ticket : null;
          this.ticketDetailError = '';
        } catch (e) {
          if (this.ticketDetailId === id) this.ticketDetailError = this.ticketErrorText(e);
        } finally {
          this.ticketDetailLoading = false;
        }
      },
      async sendTicketReply() {
        const message = String(this.ticketReplyText || '').trim();
        const id = this.ticketDetailId;
        if (!message || !id || this.ticketReplySending) return;
        this.ticketReplySending = true;
        try {
          await commands.ticketReply({ id: Number(id), message });
          this.ticketReplyText = '';
          this.showToast(this.t('help.replySent'), 'success');
          await this.loadTicketDetail();
        } catch (e) {
          this.showToast(this.t('help.replyFailedTitle'), 'error', this.ticketErrorText(e));
        } finally {
          this.ticketReplySending = false;
        }
      },
      helpBack() {
        if (this.helpView === 'fill') {
          this.helpView = 'form';
          return;
        }
        this.helpView = 'home';
        this.ticketDetail = null;
        this.ticketDetailId = null;
        this.loadTickets();
      },
    };
  }

  const api = { create, ticketProblems, ticketFormData, ticketErrorKey, statusKey };
  root.TalvenorHelpPage = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);

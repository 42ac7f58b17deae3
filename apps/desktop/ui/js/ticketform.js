// A new ticket's form: the fields the cloud describes for a topic, checked
// before anything is sent, and the values that are sent.
(function (root) {
  'use strict';

  const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

  function fieldsOf(category) {
    return category && Array.isArray(category.fields) ? category.fields.filter((f) => f && typeof f.key === 'string') : [];
  }

  // The problems of the filled form as {key: [translation key, params]}.
  function ticketProblems(category, values, email) {
    const out = {};
    for (const f of fieldsOf(category)) {
      const v = String(values[f.key] === undefined || values[f.key] === null ? '' : values[f.key]).trim();
      const max = Number.isInteger(f.max_length) && f.max_length > 0 ? f.max_length : 0;
      if (!v) {
        if (f.required === true) out[f.key] = ['help.requiredField', {}];
      } else if (max && [...v].length > max) {
        out[f.key] = ['help.tooLong', { max }];
      } else if (f.type === 'email' && !EMAIL.test(v)) {
        out[f.key] = ['help.invalidEmail', {}];
      }
    }
    const e = String(email || '').trim();
    if (e && !EMAIL.test(e)) out.__email = ['help.invalidEmail', {}];
    return out;
  }

  // The values the cloud gets: trimmed, empty ones left out, only the
  // topic's own fields.
  function ticketFormData(category, values) {
    const out = {};
    for (const f of fieldsOf(category)) {
      const v = String(values[f.key] === undefined || values[f.key] === null ? '' : values[f.key]).trim();
      if (v) out[f.key] = v;
    }
    return out;
  }

  const api = { fieldsOf, ticketProblems, ticketFormData };
  root.TalvenorTicketForm = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);

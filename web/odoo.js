// The Odoo connection (administrators): the settings with the credential masked, saved into
// config.toml with the credential sealed, and a connection test. The credential is sent once and
// the field emptied at once.
import { el, page, rpc, errorText } from './core.js';

const FIELDS = [['url', 'Server (https://…)'], ['db', 'Database'], ['username', 'User']];

export function odooView() {
  const error = el('p', { id: 'odoo-error', class: 'error', role: 'alert' });
  const result = el('p', { id: 'odoo-result', role: 'status' });
  const inputs = Object.fromEntries(FIELDS.map(([k, label]) => [k, el('input', { id: `odoo-${k}`, placeholder: label })]));
  const method = el('select', { id: 'odoo-auth-method', 'aria-label': 'Sign-in method' }, el('option', { value: 'api_key', text: 'API key' }), el('option', { value: 'password', text: 'Password' }));
  const secret = el('input', { id: 'odoo-secret', type: 'password', autocomplete: 'off', placeholder: 'API key or password (blank: keep)' });
  const stored = el('span', { id: 'odoo-secret-state', class: 'muted' });
  const show = (c) => {
    for (const [k] of FIELDS) inputs[k].value = c[k] || '';
    method.value = c.auth_method || 'api_key';
    stored.textContent = c.api_key || c.password ? `credential stored (${c.api_key || c.password})` : 'no credential stored';
  };
  rpc('odoo.config').then(show).catch((e) => { error.textContent = errorText(e); });
  const form = el('form', { id: 'odoo-form', class: 'stack' }, ...FIELDS.map(([k]) => inputs[k]), method, secret, stored,
    el('div', { class: 'toolbar' }, el('button', { id: 'odoo-save', type: 'submit', text: 'Save' }), el('button', { id: 'odoo-test', type: 'button', text: 'Test connection' })));
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    error.textContent = '';
    result.textContent = '';
    const params = { auth_method: method.value };
    for (const [k] of FIELDS) params[k] = inputs[k].value;
    if (secret.value) params[method.value] = secret.value;
    secret.value = '';
    try {
      const r = await rpc('odoo.configure', params);
      show(r.config);
      result.textContent = 'Saved.';
    } catch (err) { error.textContent = errorText(err); }
  });
  form.querySelector('#odoo-test').addEventListener('click', async () => {
    error.textContent = '';
    result.textContent = 'Connecting…';
    try {
      const r = await rpc('odoo.test', { url: inputs.url.value, db: inputs.db.value, username: inputs.username.value }, 60_000);
      result.textContent = `Connected to ${r.db} (${r.edition || 'edition unknown'} ${r.server_version || ''}).`;
    } catch (err) { result.textContent = ''; error.textContent = errorText(err); }
  });
  return page(el('h2', { text: 'Odoo' }), error, form, result);
}

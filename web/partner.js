// The partner profile and statistics (partner.db), which everyone reads, and the customers, whom
// only administrators see and change.
import { el, page, rpc, errorText, atLeast } from './core.js';

const STATUSES = ['active', 'trial', 'paused', 'churned'];

export function partnerView() {
  const error = el('p', { id: 'partner-error', class: 'error', role: 'alert' });
  const showError = (t) => { error.textContent = t; };
  const profile = el('dl', { id: 'partner-profile', class: 'settings' });
  const stats = el('p', { id: 'partner-stats' });
  const body = el('tbody', { id: 'partner-customers' });
  const admin = atLeast('admin');
  const load = async () => {
    try {
      const [p, s, c] = await Promise.all([rpc('partner.profile'), rpc('partner.stats'),
        admin ? rpc('partner.customers', { limit: 500 }) : Promise.resolve({ customers: [] })]);
      profile.replaceChildren(...[['Partner id', p.partner_id], ['Company', p.company], ['Tier', p.tier], ['Certified', p.certified_at]]
        .flatMap(([k, v]) => [el('dt', { text: k }), el('dd', { text: v || '—' })]));
      stats.textContent = `${s.customers} customers: ` + STATUSES.map((st) => `${s.by_status[st] || 0} ${st}`).join(', ');
      stats.dataset.customers = String(s.customers);
      body.replaceChildren(...c.customers.map((x) => {
        const row = el('tr', { 'data-customer': x.name },
          el('td', { text: x.name }), el('td', { text: x.company }), el('td', { text: x.email }), el('td', { text: x.status }), el('td', { text: x.plan }));
        if (admin) {
          const remove = el('button', { type: 'button', class: 'danger', 'data-customer-delete': x.name, text: 'Delete' });
          remove.addEventListener('click', () => rpc('partner.customer.delete', { id: x.id }).then(load).catch((e) => showError(errorText(e))));
          row.append(el('td', {}, remove));
        }
        return row;
      }));
    } catch (e) { showError(errorText(e)); }
  };
  const content = [el('h2', { text: 'Partner' }), error, profile, stats];
  if (admin) {
    const fields = Object.fromEntries(['partner_id', 'company', 'tier', 'certified_at'].map((k) => [k, el('input', { id: `partner-${k}`, placeholder: k.replace('_', ' ') })]));
    const pform = el('form', { id: 'partner-profile-form', class: 'inline' }, ...Object.values(fields), el('button', { type: 'submit', text: 'Save profile' }));
    pform.addEventListener('submit', (e) => {
      e.preventDefault();
      const params = {};
      for (const [k, i] of Object.entries(fields)) if (i.value) params[k] = i.value;
      rpc('partner.profile.update', params).then(() => { pform.reset(); load(); }).catch((err) => showError(errorText(err)));
    });
    const name = el('input', { id: 'customer-name', placeholder: 'Customer name', required: '' });
    const company = el('input', { id: 'customer-company', placeholder: 'Company' });
    const email = el('input', { id: 'customer-email', type: 'email', placeholder: 'E-mail' });
    const status = el('select', { id: 'customer-status', 'aria-label': 'Status' }, ...STATUSES.map((s) => el('option', { value: s, text: s })));
    const cform = el('form', { id: 'customer-add-form', class: 'inline' }, name, company, email, status, el('button', { id: 'customer-add', type: 'submit', text: 'Add customer' }));
    cform.addEventListener('submit', (e) => {
      e.preventDefault();
      rpc('partner.customer.add', { name: name.value, company: company.value, email: email.value, status: status.value })
        .then(() => { cform.reset(); load(); }).catch((err) => showError(errorText(err)));
    });
    content.push(pform, cform);
    content.push(el('table', { id: 'partner-table', class: 'grid' },
      el('thead', {}, el('tr', {}, ...['Customer', 'Company', 'E-mail', 'Status', 'Plan', ''].map((t) => el('th', { text: t })))), body));
  }
  load();
  return page(...content);
}

// Model accounts: administrators see every account (masked e-mail, budget, spend, its state and
// when it ends), add one with its key, change a budget, test an account with one small call and
// reset a cool-down; managers see the budget summary. The key is sent once
// and the field emptied at once: it never comes back from the gateway.
import { el, page, rpc, errorText, atLeast } from './core.js';

const cents = (n) => `$${(Number(n) / 100).toFixed(2)}`;

// The end of a state on this computer's clock: the time alone today, else with its date.
function until(text) {
  const at = new Date(text);
  if (Number.isNaN(at.getTime())) return '';
  const today = at.toDateString() === new Date().toDateString();
  return today ? at.toLocaleTimeString() : at.toLocaleString();
}

const STATES = {
  rate_limited: 'rate-limited', out_of_credit: 'out of credit', unhealthy: 'unhealthy', budget_spent: 'monthly budget spent',
  expired: 'login expired', no_credential: 'no key or login',
};

// An account proves its health at its first call; before that it is neither. A state that ends
// says when: a cool-down's end, or the health probe's next try of an unhealthy account.
function health(a) {
  if (a.state && a.state !== 'available') {
    const words = STATES[a.state] || a.state;
    return a.state_until ? `${words} until ${until(a.state_until)}` : words;
  }
  if (a.tested === false) return 'untested';
  if (!a.is_healthy) return 'unhealthy';
  return a.is_available === false ? 'cooling down' : 'healthy';
}

// Test makes one small call under the account alone and shows what came back; Reset ends a
// cool-down or an unhealthy mark.
// `results` keeps each account's last test across the reload that shows its new state.
function actions(a, reload, showError, results) {
  const result = el('span', { class: 'muted', 'data-account-test-result': a.id, role: 'status', text: results.get(a.id) || '' });
  const test = el('button', { type: 'button', text: 'Test', 'data-account-test': a.id });
  test.addEventListener('click', async () => {
    test.disabled = true;
    result.textContent = 'Testing…';
    try {
      const r = await rpc('accounts.test', { account_id: a.id });
      results.set(a.id, r.success ? 'Answered' : `Failed: ${r.error}`);
      reload();
    } catch (e) { result.textContent = ''; test.disabled = false; showError(errorText(e)); }
  });
  const reset = el('button', { type: 'button', text: 'Reset', 'data-account-reset': a.id });
  reset.addEventListener('click', () => {
    rpc('accounts.reset', { account_id: a.id }).then(reload).catch((e) => showError(errorText(e)));
  });
  return el('td', {}, test, reset, result);
}

function budgetControl(a, reload, showError) {
  const input = el('input', { type: 'number', min: '0', step: '1', size: '8', value: String(a.monthly_budget_cents), 'data-budget-input': a.id,
    'aria-label': `Monthly budget of ${a.id} (cents)` });
  const save = el('button', { type: 'button', text: 'Set budget', 'data-budget-save': a.id });
  save.addEventListener('click', () => {
    const value = Number(input.value);
    if (!Number.isSafeInteger(value) || value < 0) { showError('The budget is a whole number of cents, 0 or more'); return; }
    rpc('accounts.update_budget', { account_id: a.id, monthly_budget_cents: value })
      .then(() => { showError(''); reload(); }).catch((e) => showError(errorText(e)));
  });
  return el('td', {}, input, save);
}

function addForm(reload, showError) {
  const id = el('input', { id: 'account-id', placeholder: 'Account id', required: '' });
  const type = el('select', { id: 'account-type', 'aria-label': 'Account kind' }, el('option', { value: 'api_key', text: 'API key' }), el('option', { value: 'oauth', text: 'OAuth token' }));
  const key = el('input', { id: 'account-key', type: 'password', placeholder: 'Key', autocomplete: 'off', required: '' });
  const budget = el('input', { id: 'account-budget', type: 'number', min: '0', step: '1', value: '5000' });
  const priority = el('input', { id: 'account-priority', type: 'number', min: '0', step: '1', value: '1' });
  const form = el('form', { id: 'account-add-form', class: 'inline' }, id, type, key,
    el('label', { for: 'account-budget' }, 'Monthly budget (cents) ', budget),
    el('label', { for: 'account-priority' }, 'Priority (lower is tried first) ', priority),
    el('button', { id: 'account-add-submit', type: 'submit', text: 'Add account' }));
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const params = { id: id.value, type: type.value, key: key.value, monthly_budget_cents: Number(budget.value), priority: Number(priority.value) };
    key.value = '';
    try {
      await rpc('accounts.add', params);
      form.reset();
      // What an earlier attempt was refused for no longer holds.
      showError('');
      reload();
    } catch (err) { showError(errorText(err)); }
  });
  return form;
}

export function accountsView() {
  const error = el('p', { id: 'accounts-error', class: 'error', role: 'alert' });
  const showError = (t) => { error.textContent = t; };
  const total = el('p', { id: 'accounts-total' });
  const body = el('tbody', { id: 'accounts-body' });
  const admin = atLeast('admin');
  const results = new Map();
  const load = async () => {
    try {
      const summary = await rpc('accounts.budget_summary');
      total.textContent = `Spent ${cents(summary.total_spent_cents)} of ${cents(summary.total_budget_cents)}`;
      total.dataset.totalBudget = String(summary.total_budget_cents);
      if (!admin) {
        body.replaceChildren(...summary.accounts.map((a) => el('tr', { 'data-account-row': a.id },
          el('td', { text: a.id }), el('td', { text: a.auth_method }), el('td', { text: cents(a.monthly_budget_cents) }),
          el('td', { text: cents(a.spent_this_month) }), el('td', { text: health({ ...a, is_available: true }), 'data-account-health': a.id }))));
        return;
      }
      const { accounts } = await rpc('accounts.list');
      body.replaceChildren(...accounts.map((a) => el('tr', { 'data-account-row': a.id },
        el('td', { text: a.id }), el('td', { text: a.label }), el('td', { text: a.email || '—', 'data-account-email': a.id }),
        el('td', { text: a.auth_method }), el('td', { text: cents(a.spent_this_month) }),
        el('td', { text: health(a), 'data-account-health': a.id }),
        budgetControl(a, load, showError), actions(a, load, showError, results))));
    } catch (e) { showError(errorText(e)); }
  };
  load();
  const head = admin ? ['Id', 'Label', 'E-mail', 'Kind', 'Spent', 'Health', 'Budget (cents)', 'Check'] : ['Id', 'Kind', 'Budget', 'Spent', 'Health'];
  return page(el('h2', { text: 'Accounts' }), admin ? addForm(load, showError) : el('span'), error, total,
    el('table', { id: 'accounts-table', class: 'grid' }, el('thead', {}, el('tr', {}, ...head.map((h) => el('th', { text: h })))), body));
}

// Security and audit (administrators): each agent's rights, sandbox and contract, the sign-ins
// and administrative edits of users.db, and the merged audit trail (security, evolution,
// redaction), newest first, a page at a time.
import { el, page, rpc, errorText, timeText } from './core.js';

const PAGE = 50;
const yes = (b) => (b ? 'yes' : 'no');
const grid = (id, head, body) => el('table', { id, class: 'grid' },
  el('thead', {}, el('tr', {}, ...head.map((h) => el('th', { text: h })))), body);

// The fields of an audit record beside those with a column of their own, one "name value" pair
// each, nested objects by their dotted names: readable, and as narrow as the page.
const COLUMNS = ['timestamp', 'ts', 'event_type', 'event', 'agent_id'];
function recordFields(record) {
  const pairs = [];
  const walk = (obj, prefix) => {
    for (const [k, v] of Object.entries(obj)) {
      const name = prefix ? `${prefix}.${k}` : k;
      if (!prefix && COLUMNS.includes(k)) continue;
      if (v && typeof v === 'object' && !Array.isArray(v)) walk(v, name);
      else pairs.push([name, Array.isArray(v) ? v.map((x) => (typeof x === 'object' ? JSON.stringify(x) : String(x))).join(', ') : String(v)]);
    }
  };
  walk(record, '');
  const list = el('dl', { class: 'audit-fields' });
  for (const [k, v] of pairs) list.append(el('div', {}, el('dt', { text: k }), el('dd', { text: v })));
  return list;
}

export function securityView() {
  const error = el('p', { id: 'security-error', class: 'error', role: 'alert' });
  const agents = el('tbody', { id: 'security-agents' });
  const log = el('tbody', { id: 'audit-log' });
  const where = el('span', { id: 'audit-page', class: 'muted' });
  const newer = el('button', { id: 'audit-newer', type: 'button', text: 'Newer' });
  const older = el('button', { id: 'audit-older', type: 'button', text: 'Older' });
  const source = el('select', { id: 'audit-source', 'aria-label': 'Audit trail' }, ...['', 'security', 'evolution', 'redaction'].map((v) => el('option', { value: v, text: v || 'all trails' })));
  let offset = 0;
  const loadLog = async () => {
    try {
      const params = { limit: PAGE, offset };
      if (source.value) params.source = source.value;
      const r = await rpc('audit.unified_log', params);
      log.replaceChildren(...r.entries.map((e) => {
        let record = null;
        try { record = JSON.parse(e.line); } catch { /* a damaged line is shown as it stands */ }
        const ok = record && typeof record === 'object' && !Array.isArray(record);
        const shown = ok ? recordFields(record) : el('span', { class: 'audit-raw', text: e.line });
        return el('tr', { 'data-audit-source': e.source },
          el('td', {}, timeText(e.timestamp)), el('td', { text: e.source }), el('td', { text: String((ok && (record.event_type || record.event)) || '') }),
          el('td', { text: String((ok && record.agent_id) || '') }), el('td', {}, shown));
      }));
      where.textContent = r.entries.length ? `${offset + 1}–${offset + r.entries.length}` : 'nothing recorded';
      newer.disabled = offset === 0;
      older.disabled = !r.more;
    } catch (e) { error.textContent = errorText(e); }
  };
  newer.addEventListener('click', () => { offset = Math.max(0, offset - PAGE); loadLog(); });
  older.addEventListener('click', () => { offset += PAGE; loadLog(); });
  source.addEventListener('change', () => { offset = 0; loadLog(); });
  rpc('security.status').then((s) => {
    agents.replaceChildren(...s.agents.map((a) => el('tr', { 'data-security-agent': a.agent_id },
      el('td', { text: a.name }), el('td', { text: a.role }), el('td', { text: a.status }),
      el('td', { text: Object.entries(a.permissions).filter(([k, v]) => v === true).map(([k]) => k).join(', ') || 'none' }),
      el('td', { text: yes(a.sandbox.sandbox_enabled) }),
      el('td', { text: a.contract.in_force ? `${a.contract.must_not} must-not, ${a.contract.must_always} must-always` : `not in force: ${a.contract.problem}` }))));
  }).catch((e) => { error.textContent = errorText(e); });
  loadLog();

  // Who signed in and who changed what: the users.db audit log, which a gateway writes at each
  // sign-in, password change and administrative edit.
  const users = new Map();
  const actions = el('tbody', { id: 'user-audit-log' });
  const actionsWhere = el('span', { id: 'user-audit-page', class: 'muted' });
  const actionsNewer = el('button', { id: 'user-audit-newer', type: 'button', text: 'Newer' });
  const actionsOlder = el('button', { id: 'user-audit-older', type: 'button', text: 'Older' });
  let actionsOffset = 0;
  const loadActions = async () => {
    try {
      const r = await rpc('users.audit_log', { limit: PAGE + 1, offset: actionsOffset });
      const rows = r.entries.slice(0, PAGE);
      actions.replaceChildren(...rows.map((e) => el('tr', { 'data-user-audit': e.action },
        el('td', {}, timeText(e.timestamp)), el('td', { text: users.get(e.user_id) || e.user_id || '' }),
        el('td', { text: e.action }), el('td', { text: [e.target, e.detail].filter(Boolean).join(', ') }), el('td', { text: e.ip || '' }))));
      actionsWhere.textContent = rows.length ? `${actionsOffset + 1}–${actionsOffset + rows.length}` : 'nothing recorded';
      actionsNewer.disabled = actionsOffset === 0;
      actionsOlder.disabled = r.entries.length <= PAGE;
    } catch (e) { error.textContent = errorText(e); }
  };
  actionsNewer.addEventListener('click', () => { actionsOffset = Math.max(0, actionsOffset - PAGE); loadActions(); });
  actionsOlder.addEventListener('click', () => { actionsOffset += PAGE; loadActions(); });
  rpc('users.list').then((r) => { for (const u of r.users || []) users.set(u.id, u.email); }).catch(() => {}).finally(loadActions);

  return page(el('h2', { text: 'Security and audit' }), error,
    el('h3', { text: 'Agents' }), grid('security-table', ['Agent', 'Role', 'Status', 'Rights', 'Sandbox', 'Contract'], agents),
    el('h3', { text: 'Sign-ins and administrative edits' }), el('div', { class: 'toolbar' }, actionsNewer, actionsOlder, actionsWhere),
    grid('user-audit-table', ['Time', 'User', 'Action', 'Target', 'Address'], actions),
    el('h3', { text: 'Audit trail' }), el('div', { class: 'toolbar' }, source, newer, older, where),
    grid('audit-table', ['Time', 'Trail', 'Event', 'Agent', 'Record'], log));
}

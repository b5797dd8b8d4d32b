// The redaction pipeline (managers): whether it runs, its vault and rules, the force-override, and
// the newest audit records (tokens only, never the values behind them).
import { el, page, rpc, errorText } from './core.js';

export function redactionView() {
  const error = el('p', { id: 'redaction-error', class: 'error', role: 'alert' });
  const state = el('dl', { id: 'redaction-state', class: 'settings' });
  const audit = el('tbody', { id: 'redaction-audit' });
  Promise.all([rpc('redaction.policy_status'), rpc('redaction.stats'), rpc('redaction.override_status')]).then(([p, s, o]) => {
    const rows = p.running
      ? { Redaction: 'running', Rules: p.rule_count, 'Vault TTL (hours)': p.vault_ttl_hours, 'Purge after expiry (days)': p.purge_after_expire_days,
        'Vault entries': JSON.stringify(s.vault), 'Force-override': o.active ? (o.banner || 'active') : 'off' }
      : { Redaction: p.config_enabled ? 'enabled in config.toml but not running' : 'off (not enabled in config.toml)' };
    state.replaceChildren(...Object.entries(rows).flatMap(([k, v]) => [el('dt', { text: k }), el('dd', { text: String(v) })]));
  }).catch((e) => { error.textContent = errorText(e); });
  rpc('redaction.recent_audit', { limit: 100 }).then((r) => {
    audit.replaceChildren(...r.entries.map((e) => el('tr', {},
      el('td', { text: e.ts || '' }), el('td', { text: e.event || '' }), el('td', { text: e.agent_id || '' }),
      el('td', { text: e.token || '' }), el('td', { class: 'muted', text: JSON.stringify(e) }))));
  }).catch((e) => { error.textContent = errorText(e); });
  return page(el('h2', { text: 'Redaction' }), error, state, el('h3', { text: 'Recent audit' }),
    el('table', { id: 'redaction-audit-table', class: 'grid' },
      el('thead', {}, el('tr', {}, ...['Time', 'Event', 'Agent', 'Token', 'Record'].map((t) => el('th', { text: t })))), audit));
}

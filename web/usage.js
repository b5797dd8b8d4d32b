// Usage and costs: this month's spend (the figure the agent list shows), the period's requests,
// tokens and cost per agent, the prompt cache's savings and the daily conversations. Everyone sees
// the month's totals of the agents they may see; managers see the whole installation and the rest.
import { el, page, rpc, errorText, atLeast } from './core.js';

const cents = (n) => `$${(Number(n || 0) / 100).toFixed(2)}`;
const millicents = (n) => `$${(Number(n || 0) / 100000).toFixed(4)}`;
const grid = (id, head, body) => el('table', { id, class: 'grid' },
  el('thead', {}, el('tr', {}, ...head.map((h) => el('th', { text: h })))), body);

export function usageView() {
  const error = el('p', { id: 'usage-error', class: 'error', role: 'alert' });
  const spent = el('strong', { id: 'usage-spent' });
  const requests = el('strong', { id: 'usage-requests' });
  const tokens = el('span', { id: 'usage-tokens' });
  const content = [el('h2', { text: 'Usage' }), error,
    el('p', {}, 'This month\'s spend: ', spent, ' · model calls this month: ', requests, ' · ', tokens)];
  rpc('billing.usage').then((u) => {
    spent.textContent = cents(u.spent_this_month_cents);
    requests.textContent = String(u.requests);
    tokens.textContent = `${u.input_tokens} input and ${u.output_tokens} output tokens`;
  }).catch((e) => { error.textContent = errorText(e); });
  if (atLeast('manager')) {
    const agents = el('tbody', { id: 'usage-agents' });
    const period = el('select', { id: 'usage-period', 'aria-label': 'Period' }, ...['month', 'week', 'day'].map((v) => el('option', { value: v, text: `last ${v}` })));
    const savings = el('p', { id: 'usage-savings' });
    const days = el('tbody', { id: 'usage-days' });
    const load = () => rpc('analytics.summary', { period: period.value }).then((s) => {
      agents.replaceChildren(...s.agents.map((a) => el('tr', { 'data-usage-agent': a.agent_id },
        el('td', { text: a.agent_id }), el('td', { text: String(a.total_requests) }),
        el('td', { text: String(a.total_input_tokens + a.total_cache_read_tokens + a.total_cache_creation_tokens) }),
        el('td', { text: String(a.total_output_tokens) }), el('td', { text: millicents(a.total_cost_millicents) }),
        el('td', { text: a.cache_health }))));
    }).catch((e) => { error.textContent = errorText(e); });
    period.addEventListener('change', load);
    load();
    rpc('analytics.cost_savings').then((c) => {
      savings.textContent = `The prompt cache saved ${millicents(c.cache_savings_millicents)} this month (${c.savings_percent.toFixed(1)}% of ${millicents(c.cost_without_cache_millicents)}).`;
    }).catch((e) => { error.textContent = errorText(e); });
    rpc('analytics.conversations').then((c) => {
      days.replaceChildren(...c.days.map((d) => el('tr', { 'data-usage-day': d.date },
        el('td', { text: d.date }), el('td', { text: String(d.conversations) }), el('td', { text: String(d.messages) }))));
    }).catch((e) => { error.textContent = errorText(e); });
    content.push(el('h3', { text: 'Per agent' }), period,
      grid('usage-agent-table', ['Agent', 'Calls', 'Input tokens', 'Output tokens', 'Estimated cost', 'Cache'], agents),
      savings, el('h3', { text: 'Conversations per day (last 30 days)' }),
      grid('usage-day-table', ['Day', 'Conversations', 'Messages from people'], days));
  }
  return page(...content);
}

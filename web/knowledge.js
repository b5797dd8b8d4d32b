// What an agent knows, page by page: its memories and key facts, its wiki (a page tree by
// directory, the reader, search, lint and counts), the trust audit of its wiki pages with the
// administrators' override, and the shared wiki. Every answer is shown through text nodes.
import { el, page, rpc, errorText, atLeast, timeText } from './core.js';
import { renderPage } from './markdown.js';

// Trust to two places; the answers keep the exact value.
export function trustText(t) { return typeof t === 'number' ? t.toFixed(2) : '—'; }

function back(id) { return el('a', { href: `/agents/${id}`, 'data-link': '', text: `← ${id}` }); }

function table(id, heads, rows) {
  const t = el('table', { id, class: 'grid' }, el('tr', {}, ...heads.map((h) => el('th', { text: h }))));
  for (const cells of rows) t.append(el('tr', {}, ...cells.map((c) => (c instanceof Node ? el('td', {}, c) : el('td', { text: String(c ?? '') })))));
  return t;
}

// ---- memories ----------------------------------------------------------------------------------

export function memoryView(id) {
  const error = el('p', { id: 'memory-error', class: 'error', role: 'alert' });
  const results = el('div', { id: 'memory-results' });
  const facts = el('div', { id: 'memory-facts' });
  const query = el('input', { id: 'memory-query', type: 'search', placeholder: 'Search memories', required: '' });
  const form = el('form', { id: 'memory-search', class: 'inline' }, query, el('button', { type: 'submit', text: 'Search' }));
  const showEntries = (title, entries) => {
    results.replaceChildren(el('h3', { text: title }),
      entries.length ? table('memory-table', ['Time', 'Content', 'Tags'], entries.map((e) => [timeText(e.timestamp), e.content, (e.tags || []).join(', ')]))
        : el('p', { class: 'muted', text: 'No memories.' }));
  };
  const run = async (method, params, title) => {
    error.textContent = '';
    try { showEntries(title, (await rpc(method, { agent_id: id, ...params })).entries || []); } catch (e) { error.textContent = errorText(e); }
  };
  form.addEventListener('submit', (e) => { e.preventDefault(); run('memory.search', { query: query.value }, `Memories matching “${query.value}”`); });
  const newest = el('button', { id: 'memory-newest', type: 'button', text: 'Newest' });
  newest.addEventListener('click', () => run('memory.browse', {}, 'Newest memories'));
  run('memory.browse', {}, 'Newest memories');
  (async () => {
    try {
      const rows = (await rpc('memory.key_facts', { agent_id: id })).entries || [];
      facts.replaceChildren(el('h3', { text: 'Key facts' }),
        rows.length ? table('facts-table', ['Time', 'Fact', 'Channel', 'Chat'], rows.map((f) => [timeText(f.timestamp), f.fact, f.channel, f.chat_id]))
          : el('p', { class: 'muted', text: 'No key facts.' }));
    } catch (e) { error.textContent = errorText(e); }
  })();
  return page(back(id), el('h2', { text: `Memory of ${id}` }), error, el('div', { class: 'toolbar' }, form, newest), results, facts);
}

// ---- a wiki: tree, reader, search ----------------------------------------------------------------

function dirOf(path) { const at = path.lastIndexOf('/'); return at < 0 ? 'root' : path.slice(0, at); }

// The wiki browser shared by an agent's wiki and the shared wiki. `api` names the methods and
// the params every call carries.
function wikiBrowser(api, prefix) {
  const error = el('p', { id: `${prefix}-error`, class: 'error', role: 'alert' });
  const tree = el('nav', { id: `${prefix}-tree`, class: 'wiki-tree' });
  const reader = el('article', { id: `${prefix}-reader`, class: 'wiki-reader' });
  const hits = el('div', { id: `${prefix}-hits` });
  const fail = (e) => { error.textContent = errorText(e); };
  const open = async (path) => {
    error.textContent = '';
    try {
      const r = await rpc(api.read, { ...api.params, page_path: path });
      reader.replaceChildren(el('h3', { class: 'wiki-path', text: r.path }), renderPage(r.content, { path: r.path, openPage: open }));
    } catch (e) { fail(e); }
  };
  const pageLink = (path, text) => {
    const a = el('a', { href: '#', 'data-page': path, text });
    a.addEventListener('click', (e) => { e.preventDefault(); open(path); });
    return a;
  };
  const loadTree = async () => {
    try {
      const r = await rpc(api.pages, api.params);
      if (!r.exists) { tree.replaceChildren(el('p', { class: 'muted', text: 'This wiki has no directory yet.' })); return; }
      const groups = new Map();
      for (const p of r.pages) { const d = dirOf(p.path); if (!groups.has(d)) groups.set(d, []); groups.get(d).push(p); }
      tree.replaceChildren(...[...groups.keys()].sort().map((d) => el('details', { open: '' }, el('summary', { text: d }),
        el('ul', {}, ...groups.get(d).map((p) => el('li', {}, pageLink(p.path, p.title || p.path)))))));
      if (!r.pages.length) tree.append(el('p', { class: 'muted', text: 'No pages.' }));
    } catch (e) { fail(e); }
  };
  const query = el('input', { id: `${prefix}-query`, type: 'search', placeholder: 'Search the wiki', required: '' });
  const form = el('form', { id: `${prefix}-search`, class: 'inline' }, query, el('button', { type: 'submit', text: 'Search' }));
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    error.textContent = '';
    try {
      const r = await rpc(api.search, { ...api.params, query: query.value });
      hits.replaceChildren(r.hits.length
        ? table(`${prefix}-hit-table`, ['Page', 'Trust', 'Source', 'Context'], r.hits.map((h) => [
          pageLink(h.path, h.title || h.path), trustText(h.trust), h.source_type, (h.context_lines || []).join('\n')]))
        : el('p', { class: 'muted', text: 'No hits.' }));
    } catch (err) { fail(err); }
  });
  loadTree();
  return { error, form, hits, tree, reader, open };
}

function statsList(s) {
  const out = el('dl', { class: 'settings' }, el('dt', { text: 'Pages' }), el('dd', { text: String(s.total_pages ?? 0) }));
  for (const [k, v] of Object.entries(s.by_directory || {})) out.append(el('dt', { text: k }), el('dd', { text: String(v) }));
  for (const [k, v] of Object.entries(s.by_author || {})) out.append(el('dt', { text: `by ${k}` }), el('dd', { text: String(v) }));
  return out;
}

export function wikiView(id) {
  const w = wikiBrowser({ pages: 'wiki.pages', read: 'wiki.read', search: 'wiki.search', params: { agent_id: id } }, 'wiki');
  const lint = el('div', { id: 'wiki-lint' });
  const stats = el('div', { id: 'wiki-stats' });
  const lintButton = el('button', { id: 'wiki-lint-run', type: 'button', text: 'Lint' });
  lintButton.addEventListener('click', async () => {
    try {
      const r = await rpc('wiki.lint', { agent_id: id });
      const list = (title, items, cls) => el('section', { class: cls }, el('h4', { text: `${title} (${items.length})` }),
        el('ul', {}, ...items.map((t) => el('li', { text: t }))));
      lint.replaceChildren(el('p', { id: 'wiki-lint-healthy', text: r.healthy ? 'Healthy' : 'Problems found' }),
        list('Orphan pages', r.orphan_pages || [], 'lint-orphans'),
        list('Broken links', (r.broken_links || []).map(([a, b]) => `${a} → ${b}`), 'lint-broken'),
        list('Stale pages', r.stale_pages || [], 'lint-stale'));
    } catch (e) { w.error.textContent = errorText(e); }
  });
  rpc('wiki.stats', { agent_id: id }).then((s) => stats.replaceChildren(statsList(s))).catch((e) => { w.error.textContent = errorText(e); });
  return page(back(id), el('h2', { text: `Wiki of ${id}` }), w.error,
    el('div', { class: 'toolbar' }, w.form, lintButton), w.hits, lint,
    el('div', { class: 'wiki-layout' }, el('div', {}, w.tree, stats), w.reader));
}

export function sharedWikiView() {
  const w = wikiBrowser({ pages: 'shared_wiki.pages', read: 'shared_wiki.read', search: 'shared_wiki.search', params: {} }, 'shared');
  const stats = el('div', { id: 'shared-stats' });
  rpc('shared_wiki.stats').then((s) => stats.replaceChildren(statsList(s))).catch((e) => { w.error.textContent = errorText(e); });
  return page(el('h2', { text: 'Shared wiki' }), w.error, el('div', { class: 'toolbar' }, w.form), w.hits,
    el('div', { class: 'wiki-layout' }, el('div', {}, w.tree, stats), w.reader));
}

// ---- trust -------------------------------------------------------------------------------------

export function trustView() {
  const error = el('p', { id: 'trust-error', class: 'error', role: 'alert' });
  const agent = el('input', { id: 'trust-agent', placeholder: 'Agent id', required: '', pattern: '[a-z0-9-]{1,64}' });
  const maxTrust = el('input', { id: 'trust-max', 'aria-label': 'Highest trust shown', type: 'number', min: '0', max: '1', step: '0.05', value: '0.3' });
  const pick = el('form', { id: 'trust-pick', class: 'inline' }, agent, maxTrust, el('button', { type: 'submit', text: 'Audit' }));
  const rows = el('div', { id: 'trust-rows' });
  const history = el('div', { id: 'trust-history' });
  const note = el('p', { id: 'trust-note', class: 'muted' });
  const showHistory = async (path) => {
    try {
      const r = await rpc('wiki.trust_history', { agent_id: agent.value, page_path: path });
      history.replaceChildren(el('h3', { text: `History of ${path}` }), table('trust-history-table', ['Time', 'Old', 'New', 'Kind', 'Trigger'],
        r.rows.map((h) => [h.ts, trustText(h.old_trust), trustText(h.new_trust), h.signal_kind, h.trigger])));
    } catch (e) { error.textContent = errorText(e); }
  };
  const audit = async () => {
    error.textContent = '';
    try {
      const r = await rpc('wiki.trust_audit', { agent_id: agent.value, max_trust: Number(maxTrust.value), limit: 200 });
      note.textContent = r.note || '';
      rows.replaceChildren(table('trust-table', ['Page', 'Trust', 'Citations', 'Errors', 'Successes', 'Locked', 'Not injected', ''],
        r.rows.map((t) => {
          const h = el('button', { type: 'button', class: 'trust-history-open', text: 'History' });
          h.addEventListener('click', () => showHistory(t.page_path));
          return [t.page_path, trustText(t.trust), t.citation_count, t.error_signal_count, t.success_signal_count,
            t.locked ? 'yes' : 'no', t.do_not_inject ? 'yes' : 'no', h];
        })));
    } catch (e) { error.textContent = errorText(e); }
  };
  pick.addEventListener('submit', (e) => { e.preventDefault(); audit(); });
  const content = [el('h2', { text: 'Wiki trust' }), error, pick, note, rows, history];
  if (atLeast('admin')) {
    const path = el('input', { id: 'override-page', placeholder: 'entities/page.md', required: '' });
    const value = el('input', { id: 'override-trust', 'aria-label': 'Trust (0 to 1)', type: 'number', min: '0', max: '1', step: '0.01', required: '' });
    const lock = el('input', { id: 'override-lock', type: 'checkbox' });
    const dni = el('select', { id: 'override-dni', 'aria-label': 'Do not inject' }, el('option', { value: '', text: 'keep do-not-inject' }),
      el('option', { value: 'true', text: 'do not inject' }), el('option', { value: 'false', text: 'inject' }));
    const reason = el('input', { id: 'override-reason', placeholder: 'Reason', maxlength: '512' });
    const form = el('form', { id: 'trust-override', class: 'inline' }, path, value, el('label', {}, lock, document.createTextNode(' lock')),
      dni, reason, el('button', { type: 'submit', text: 'Set trust' }));
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      error.textContent = '';
      const params = { agent_id: agent.value, page_path: path.value, trust: Number(value.value), lock: lock.checked };
      if (dni.value) params.do_not_inject = dni.value === 'true';
      if (reason.value) params.reason = reason.value;
      try { await rpc('wiki.trust_override', params); await audit(); } catch (err) { error.textContent = errorText(err); }
    });
    content.push(el('h3', { text: 'Set a page’s trust' }), form);
  }
  return page(...content);
}

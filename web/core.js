// What every page of the dashboard shares: the session kept in the browser, token refresh, the
// one WebSocket of the tab with its connect handshake, rpc() over it, the header with the
// navigation the user's role allows, and the el() helper that puts server text in as text only.

const REFRESH_MARGIN_MS = 60_000;
// Browsers keep a timer's delay in 32 bits and run a longer one at once; a token that lasts
// longer than this (about 24 days) is renewed when it comes round, early but harmlessly.
const MAX_TIMER_MS = 2 ** 31 - 1;

// The session outlives a reload and is shared by the tabs of this browser: each tab signing in
// on its own would spend sign-in attempts. Only tokens and the user's public profile are kept,
// never the password.
export const session = {
  get access() { return localStorage.getItem('access_token'); },
  get refresh() { return localStorage.getItem('refresh_token'); },
  get user() { const u = localStorage.getItem('user'); return u ? JSON.parse(u) : null; },
  store(access, refresh, user) {
    localStorage.setItem('access_token', access);
    if (refresh) localStorage.setItem('refresh_token', refresh);
    if (user) localStorage.setItem('user', JSON.stringify(user));
  },
  clear() { for (const k of ['access_token', 'refresh_token', 'user']) localStorage.removeItem(k); },
};

// Shown once on the sign-in view, for example why the user was sent there.
export const notice = { login: '' };
// Seconds since the epoch at which a JWT expires, read from its payload.
export function expiry(token) {
  try {
    const part = token.split('.')[1].replace(/-/g, '+').replace(/_/g, '/');
    return JSON.parse(atob(part)).exp || 0;
  } catch { return 0; }
}

// "usage-agent-table" reads "Usage agent table"; a table without an id is just "Table".
function tableName(id) {
  if (!id) return 'Table';
  const words = id.replace(/[-_]+/g, ' ').trim();
  const named = /\btable$/.test(words) ? words : `${words} table`;
  return named.charAt(0).toUpperCase() + named.slice(1);
}

export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'text') node.textContent = v;
    else node.setAttribute(k, v);
  }
  for (const c of children) node.append(c);
  // A column of buttons has no heading of its own: screen readers still read one.
  if (tag === 'th' && !node.textContent) node.append(el('span', { class: 'sr-only', text: 'Actions' }));
  // A field that shows only a placeholder is named by it (a placeholder is no accessible name).
  if ((tag === 'input' || tag === 'textarea') && attrs.placeholder && !attrs['aria-label']) node.setAttribute('aria-label', attrs.placeholder);
  // On a phone a wide table scrolls sideways in its own box: the keyboard reaches it there, and
  // a screen reader names it.
  if (tag === 'table' && /\bgrid\b/.test(attrs.class || '')) {
    if (!attrs.tabindex) node.setAttribute('tabindex', '0');
    if (!attrs['aria-label'] && !attrs['aria-labelledby']) node.setAttribute('aria-label', tableName(attrs.id));
  }
  return node;
}

let refreshTimer = null;
// No renewal is due any more (the session ended, here or in another tab).
export function stopRefresh() { clearTimeout(refreshTimer); }
export function scheduleRefresh() {
  clearTimeout(refreshTimer);
  const token = session.access;
  if (!token || !session.refresh) return;
  const wait = Math.min(Math.max(expiry(token) * 1000 - Date.now() - REFRESH_MARGIN_MS, 1000), MAX_TIMER_MS);
  refreshTimer = setTimeout(refreshNow, wait);
}

// Gets a new access token with the refresh token: true when it did, false when the session is
// over (signed out with a notice), null when the gateway could not be reached (tried again).
export async function refreshNow() {
  clearTimeout(refreshTimer);
  if (!session.refresh) return false;
  const res = await fetch('/api/refresh', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ refresh_token: session.refresh }),
  }).catch(() => null);
  if (res && res.ok) {
    const body = await res.json();
    session.store(body.access_token);
    scheduleRefresh();
    return true;
  }
  if (res && res.status === 401) {
    signOut('Your session has expired. Please sign in again.');
    return false;
  }
  refreshTimer = setTimeout(refreshNow, 10_000);
  return null;
}

export function signOut(text = '') {
  clearTimeout(refreshTimer);
  socket.stop();
  session.clear();
  notice.login = text;
  navigate('/login');
}

// One socket per tab, reconnecting while signed in.
export const socket = {
  ws: null,
  state: 'disconnected',
  nextId: 1,
  listeners: new Set(),
  pending: new Map(),
  retry: null,
  refused: 0,
  setState(s) { this.state = s; for (const f of this.listeners) f({ kind: 'state', state: s }); },
  start() {
    if (this.ws || !session.access) return;
    clearTimeout(this.retry);
    this.setState('connecting');
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const ws = new WebSocket(`${scheme}//${location.host}/ws`);
    this.ws = ws;
    ws.addEventListener('open', () => this.send('connect', { jwt: session.access }));
    ws.addEventListener('message', (e) => this.receive(JSON.parse(e.data)));
    ws.addEventListener('close', () => {
      this.ws = null;
      for (const waiter of [...this.pending.values()]) waiter.reject(new Error('The connection to the gateway was lost.'));
      this.pending.clear();
      this.setState('disconnected');
      if (session.access) this.retry = setTimeout(() => this.start(), 2000);
    });
  },
  stop() { clearTimeout(this.retry); const ws = this.ws; this.ws = null; if (ws) ws.close(); },
  send(method, params) {
    const id = String(this.nextId++);
    this.ws.send(JSON.stringify({ type: 'req', id, method, params }));
    return id;
  },
  receive(frame) {
    if (frame.type === 'res' && this.state === 'connecting') {
      if (frame.ok) {
        this.refused = 0;
        this.setState('connected');
        this.send('logs.subscribe', { filter: '*' });
      } else {
        for (const f of this.listeners) f({ kind: 'error', message: String(frame.error) });
        // A refused token (run out while the tab slept, or signed with a key the gateway no
        // longer has) is renewed once before the next attempt; a session that cannot be renewed
        // ends at the sign-in view.
        this.refused += 1;
        if (this.refused === 1) refreshNow();
      }
      return;
    }
    if (frame.type === 'res' && this.pending.has(frame.id)) {
      const waiter = this.pending.get(frame.id);
      if (frame.ok) waiter.resolve(frame.payload);
      else waiter.reject(new Error(String(frame.error)));
      return;
    }
    for (const f of this.listeners) f({ kind: 'frame', frame });
  },
};

// Each render starts a new view; listeners of an older one remove themselves.
export const view = { generation: 0 };
export function listen(onEvent) {
  const generation = view.generation;
  const listener = (ev) => {
    if (generation !== view.generation) { socket.listeners.delete(listener); return; }
    onEvent(ev);
  };
  socket.listeners.add(listener);
}

// Pages move with navigate(); the shell renders the page of the new path.
export function navigate(path) {
  history.pushState(null, '', path);
  window.dispatchEvent(new Event('vellomar:navigate'));
}

const ROLE_RANK = { admin: 3, manager: 2, employee: 1 };
// The signed-in user's role is at least `role`. The gateway checks every request itself; this
// only decides which controls a page offers.
export function atLeast(role) {
  const user = session.user || {};
  return (ROLE_RANK[user.role] || 0) >= ROLE_RANK[role];
}

// The least role each page is for; every other page is everyone's. The navigation offers a page
// only to those it is for, and one opened by its address says whose it is rather than showing
// forms the gateway would refuse.
export const PAGE_ROLES = {
  '/accounts': 'manager', '/wiki/trust': 'manager', '/redaction': 'manager',
  '/agents/new': 'admin', '/channels': 'admin', '/mcp': 'admin', '/mcp/oauth': 'admin', '/users': 'admin',
  '/cron': 'admin', '/autopilot': 'admin', '/system': 'admin', '/security': 'admin', '/odoo': 'admin',
};
export const mayOpen = (path) => !PAGE_ROLES[path] || atLeast(PAGE_ROLES[path]);

const LEVEL_RANK = { viewer: 1, operator: 2, owner: 3 };
// The caller's access to each agent, as a function of the agent's name: administrators own every
// agent, anyone else has what they were bound to (viewer when nothing is known).
export async function accessLevels() {
  if (atLeast('admin')) return () => 'owner';
  let bound = [];
  try { bound = (await rpc('users.me')).agents || []; } catch { /* nothing known: viewer everywhere */ }
  return (agent) => (bound.find((b) => b.agent_name === agent) || { access_level: 'viewer' }).access_level;
}
export const levelAtLeast = (level, wanted) => (LEVEL_RANK[level] || 0) >= LEVEL_RANK[wanted];

// The pages people use every day stand in the bar; the administration pages fold into one menu,
// so the bar fits a 1024 px window.
export function header() {
  const state = el('span', { id: 'conn-state', class: 'state', 'data-state': socket.state, text: socket.state });
  const links = [['/', 'Logs', 'nav-logs'], ['/chat', 'Chat', 'nav-chat'], ['/agents', 'Agents', 'nav-agents'], ['/tasks', 'Tasks', 'nav-tasks'],
    ['/skills', 'Skills', 'nav-skills'], ['/models', 'Models', 'nav-models'], ['/shared-wiki', 'Shared wiki', 'nav-shared-wiki']];
  const admin = [['/accounts', 'Accounts', 'nav-accounts'], ['/wiki/trust', 'Wiki trust', 'nav-wiki-trust'],
    ['/channels', 'Channels', 'nav-channels'], ['/mcp', 'MCP', 'nav-mcp'], ['/users', 'Users', 'nav-users'],
    ['/usage', 'Usage', 'nav-usage'], ['/partner', 'Partner', 'nav-partner'], ['/redaction', 'Redaction', 'nav-redaction'],
    ['/cron', 'Cron', 'nav-cron'], ['/autopilot', 'Autopilot', 'nav-autopilot'], ['/system', 'System', 'nav-system'],
    ['/security', 'Security', 'nav-security'], ['/odoo', 'Odoo', 'nav-odoo']].filter(([href]) => mayOpen(href));
  const link = ([href, text, id]) => {
    const a = el('a', { href, id, 'data-link': '', text });
    if (href === location.pathname) a.setAttribute('aria-current', 'page');
    return a;
  };
  const more = el('details', { id: 'nav-more', class: 'nav-more' },
    el('summary', { id: 'nav-more-toggle', text: atLeast('manager') ? 'Manage' : 'More' }),
    el('div', { class: 'nav-menu' }, ...admin.map(link)));
  if (admin.some(([href]) => href === location.pathname)) more.querySelector('summary').classList.add('current');
  const nav = el('nav', { id: 'nav', 'aria-label': 'Pages' }, ...links.map(link), more, link(['/settings', 'Settings', 'nav-settings']));
  // A choice made, or a click elsewhere, folds the menu again.
  more.addEventListener('click', (e) => { if (e.target.closest('a')) more.open = false; });
  const fold = (e) => {
    if (!more.isConnected) document.removeEventListener('click', fold);
    else if (!more.contains(e.target)) more.open = false;
  };
  document.addEventListener('click', fold);
  // Shown on narrow windows only (app.css), where the menu folds away.
  const toggle = el('button', { id: 'nav-toggle', type: 'button', 'aria-controls': 'nav', 'aria-expanded': 'false', text: 'Menu' });
  toggle.addEventListener('click', () => {
    const open = nav.classList.toggle('open');
    toggle.setAttribute('aria-expanded', String(open));
  });
  // Esc folds an open menu and gives the focus back to what opened it.
  const escape = (e) => {
    if (!toggle.isConnected) { document.removeEventListener('keydown', escape); return; }
    if (e.key !== 'Escape' || !(more.open || nav.classList.contains('open'))) return;
    // Folding the menu is all this Esc does.
    e.stopImmediatePropagation();
    if (more.open) { more.open = false; more.querySelector('summary').focus(); }
    if (nav.classList.contains('open')) {
      nav.classList.remove('open');
      toggle.setAttribute('aria-expanded', 'false');
      toggle.focus();
    }
  };
  document.addEventListener('keydown', escape);
  return { node: el('header', {}, el('h1', { class: 'brand', text: 'Vellomar' }), state, toggle, nav), state };
}

export function showState(node, state) {
  node.dataset.state = state;
  node.textContent = state;
}

// A page's frame: the header kept in step with the socket, and the page's own content.
export function page(...content) {
  const h = header();
  listen((ev) => { if (ev.kind === 'state') showState(h.state, ev.state); });
  socket.start();
  return el('div', {}, h.node, el('main', {}, ...content));
}

const RPC_TIMEOUT_MS = 15_000;
// Calls a dashboard method once the socket is connected and resolves with its payload, or
// rejects with the gateway's error text (or a time-out). Replies are matched by request id.
// The time-out counts from the sending: a call made while the socket cannot connect (the
// gateway refusing an address that opened too many, or restarting) waits for it, with the
// header telling the socket's state, and the page gets its data once it connects.
export function rpc(method, params = {}, timeoutMs = RPC_TIMEOUT_MS) {
  return new Promise((resolve, reject) => {
    let deadline = null;
    let id = null;
    const sendNow = () => {
      deadline = setTimeout(() => { cleanup(); reject(new Error(`${method} timed out`)); }, timeoutMs);
      id = socket.send(method, params);
      socket.pending.set(id, { resolve: (v) => { cleanup(); resolve(v); }, reject: (e) => { cleanup(); reject(e); } });
      settle();
    };
    // A call of a page the user has since left is not sent when the socket comes back.
    const generation = view.generation;
    const onState = (ev) => {
      if (ev.kind !== 'state' || ev.state !== 'connected') return;
      socket.listeners.delete(onState);
      if (generation !== view.generation) { cleanup(); reject(new Error(`${method}: the page was left`)); return; }
      sendNow();
    };
    // How many calls are in flight shows on the page, so a reader (or a test) can tell a page
    // that has its data from one still waiting for it.
    const settle = () => { document.body.dataset.pending = String(socket.pending.size); };
    const cleanup = () => { clearTimeout(deadline); socket.listeners.delete(onState); if (id !== null) socket.pending.delete(id); settle(); };
    if (socket.state === 'connected') sendNow();
    else { socket.listeners.add(onState); socket.start(); }
  });
}

// Text a failed call shows the user.
export function errorText(e) { return e instanceof Error ? e.message : String(e); }

// A time stamp as people read it: "5 min ago" within the hour, else the browser's local date and
// time to the second, with the full stamp on hover. Nanosecond stamps are cut to what Date reads.
export function timeText(stamp) {
  if (stamp === null || stamp === undefined || stamp === '') return el('span', { text: '' });
  const raw = String(stamp);
  const cut = typeof stamp === 'number' ? stamp : raw.replace(/(\.\d{3})\d+/, '$1');
  const date = new Date(typeof cut === 'number' && cut < 1e12 ? cut * 1000 : cut);
  if (Number.isNaN(date.getTime())) return el('span', { text: raw });
  const ago = (Date.now() - date.getTime()) / 1000;
  let text;
  if (ago >= 0 && ago < 60) text = 'just now';
  else if (ago >= 60 && ago < 3600) text = `${Math.floor(ago / 60)} min ago`;
  else text = date.toLocaleString(undefined, { year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', second: '2-digit' });
  return el('time', { datetime: date.toISOString(), title: `${date.toString()} (${raw})`, text });
}

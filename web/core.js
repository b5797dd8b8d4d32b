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

export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'text') node.textContent = v;
    else node.setAttribute(k, v);
  }
  for (const c of children) node.append(c);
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

export function header() {
  const state = el('span', { id: 'conn-state', class: 'state', 'data-state': socket.state, text: socket.state });
  const links = [['/', 'Logs', 'nav-logs'], ['/chat', 'Chat', 'nav-chat'], ['/agents', 'Agents', 'nav-agents'], ['/models', 'Models', 'nav-models'],
    ['/shared-wiki', 'Shared wiki', 'nav-shared-wiki'], ['/skills', 'Skills', 'nav-skills'], ['/tasks', 'Tasks', 'nav-tasks']];
  if (atLeast('manager')) links.push(['/accounts', 'Accounts', 'nav-accounts'], ['/wiki/trust', 'Wiki trust', 'nav-wiki-trust']);
  if (atLeast('admin')) links.push(['/channels', 'Channels', 'nav-channels'], ['/mcp', 'MCP', 'nav-mcp'], ['/users', 'Users', 'nav-users']);
  links.push(['/usage', 'Usage', 'nav-usage'], ['/partner', 'Partner', 'nav-partner']);
  if (atLeast('manager')) links.push(['/redaction', 'Redaction', 'nav-redaction']);
  if (atLeast('admin')) links.push(['/cron', 'Cron', 'nav-cron'], ['/autopilot', 'Autopilot', 'nav-autopilot'], ['/system', 'System', 'nav-system'], ['/security', 'Security', 'nav-security'], ['/odoo', 'Odoo', 'nav-odoo']);
  links.push(['/settings', 'Settings', 'nav-settings']);
  const nav = el('nav', { id: 'nav' }, ...links.map(([href, text, id]) => el('a', { href, id, 'data-link': '', text })));
  // Shown on narrow windows only (app.css), where the menu folds away.
  const toggle = el('button', { id: 'nav-toggle', type: 'button', 'aria-controls': 'nav', 'aria-expanded': 'false', text: 'Menu' });
  toggle.addEventListener('click', () => {
    const open = nav.classList.toggle('open');
    toggle.setAttribute('aria-expanded', String(open));
  });
  return { node: el('header', {}, el('h1', { text: 'Vellomar' }), state, toggle, nav), state };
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
export function rpc(method, params = {}, timeoutMs = RPC_TIMEOUT_MS) {
  return new Promise((resolve, reject) => {
    const deadline = setTimeout(() => { cleanup(); reject(new Error(`${method} timed out`)); }, timeoutMs);
    let id = null;
    const sendNow = () => {
      id = socket.send(method, params);
      socket.pending.set(id, { resolve: (v) => { cleanup(); resolve(v); }, reject: (e) => { cleanup(); reject(e); } });
    };
    const onState = (ev) => { if (ev.kind === 'state' && ev.state === 'connected') { socket.listeners.delete(onState); sendNow(); } };
    const cleanup = () => { clearTimeout(deadline); socket.listeners.delete(onState); if (id !== null) socket.pending.delete(id); };
    if (socket.state === 'connected') sendNow();
    else { socket.listeners.add(onState); socket.start(); }
  });
}

// Text a failed call shows the user.
export function errorText(e) { return e instanceof Error ? e.message : String(e); }

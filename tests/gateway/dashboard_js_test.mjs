// The dashboard's own modules that need no page: the Markdown reader (over a small stand-in for
// the DOM) and the chat's transcript store (over a stand-in for localStorage with a quota).
// Run by node's test runner.
import { test } from 'node:test';
import assert from 'node:assert/strict';

class FakeText {
  constructor(data) { this.data = data; }
  get textContent() { return this.data; }
}
class FakeElement {
  constructor(tag) { this.tagName = tag; this.childNodes = []; this.attributes = {}; this.classList = { add() {} }; }
  append(...nodes) { for (const n of nodes) this.childNodes.push(typeof n === 'string' ? new FakeText(n) : n); }
  replaceChildren(...nodes) { this.childNodes = []; this.append(...nodes); }
  setAttribute(k, v) { this.attributes[k] = String(v); }
  getAttribute(k) { return k in this.attributes ? this.attributes[k] : null; }
  addEventListener() {}
  get textContent() { return this.childNodes.map((c) => c.textContent).join(''); }
  set textContent(v) { this.childNodes = [new FakeText(String(v))]; }
}
globalThis.document = { createElement: (tag) => new FakeElement(tag), createTextNode: (t) => new FakeText(t) };

const { renderMarkdown } = await import(new URL('../../web/markdown.js', import.meta.url));
const { transcriptStore, KEPT_MESSAGE_CHARS, CUT_MARK } = await import(new URL('../../web/transcripts.js', import.meta.url));

// Tags and text only (no attributes but href), enough to see what was built.
function html(node) {
  if (node instanceof FakeText) return node.data.replace(/</g, '&lt;');
  const href = node.attributes.href ? ` href="${node.attributes.href}"` : '';
  return `<${node.tagName}${href}>${node.childNodes.map(html).join('')}</${node.tagName}>`;
}
const render = (text) => html(renderMarkdown(text, { path: '', openPage: null })).replace(/^<div>|<\/div>$/g, '');
const count = (node, tag) => (node instanceof FakeText ? 0
  : (node.tagName === tag ? 1 : 0) + node.childNodes.reduce((n, c) => n + count(c, tag), 0));

test('each form renders as its element, and everything else as text', () => {
  const cases = [
    ['**bold** and *soft* and _too_ and `code`', '<p><strong>bold</strong> and <em>soft</em> and <em>too</em> and <code>code</code></p>'],
    ['snake_case_name stays', '<p>snake_case_name stays</p>'],
    ['[site](https://example.com/) [trap](javascript:alert(1))', '<p><a href="https://example.com/">site</a> [trap](javascript:alert</p>'.replace('alert</p>', 'alert(1))</p>')],
    ['<script>x</script>', '<p>&lt;script>x&lt;/script></p>'],
    ['**never closed and [never](closed', '<p>**never closed and [never](closed</p>'],
    ['| a | b |\n|---|:-:|\n| 1 | **2** |\n| 3 |', '<div><table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>1</td><td><strong>2</strong></td></tr><tr><td>3</td><td></td></tr></tbody></table></div>'],
    ['> quoted *words*\n> > deeper\n\nafter', '<blockquote><p>quoted <em>words</em></p><blockquote><p>deeper</p></blockquote></blockquote><p>after</p>'],
    ['a | b\n---', '<p>a | b ---</p>'],
    // A nested bullet is a list inside its item, never the next numbered item.
    ['1. one\n   - sub a\n   - sub b\n2. two\n- back out', '<ol><li>one<ul><li>sub a</li><li>sub b</li></ul></li><li>two</li><li>back out</li></ol>'],
    ['- a\n  - b\n    - c\n  - d', '<ul><li>a<ul><li>b<ul><li>c</li></ul></li><li>d</li></ul></li></ul>'],
  ];
  for (const [text, want] of cases) assert.equal(render(text), want, text);
});

// Marks that never close were each scanned to the end of the text (seconds for 200 KB); here
// 2 MB of each kind must come back as its own text, with no element made of it.
test('marks that never close cost one pass', () => {
  const size = 2 * 1024 * 1024;
  for (const unit of ['[a](', '[', '[a]', '_a ', '*', '| --- ', '> ']) {
    const text = unit.repeat(Math.ceil(size / unit.length));
    const root = renderMarkdown(text, { path: '', openPage: null });
    if (unit === '> ') assert.ok(count(root, 'blockquote') <= 8, 'quotes nest to a bound');
    else assert.ok(root.textContent === text.trim(), `${unit}: the marks did not stay text`);
  }
});

test('a paragraph of 100,000 pieces renders whole', () => {
  const root = renderMarkdown('*a* `b` '.repeat(100_000), { path: '', openPage: null });
  assert.equal(count(root, 'em'), 100_000);
  assert.equal(count(root, 'code'), 100_000);
});

// localStorage with a quota in characters, as browsers count it.
function quotaStorage(limit) {
  const items = new Map();
  return {
    items,
    getItem: (k) => (items.has(k) ? items.get(k) : null),
    setItem(k, v) {
      let used = 0;
      for (const [key, value] of items) if (key !== k) used += key.length + value.length;
      if (used + k.length + v.length > limit) throw Object.assign(new Error('quota'), { name: 'QuotaExceededError' });
      items.set(k, v);
    },
  };
}
const transcript = (key, text) => ({ key, id: key, agent: 'a', started: '', ended: false, messages: [{ role: 'agent', text }] });

test('a full storage drops the oldest transcripts and never the newest answer', () => {
  const storage = quotaStorage(400_000);
  const store = transcriptStore(storage, () => 'chat_sessions:x');
  for (let i = 0; i < 10; i += 1) assert.equal(store.put(transcript(`t${i}`, 'x'.repeat(60_000))), true, `t${i}`);
  const kept = store.all().map((t) => t.key);
  assert.equal(kept[0], 't9', 'the newest first');
  assert.ok(kept.length < 10 && !kept.includes('t0'), kept.join());
  // A small answer after that still goes in.
  assert.equal(store.put(transcript('small', 'hi')), true);
  assert.equal(store.all()[0].key, 'small');
});

test('one long message is kept cut, and a storage that refuses everything costs nothing but the copy', () => {
  const store = transcriptStore(quotaStorage(10_000_000), () => 'chat_sessions:x');
  store.put(transcript('long', 'y'.repeat(3 * KEPT_MESSAGE_CHARS)));
  const text = store.all()[0].messages[0].text;
  assert.equal(text, 'y'.repeat(KEPT_MESSAGE_CHARS) + CUT_MARK);

  const refusing = { getItem: () => '{not json', setItem() { throw new Error('SecurityError'); } };
  const warn = console.warn;
  console.warn = () => {};
  try {
    const broken = transcriptStore(refusing, () => 'chat_sessions:x');
    assert.deepEqual(broken.all(), []);
    assert.equal(broken.put(transcript('t', 'answer')), false);
  } finally { console.warn = warn; }
});

// The gateway refuses a socket while one address opens too many in a minute; the browser tells a
// page nothing of the refusal but a close, and the socket tries again. A page's call waits for
// the socket rather than timing out meanwhile, so the page gets its data once it connects.
test('a call made while the socket is refused is answered once the socket connects', async () => {
  const kept = new Map();
  globalThis.localStorage = { getItem: (k) => (kept.has(k) ? kept.get(k) : null), setItem: (k, v) => kept.set(k, String(v)), removeItem: (k) => kept.delete(k) };
  globalThis.location = { protocol: 'http:', host: '127.0.0.1:1', pathname: '/agents' };
  globalThis.window = { dispatchEvent() {} };
  document.body = { dataset: {} };
  const sockets = [];
  globalThis.WebSocket = class {
    constructor() { this.handlers = {}; this.sent = []; sockets.push(this); }
    addEventListener(kind, f) { this.handlers[kind] = f; }
    send(text) { this.sent.push(JSON.parse(text)); }
    close() { this.handlers.close?.(); }
  };
  const { socket, session, rpc } = await import(new URL('../../web/core.js', import.meta.url));
  session.store('header.payload.signature', null, null);
  const waitFor = async (ready) => { while (!ready()) await new Promise((r) => setTimeout(r, 10)); };

  const answered = rpc('agents.list', {}, 50);
  await waitFor(() => sockets.length === 1);
  sockets[0].handlers.close();
  // Past the call's own time limit before the socket connects.
  await waitFor(() => sockets.length === 2);
  const live = sockets[1];
  live.handlers.open();
  live.handlers.message({ data: JSON.stringify({ type: 'res', id: live.sent[0].id, ok: true, payload: {} }) });
  await waitFor(() => live.sent.some((f) => f.method === 'agents.list'));
  const call = live.sent.find((f) => f.method === 'agents.list');
  live.handlers.message({ data: JSON.stringify({ type: 'res', id: call.id, ok: true, payload: { agents: ['support'] } }) });
  assert.deepEqual(await answered, { agents: ['support'] });
  session.clear();
  socket.stop();
});

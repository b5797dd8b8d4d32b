// A small Markdown reader for wiki pages and chat answers, built from DOM nodes only: headings,
// paragraphs, lists, fenced code, block quotes, tables, emphasis, inline code and links, in time
// linear in the text. Raw HTML stays text. A link stays a link
// only for http(s) addresses or a relative page of the same wiki, which `openPage` opens in the
// reader; anything else (javascript:, data:, other schemes) shows as its text.
import { el } from './core.js';

// The front matter between leading "---" lines, as [key, value] pairs, and the body after it.
export function splitFrontMatter(text) {
  const lines = text.split('\n');
  if (lines[0].trim() !== '---') return { meta: [], body: text };
  const end = lines.findIndex((l, i) => i > 0 && l.trim() === '---');
  if (end < 0) return { meta: [], body: text };
  const meta = [];
  for (const line of lines.slice(1, end)) {
    const at = line.indexOf(':');
    if (at > 0) meta.push([line.slice(0, at).trim(), line.slice(at + 1).trim()]);
    else if (line.trim() && meta.length) meta[meta.length - 1][1] += ` ${line.trim()}`;
  }
  return { meta, body: lines.slice(end + 1).join('\n') };
}

// A relative page of the wiki resolved against the page it stands in; null when it is not one.
export function wikiTarget(href, fromPath) {
  if (/^[a-z][a-z0-9+.-]*:/i.test(href) || href.startsWith('/') || href.startsWith('#') || href.startsWith('\\')) return null;
  const clean = href.split('#')[0];
  if (!clean.endsWith('.md')) return null;
  const parts = fromPath.split('/').slice(0, -1);
  for (const part of clean.split('/')) {
    if (part === '..') { if (!parts.length) return null; parts.pop(); }
    else if (part && part !== '.') parts.push(part);
  }
  return parts.join('/');
}

// For each position, the index of the next character of `set` at or after it (text.length when
// none): built once from the right, so every closing mark is found in constant time and a mark
// that never closes costs no scan to the end of the text.
function nextOf(text, test) {
  const next = new Int32Array(text.length + 1);
  next[text.length] = text.length;
  for (let i = text.length - 1; i >= 0; i -= 1) next[i] = test(text[i]) ? i : next[i + 1];
  return next;
}

const WORD = /[\p{L}\p{N}_]/u;
const isWord = (c) => c !== undefined && WORD.test(c);

// Code spans, strong and soft emphasis and links, read left to right in one pass; the same
// forms as `code`, **strong**, *soft*, _soft_ (not inside a word: snake_case) and [label](href),
// none of them spanning its own mark. Children are appended one by one, never spread as call
// arguments, so a paragraph of any number of pieces renders.
function inlineInto(parent, text, ctx, depth = 0) {
  const tick = nextOf(text, (c) => c === '`');
  const star = nextOf(text, (c) => c === '*');
  const under = nextOf(text, (c) => c === '_');
  const closeBracket = nextOf(text, (c) => c === ']');
  const hrefEnd = nextOf(text, (c) => c === ')' || /\s/.test(c));
  const n = text.length;
  let plain = 0;
  const flush = (to) => { if (to > plain) parent.append(document.createTextNode(text.slice(plain, to))); };
  // Nested emphasis is read only a few levels deep: past that the marks stay text.
  const nest = depth < 4;
  let i = 0;
  while (i < n) {
    const c = text[i];
    let end = -1;
    let node = null;
    if (c === '`') {
      const j = tick[i + 1];
      if (j < n && j > i + 1) { node = el('code', { text: text.slice(i + 1, j) }); end = j + 1; }
    } else if (c === '*' && text[i + 1] === '*' && nest) {
      const j = star[i + 2];
      if (j < n - 1 && j > i + 2 && text[j + 1] === '*') {
        node = el('strong');
        inlineInto(node, text.slice(i + 2, j), ctx, depth + 1);
        end = j + 2;
      }
    } else if (c === '*' && nest) {
      const j = star[i + 1];
      if (j < n && j > i + 1) { node = el('em'); inlineInto(node, text.slice(i + 1, j), ctx, depth + 1); end = j + 1; }
    } else if (c === '_' && nest && !isWord(text[i - 1])) {
      const j = under[i + 1];
      if (j < n && j > i + 1 && !isWord(text[j + 1])) {
        node = el('em');
        inlineInto(node, text.slice(i + 1, j), ctx, depth + 1);
        end = j + 1;
      }
    } else if (c === '[') {
      const j = closeBracket[i + 1];
      if (j < n && j > i + 1 && text[j + 1] === '(') {
        const k = hrefEnd[j + 2];
        if (k < n && k > j + 2 && text[k] === ')') { node = link(text.slice(i + 1, j), text.slice(j + 2, k), ctx); end = k + 1; }
      }
    }
    if (node) {
      flush(i);
      parent.append(node);
      i = end;
      plain = end;
    } else {
      i += 1;
    }
  }
  flush(n);
  return parent;
}

function link(label, href, ctx) {
  if (/^https?:\/\//i.test(href)) return el('a', { href, rel: 'noopener noreferrer', target: '_blank', text: label });
  const target = wikiTarget(href, ctx.path);
  if (target !== null && ctx.openPage) {
    const a = el('a', { href: '#', class: 'wiki-link', 'data-page': target, text: label });
    a.addEventListener('click', (e) => { e.preventDefault(); ctx.openPage(target); });
    return a;
  }
  return document.createTextNode(`[${label}](${href})`);
}

// The cells of a table row: "| a | b |" or "a | b"; a backslash keeps a pipe in its cell.
function cells(line) {
  let row = line.trim();
  if (row.startsWith('|')) row = row.slice(1);
  if (row.endsWith('|') && !row.endsWith('\\|')) row = row.slice(0, -1);
  const out = [];
  let cell = '';
  for (let i = 0; i < row.length; i += 1) {
    if (row[i] === '\\' && row[i + 1] === '|') { cell += '|'; i += 1; } else if (row[i] === '|') { out.push(cell.trim()); cell = ''; } else cell += row[i];
  }
  out.push(cell.trim());
  return out;
}

// "| --- | :-: |": read without its blanks, so that no run of them can make the pattern try
// each split of it.
const isTableRule = (line) => line.includes('|') && /^\|?:?-+:?(\|:?-+:?)*\|?$/.test(line.replace(/\s+/g, ''));
const QUOTE = /^\s{0,3}>\s?(.*)$/;
// Quotes inside quotes are read this many levels deep; past that the marks stay text.
const MAX_QUOTE_DEPTH = 8;

// Lists nest this many levels deep; an item indented further joins the deepest.
const MAX_LIST_DEPTH = 8;

function renderBlocks(root, lines, ctx, depth) {
  let para = [];
  let list = null;
  // The open lists, outermost first, each with the indent of its items: an item indented past
  // the innermost starts a list inside that list's last item.
  let open = [];
  const flush = () => {
    if (para.length) root.append(inlineInto(el('p'), para.join(' '), ctx));
    para = [];
  };
  for (let i = 0; i < lines.length; i += 1) {
    const line = lines[i];
    if (line.trim().startsWith('```')) {
      flush(); list = null;
      const code = [];
      for (i += 1; i < lines.length && !lines[i].trim().startsWith('```'); i += 1) code.push(lines[i]);
      root.append(el('pre', {}, el('code', { text: code.join('\n') })));
      continue;
    }
    if (depth < MAX_QUOTE_DEPTH && QUOTE.test(line)) {
      flush(); list = null;
      const quoted = [];
      for (; i < lines.length && QUOTE.test(lines[i]); i += 1) quoted.push(QUOTE.exec(lines[i])[1]);
      i -= 1;
      root.append(renderBlocks(el('blockquote'), quoted, ctx, depth + 1));
      continue;
    }
    if (line.includes('|') && i + 1 < lines.length && isTableRule(lines[i + 1])) {
      flush(); list = null;
      const head = cells(line);
      const table = el('table', { class: 'grid markdown-table' });
      const headRow = el('tr');
      for (const h of head) {
        // Made bare: el() names an empty header cell "Actions", and this one is filled after.
        const th = document.createElement('th');
        th.setAttribute('scope', 'col');
        headRow.append(inlineInto(th, h, ctx));
      }
      table.append(el('thead', {}, headRow));
      const body = el('tbody');
      for (i += 2; i < lines.length && lines[i].includes('|') && lines[i].trim(); i += 1) {
        const row = el('tr');
        const values = cells(lines[i]);
        for (let c = 0; c < head.length; c += 1) row.append(inlineInto(el('td'), values[c] || '', ctx));
        body.append(row);
      }
      i -= 1;
      table.append(body);
      // A wide table scrolls in its own box rather than widening the page.
      root.append(el('div', { class: 'table-wrap', role: 'region', tabindex: '0', 'aria-label': 'Table' }, table));
      continue;
    }
    const heading = /^(#{1,6})\s+(.*)$/.exec(line);
    const item = /^(\s*)([-*+]|\d+[.)])\s+(.*)$/.exec(line);
    if (heading) { flush(); list = null; root.append(inlineInto(el(`h${Math.min(heading[1].length + 1, 6)}`), heading[2], ctx)); }
    else if (item) {
      flush();
      const indent = item[1].replace(/\t/g, '    ').length;
      const ordered = /\d/.test(item[2]);
      if (!list) open = [];
      while (open.length > 1 && indent < open[open.length - 1].indent) open.pop();
      const inner = open[open.length - 1];
      if (!inner || (indent > inner.indent && open.length < MAX_LIST_DEPTH && inner.list.childNodes.length)) {
        const made = el(ordered ? 'ol' : 'ul');
        if (inner) inner.list.childNodes[inner.list.childNodes.length - 1].append(made);
        else root.append(made);
        open.push({ indent, list: made });
      }
      list = open[open.length - 1].list;
      list.append(inlineInto(el('li'), item[3], ctx));
    } else if (!line.trim()) { flush(); list = null; }
    else { list = null; para.push(line.trim()); }
  }
  flush();
  return root;
}

// Renders the body into a container; `ctx` is { path, openPage }.
export function renderMarkdown(body, ctx) {
  return renderBlocks(el('div', { class: 'markdown' }), body.split('\n'), ctx, 0);
}

// The front matter as a table, then the body.
export function renderPage(text, ctx) {
  const { meta, body } = splitFrontMatter(text);
  const out = el('div', { class: 'wiki-page' });
  if (meta.length) {
    const table = el('table', { class: 'grid front-matter' });
    for (const [k, v] of meta) table.append(el('tr', {}, el('th', { text: k }), el('td', { text: v })));
    out.append(table);
  }
  out.append(renderMarkdown(body, ctx));
  return out;
}

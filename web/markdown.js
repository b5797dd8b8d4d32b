// A small Markdown reader for wiki pages, built from DOM nodes only: headings, paragraphs,
// lists, fenced code, emphasis, inline code and links. Raw HTML stays text. A link stays a link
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

function inline(text, ctx) {
  const out = [];
  // Underscores inside a word (snake_case, __init__) are no emphasis.
  const pattern = /(`[^`]+`)|(\*\*[^*]+\*\*)|(\*[^*]+\*|(?<![\p{L}\p{N}_])_[^_]+_(?![\p{L}\p{N}_]))|(\[([^\]]+)\]\(([^)\s]+)\))/gu;
  let last = 0;
  for (const m of text.matchAll(pattern)) {
    if (m.index > last) out.push(document.createTextNode(text.slice(last, m.index)));
    if (m[1]) out.push(el('code', { text: m[1].slice(1, -1) }));
    else if (m[2]) out.push(el('strong', {}, ...inline(m[2].slice(2, -2), ctx)));
    else if (m[3]) out.push(el('em', {}, ...inline(m[3].slice(1, -1), ctx)));
    else out.push(link(m[5], m[6], ctx));
    last = m.index + m[0].length;
  }
  if (last < text.length) out.push(document.createTextNode(text.slice(last)));
  return out;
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

// Renders the body into a container; `ctx` is { path, openPage }.
export function renderMarkdown(body, ctx) {
  const root = el('div', { class: 'markdown' });
  const lines = body.split('\n');
  let para = [];
  let list = null;
  const flush = () => {
    if (para.length) root.append(el('p', {}, ...inline(para.join(' '), ctx)));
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
    const heading = /^(#{1,6})\s+(.*)$/.exec(line);
    const item = /^\s*(?:[-*+]|\d+[.)])\s+(.*)$/.exec(line);
    if (heading) { flush(); list = null; root.append(el(`h${Math.min(heading[1].length + 1, 6)}`, {}, ...inline(heading[2], ctx))); }
    else if (item) {
      flush();
      if (!list) { list = el(/^\s*\d/.test(line) ? 'ol' : 'ul'); root.append(list); }
      list.append(el('li', {}, ...inline(item[1], ctx)));
    } else if (!line.trim()) { flush(); list = null; }
    else { list = null; para.push(line.trim()); }
  }
  flush();
  return root;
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

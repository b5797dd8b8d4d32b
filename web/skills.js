// Skills: each agent's own skills and the global ones (open one to read it, or share it to the
// pool), the shared pool with adoption into an agent, a search over installed skills and the
// community index, and for administrators a published SKILL.md vetted by its address and then
// installed for every agent or one. Sharing from an agent and adopting into one are offered for
// the agents the user may operate, as the gateway allows them.
import { el, page, rpc, errorText, atLeast, accessLevels, levelAtLeast } from './core.js';

function table(id, heads, rows) {
  return el('table', { id, class: 'grid' },
    el('thead', {}, el('tr', {}, ...heads.map((t) => el('th', { text: t })))), el('tbody', {}, ...rows));
}

function agentSelect(agents, attrs) {
  return el('select', attrs, ...agents.map((a) => el('option', { value: a, text: a })));
}

// Every finding of a vetting report (an object with a severity, anywhere in it), as a line.
function findings(report) {
  const out = [];
  const walk = (v) => {
    if (Array.isArray(v)) v.forEach(walk);
    else if (v && typeof v === 'object') {
      if (typeof v.severity === 'string') {
        const what = v.message || v.description || v.title || v.rule || v.pattern || v.type || JSON.stringify(v);
        out.push(`${v.severity}: ${what}${v.line ? ` (line ${v.line})` : ''}`);
      }
      Object.values(v).forEach((x) => { if (x && typeof x === 'object') walk(x); });
    }
  };
  walk(report);
  return out;
}

export function skillsView() {
  const error = el('p', { id: 'skills-error', class: 'error', role: 'alert' });
  const note = el('p', { id: 'skills-note', class: 'muted', role: 'status' });
  const showError = (t) => { error.textContent = t; note.textContent = ''; };
  const showNote = (t) => { note.textContent = t; error.textContent = ''; };
  const installed = el('div', { id: 'skills-installed' });
  const reader = el('pre', { id: 'skill-content', class: 'log', hidden: '' });
  const pool = el('div', { id: 'skills-pool' });
  let agents = [];  // those the user may write into
  const levels = accessLevels();
  const mayOperate = (level, agent) => levelAtLeast(level(agent), 'operator');

  const loadPool = async () => {
    try {
      const { skills } = await rpc('skills.shared');
      skills.sort((a, b) => a.name.localeCompare(b.name));
      pool.replaceChildren(table('pool-table', ['Skill', 'Shared by', 'Adoptions', 'Adopted by', ''], skills.map((s) => {
        const target = agentSelect(agents, { 'data-adopt-target': s.name, 'aria-label': `Agent to adopt ${s.name}` });
        const adopt = el('button', { type: 'button', 'data-adopt': s.name, text: 'Adopt' });
        adopt.addEventListener('click', async () => {
          try {
            await rpc('skills.adopt', { skill_name: s.name, target_agent_id: target.value });
            showNote(`Adopted ${s.name} into ${target.value}.`);
            loadPool();
            loadInstalled();
          } catch (e) { showError(errorText(e)); }
        });
        return el('tr', { 'data-pool-skill': s.name }, el('td', { text: s.name }), el('td', { text: s.shared_by }),
          el('td', { 'data-pool-count': s.name, text: String(s.usage_count) }), el('td', { text: s.adopted_by.join(', ') }),
          el('td', { class: 'actions' }, ...(agents.length ? [target, adopt] : [])));
      })));
    } catch (e) { showError(errorText(e)); }
  };

  const skillRow = (agentId, s) => {
    const actions = el('td', { class: 'actions' });
    if (agentId) {
      const open = el('button', { type: 'button', 'data-skill-open': `${agentId}/${s.name}`, text: 'Read' });
      open.addEventListener('click', async () => {
        try {
          const { content } = await rpc('skills.content', { agent_id: agentId, skill_name: s.name });
          reader.textContent = content;
          reader.hidden = false;
        } catch (e) { showError(errorText(e)); }
      });
      actions.append(open);
      if (agents.includes(agentId)) {
        const share = el('button', { type: 'button', 'data-skill-share': `${agentId}/${s.name}`, text: 'Share' });
        share.addEventListener('click', async () => {
          try { await rpc('skills.share', { agent_id: agentId, skill_name: s.name }); showNote(`Shared ${s.name}.`); loadPool(); } catch (e) { showError(errorText(e)); }
        });
        actions.append(share);
      }
    }
    return el('tr', { 'data-skill': `${agentId || 'global'}/${s.name}` }, el('td', { text: s.name }),
      el('td', { text: s.scope || 'global' }), el('td', { text: `${s.size} bytes` }), actions);
  };

  const loadInstalled = async () => {
    try {
      const [list, level] = await Promise.all([rpc('skills.list'), levels]);
      agents = list.agents.map((a) => a.agent_id).filter((a) => mayOperate(level, a)).sort();
      installed.replaceChildren(
        el('h3', { text: 'Global' }), table('global-skills', ['Skill', 'Scope', 'Size', ''], list.global_skills.map((s) => skillRow(null, s))),
        ...list.agents.sort((a, b) => a.agent_id.localeCompare(b.agent_id)).flatMap((a) => [
          el('h3', { text: a.agent_id }),
          a.skills.length ? table(`skills-${a.agent_id}`, ['Skill', 'Scope', 'Size', ''], a.skills.map((s) => skillRow(a.agent_id, s)))
            : el('p', { class: 'muted', text: 'No skills of its own.' })]));
      loadPool();
    } catch (e) { showError(errorText(e)); }
  };

  // Search.
  const query = el('input', { id: 'skill-query', type: 'search', placeholder: 'Search skills', required: '' });
  const results = el('ul', { id: 'skill-results' });
  const searchForm = el('form', { id: 'skill-search', class: 'inline' }, query, el('button', { type: 'submit', text: 'Search' }));
  searchForm.addEventListener('submit', async (e) => {
    e.preventDefault();
    try {
      const found = await rpc('skills.search', { query: query.value }, 90_000);
      results.replaceChildren(...found.skills.map((s) => el('li', { 'data-result': s.name },
        el('strong', { text: s.name }), el('span', { text: ` — ${s.author}: ${s.description}` }),
        ...(s.url.startsWith('https://') ? [el('span', { text: ' ' }), el('a', { href: s.url, target: '_blank', rel: 'noopener noreferrer', text: s.url })] : []))));
      // Nothing found is only said when the skill host was asked and answered.
      if (found.index_error) results.prepend(el('li', { class: 'notice', 'data-result-note': 'unreachable', text: found.index_error }));
      else if (!found.skills.length) results.replaceChildren(el('li', { class: 'muted', text: 'Nothing found.' }));
    } catch (err) { showError(errorText(err)); }
  });

  const sections = [
    el('h2', { text: 'Skills' }), error, note, installed, reader,
    el('h2', { text: 'Shared pool' }), pool,
    el('h2', { text: 'Search' }), searchForm, results,
  ];

  if (atLeast('admin')) {
    const url = el('input', { id: 'vet-url', type: 'url', placeholder: 'https://github.com/owner/repo', required: '' });
    const report = el('div', { id: 'vet-report' });
    const vetForm = el('form', { id: 'vet-form', class: 'inline' }, url, el('button', { type: 'submit', text: 'Vet' }));
    vetForm.addEventListener('submit', async (e) => {
      e.preventDefault();
      report.replaceChildren(el('p', { class: 'muted', text: 'Vetting…' }));
      try {
        const vetted = await rpc('skills.vet', { url: url.value }, 90_000);
        const scope = el('select', { id: 'install-scope' }, el('option', { value: 'global', text: 'Every agent (global)' }),
          ...agents.map((a) => el('option', { value: a, text: a })));
        const install = el('button', { type: 'button', id: 'install-button', text: 'Install' });
        const doInstall = async () => {
          try {
            const done = await rpc('skills.install', { url: url.value, scope: scope.value, content: vetted.content });
            showNote(`Installed ${done.skill_name} (${done.scope}).`);
            loadInstalled();
          } catch (err) { showError(errorText(err)); }
        };
        // A skill that failed its vetting installs only after a second, explicit choice that
        // names what the vetting found.
        const confirmBox = el('div', { id: 'install-confirm', class: 'notice', hidden: '' });
        install.addEventListener('click', () => {
          if (vetted.passed) { doInstall(); return; }
          const found = findings(vetted.vet_result);
          const agree = el('input', { id: 'install-agree', type: 'checkbox' });
          const anyway = el('button', { id: 'install-anyway', type: 'button', class: 'danger', text: 'Install anyway', disabled: '' });
          agree.addEventListener('change', () => { anyway.disabled = !agree.checked; });
          anyway.addEventListener('click', () => { confirmBox.hidden = true; doInstall(); });
          confirmBox.replaceChildren(
            el('p', { text: `${vetted.skill_name} did not pass vetting. Its findings:` }),
            el('ul', { id: 'install-findings' }, ...(found.length ? found : ['The vetting failed without naming a finding.']).map((f) => el('li', { text: f }))),
            el('label', { for: 'install-agree' }, agree, el('span', { text: ' I have read these findings and want to install it anyway' })),
            anyway);
          confirmBox.hidden = false;
        });
        report.replaceChildren(
          el('p', { id: 'vet-verdict', 'data-passed': String(vetted.passed), text: `${vetted.skill_name}: ${vetted.passed ? 'passed' : 'did not pass'}` }),
          el('pre', { class: 'log', text: JSON.stringify(vetted.vet_result, null, 2) }),
          el('details', {}, el('summary', { text: 'SKILL.md' }), el('pre', { class: 'log', text: vetted.content })),
          el('div', { class: 'inline' }, el('label', { for: 'install-scope', text: 'Install for' }), scope, install), confirmBox);
      } catch (err) { report.replaceChildren(); showError(errorText(err)); }
    });
    sections.push(el('h2', { text: 'Vet and install' }), vetForm, report);
  }
  loadInstalled();
  return page(...sections);
}

// The models an agent can be set to: the cloud models and the local model files.
import { el, page, rpc, errorText } from './core.js';

export function modelsView() {
  const error = el('p', { id: 'models-error', class: 'error', role: 'alert' });
  const def = el('p', { id: 'models-default' });
  const body = el('tbody', { id: 'models-body' });
  rpc('models.list').then(({ default_model: d, models }) => {
    def.textContent = `Default model: ${d || 'none set'}`;
    body.replaceChildren(...models.map((m) => el('tr', { 'data-model': m.id }, el('td', { text: m.id }), el('td', { text: m.label }), el('td', { text: m.type }))));
  }).catch((e) => { error.textContent = errorText(e); });
  return page(el('h2', { text: 'Models' }), error, def,
    el('table', { id: 'models-table', class: 'grid' }, el('thead', {}, el('tr', {}, el('th', { text: 'Id' }), el('th', { text: 'Name' }), el('th', { text: 'Kind' }))), body));
}

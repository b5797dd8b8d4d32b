// OAuth sign-in for remote MCP servers: each built-in provider's token state, starting a flow
// (built-in or custom provider) whose link opens in a new tab, and revoking a stored token.
import { el, page, rpc, errorText, timeText } from './core.js';

export function mcpOAuthView() {
  const error = el('p', { id: 'oauth-error', class: 'error', role: 'alert' });
  const link = el('p', { id: 'oauth-link' });
  const body = el('tbody', { id: 'oauth-body' });
  const load = () => rpc('mcp.oauth.providers').then(({ providers }) => body.replaceChildren(...providers.map((p) => {
    const revoke = el('button', { type: 'button', text: 'Revoke', 'data-oauth-revoke': p.provider_id });
    revoke.addEventListener('click', () => rpc('mcp.oauth.revoke', { provider_id: p.provider_id }).then(load).catch((e) => { error.textContent = errorText(e); }));
    return el('tr', { 'data-oauth-provider': p.provider_id }, el('td', { text: p.provider_id }), el('td', { text: p.status, 'data-oauth-status': p.provider_id }),
      el('td', {}, p.expires_at ? timeText(p.expires_at) : document.createTextNode('—')), el('td', { text: p.scopes.join(' ') }), el('td', {}, revoke));
  }))).catch((e) => { error.textContent = errorText(e); });

  const provider = el('input', { id: 'oauth-provider', placeholder: 'Provider (google, github, slack or your own)', required: '' });
  const clientId = el('input', { id: 'oauth-client-id', placeholder: 'Client id', required: '' });
  const clientSecret = el('input', { id: 'oauth-client-secret', type: 'password', placeholder: 'Client secret', autocomplete: 'off' });
  const authUrl = el('input', { id: 'oauth-auth-url', placeholder: 'Authorisation URL (own provider)' });
  const tokenUrl = el('input', { id: 'oauth-token-url', placeholder: 'Token URL (own provider)' });
  const scopes = el('input', { id: 'oauth-scopes', placeholder: 'Scopes (space separated)' });
  const form = el('form', { id: 'oauth-start-form', class: 'inline' }, provider, clientId, clientSecret, authUrl, tokenUrl, scopes,
    el('button', { id: 'oauth-start', type: 'submit', text: 'Start sign-in' }));
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    error.textContent = '';
    const params = { provider_id: provider.value, client_id: clientId.value, client_secret: clientSecret.value,
      auth_url: authUrl.value, token_url: tokenUrl.value, scopes: scopes.value.split(' ').filter(Boolean) };
    clientSecret.value = '';
    try {
      const { auth_url: url } = await rpc('mcp.oauth.start', params);
      link.replaceChildren(el('a', { id: 'oauth-auth-link', href: url, target: '_blank', rel: 'noopener noreferrer', text: 'Open the provider\u2019s sign-in page' }));
    } catch (err) { error.textContent = errorText(err); }
  });
  load();
  return page(el('h2', { text: 'MCP OAuth' }), form, error, link,
    el('table', { id: 'oauth-table', class: 'grid' }, el('thead', {}, el('tr', {}, ...['Provider', 'State', 'Expires', 'Scopes', ''].map((h) => el('th', { text: h })))), body));
}

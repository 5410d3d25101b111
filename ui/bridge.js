// The page's way to the back end and to the key store of the shell (window.ostrelle).
'use strict';

const SHELL_MISSING = 'The shell API is not available (window.ostrelle.core.invoke is missing)';
const KEY_STORE_MISSING = 'the key store of the shell is not available';

// The plain text of a rejection: the shell rejects with an Error whose message is the back end's text.
function rejectionText(e) {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

// The page's only way to the back end. Rejects with the back end's (or the shell's) text.
function invoke(cmd, args) {
  const api = window.ostrelle;
  if (!api || !api.core || typeof api.core.invoke !== 'function') return Promise.reject(SHELL_MISSING);
  let reply;
  try {
    reply = Promise.resolve(api.core.invoke(cmd, args || {}));
  } catch (e) {
    return Promise.reject(rejectionText(e));
  }
  return reply.catch(e => { throw rejectionText(e); });
}

// API keys live in the desktop's secret store, reached through the shell; never in page storage.
// The names they are kept under, with the provider each is for.
const KEY_NAMES = {openai: 'OpenAI', claude: 'Claude'};

function keyStore() {
  const api = window.ostrelle;
  const s = api && api.secrets;
  return s && typeof s.get === 'function' && typeof s.set === 'function' ? s : null;
}

function readKey(name) {
  const s = keyStore();
  if (!s) return Promise.reject(KEY_STORE_MISSING);
  return Promise.resolve().then(() => s.get(name)).then(
    v => (typeof v === 'string' ? v : ''),
    e => { throw rejectionText(e); });
}

function storeKey(name, value) {
  const s = keyStore();
  if (!s) return Promise.reject(KEY_STORE_MISSING);
  return Promise.resolve().then(() => s.set(name, value)).catch(e => { throw rejectionText(e); });
}

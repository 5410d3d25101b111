// The provider selector, chats, AI work on the editor's selection, and the status lamps.
'use strict';

function addEntry(provider, label, model, endpoint, kind) {
  const opt = document.createElement('option');
  opt.value = provider;
  opt.textContent = label;
  opt.dataset.model = model || '';
  if (endpoint !== undefined) opt.dataset.endpoint = endpoint;
  if (kind) opt.dataset.kind = kind;
  aiSelect.appendChild(opt);
  return opt;
}

function showProviderCount() { setStatus('AI: ' + aiSelect.options.length + ' providers'); }

function fillFromModels(list) {
  if (!Array.isArray(list) || list.length === 0) return;
  const kept = Array.from(aiSelect.options);
  aiSelect.replaceChildren();
  for (const m of list) addEntry('ollama', '🟢 ' + m.name + ' (' + m.size + ')', m.name);
  for (const opt of kept) if (opt.dataset.kind !== 'ollama-default') aiSelect.appendChild(opt);
  aiSelect.selectedIndex = 0;
  showProviderCount();
}

function fillFromServers(list) {
  if (!Array.isArray(list)) return;
  for (const s of list) {
    const models = Array.isArray(s.models) ? s.models : [];
    if (models.length === 0) addEntry('local', '🟠 ' + s.name, '', s.endpoint);
    for (const id of models) addEntry('local', '🟠 ' + s.name + ': ' + id, id, s.endpoint);
  }
}

function fillFromQuantai(list) {
  if (!Array.isArray(list)) return;
  const placeholder = Array.from(aiSelect.options).find(o => o.value === 'quantai');
  if (placeholder) {
    const wasSelected = placeholder.selected;
    placeholder.remove();
    if (wasSelected && aiSelect.options.length > 0) aiSelect.selectedIndex = 0;
  }
  list.forEach((item, i) => addEntry('quantai', '🔴 ' + item[0] + (i === 0 ? ' [default]' : ''), item[0]));
  showProviderCount();
}

function fillProviders() {
  invoke('list_models').then(fillFromModels).catch(() => {});
  invoke('list_local_servers').then(fillFromServers).catch(() => {});
  invoke('quantai_list').then(fillFromQuantai).catch(() => {});
}

// The entries offered before any back-end answer; the key entries follow once the store answers.
function firstEntries() {
  aiSelect.replaceChildren();
  addEntry('ollama', 'Ollama (Local)', '', undefined, 'ollama-default');
  addEntry('quantai', '🔴 QuantAI');
  const has = name => readKey(name).then(v => v !== '', () => false);
  return Promise.all([has('openai'), has('claude')]).then(([openai, claude]) => {
    if (openai) addEntry('openai', '🔵 OpenAI');
    if (claude) addEntry('claude', '🟣 Claude');
  });
}

function chatKey(provider, opt) {
  if (provider === 'openai' || provider === 'claude') {
    return readKey(provider).catch(e => {
      throw 'The ' + KEY_NAMES[provider] + ' API key could not be read: ' + e;
    });
  }
  if (provider === 'local') return Promise.resolve((opt && opt.dataset.endpoint) || '');
  return Promise.resolve('');
}

function sendChat(message) {
  const opt = aiSelect.options[aiSelect.selectedIndex];
  const provider = opt ? opt.value : '';
  const model = (opt && opt.dataset.model) || '';
  Promise.resolve().then(() => {
    if (provider === 'quantai') return invoke('quantai_chat', {message: message});
    return chatKey(provider, opt).then(apiKey =>
      invoke('ai_chat_provider', {message: message, provider: provider, apiKey: apiKey, model: model}));
  }).then(done, fail);
}

const MAX_SELECTION_UNITS = 6000;

function aiOnSelection(task) {
  let text = selectedText();
  if (!text) text = getEditorText();
  if (text.trim() === '') {
    alert('Select text first');
    return;
  }
  switchTab('ai');
  isBusy = true;
  setStatus('Processing...');
  appendMd('\n\n---\n\n**> ' + task + '** (' + text.length + ' chars)\n\n*Thinking...*');
  let cut = text.slice(0, MAX_SELECTION_UNITS);
  // Never send half of a surrogate pair: the back end could not read it as UTF-8.
  if (/[\uD800-\uDBFF]$/.test(cut) && text.length > MAX_SELECTION_UNITS) cut = cut.slice(0, -1);
  sendChat(task + '\n\n' + cut);
}

const LAMPS = [
  {id: 'lamp-gpu', key: 'gpu', color: '#00c800'},
  {id: 'lamp-embed', key: 'embed', color: '#00a0ff'},
  {id: 'lamp-ollama', key: 'ollama', color: '#ff8c00'},
];

function checkLamps() {
  invoke('check_gpu_status').then(s => {
    if (!s || typeof s !== 'object') return;
    for (const lamp of LAMPS) {
      const el = document.getElementById(lamp.id);
      const on = s[lamp.key] === true;
      el.style.background = on ? lamp.color : '#555';
      el.style.boxShadow = on ? '0 0 8px ' + lamp.color : 'none';
    }
  }).catch(() => {});
}

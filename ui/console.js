// The console: its tables (completion words, typo corrections, help questions, assistant prompt),
// the input line and the routing of a typed line to the page, a back-end command or a chat.
'use strict';

const knownCommands = [
  'help', 'status', 'models', 'pull', 'use', 'servers', 'quantai', 'quantai default',
  'index', 'index status', 'index stop', 'index clear', 'index save', 'index load',
  'kb', 'kbh', 'kbg', 'image', 'ocr',
  'proofread', '교정', 'summarize', '요약', 'translate', '번역', 'keywords', '키워드',
  'outline', '개요 생성', 'tone', '톤', 'code', 'explain', 'review', 'fix', 'convert', 'run',
  'write md', 'write html', 'write report', 'write email', 'write blog',
  'export md', 'export html', 'import md', 'import html',
  'history', 'history edit', 'history clear', 'log', 'version',
  'install', 'install check', 'install all', 'install python', 'install ollama',
  'gpu', 'gpu start', 'providers', 'add ollama', 'add openai', 'add claude',
];

// First-word corrections; a Map, so words such as "constructor" find nothing.
const typoMap = new Map(Object.entries({
  hepl: 'help', hlep: 'help', hep: 'help', '도움': 'help',
  staus: 'status', stauts: 'status',
  statis: 'stats',
  indx: 'index', idnex: 'index', inde: 'index',
  serach: 'search',
  '검색': 'kb',
  proofead: 'proofread', proofred: 'proofread',
  sumamry: 'summarize', summerize: 'summarize', summrize: 'summarize',
  transalte: 'translate', trasnlate: 'translate',
  keywrods: 'keywords', keywors: 'keywords',
  exprot: 'export', exoprt: 'export',
  improt: 'import', ipmort: 'import',
  expalin: 'explain', explan: 'explain',
  reivew: 'review', reveiw: 'review', reviwe: 'review',
  convret: 'convert', covert: 'convert',
  hisotry: 'history', histroy: 'history', histry: 'history',
  proviers: 'providers', proivders: 'providers',
  insatll: 'install', isntall: 'install', intall: 'install',
  outilne: 'outline', outlin: 'outline',
  iamge: 'image', imgae: 'image', imag: 'image',
  analzye: 'analyze', anaylze: 'analyze',
  wriet: 'write', wirte: 'write', wrtie: 'write',
  coed: 'code', cdoe: 'code',
  rnu: 'run', urn: 'run',
  fixe: 'fix', fxi: 'fix',
  '교정해줘': 'proofread',
  '요약해줘': 'summarize',
  '번역해줘': 'translate',
  '키워드추출': 'keywords',
}));

// The text with its first word (up to the first blank) corrected; null when that word is no typo.
function correctTypo(text) {
  const blank = text.indexOf(' ');
  const first = blank < 0 ? text : text.slice(0, blank);
  if (!typoMap.has(first)) return null;
  return typoMap.get(first) + (blank < 0 ? '' : text.slice(blank));
}

const helpPatterns = {
  starts: ['어떻게', '뭐야', '뭘', '어디', '왜', '언제', 'how', 'what', 'where', 'why', 'when', 'can i',
    '알려', '사용법', '기능', '방법'],
  contains: ['할 수 있', '사용하', '쓰는 법', '하는 방법', '어떻게 해'],
};

function isHelpQuestion(text) {
  const lower = text.toLowerCase();
  return helpPatterns.starts.some(p => lower.startsWith(p)) || text.endsWith('?') ||
    helpPatterns.contains.some(p => text.includes(p));
}

const ASSISTANT_PROMPT = [
  'You are the built-in assistant for Ostrelle v@OSTRELLE_VERSION_SHORT@, an AI-native word processor.',
  'Answer the user\'s question about how to use the app. Be concise and helpful. Respond in the same language as the question.',
  '',
  'Available features:',
  '- Document Editor tab: rich text editing (Bold/Italic/Underline, headings, lists)',
  '- AI Prompt tab: type commands or ask AI naturally',
  '- AI Providers: Ollama (local), QuantAI (GGUF), OpenAI, Claude',
  '- Commands: help, status, models, pull, use, servers, quantai, log, version',
  '- Search: kb <query> (BM25), kbh <query> (hybrid BM25+vector), kbg <query> (GraphRAG)',
  '- Indexing: index <path> (cumulative, GPU embeddings), index stop/status/clear/save/load',
  '- AI Agent: 교정/proofread, 요약/summarize, 번역/translate, 키워드/keywords, 톤/tone, 개요 생성/outline',
  '- Image: image <path> (gemma3 vision analysis)',
  '- Save files: type filename.html or filename.md to download',
  '- Keyboard: Enter=run, Shift+Enter=newline, Up/Down=history, F5=toggle',
  '- GPU lamps: green=GPU, blue=Embed server, orange=Ollama',
  '- Drag & drop files onto editor',
  '- AI buttons on toolbar: 교정/번역/설명/수정 (work on selected text)',
  '',
  'User question: ',
].join('\n');

const EDITOR_AI_WORDS = ['proofread', '교정', 'summarize', '요약', 'keywords', '키워드', 'explain', 'review', 'fix'];
const AGENT_WORDS = ['proofread', '교정', 'summarize', '요약', 'keywords', '키워드', 'outline', '개요 생성'];
const AGENT_TASK = {'교정': 'proofread', '요약': 'summarize', '키워드': 'keywords'};
const QUANTAI_STATUS_WORDS = ['quantai', 'quantai status'];

// The key words: "add openai" or "add claude", then the key. Any letter case and any run of
// white space (blanks, tabs) between the words and before the key are taken too, so that a near
// miss of the key words never goes into a history, a log or a chat with the key in it.
const KEY_WORDS = /^add\s+(openai|claude)\s+(\S[\s\S]*)$/i;

// The key line in `text` (trimmed): {name, word, label, key}; null when `text` is none.
function keyCommand(text) {
  const m = KEY_WORDS.exec(text);
  if (!m) return null;
  const name = m[1].toLowerCase();
  return {name: name, word: 'add ' + name, label: KEY_NAMES[name], key: m[2]};
}

// ----------------------------------------------------------------- console

function completions(text) {
  const t = text.trim().toLowerCase();
  return knownCommands.filter(c => c.startsWith(t) && c !== t);
}

function onPromptInput() {
  const t = prompt.value.trim().toLowerCase();
  const matches = t.length < 2 ? [] : completions(t);
  prompt.title = matches.length >= 1 && matches.length <= 5 ? 'Tab: ' + matches.join(' | ') : '';
}

// Text put into the input line by the page; the hint follows it as it follows typing.
function setPromptText(text) {
  prompt.value = text;
  onPromptInput();
}

function onPromptKey(e) {
  if (e.key === 'Tab') {
    e.preventDefault();
    const matches = completions(prompt.value);
    if (matches.length > 0) setPromptText(matches[0]);
    return;
  }
  if (composing || e.isComposing || e.keyCode === 229) return;
  if (e.key === 'Enter') {
    e.preventDefault();
    execute();
  } else if (e.key === 'ArrowUp') {
    if (history.length === 0) return;
    e.preventDefault();
    if (historyPos === -1) historyPos = history.length - 1;
    else if (historyPos > 0) historyPos--;
    setPromptText(history[historyPos]);
  } else if (e.key === 'ArrowDown') {
    e.preventDefault();
    if (historyPos >= 0 && historyPos < history.length - 1) {
      historyPos++;
      setPromptText(history[historyPos]);
    } else {
      historyPos = -1;
      setPromptText('');
    }
  }
}

function execute() {
  let text = prompt.value.trim();
  if (!text || isBusy) return;

  const key = keyCommand(text);
  if (!key) {
    if (history.length === 0 || history[history.length - 1] !== text) history.push(text);
    invoke('add_history', {cmd: text}).catch(() => {});
  }
  historyPos = -1;
  setPromptText('');

  // A key line is only ever stored: no correction, file save or command sees it.
  if (key) {
    if (currentTab === 'editor') switchTab('ai');
    saveKey(key.name, key.word, key.label, key.key);
    return;
  }

  if (currentTab === 'editor' &&
      (EDITOR_AI_WORDS.includes(text) || text.startsWith('번역 ') || text.startsWith('translate '))) {
    aiOnSelection(text);
    return;
  }

  const corrected = correctTypo(text);
  if (corrected !== null) {
    appendMd('\n*[Auto-correct] ' + text + ' → ' + corrected + '*\n');
    text = corrected;
  }

  const fromTab = currentTab;
  if (fromTab === 'editor') switchTab('ai');

  if (['.html', '.htm', '.md', '.txt'].some(ext => text.endsWith(ext))) {
    saveFile(text, fromTab);
    return;
  }

  if (pageCommand(text)) return;

  if (isHelpQuestion(text)) {
    isBusy = true;
    setStatus('Answering...');
    appendMd('\n\n---\n\n**> ' + text + '**\n\n');
    sendChat(ASSISTANT_PROMPT + text);
    return;
  }

  isBusy = true;
  setStatus('Processing...');
  appendMd('\n\n---\n\n**> ' + text + '**\n\n*Thinking...*');
  if (!commandWord(text)) sendChat(text);
}

// Commands the page answers itself; true when `text` was one.
function pageCommand(text) {
  if (text === 'help' || text === '도움말') {
    showMd('**> ' + text + '**\n\n' + helpText());
  } else if (text === 'history') {
    invoke('get_history').then(list => {
      const lines = list.map((entry, i) => (i + 1) + '. ' + entry).join('\n');
      showMd('**> history**\n\n## History\n\n' + lines);
    }).catch(fail);
  } else if (text === 'history clear') {
    history = [];
    historyPos = -1;
    showMd('**> history clear**\n\nHistory cleared.');
  } else if (text === 'version') {
    invoke('get_version').then(v => showMd('**> version**\n\n' + v)).catch(fail);
  } else {
    return false;
  }
  return true;
}

// Stores an API key; the key itself is shown nowhere. A store that fails is reported as such.
function saveKey(name, word, label, key) {
  storeKey(name, key).then(
    () => showMd('**> ' + word + '**\n\n' + label + ' API key saved.'),
    e => showMd('**> ' + word + '**\n\n**Error:** ' + label + ' API key could not be saved: ' + e));
}

function searchCall(cmd, type, query, empty) {
  return invoke(cmd, {query: query}).then(data =>
    (Array.isArray(data) && data.length > 0 ? formatResults(type, query, data) : empty));
}

// The back-end command words; false when `text` is none of them (it is then a chat).
function commandWord(text) {
  let call;
  if (text === 'status' || text === 'ollama') {
    call = invoke('check_ollama').then(a => '## Ollama\n\n' + a);
  } else if (text === 'servers' || text === 'server') {
    call = invoke('list_local_servers').then(list => {
      let md = '## Servers\n\n';
      for (const s of list) {
        md += '**' + s.name + '** — `' + s.endpoint + '`\n';
        for (const m of s.models || []) md += '  - ' + m + '\n';
      }
      return md;
    });
  } else if (text === 'models') {
    call = invoke('list_models').then(list =>
      '## Models\n\n' + list.map((m, i) => (i + 1) + '. `' + m.name + '` — ' + m.size).join('\n'));
  } else if (text.startsWith('pull ')) {
    call = invoke('pull_model', {model: text.slice(5)});
  } else if (text.startsWith('use ')) {
    call = invoke('set_model', {model: text.slice(4)});
  } else if (text.startsWith('load ')) {
    call = invoke('quantai_load_model', {path: text.slice(5)});
  } else if (text === 'quantai default') {
    call = invoke('quantai_default');
  } else if (QUANTAI_STATUS_WORDS.includes(text)) {
    call = invoke('quantai_status');
  } else if (text === 'log' || text.startsWith('log ')) {
    let lines = 50;
    if (text !== 'log') {
      const n = parseInt(text.slice(4));
      lines = Number.isNaN(n) ? null : n;
    }
    call = invoke('read_log', {lines: lines}).then(a => '```\n' + a + '\n```');
  } else if (text === 'index' || text.startsWith('index ')) {
    const sub = text.slice(6).trim();
    if (sub === 'stop') call = invoke('index_stop');
    else if (sub === 'status' || sub === '') call = invoke('index_status');
    else if (sub === 'clear') call = invoke('index_clear');
    else if (sub === 'save') call = invoke('index_save', {path: 'data/index.oidx'});
    else if (sub === 'load') call = invoke('index_load', {path: 'data/index.oidx'});
    else call = invoke('index_start', {path: sub}).then(a => a + '\n\nUse `index status` to check.');
  } else if (text.startsWith('kb ')) {
    call = searchCall('search_bm25', 'BM25', text.slice(3), 'No results.');
  } else if (text.startsWith('kbh ')) {
    call = searchCall('search_hybrid_cmd', 'Hybrid', text.slice(4), 'No results. (Embedding server running?)');
  } else if (text.startsWith('kbg ')) {
    call = searchCall('search_graph_cmd', 'GraphRAG', text.slice(4), 'No results. Run `index` first.');
  } else if (text.startsWith('image ')) {
    call = invoke('image_analyze', {path: text.slice(6)}).then(a => '## Image Analysis\n\n' + a);
  } else if (AGENT_WORDS.includes(text) || text.startsWith('번역 ') || text.startsWith('translate ')) {
    const task = AGENT_TASK[text] || text;
    call = invoke('ai_agent', {task: task, text: getEditorText() || '(empty)'})
      .then(a => '## ' + task + '\n\n' + a);
  } else {
    return false;
  }
  call.then(done, fail);
  return true;
}

function saveFile(name, fromTab) {
  const fromEditor = fromTab === 'editor';
  const content = fromEditor ? editor.innerHTML : getOutputText();
  if (content.trim() === '') {
    showMd('**Error:** No content to save.');
    return;
  }
  const isHtml = name.endsWith('.html') || name.endsWith('.htm');
  let saved;
  if (isHtml) {
    saved = [
      '<!DOCTYPE html>',
      '<html lang="ko">',
      '<head>',
      '<meta charset="UTF-8">',
      '<title>' + escapeHtml(name) + '</title>',
      '<style>' +
        "body{font-family:'Malgun Gothic',sans-serif;max-width:800px;margin:40px auto;padding:0 20px;line-height:1.8;}" +
        'h1{color:#1a1a2e;border-bottom:2px solid #16213e;padding-bottom:8px;}' +
        'h2{color:#0f3460;}h3{color:#533483;}' +
        'code{background:#f0f0f0;padding:2px 6px;border-radius:4px;}' +
        'pre{background:#1e1e2e;color:#cdd6f4;padding:16px;border-radius:8px;overflow-x:auto;}' +
        '</style>',
      '</head>',
      '<body>',
      fromEditor ? content : escapeHtml(content),
      '</body>',
      '</html>',
    ].join('\n');
  } else {
    saved = fromEditor ? getEditorText() : content;
  }
  download(name, saved, isHtml ? 'text/html' : 'text/plain');
  const bytes = new TextEncoder().encode(saved).length;
  showMd('**Saved:** `' + name + '` (' + bytes + ' bytes)\n\nContent from: ' +
    (fromEditor ? 'Document Editor' : 'AI Output'));
  setStatus('Saved: ' + name);
}

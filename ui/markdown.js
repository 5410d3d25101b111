// Markdown rendering of the console output, the end of a request, the help text and the layout of
// search results.
'use strict';

function escapeHtml(s) {
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

// Small Markdown converter. The text is escaped first, so nothing in it is ever taken as markup.
// (?<![^\n]) marks the start of a line.
function markdownToHtml(md) {
  let h = escapeHtml(md);
  h = h.replace(/```([\s\S]*?)```/g, '<pre><code>$1</code></pre>');
  h = h.replace(/(?<![^\n])### ([^\n]+)/g, '<h3>$1</h3>');
  h = h.replace(/(?<![^\n])## ([^\n]+)/g, '<h2>$1</h2>');
  h = h.replace(/(?<![^\n])# ([^\n]+)/g, '<h1>$1</h1>');
  h = h.replace(/(?<![^\n])---(?![^\n])/g, '<hr>');
  h = h.replace(/(?<![^\n])&gt; ([^\n]+)/g, '<blockquote>$1</blockquote>');
  h = h.replace(/(?<![^\n])- ([^\n]+)/g, '<li>$1</li>');
  h = h.replace(/(?:(?<![^\n])<li>[^\n]*<\/li>(?:\n|$))+/g, '<ul>$&</ul>');
  h = h.replace(/\*\*([^\n]+?)\*\*/g, '<strong>$1</strong>');
  h = h.replace(/\*([^\n]+?)\*/g, '<em>$1</em>');
  h = h.replace(/`([^`]+)`/g, '<code>$1</code>');
  h = h.replace(/\n\n/g, '<br><br>');
  h = h.replace(/\n/g, '<br>');
  return h;
}

function scrollOutput() { output.scrollTop = output.scrollHeight; }

function showMd(md) {
  output.innerHTML = markdownToHtml(md);
  scrollOutput();
}

function appendMd(md) {
  output.insertAdjacentHTML('beforeend', markdownToHtml(md));
  scrollOutput();
}

function done(result) {
  appendMd('\n\n' + (result === undefined || result === null ? '' : result));
  isBusy = false;
  setStatus('Ready');
  prompt.focus();
}

function fail(e) {
  let text;
  if (typeof e === 'string') text = e;
  else if (e instanceof Error) text = e.name + ': ' + e.message;
  else text = String(e);
  appendMd('\n\n**Error:** ' + text);
  isBusy = false;
  setStatus('Ready');
}

const HELP_LINES = [
  '# Ostrelle v@OSTRELLE_VERSION_SHORT@',
  '',
  '## Document Editor',
  '- **Document Editor** tab — Rich text editing',
  '- Toolbar: Bold/Italic/Underline, Headings, Lists',
  '- AI buttons: 교정/번역/설명/수정 on selected text',
  '- Ctrl+S: Save | Drag & drop files',
  '',
  '## AI Chat',
  '- Type naturally → AI responds',
  '- `교정` `요약` `번역 영어` `키워드` — AI Agent',
  '',
  '## Search & Indexing',
  '- `kb <query>` — BM25 keyword search',
  '- `kbh <query>` — Hybrid search (BM25 + vector)',
  '- `kbg <query>` — GraphRAG (entity expansion)',
  '- `index <path>` — Index files (+ GPU embeddings + graph)',
  '- `index save` / `index load` — Save/load index',
  '- `image <path>` — Analyze image (gemma3 vision)',
  '',
  '## Providers',
  '- 🟢 Ollama | 🟠 GPT-OSS | 🔴 QuantAI | 🔵 OpenAI | 🟣 Claude',
  '- `models` `pull <model>` `use <model>` `servers`',
  '- `add openai <key>` `add claude <key>`',
  '',
  '## Save Files',
  '- Type `filename.html` → save as HTML',
  '- Type `filename.md` → save as Markdown',
  '- Type `filename.txt` → save as plain text',
  '- Saves editor content (Editor tab) or AI output (AI tab)',
  '',
  '## Other',
  '- `history` `log` `version` `help`',
  '- ↑/↓ arrow keys for history',
];

function helpText() { return HELP_LINES.join('\n'); }

function formatResults(type, query, data) {
  let md = '## ' + type + ': ' + query + '\n\n';
  data.forEach((r, i) => {
    const text = Array.from(String(r.text)).slice(0, 150).join('');
    md += '**[' + (i + 1) + ']** Score: ' + Number(r.score).toFixed(3) + '  `' + r.source + '`\n> ' + text + '\n\n';
  });
  return md;
}

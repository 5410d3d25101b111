// The page's elements and state, the tabs, and the document editor with its files.
'use strict';

const editor = document.getElementById('editor');
const editorPanel = document.getElementById('editor-panel');
const aiPanel = document.getElementById('ai-panel');
const toolbar = document.getElementById('toolbar');
const wordCount = document.getElementById('word-count');
const output = document.getElementById('output');
const prompt = document.getElementById('prompt');
const statusLine = document.getElementById('status');
const aiSelect = document.getElementById('ai-select');

let currentTab = 'ai';
let isBusy = false;
let history = [];
let historyPos = -1;
let composing = false;

function setStatus(text) { statusLine.textContent = text; }

// ----------------------------------------------------------------- layout, tabs, editor

function switchTab(tab) {
  currentTab = tab;
  document.getElementById('tab-ai').classList.toggle('active', tab === 'ai');
  document.getElementById('tab-editor').classList.toggle('active', tab === 'editor');
  aiPanel.style.display = tab === 'ai' ? 'flex' : 'none';
  editorPanel.style.display = tab === 'editor' ? 'flex' : 'none';
  toolbar.style.display = tab === 'editor' ? 'flex' : 'none';
  if (tab === 'editor') updateWordCount();
}

// The rendered text of an element (line breaks as line feeds), also while its tab is hidden:
// a hidden element has no layout, and its innerText would lose the breaks between blocks.
function renderedText(el, panel) {
  if (panel.style.display !== 'none' && getComputedStyle(panel).display !== 'none') return el.innerText || '';
  // Laid out off-screen for the moment of the read; nothing is painted in between.
  const saved = panel.style.cssText;
  panel.style.display = 'flex';
  panel.style.position = 'fixed';
  panel.style.left = '-100000px';
  panel.style.top = '0';
  panel.style.width = window.innerWidth + 'px';
  panel.style.height = window.innerHeight + 'px';
  const text = el.innerText || '';
  panel.style.cssText = saved;
  return text;
}

function getEditorText() { return renderedText(editor, editorPanel); }
function getOutputText() { return renderedText(output, aiPanel); }

function execCmd(cmd, val) {
  if (val) document.execCommand(cmd, false, val);
  else document.execCommand(cmd);
  editor.focus();
}

function onStyleChange(sel) {
  if (sel.value) execCmd('formatBlock', sel.value);
  sel.value = '';
}

function onSizeChange(sel) {
  if (sel.value) editor.style.fontSize = sel.value;
  sel.value = '';
}

function updateWordCount() {
  const text = getEditorText();
  const trimmed = text.trim();
  const words = trimmed === '' ? 0 : trimmed.split(/\s+/).length;
  wordCount.textContent = 'Characters: ' + text.length + ' | Words: ' + words;
}

function selectedText() {
  const sel = window.getSelection();
  return sel ? sel.toString() : '';
}

// Offers `text` for download as `name`, through a temporary object URL released right after.
function download(name, text, type) {
  const url = URL.createObjectURL(new Blob([text], {type: type}));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.style.display = 'none';
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

function newDoc() {
  if (!confirm('Create new document? Unsaved changes will be lost.')) return;
  editor.innerHTML = '<h1>New Document</h1><p><br></p>';
  updateWordCount();
}

function saveDoc() {
  download('document.html', editor.innerHTML, 'text/html');
  setStatus('Document saved');
  invoke('index_save', {path: 'data/document.oidx'}).catch(() => {});
}

// An opened HTML file becomes editor content. It is parsed inertly and stripped of everything
// that could run code in the page (scripts, frames, event handlers, script URLs), so a file
// cannot reach the back end or the stored keys.
const UNSAFE_ELEMENTS = 'script,iframe,frame,frameset,object,embed,applet,link,meta,base,form,noscript,template';

function safeFragment(html) {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  doc.querySelectorAll(UNSAFE_ELEMENTS).forEach(n => n.remove());
  doc.querySelectorAll('*').forEach(n => {
    for (const attr of Array.from(n.attributes)) {
      const name = attr.name.toLowerCase();
      const value = attr.value.replace(/[\u0000-\u0020]/g, '').toLowerCase();
      if (name.startsWith('on') || name === 'srcdoc' || name === 'formaction' ||
          (/^(href|src|xlink:href|action|data|background|poster)$/.test(name) &&
           (value.startsWith('javascript:') || value.startsWith('vbscript:') ||
            (value.startsWith('data:') && !value.startsWith('data:image/')))))
        n.removeAttribute(attr.name);
    }
  });
  const frag = document.createDocumentFragment();
  for (const n of Array.from(doc.head.childNodes).concat(Array.from(doc.body.childNodes)))
    if (n.nodeName !== 'TITLE') frag.appendChild(document.importNode(n, true));
  return frag;
}

function loadDoc() {
  const input = document.createElement('input');
  input.type = 'file';
  input.accept = '.html,.htm,.txt,.md';
  input.onchange = () => {
    const file = input.files && input.files[0];
    if (!file) return;
    file.text().then(text => {
      if (file.name.endsWith('.txt') || file.name.endsWith('.md')) {
        editor.innerText = text;
      } else {
        editor.replaceChildren(safeFragment(text));
      }
      updateWordCount();
      setStatus('Loaded: ' + file.name);
    }, () => {});
  };
  input.click();
}

function onEditorDrop(e) {
  e.preventDefault();
  const files = e.dataTransfer && e.dataTransfer.files;
  if (!files || files.length === 0) return;
  const file = files[0];
  if (file.type.startsWith('image/')) {
    const reader = new FileReader();
    reader.onload = () => {
      const img = document.createElement('img');
      img.src = reader.result;
      img.style.maxWidth = '100%';
      editor.appendChild(img);
    };
    reader.readAsDataURL(file);
  } else {
    file.text().then(text => {
      editor.innerText = getEditorText() + '\n' + text;
      updateWordCount();
    }, () => {});
  }
}

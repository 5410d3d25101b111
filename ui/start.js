// Runs last: connects the elements to their handlers and starts the page.
'use strict';

document.getElementById('tab-ai').addEventListener('click', () => switchTab('ai'));
document.getElementById('tab-editor').addEventListener('click', () => switchTab('editor'));

// The toolbar: editing commands, AI tasks on the selection, and the document's files.
for (const button of toolbar.querySelectorAll('button[data-command]'))
  button.addEventListener('click', () => execCmd(button.dataset.command));
for (const button of toolbar.querySelectorAll('button[data-task]'))
  button.addEventListener('click', () => aiOnSelection(button.dataset.task));
const styleSelect = document.getElementById('style-select');
const sizeSelect = document.getElementById('size-select');
styleSelect.addEventListener('change', () => onStyleChange(styleSelect));
sizeSelect.addEventListener('change', () => onSizeChange(sizeSelect));
document.getElementById('save-doc').addEventListener('click', () => saveDoc());
document.getElementById('open-doc').addEventListener('click', () => loadDoc());
document.getElementById('new-doc').addEventListener('click', () => newDoc());
document.getElementById('runbtn').addEventListener('click', () => execute());

editor.addEventListener('input', updateWordCount);
editor.addEventListener('keydown', e => {
  if (e.ctrlKey && e.key === 's') {
    e.preventDefault();
    saveDoc();
  }
});
editor.addEventListener('dragover', e => e.preventDefault());
editor.addEventListener('drop', onEditorDrop);

setStatus('Ready');

const entriesReady = firstEntries();
invoke('get_history').then(list => { if (Array.isArray(list)) history = list.slice(); }).catch(() => {});

setTimeout(() => { entriesReady.then(fillProviders); }, 3000);

checkLamps();
setInterval(checkLamps, 30000);

prompt.addEventListener('input', onPromptInput);
prompt.addEventListener('keydown', onPromptKey);
prompt.addEventListener('compositionstart', () => { composing = true; });
prompt.addEventListener('compositionend', () => { composing = false; });
prompt.focus();

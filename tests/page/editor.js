// The editor tab: counts, toolbar, New, Save (Ctrl+S), Open, drops and the AI actions.
'use strict';
const {describe, it} = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const {openPage, waitFor, outputHtml, statusText, idle, enter} = require('./harness');

const countLine = page => page.textContent('#word-count');

// Puts `html` into the editor as if the user had typed it (an input event follows).
const setEditor = (page, html) => page.evaluate(h => {
  editor.innerHTML = h;
  editor.dispatchEvent(new Event('input', {bubbles: true}));
}, html);

// Selects the first occurrence of `text` inside the editor.
const selectInEditor = (page, text) => page.evaluate(t => {
  const walker = document.createTreeWalker(editor, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const at = n.data.indexOf(t);
    if (at < 0) continue;
    const range = document.createRange();
    range.setStart(n, at);
    range.setEnd(n, at + t.length);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    return;
  }
  throw new Error('not in the editor: ' + t);
}, text);

// Drops files (name, type, text or bytes) and text data onto the editor, then waits until every
// file read the drop started has ended (the page's own handlers of each read have run by then).
// Returns whether the page took the drop and how many reads it started.
async function drop(page, files, text) {
  const prevented = await page.evaluate(([fs, t]) => {
    if (!window.reads) {
      window.reads = {started: 0, ended: 0};
      const ended = () => { reads.ended++; };
      for (const name of ['readAsArrayBuffer', 'readAsBinaryString', 'readAsDataURL', 'readAsText']) {
        const read = FileReader.prototype[name];
        FileReader.prototype[name] = function (...a) {
          reads.started++;
          this.addEventListener('loadend', ended);
          return read.apply(this, a);
        };
      }
      for (const name of ['text', 'arrayBuffer']) {
        const read = Blob.prototype[name];
        Blob.prototype[name] = function (...a) {
          reads.started++;
          const r = read.apply(this, a);
          r.then(ended, ended);
          return r;
        };
      }
    }
    reads.started = reads.ended = 0;
    const dt = new DataTransfer();
    for (const f of fs) dt.items.add(new File([f.bytes ? new Uint8Array(f.bytes) : f.text], f.name, {type: f.type}));
    if (t) dt.setData('text/plain', t);
    const ev = new DragEvent('drop', {dataTransfer: dt, bubbles: true, cancelable: true});
    editor.dispatchEvent(ev);
    return ev.defaultPrevented;
  }, [files, text]);
  // The page starts its reads inside the drop handler, which has run by now.
  const reads = await waitFor(() => page.evaluate(() => reads.ended === reads.started && {n: reads.started}),
    'the reads of the drop');
  return {prevented, reads: reads.n};
}

// A 1x1 PNG.
const PNG = [...Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64')];

const CHAT = {ai_chat_provider: {ok: 'done'}, ai_agent: {ok: 'agent'}, secret_get: {ok: null}};

module.exports = env => {
  describe('editor', {concurrency: true}, () => {
    it('counts characters in UTF-16 units and words', async () => {
      const page = await openPage(env);
      try {
        assert.equal(await countLine(page), 'Characters: 0 | Words: 0');
        await page.click('#tab-editor');
        assert.equal(await countLine(page), 'Characters: 34 | Words: 5');
        const CASES = [['', 0, 0], ['   ', 3, 0], ['a b  c', 6, 3], ['😀', 2, 1], ['한국어 문서', 6, 2],
          ['a<br>b', 3, 2], ['<p>one</p><p>two</p>', 8, 2], ['x\ty ', 4, 2]];
        for (const [html, chars, words] of CASES)
          await setEditor(page, html).then(async () =>
            assert.equal(await countLine(page), `Characters: ${chars} | Words: ${words}`, html));
        await setEditor(page, '');
        await page.click('#editor');
        await page.keyboard.type('hello world ');
        await page.keyboard.insertText('🙂');
        assert.equal(await countLine(page), 'Characters: 14 | Words: 3');
      } finally {
        await page.close();
      }
    });

    it('shows the toolbar and the editor only on the editor tab', async () => {
      const page = await openPage(env);
      try {
        const shown = () => page.evaluate(() => ['toolbar', 'editor-panel', 'ai-panel', 'inputbar']
          .map(id => getComputedStyle(document.getElementById(id)).display !== 'none'));
        assert.deepEqual(await shown(), [false, false, true, true]);
        await page.click('#tab-editor');
        assert.deepEqual(await shown(), [true, true, false, true]);
        assert.equal(await page.getAttribute('#tab-editor', 'class'), 'tab active');
        await page.click('#tab-ai');
        assert.deepEqual(await shown(), [false, false, true, true]);
        assert.equal(await page.getAttribute('#tab-editor', 'class'), 'tab');
      } finally {
        await page.close();
      }
    });

    it('formats with the toolbar', async () => {
      const page = await openPage(env);
      try {
        await page.click('#tab-editor');
        await selectInEditor(page, 'typing');
        await page.click('#toolbar button[title^="Bold"]');
        assert.equal(await page.innerHTML('#editor p'), 'Start <b>typing</b> here...');

        await page.click('#editor p');
        await page.selectOption('#style-select', 'h2');
        assert.equal(await page.evaluate(() => editor.innerHTML), '<h1>New Document</h1><h2>Start <b>typing</b> here...</h2>');
        assert.equal(await page.inputValue('#style-select'), '');

        await selectInEditor(page, 'Document');
        await page.selectOption('#size-select', '18px');
        assert.equal(await page.evaluate(() => getComputedStyle(editor).fontSize), '18px');
        assert.equal(await page.evaluate(() => editor.querySelectorAll('[style], font').length), 0);
        assert.equal(await page.inputValue('#size-select'), '');

        await page.click('#editor h2');
        await page.click('#toolbar button:text-is("List")');
        assert.equal(await page.locator('#editor ul li').count(), 1);
      } finally {
        await page.close();
      }
    });

    it('saves with Save and Ctrl+S on the editor only', async () => {
      const page = await openPage(env, {answers: {index_save: {ok: 'Index saved'}}});
      try {
        const downloads = [];
        page.on('download', d => downloads.push(d));
        await page.click('#tab-editor');
        await setEditor(page, '<h1>T</h1><p>ü</p>');
        await page.click('#editor p');
        await page.keyboard.press('Control+s');
        await waitFor(() => downloads.length === 1, 'the download');
        assert.equal(downloads[0].suggestedFilename(), 'document.html');
        assert.equal(fs.readFileSync(await downloads[0].path(), 'utf8'), '<h1>T</h1><p>ü</p>');
        assert.equal(await statusText(page), 'Document saved');
        await waitFor(() => page.callsOf('index_save').length === 1, 'the index save');
        assert.deepEqual(page.callsOf('index_save')[0].args, {path: 'data/document.oidx'});

        await page.click('#toolbar button:text-is("Save")');
        await waitFor(() => downloads.length === 2, 'the second download');

        // Elsewhere, and with the upper-case key, the page does nothing of its own.
        await page.evaluate(() => { document.getElementById('status').textContent = 'x'; });
        await page.focus('#prompt');
        await page.keyboard.press('Control+s');
        await page.click('#editor p');
        await page.keyboard.press('Control+Shift+S');
        assert.equal(await statusText(page), 'x');
        // A save from the editor marks the end: a download the keys above started comes before it.
        await setEditor(page, '<p>marker</p>');
        await page.click('#editor p');
        await page.keyboard.press('Control+s');
        await waitFor(async () => downloads.length >= 3 &&
          fs.readFileSync(await downloads[downloads.length - 1].path(), 'utf8') === '<p>marker</p>', 'the marker save');
        assert.equal(downloads.length, 3);
      } finally {
        await page.close();
      }
    });

    it('asks before New', async () => {
      for (const accept of [false, true]) {
        const page = await openPage(env, {dialogAnswer: accept});
        try {
          await page.click('#tab-editor');
          await setEditor(page, '<p>keep me</p>');
          await page.click('#toolbar button:text-is("New")');
          await waitFor(() => page.dialogs.length === 1, 'the dialog');
          assert.deepEqual(page.dialogs[0], {type: 'confirm', message: 'Create new document? Unsaved changes will be lost.'});
          const html = await page.evaluate(() => editor.innerHTML);
          assert.equal(html, accept ? '<h1>New Document</h1><p><br></p>' : '<p>keep me</p>');
          const text = await page.evaluate(() => editor.innerText);
          assert.equal(await countLine(page), accept ? `Characters: ${text.length} | Words: 2` : 'Characters: 7 | Words: 2');
        } finally {
          await page.close();
        }
      }
    });

    it('opens text as text and HTML as HTML, without running it', async () => {
      const page = await openPage(env);
      try {
        await page.click('#tab-editor');
        const open = async (name, text) => {
          const chooser = page.waitForEvent('filechooser');
          await page.click('#toolbar button:text-is("Open")');
          const c = await chooser;
          assert.equal(await c.element().getAttribute('accept'), '.html,.htm,.txt,.md');
          await c.setFiles({name, mimeType: 'text/plain', buffer: Buffer.from(text)});
          await waitFor(async () => (await statusText(page)) === 'Loaded: ' + name, 'the load of ' + name);
        };
        await open('notes.md', 'line 1\nline <b>2</b>');
        assert.equal(await page.evaluate(() => editor.innerText), 'line 1\nline <b>2</b>');
        assert.equal(await page.locator('#editor b').count(), 0);
        assert.equal(await countLine(page), 'Characters: 20 | Words: 4');

        await open('NOTES.MD', '<h2>Hi</h2>');
        assert.equal(await page.evaluate(() => editor.innerHTML), '<h2>Hi</h2>');

        await open('a.txt', '<h2>Hi</h2>');
        assert.equal(await page.locator('#editor h2').count(), 0);

        await open('page.html', '<html><head><title>T</title><script>window.pwned=1</script></head><body>' +
          '<p onclick="window.pwned=2">P</p><img src="x" onerror="window.pwned=3">' +
          '<a href="javascript:window.pwned=4">link</a><iframe srcdoc="<script>parent.pwned=5</script>"></iframe></body></html>');
        assert.equal(await page.evaluate(() => editor.innerHTML), '<p>P</p><img src="x"><a>link</a>');
        // The kept image's load has failed (a broken image is complete), so a handler left on it
        // would have run by now.
        await waitFor(() => page.evaluate(() => editor.querySelector('img').complete), 'the image load to end');
        assert.equal(await page.evaluate(() => window.pwned), undefined);
      } finally {
        await page.close();
      }
    });

    it('takes the first dropped file only', async () => {
      const page = await openPage(env);
      try {
        await page.click('#tab-editor');
        await setEditor(page, '<h1>Head</h1><p><b>bold</b> text</p>');
        assert.deepEqual(await drop(page, [{name: 'x.txt', type: 'text/plain', text: 'dropped'}]), {prevented: true, reads: 1});
        assert.equal(await page.evaluate(() => editor.innerText), 'Head\n\nbold text\ndropped');
        assert.equal(await page.locator('#editor h1, #editor b').count(), 0);
        assert.equal(await countLine(page), 'Characters: 23 | Words: 4');

        // Of two images, one is read and shown.
        assert.deepEqual(await drop(page, [{name: 'a.png', type: 'image/png', bytes: PNG}, {name: 'b.png', type: 'image/png', bytes: PNG}]),
          {prevented: true, reads: 1});
        assert.equal(await page.locator('#editor img').count(), 1);
        assert.match(await page.getAttribute('#editor img', 'src'), /^data:image\/png;base64,/);
        assert.equal(await page.evaluate(() => editor.lastChild.nodeName), 'IMG');
        assert.equal(await countLine(page), 'Characters: 23 | Words: 4');
        assert.equal(page.calls.filter(c => !['get_history', 'check_gpu_status'].includes(c.cmd)).length, 0);

        // Dropped text without a file reads nothing and leaves the document as it was.
        const before = await page.evaluate(() => editor.innerHTML);
        assert.deepEqual(await drop(page, [], 'selected words'), {prevented: true, reads: 0});
        assert.equal(await page.evaluate(() => editor.innerHTML), before);
      } finally {
        await page.close();
      }
    });

    it('sends the selection, or the whole document, to the AI', async () => {
      const page = await openPage(env, {answers: CHAT});
      try {
        const chats = () => page.callsOf('ai_chat_provider').map(c => c.args.message);
        await page.click('#tab-editor');
        await selectInEditor(page, 'Start typing');
        await page.click('button:text-is("AI 교정")');
        await idle(page);
        assert.equal(await page.evaluate(() => currentTab), 'ai');
        assert.deepEqual(chats(), ['proofread\n\nStart typing']);
        assert.ok((await outputHtml(page)).includes('<strong>&gt; proofread</strong> (12 chars)<br><br><em>Thinking...</em>'));

        await page.click('#tab-editor');
        await setEditor(page, 'x'.repeat(8000));
        await selectInEditor(page, 'x'.repeat(8000));
        await page.click('button:text-is("AI 번역")');
        await idle(page);
        assert.equal(chats()[1], 'translate Korean\n\n' + 'x'.repeat(6000));
        assert.ok((await outputHtml(page)).includes('<strong>&gt; translate Korean</strong> (8000 chars)'));

        // A cut through an emoji drops its first half rather than sending half a character.
        await page.click('#tab-editor');
        await setEditor(page, 'y'.repeat(5999) + '😀tail');
        await page.evaluate(() => getSelection().removeAllRanges());
        await page.click('button:text-is("AI 설명")');
        await idle(page);
        assert.equal(chats()[2], 'explain\n\n' + 'y'.repeat(5999));

        await page.click('#tab-editor');
        await setEditor(page, '<p> </p>');
        await page.evaluate(() => getSelection().removeAllRanges());
        await page.click('button:text-is("AI 수정")');
        await waitFor(() => page.dialogs.length === 1, 'the alert');
        assert.deepEqual(page.dialogs[0], {type: 'alert', message: 'Select text first'});
        assert.equal(chats().length, 3);
        assert.equal(await page.evaluate(() => currentTab), 'editor');
      } finally {
        await page.close();
      }
    });

    it('sends the console AI words on the editor tab as chats', async () => {
      const page = await openPage(env, {answers: CHAT});
      try {
        const doc = 'New Document\n\nStart typing here...';
        for (const [text, chat] of [['summarize', true], ['번역 영어', true], ['fix', true], ['outline', false]]) {
          await page.click('#tab-editor');
          await page.evaluate(() => getSelection().removeAllRanges());
          const before = page.calls.length;
          await enter(page, text);
          await idle(page);
          const made = page.calls.slice(before).filter(c => c.cmd === 'ai_chat_provider' || c.cmd === 'ai_agent');
          assert.deepEqual(made, chat
            ? [{cmd: 'ai_chat_provider', args: {message: text + '\n\n' + doc, provider: 'ollama', apiKey: '', model: ''}}]
            : [{cmd: 'ai_agent', args: {task: text, text: doc}}], text);
          assert.equal(await page.evaluate(() => currentTab), 'ai');
        }
      } finally {
        await page.close();
      }
    });

    it('lets an AI button start while a request runs', async () => {
      const page = await openPage(env, {answers: {...CHAT, ai_chat_provider: 'hold'}});
      try {
        await enter(page, 'a long question');
        await page.click('#tab-editor');
        await page.click('button:text-is("AI 설명")');
        await waitFor(() => page.callsOf('ai_chat_provider').length === 2, 'two chats');
        await page.release('ai_chat_provider', {ok: 'first'});
        await idle(page);
        assert.equal(await statusText(page), 'Ready');
        await page.release('ai_chat_provider', {ok: 'second'});
        await waitFor(async () => (await outputHtml(page)).endsWith('<br><br>second'), 'the second answer');
      } finally {
        await page.close();
      }
    });
  });
};

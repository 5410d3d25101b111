// The console: routing of typed text, typo corrections, help questions, history keys, completion,
// composition, busy handling, page commands, the key words and file saves.
'use strict';
const {describe, it} = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const {openPage, waitFor, outputText, outputHtml, statusText, idle, enter, run, recordResults} = require('./harness');

// Stubbed answers for every back-end word, so that routing tests start no real work.
const QUIET = {
  check_ollama: {ok: 'ollama ok'}, list_local_servers: {ok: []}, list_models: {ok: []},
  pull_model: {ok: 'pulled'}, set_model: {ok: 'set'}, quantai_load_model: {ok: 'loaded'},
  quantai_default: {ok: 'default'}, quantai_status: {ok: 'status'}, index_stop: {ok: 'stopped'},
  index_status: {ok: 'idle'}, index_clear: {ok: 'cleared'}, index_save: {ok: 'saved'},
  index_load: {ok: 'loaded'}, index_start: {ok: 'started'}, search_bm25: {ok: []},
  search_hybrid_cmd: {ok: []}, search_graph_cmd: {ok: []}, image_analyze: {ok: 'image'},
  ai_agent: {ok: 'agent'}, ai_chat_provider: {ok: 'chat'}, quantai_chat: {ok: 'qchat'},
  secret_get: {ok: null},
};

const EDITOR_TEXT = 'New Document\n\nStart typing here...';

// [typed text, command called, its arguments]
const ROUTES = [
  ['status', 'check_ollama', {}],
  ['ollama', 'check_ollama', {}],
  ['servers', 'list_local_servers', {}],
  ['server', 'list_local_servers', {}],
  ['models', 'list_models', {}],
  ['pull llama3:8b', 'pull_model', {model: 'llama3:8b'}],
  ['use qwen2.5:7b', 'set_model', {model: 'qwen2.5:7b'}],
  ['load /m/a.gguf', 'quantai_load_model', {path: '/m/a.gguf'}],
  ['quantai default', 'quantai_default', {}],
  ['quantai', 'quantai_status', {}],
  ['quantai status', 'quantai_status', {}],
  ['log', 'read_log', {lines: 50}],
  ['log 20 lines', 'read_log', {lines: 20}],
  ['log 2.9', 'read_log', {lines: 2}],
  ['log 0x10', 'read_log', {lines: 16}],
  ['log   7', 'read_log', {lines: 7}],
  ['log abc', 'read_log', {lines: null}],
  ['log -3', 'read_log', {lines: -3}],
  ['index', 'index_status', {}],
  ['index status', 'index_status', {}],
  ['index  stop ', 'index_stop', {}],
  ['index clear', 'index_clear', {}],
  ['index save', 'index_save', {path: 'data/index.oidx'}],
  ['index load', 'index_load', {path: 'data/index.oidx'}],
  ['index /data/my docs', 'index_start', {path: '/data/my docs'}],
  ['kb two words', 'search_bm25', {query: 'two words'}],
  ['kbh q', 'search_hybrid_cmd', {query: 'q'}],
  ['kbg q', 'search_graph_cmd', {query: 'q'}],
  ['image /p/cat.png', 'image_analyze', {path: '/p/cat.png'}],
  ['proofread', 'ai_agent', {task: 'proofread', text: EDITOR_TEXT}],
  ['교정', 'ai_agent', {task: 'proofread', text: EDITOR_TEXT}],
  ['요약', 'ai_agent', {task: 'summarize', text: EDITOR_TEXT}],
  ['키워드', 'ai_agent', {task: 'keywords', text: EDITOR_TEXT}],
  ['개요 생성', 'ai_agent', {task: '개요 생성', text: EDITOR_TEXT}],
  ['번역 영어', 'ai_agent', {task: '번역 영어', text: EDITOR_TEXT}],
  ['translate English', 'ai_agent', {task: 'translate English', text: EDITOR_TEXT}],
  // Words without a handler of their own are chats.
  ['tone formal', 'ai_chat_provider', {message: 'tone formal', provider: 'ollama', apiKey: '', model: ''}],
  ['history edit', 'ai_chat_provider', {message: 'history edit', provider: 'ollama', apiKey: '', model: ''}],
  ['explain', 'ai_chat_provider', {message: 'explain', provider: 'ollama', apiKey: '', model: ''}],
  ['kb', 'ai_chat_provider', {message: 'kb', provider: 'ollama', apiKey: '', model: ''}],
  ['add openai', 'ai_chat_provider', {message: 'add openai', provider: 'ollama', apiKey: '', model: ''}],
];

// [typed text, command called, its arguments (null: not checked), auto-correct line or null]
const TYPOS = [
  ['검색 needle', 'search_bm25', {query: 'needle'}, '[Auto-correct] 검색 needle → kb needle'],
  ['번역해줘 영어', 'ai_agent', {task: 'translate 영어', text: EDITOR_TEXT}, '[Auto-correct] 번역해줘 영어 → translate 영어'],
  ['교정해줘', 'ai_agent', {task: 'proofread', text: EDITOR_TEXT}, '[Auto-correct] 교정해줘 → proofread'],
  ['indx stop', 'index_stop', {}, '[Auto-correct] indx stop → index stop'],
  ['staus', 'check_ollama', {}, '[Auto-correct] staus → status'],
  ['reivew this', 'ai_chat_provider', {message: 'review this', provider: 'ollama', apiKey: '', model: ''},
    '[Auto-correct] reivew this → review this'],
  ['constructor', 'ai_chat_provider', {message: 'constructor', provider: 'ollama', apiKey: '', model: ''}, null],
  ['toString now', 'ai_chat_provider', {message: 'toString now', provider: 'ollama', apiKey: '', model: ''}, null],
  ['Hepl', 'ai_chat_provider', null, null],
];

// [text, asked as a help question]
const QUESTIONS = [
  ['how do I save', true],
  ['However it goes', true],
  ['whatever', true],
  ['CAN I index pdf', true],
  ['kbh neural nets?', true],
  ['저장은 어떻게 해', true],
  ['이거 할 수 있어', true],
  ['사용법', true],
  ['tell me how it works', false],
  ['kbh neural nets', false],
  ['show what', false],
];

// Runs `text` and returns the calls it made, leaving out add_history.
async function callsOf(page, text) {
  const before = page.calls.length;
  await run(page, text);
  return page.calls.slice(before).filter(c => c.cmd !== 'add_history');
}

async function saveAndRead(page, text) {
  const dl = page.waitForEvent('download');
  await enter(page, text);
  const d = await dl;
  return {name: d.suggestedFilename(), data: fs.readFileSync(await d.path())};
}

module.exports = env => {
  describe('console', {concurrency: true}, () => {
    it('calls the command of each command word with its arguments', async () => {
      const page = await openPage(env, {answers: QUIET});
      try {
        for (const [text, cmd, args] of ROUTES) {
          const calls = await callsOf(page, text);
          assert.deepEqual(calls, [{cmd, args}], text);
        }
      } finally {
        await page.close();
      }
    });

    it('shows each answer in its layout', async () => {
      const servers = [
        {name: 'LM Studio', endpoint: 'http://127.0.0.1:1234', available: true, models: ['m-a', 'm-b']},
        {name: 'llama.cpp', endpoint: 'http://127.0.0.1:8080', available: true, models: []},
      ];
      const models = [{name: 'llama3:8b', size: '4.7 GB', available: true}, {name: 'tiny', size: '900 MB', available: true}];
      const page = await openPage(env, {answers: {
        ...QUIET, list_local_servers: {ok: servers}, list_models: {ok: models},
        search_bm25: args => ({ok: args.query === 'hit' ? [{score: 1, source: 'a.txt', text: 't'}] : []}),
        read_log: {ok: 'l1\nl2'}, index_start: {ok: 'Indexing started'},
      }});
      try {
        await recordResults(page);
        const CASES = [
          ['status', '## Ollama\n\nollama ok'],
          ['servers', '## Servers\n\n**LM Studio** — `http://127.0.0.1:1234`\n  - m-a\n  - m-b\n' +
            '**llama.cpp** — `http://127.0.0.1:8080`\n'],
          ['models', '## Models\n\n1. `llama3:8b` — 4.7 GB\n2. `tiny` — 900 MB'],
          ['pull x', 'pulled'],
          ['index /d', 'Indexing started\n\nUse `index status` to check.'],
          ['index stop', 'stopped'],
          ['kb hit', '## BM25: hit\n\n**[1]** Score: 1.000  `a.txt`\n> t\n\n'],
          ['kb none', 'No results.'],
          ['kbh none', 'No results. (Embedding server running?)'],
          ['kbg none', 'No results. Run `index` first.'],
          ['image /p.png', '## Image Analysis\n\nimage'],
          ['요약', '## summarize\n\nagent'],
          ['번역 영어', '## 번역 영어\n\nagent'],
          ['log 5', '```\nl1\nl2\n```'],
          ['hello there', 'chat'],
        ];
        for (const [text] of CASES) await run(page, text);
        assert.deepEqual(await page.evaluate(() => results), CASES.map(c => c[1]));
        // The echo and the thinking line come before each answer.
        const html = await outputHtml(page);
        assert.ok(html.endsWith('<strong>&gt; hello there</strong><br><br><em>Thinking...</em><br><br>chat'), html.slice(-200));
        assert.equal(await statusText(page), 'Ready');
      } finally {
        await page.close();
      }
    });

    it('sends arguments that the back end accepts', async () => {
      // Every word against the real bridge (outside services are absent, so the work fails fast).
      // A command that is not built yet may answer "not found"; none may refuse its arguments.
      const page = await openPage(env);
      try {
        await recordResults(page);
        const WORDS = ['status', 'servers', 'models', 'pull no-such-model', 'use no-such-model',
          'load /no/such/model.gguf', 'quantai default', 'quantai', 'log 3', 'index status', 'index stop',
          'index /no/such/folder', 'kb word', 'kbh word', 'kbg word', 'image /no/such/image.png', '요약', 'hello'];
        for (const text of WORDS) await run(page, text);
        const {results, failures} = await page.evaluate(() => ({results, failures}));
        assert.equal(results.length + failures.length, WORDS.length);
        for (const f of failures) assert.match(f, /^Command \w+ not found$/);
      } finally {
        await page.close();
      }
    });

    it('shows rejections of the back end unchanged', async () => {
      const page = await openPage(env);
      try {
        await recordResults(page);
        await run(page, 'log -3');
        const failures = await page.evaluate(() => failures);
        assert.equal(failures.length, 1);
        assert.match(failures[0], /^invalid args `lines` for command `read_log`: /);
        const shown = await page.evaluate(f => markdownToHtml('\n\n**Error:** ' + f), failures[0]);
        assert.ok((await outputHtml(page)).endsWith(shown));
        await run(page, 'log 0');
        assert.deepEqual(await page.evaluate(() => results), ['```\n\n```']);
      } finally {
        await page.close();
      }
    });

    it('corrects the first word by the typo table only', async () => {
      const page = await openPage(env, {answers: QUIET});
      try {
        for (const [text, cmd, args, line] of TYPOS) {
          await page.evaluate(() => showMd(''));
          const calls = await callsOf(page, text);
          assert.equal(calls.length, 1, text);
          assert.equal(calls[0].cmd, cmd, text);
          if (args) assert.deepEqual(calls[0].args, args, text);
          const out = await outputText(page);
          if (line) assert.ok(out.includes(line), `${text}: ${out}`);
          else assert.ok(!out.includes('Auto-correct'), `${text}: ${out}`);
        }
        // A corrected page command replaces the output, the correction line with it.
        await enter(page, 'hepl');
        const out = await outputText(page);
        assert.ok(out.startsWith('> help\n'), out.slice(0, 50));
        assert.ok(!out.includes('Auto-correct'));
        assert.ok(out.includes('Search & Indexing'));
      } finally {
        await page.close();
      }
    });

    it('asks help questions with the assistant prompt and runs the rest', async () => {
      const page = await openPage(env, {answers: {...QUIET, ai_chat_provider: 'hold', search_hybrid_cmd: 'hold'}});
      try {
        for (const [text, question] of QUESTIONS) {
          const before = page.calls.length;
          await enter(page, text);
          assert.equal(await statusText(page), question ? 'Answering...' : 'Processing...', text);
          if (text.startsWith('kbh') && !question) {
            await page.release('search_hybrid_cmd', {ok: []});
            await idle(page);
            assert.deepEqual(page.calls.slice(before).filter(c => c.cmd !== 'add_history'),
              [{cmd: 'search_hybrid_cmd', args: {query: 'kbh neural nets'.slice(4)}}]);
            continue;
          }
          await page.release('ai_chat_provider', {ok: 'answer'});
          await idle(page);
          const chats = page.calls.slice(before).filter(c => c.cmd === 'ai_chat_provider');
          assert.equal(chats.length, 1, text);
          const message = chats[0].args.message;
          if (question) {
            const lines = message.split('\n');
            assert.equal(lines[0], 'You are the built-in assistant for Ostrelle v2.0, an AI-native word processor.');
            assert.equal(lines.length, 19, text);
            assert.equal(lines[18], 'User question: ' + text);
          } else {
            assert.equal(message, text);
          }
        }
        const html = await outputHtml(page);
        assert.ok(html.includes('<hr><br><br><strong>&gt; how do I save</strong><br><br><br><br>answer'), html);
      } finally {
        await page.close();
      }
    });

    it('walks the history with the arrow keys', async () => {
      let historyAnswers = 0;
      const page = await openPage(env, {answers: {
        get_history: () => (historyAnswers++ === 0 ? {ok: ['alpha', 'beta']} : undefined),
        get_version: {ok: 'v-test'},
      }});
      try {
        await waitFor(() => page.evaluate(() => history.length === 2), 'the loaded history');
        const keys = async (...ks) => {
          for (const k of ks) await page.press('#prompt', k);
          return page.inputValue('#prompt');
        };
        assert.equal(await keys('ArrowUp'), 'beta');
        assert.equal(await keys('ArrowUp'), 'alpha');
        assert.equal(await keys('ArrowUp'), 'alpha');
        assert.equal(await keys('ArrowDown'), 'beta');
        assert.equal(await keys('ArrowDown'), '');
        assert.equal(await keys('ArrowDown'), '');
        assert.equal(await keys('ArrowUp'), 'beta');

        // Repeats are kept once on the page but sent to the back end each time.
        await run(page, 'version');
        await run(page, 'version');
        assert.deepEqual(await page.evaluate(() => history), ['alpha', 'beta', 'version']);
        await waitFor(() => page.calls.filter(c => c.cmd === 'add_history' && c.args.cmd === 'version').length === 2,
          'two add_history calls');

        await run(page, 'history clear');
        assert.equal(await keys('ArrowUp'), '');
        assert.ok((await outputText(page)).includes('History cleared.'));
      } finally {
        await page.close();
      }
    });

    it('lists the back end history after history clear', async () => {
      const page = await openPage(env);
      try {
        const marker = `log 1 marker-${process.pid}-${Date.now()}`;
        await run(page, marker);
        await run(page, 'version');
        await waitFor(async () => (await outputText(page)).startsWith('> version'), 'the version');
        await run(page, 'history clear');
        await run(page, 'history');
        const out = await waitFor(async () => {
          const t = await outputText(page);
          return t.startsWith('> history\n') && t;
        }, 'the history');
        assert.ok(out.includes('. ' + marker), out.slice(-300));
      } finally {
        await page.close();
      }
    });

    it('completes words with Tab and hints at them', async () => {
      const page = await openPage(env);
      try {
        const TABS = [['', 'help'], ['ind', 'index'], ['index s', 'index status'], ['KB', 'kbh'],
          ['add o', 'add ollama'], ['gpu', 'gpu start'], ['zzz', 'zzz'], ['개요', '개요 생성']];
        for (const [typed, completed] of TABS) {
          await page.fill('#prompt', typed);
          await page.press('#prompt', 'Tab');
          assert.equal(await page.inputValue('#prompt'), completed, typed);
          assert.equal(await page.evaluate(() => document.activeElement.id), 'prompt');
        }
        const HINTS = [['h', ''], ['in', ''], ['kb', 'Tab: kbh | kbg'],
          ['index s', 'Tab: index status | index stop | index save'], ['history', 'Tab: history edit | history clear'],
          ['help', ''], [' WRITE E ', 'Tab: write email']];
        for (const [typed, hint] of HINTS) {
          await page.fill('#prompt', typed);
          assert.equal(await page.getAttribute('#prompt', 'title'), hint, typed);
        }
        // The hint follows a completed text too.
        await page.fill('#prompt', 'ind');
        await page.press('#prompt', 'Tab');
        assert.equal(await page.getAttribute('#prompt', 'title'),
          'Tab: index status | index stop | index clear | index save | index load');
      } finally {
        await page.close();
      }
    });

    it('does not run on Enter while an input method composes', async () => {
      const page = await openPage(env, {answers: QUIET});
      try {
        await page.focus('#prompt');
        const cdp = await page.context().newCDPSession(page);
        await page.fill('#prompt', '안녕');
        await page.press('#prompt', 'End');
        await cdp.send('Input.imeSetComposition', {text: '하', selectionStart: 1, selectionEnd: 1});
        const before = page.calls.length;
        await page.keyboard.press('Enter');
        assert.equal(page.calls.length, before);
        // Tab still completes while composing.
        await cdp.send('Input.insertText', {text: '하'});
        assert.equal(await page.inputValue('#prompt'), '안녕하');
        await page.keyboard.press('Enter');
        await idle(page);
        assert.deepEqual(page.callsOf('ai_chat_provider').map(c => c.args.message), ['안녕하']);

        // Key events that carry the composing mark themselves.
        for (const init of [{isComposing: true}, {keyCode: 229}]) {
          await page.fill('#prompt', 'version');
          await page.evaluate(i => document.getElementById('prompt').dispatchEvent(
            new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true, ...i})), init);
          assert.equal(await page.inputValue('#prompt'), 'version', JSON.stringify(init));
        }
        await page.evaluate(() => document.getElementById('prompt').dispatchEvent(new CompositionEvent('compositionstart')));
        await page.fill('#prompt', 'ind');
        await page.press('#prompt', 'Tab');
        assert.equal(await page.inputValue('#prompt'), 'index');
        await page.press('#prompt', 'Enter');
        assert.equal(await page.inputValue('#prompt'), 'index');
        await page.evaluate(() => document.getElementById('prompt').dispatchEvent(new CompositionEvent('compositionend')));
        await page.press('#prompt', 'Enter');
        assert.equal(await page.inputValue('#prompt'), '');
      } finally {
        await page.close();
      }
    });

    it('keeps the text while a request runs', async () => {
      const page = await openPage(env, {answers: {...QUIET, ai_chat_provider: 'hold'}});
      try {
        await enter(page, 'first question');
        await enter(page, 'second');
        assert.equal(await page.inputValue('#prompt'), 'second');
        await page.click('#runbtn');
        assert.equal(await page.inputValue('#prompt'), 'second');
        assert.equal(page.callsOf('add_history').length, 1);
        await page.release('ai_chat_provider', {ok: 'one'});
        await idle(page);
        assert.equal(await statusText(page), 'Ready');
        await page.click('#runbtn');
        await page.release('ai_chat_provider', {ok: 'two'});
        await idle(page);
        assert.deepEqual(page.callsOf('ai_chat_provider').map(c => c.args.message), ['first question', 'second']);
      } finally {
        await page.close();
      }
    });

    it('answers help and version itself', async () => {
      const page = await openPage(env);
      try {
        await run(page, '도움말');
        const help = await outputText(page);
        assert.ok(help.startsWith('> 도움말\n'), help.slice(0, 40));
        assert.ok(help.includes('kb <query> — BM25 keyword search'));
        await run(page, 'version');
        const version = await page.evaluate(() => invoke('get_version'));
        await waitFor(async () => (await outputText(page)) === '> version\n\n' + version, 'the version');
        assert.equal(await page.evaluate(() => isBusy), false);
      } finally {
        await page.close();
      }
    });

    it('stores API keys without showing or recording them', async () => {
      const key = `sk-test-${process.pid}-${Date.now()}`;
      const page = await openPage(env, {answers: {ai_chat_provider: {ok: 'fine'}}});
      try {
        await enter(page, 'add openai ' + key);
        await waitFor(async () => (await outputText(page)).includes('OpenAI API key saved.'), 'the saved note');
        assert.equal(await outputText(page), '> add openai\n\nOpenAI API key saved.');
        assert.equal(await page.inputValue('#prompt'), '');
        assert.deepEqual(await page.evaluate(k => history.filter(h => h.includes(k)), key), []);
        const sent = JSON.stringify(page.calls);
        assert.ok(!sent.includes(key), 'the key went to the back end: ' + sent);
        const backHistory = await page.evaluate(() => invoke('get_history'));
        assert.ok(!backHistory.some(h => h.includes(key)));
        const log = await page.evaluate(() => invoke('read_log', {lines: 500}));
        assert.ok(!log.includes(key));
        const stored = await page.evaluate(() => JSON.stringify({...localStorage}) + JSON.stringify({...sessionStorage}) +
          document.cookie);
        assert.ok(!stored.includes(key));
        assert.ok(!(await page.content()).includes(key));
      } finally {
        await page.close();
      }

      // The next page load offers the provider and sends the key with a chat.
      const next = await openPage(env, {answers: {ai_chat_provider: {ok: 'fine'}}});
      try {
        await waitFor(() => next.evaluate(() => Array.from(document.querySelectorAll('#ai-select option'))
          .some(o => o.textContent === '🔵 OpenAI')), 'the OpenAI entry');
        await next.selectOption('#ai-select', {label: '🔵 OpenAI'});
        await run(next, 'hello');
        assert.deepEqual(next.callsOf('ai_chat_provider').map(c => c.args),
          [{message: 'hello', provider: 'openai', apiKey: key, model: ''}]);
      } finally {
        await next.close();
      }
    });

    it('takes near misses of the key words as the key words, keeping the key out of history, log and chats', async () => {
      // [typed line with KEY for the key, store name, echo]
      const NEAR_MISSES = [
        ['Add OpenAI KEY', 'openai', '> add openai\n\nOpenAI API key saved.'],
        ['add  openai KEY', 'openai', '> add openai\n\nOpenAI API key saved.'],
        ['add openai\tKEY', 'openai', '> add openai\n\nOpenAI API key saved.'],
        ['ADD CLAUDE  KEY', 'claude', '> add claude\n\nClaude API key saved.'],
        ['add\tClaude\tKEY', 'claude', '> add claude\n\nClaude API key saved.'],
        // Not a file save either.
        ['  add openai KEY.txt', 'openai', '> add openai\n\nOpenAI API key saved.'],
      ];
      const stored = [];
      const page = await openPage(env, {answers: {...QUIET, secret_set: m => (stored.push([m.name, m.value]), {ok: null})}});
      const keys = [];
      try {
        await page.click('#tab-editor');
        for (const [i, [line, name, echo]] of NEAR_MISSES.entries()) {
          const key = `sk-near-${i}-${process.pid}-${Date.now()}`;
          keys.push(key);
          await page.evaluate(() => showMd(''));
          await enter(page, line.replace('KEY', key));
          await waitFor(async () => (await outputText(page)) === echo, `the echo of ${JSON.stringify(line)}`);
          assert.equal(stored.length, i + 1);
          assert.deepEqual(stored.at(-1), [name, key + (line.endsWith('.txt') ? '.txt' : '')]);
          assert.equal(await page.inputValue('#prompt'), '');
          assert.equal(await page.evaluate(() => currentTab), 'ai');
        }
        assert.equal(await page.evaluate(() => isBusy), false);
        const sent = JSON.stringify(page.calls);
        const history = await page.evaluate(() => JSON.stringify(history));
        const backHistory = JSON.stringify(await page.evaluate(() => invoke('get_history')));
        const log = await page.evaluate(() => invoke('read_log', {lines: 5000}));
        const shown = await page.content();
        for (const key of keys) {
          for (const [where, text] of [['the calls', sent], ['the page history', history],
            ['the back end history', backHistory], ['the log', log], ['the page', shown]])
            assert.ok(!text.includes(key), `${key} in ${where}`);
        }
      } finally {
        await page.close();
      }
    });

    it('says so when a key cannot be stored', async () => {
      const page = await openPage(env, {answers: {secret_set: {err: 'no Secret Service is running'}}});
      try {
        await enter(page, 'add claude sk-ant-123');
        await waitFor(async () => (await outputText(page)).includes('Claude'), 'the note');
        const out = await outputText(page);
        assert.equal(out, '> add claude\n\nError: Claude API key could not be saved: no Secret Service is running');
        assert.equal(page.callsOf('add_history').length, 0);
      } finally {
        await page.close();
      }
    });

    it('saves the console output as text, counting UTF-8 bytes', async () => {
      const page = await openPage(env);
      try {
        await page.evaluate(() => showMd('가나다라마바사아자차'));
        const {name, data} = await saveAndRead(page, 'k.txt');
        assert.equal(name, 'k.txt');
        assert.equal(data.toString('utf8'), '가나다라마바사아자차');
        assert.equal(data.length, 30);
        assert.equal(await outputText(page), 'Saved: k.txt (30 bytes)\n\nContent from: AI Output');
        assert.equal(await statusText(page), 'Saved: k.txt');
        assert.equal(page.callsOf('index_start').length, 0);
      } finally {
        await page.close();
      }
    });

    it('saves the console output as an HTML document with its text escaped', async () => {
      const page = await openPage(env);
      try {
        await page.evaluate(() => showMd('a <b>x</b> & y'));
        const {data} = await saveAndRead(page, 'out <1>.html');
        assert.equal(data.toString('utf8'), [
          '<!DOCTYPE html>', '<html lang="ko">', '<head>', '<meta charset="UTF-8">', '<title>out &lt;1&gt;.html</title>',
          "<style>body{font-family:'Malgun Gothic',sans-serif;max-width:800px;margin:40px auto;padding:0 20px;line-height:1.8;}" +
          'h1{color:#1a1a2e;border-bottom:2px solid #16213e;padding-bottom:8px;}h2{color:#0f3460;}h3{color:#533483;}' +
          'code{background:#f0f0f0;padding:2px 6px;border-radius:4px;}' +
          'pre{background:#1e1e2e;color:#cdd6f4;padding:16px;border-radius:8px;overflow-x:auto;}</style>',
          '</head>', '<body>', 'a &lt;b&gt;x&lt;/b&gt; &amp; y', '</body>', '</html>'].join('\n'));
        assert.ok((await outputText(page)).startsWith(`Saved: out <1>.html (${data.length} bytes)`));
      } finally {
        await page.close();
      }
    });

    it('saves from the editor tab and names the editor as the source', async () => {
      const page = await openPage(env);
      try {
        await page.click('#tab-editor');
        await page.evaluate(() => { editor.innerHTML = '<h1>Title</h1><p>Body ü <b>bold</b></p>'; });
        const md = await saveAndRead(page, 'doc.md');
        assert.equal(md.data.toString('utf8'), 'Title\n\nBody ü bold');
        assert.equal(await outputText(page), `Saved: doc.md (${md.data.length} bytes)\n\nContent from: Document Editor`);
        assert.equal(await page.evaluate(() => currentTab), 'ai');

        await page.click('#tab-editor');
        const html = await saveAndRead(page, 'doc.htm');
        const lines = html.data.toString('utf8').split('\n');
        assert.equal(lines[8], '<h1>Title</h1><p>Body ü <b>bold</b></p>');
        assert.equal(lines[5].startsWith('<style>'), true);
      } finally {
        await page.close();
      }
    });

    it('refuses to save nothing, and saves a command that ends like a file name', async () => {
      const page = await openPage(env, {answers: QUIET});
      try {
        await page.evaluate(() => showMd(' \n '));
        await run(page, 'empty.md');
        assert.equal(await outputText(page), 'Error: No content to save.');

        await page.evaluate(() => showMd('some text'));
        const {data} = await saveAndRead(page, 'index /tmp/notes.txt');
        assert.equal(data.toString('utf8'), 'some text');
        assert.ok((await outputText(page)).startsWith('Saved: index /tmp/notes.txt (9 bytes)'));
        assert.equal(page.callsOf('index_start').length, 0);
      } finally {
        await page.close();
      }
    });
  });
};

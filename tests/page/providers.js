// The provider selector, the chat request per entry, the key entries and the lamps.
'use strict';
const {describe, it} = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const url = require('node:url');
const {openPage, waitFor, outputText, statusText, idle, run} = require('./harness');

const MODELS = [{name: 'llama3:8b', size: '4.7 GB', available: true}, {name: 'tiny', size: '900 MB', available: true}];
const SERVERS = [
  {name: 'LM Studio', endpoint: 'http://127.0.0.1:1234', available: true, models: ['m-a', 'm-b']},
  {name: 'llama.cpp', endpoint: 'http://127.0.0.1:8080', available: true, models: []},
];
const GGUF = [['m1 [Q4_0]', '1.0 GB'], ['m2 [Q8_0]', '2.0 GB']];

const labels = page => page.evaluate(() => Array.from(document.querySelectorAll('#ai-select option'), o => o.textContent));
const selected = page => page.evaluate(() => aiSelect.options[aiSelect.selectedIndex].textContent);

// Holds the three list answers until the test releases them.
const HELD_LISTS = {list_models: 'hold', list_local_servers: 'hold', quantai_list: 'hold'};

// Moves the page past the 3-second fill and waits until the three lists are asked for.
async function fillTimer(page) {
  await page.clock.runFor(2900);
  assert.equal(page.calls.filter(c => Object.keys(HELD_LISTS).includes(c.cmd)).length, 0);
  await page.clock.runFor(100);
  await waitFor(() => Object.keys(HELD_LISTS).every(c => page.callsOf(c).length === 1), 'the three list calls');
}

async function answer(page, cmd, reply, expected) {
  await page.release(cmd, reply);
  await waitFor(async () => JSON.stringify(await labels(page)) === JSON.stringify(expected),
    `the entries after ${cmd}: ${JSON.stringify(expected)}`).catch(async e => {
    throw new Error(`${e.message}; have ${JSON.stringify(await labels(page))}`);
  });
}

const lampStyles = page => page.evaluate(() => ['lamp-gpu', 'lamp-embed', 'lamp-ollama'].map(id => {
  const s = getComputedStyle(document.getElementById(id));
  return s.backgroundColor + (s.boxShadow === 'none' ? '' : ' glow');
}));
const GREY = 'rgb(85, 85, 85)';

module.exports = env => {
  describe('providers', {concurrency: true}, () => {
    it('offers the key entries at load when keys are stored', async () => {
      const CASES = [
        [{ok: null}, ['Ollama (Local)', '🔴 QuantAI']],
        [{ok: 'sk-1'}, ['Ollama (Local)', '🔴 QuantAI', '🔵 OpenAI', '🟣 Claude']],
        [m => ({ok: m.name === 'claude' ? 'sk-2' : null}), ['Ollama (Local)', '🔴 QuantAI', '🟣 Claude']],
        [{err: 'no Secret Service is running'}, ['Ollama (Local)', '🔴 QuantAI']],
      ];
      for (const [reply, expected] of CASES) {
        let asked = 0;
        const page = await openPage(env, {answers: {secret_get: m => (asked++, typeof reply === 'function' ? reply(m) : reply)}});
        try {
          await waitFor(() => asked === 2, 'the two key reads');
          await waitFor(async () => JSON.stringify(await labels(page)) === JSON.stringify(expected), JSON.stringify(expected))
            .catch(async e => { throw new Error(`${e.message}; have ${JSON.stringify(await labels(page))}`); });
          assert.equal(await selected(page), 'Ollama (Local)');
        } finally {
          await page.close();
        }
      }
    });

    it('fills the selector after 3 seconds, Ollama models first', async () => {
      const page = await openPage(env, {answers: {...HELD_LISTS, secret_get: {ok: null}}});
      try {
        await page.selectOption('#ai-select', {label: '🔴 QuantAI'});
        await fillTimer(page);
        await answer(page, 'list_models', {ok: MODELS}, ['🟢 llama3:8b (4.7 GB)', '🟢 tiny (900 MB)', '🔴 QuantAI']);
        assert.equal(await statusText(page), 'AI: 3 providers');
        assert.equal(await selected(page), '🟢 llama3:8b (4.7 GB)');
        await page.selectOption('#ai-select', {label: '🔴 QuantAI'});
        await answer(page, 'list_local_servers', {ok: SERVERS}, ['🟢 llama3:8b (4.7 GB)', '🟢 tiny (900 MB)', '🔴 QuantAI',
          '🟠 LM Studio: m-a', '🟠 LM Studio: m-b', '🟠 llama.cpp']);
        assert.equal(await statusText(page), 'AI: 3 providers');
        assert.equal(await selected(page), '🔴 QuantAI');
        await answer(page, 'quantai_list', {ok: GGUF}, ['🟢 llama3:8b (4.7 GB)', '🟢 tiny (900 MB)',
          '🟠 LM Studio: m-a', '🟠 LM Studio: m-b', '🟠 llama.cpp', '🔴 m1 [Q4_0] [default]', '🔴 m2 [Q8_0]']);
        assert.equal(await statusText(page), 'AI: 7 providers');
        assert.equal(await selected(page), '🟢 llama3:8b (4.7 GB)');
        // Nothing refreshes the entries later.
        await page.clock.runFor(60000);
        assert.equal(page.callsOf('list_models').length, 1);
      } finally {
        await page.close();
      }
    });

    it('fills the selector after 3 seconds, Ollama models last', async () => {
      const page = await openPage(env, {answers: {...HELD_LISTS, secret_get: {ok: 'sk'}}});
      try {
        await waitFor(async () => (await labels(page)).length === 4, 'the key entries');
        await page.selectOption('#ai-select', {label: '🔴 QuantAI'});
        await fillTimer(page);
        await answer(page, 'quantai_list', {ok: GGUF},
          ['Ollama (Local)', '🔵 OpenAI', '🟣 Claude', '🔴 m1 [Q4_0] [default]', '🔴 m2 [Q8_0]']);
        assert.equal(await statusText(page), 'AI: 5 providers');
        assert.equal(await selected(page), 'Ollama (Local)');
        await answer(page, 'list_local_servers', {ok: SERVERS}, ['Ollama (Local)', '🔵 OpenAI', '🟣 Claude',
          '🔴 m1 [Q4_0] [default]', '🔴 m2 [Q8_0]', '🟠 LM Studio: m-a', '🟠 LM Studio: m-b', '🟠 llama.cpp']);
        await page.selectOption('#ai-select', {label: '🟠 llama.cpp'});
        await answer(page, 'list_models', {ok: MODELS}, ['🟢 llama3:8b (4.7 GB)', '🟢 tiny (900 MB)', '🔵 OpenAI',
          '🟣 Claude', '🔴 m1 [Q4_0] [default]', '🔴 m2 [Q8_0]', '🟠 LM Studio: m-a', '🟠 LM Studio: m-b',
          '🟠 llama.cpp']);
        assert.equal(await statusText(page), 'AI: 9 providers');
        assert.equal(await selected(page), '🟢 llama3:8b (4.7 GB)');
      } finally {
        await page.close();
      }
    });

    it('keeps the entries when the lists are empty or fail', async () => {
      const CASES = [
        [{ok: []}, ['Ollama (Local)', '🔵 OpenAI'], 'AI: 2 providers'],
        [{err: 'Command x not found'}, ['Ollama (Local)', '🔴 QuantAI', '🔵 OpenAI'], 'Ready'],
      ];
      for (const [reply, expected, status] of CASES) {
        const page = await openPage(env, {answers: {...HELD_LISTS, secret_get: m => ({ok: m.name === 'openai' ? 'k' : null})}});
        try {
          await waitFor(async () => (await labels(page)).length === 3, 'the key entry');
          await fillTimer(page);
          for (const cmd of Object.keys(HELD_LISTS)) await page.release(cmd, reply);
          await waitFor(async () => JSON.stringify(await labels(page)) === JSON.stringify(expected), JSON.stringify(expected))
            .catch(async e => { throw new Error(`${e.message}; have ${JSON.stringify(await labels(page))}`); });
          await waitFor(async () => await statusText(page) === status, `the status "${status}"`)
            .catch(async e => { throw new Error(`${e.message}; have "${await statusText(page)}"`); });
        } finally {
          await page.close();
        }
      }
    });

    it('sends each chat to the selected entry', async () => {
      const page = await openPage(env, {answers: {
        list_models: {ok: MODELS}, list_local_servers: {ok: SERVERS}, quantai_list: {ok: GGUF},
        secret_get: m => ({ok: 'sk-' + m.name}), ai_chat_provider: {ok: 'a'}, quantai_chat: {ok: 'q'},
      }});
      try {
        await page.clock.runFor(3000);
        await waitFor(async () => (await labels(page)).length === 9, 'the filled selector');
        const CASES = [
          ['🟢 llama3:8b (4.7 GB)', 'ai_chat_provider', {message: 'hi', provider: 'ollama', apiKey: '', model: 'llama3:8b'}],
          ['🟠 LM Studio: m-b', 'ai_chat_provider',
            {message: 'hi', provider: 'local', apiKey: 'http://127.0.0.1:1234', model: 'm-b'}],
          ['🟠 llama.cpp', 'ai_chat_provider', {message: 'hi', provider: 'local', apiKey: 'http://127.0.0.1:8080', model: ''}],
          ['🔴 m2 [Q8_0]', 'quantai_chat', {message: 'hi'}],
          ['🔵 OpenAI', 'ai_chat_provider', {message: 'hi', provider: 'openai', apiKey: 'sk-openai', model: ''}],
          ['🟣 Claude', 'ai_chat_provider', {message: 'hi', provider: 'claude', apiKey: 'sk-claude', model: ''}],
        ];
        for (const [label, cmd, args] of CASES) {
          await page.selectOption('#ai-select', {label});
          const before = page.calls.length;
          await run(page, 'hi');
          assert.deepEqual(page.calls.slice(before).filter(c => c.cmd !== 'add_history'), [{cmd, args}], label);
        }
      } finally {
        await page.close();
      }
    });

    it('reports a key that cannot be read instead of sending the chat', async () => {
      let reads = 0;
      const page = await openPage(env, {answers: {
        secret_get: () => (++reads <= 2 ? {ok: 'sk'} : {err: 'the keyring is locked'}), ai_chat_provider: {ok: 'a'},
      }});
      try {
        await waitFor(async () => (await labels(page)).includes('🟣 Claude'), 'the Claude entry');
        await page.selectOption('#ai-select', {label: '🟣 Claude'});
        await run(page, 'hello');
        assert.equal(page.callsOf('ai_chat_provider').length, 0);
        assert.ok((await outputText(page)).endsWith('Error: The Claude API key could not be read: the keyring is locked'));
      } finally {
        await page.close();
      }
    });

    it('lights the lamps at load and every 30 seconds', async () => {
      let state = 'hold';
      const page = await openPage(env, {answers: {check_gpu_status: () => state}});
      try {
        assert.deepEqual(await lampStyles(page), [GREY, GREY, GREY]);
        await page.release('check_gpu_status', {ok: {embed: false, gpu: true, ollama: true}});
        await waitFor(async () => (await lampStyles(page))[0] !== GREY, 'the GPU lamp');
        assert.deepEqual(await lampStyles(page), ['rgb(0, 200, 0) glow', GREY, 'rgb(255, 140, 0) glow']);

        const STEPS = [
          [{ok: {embed: true, gpu: false, ollama: false}}, [GREY, 'rgb(0, 160, 255) glow', GREY]],
          [{err: 'Command check_gpu_status not found'}, [GREY, 'rgb(0, 160, 255) glow', GREY]],
          [{ok: {embed: true, gpu: true, ollama: true}}, ['rgb(0, 200, 0) glow', 'rgb(0, 160, 255) glow', 'rgb(255, 140, 0) glow']],
          [{ok: {embed: false, gpu: false, ollama: false}}, [GREY, GREY, GREY]],
        ];
        for (const [reply, expected] of STEPS) {
          state = reply;
          const before = page.callsOf('check_gpu_status').length;
          await page.clock.runFor(29000);
          assert.equal(page.callsOf('check_gpu_status').length, before);
          await page.clock.runFor(1000);
          await waitFor(() => page.callsOf('check_gpu_status').length === before + 1, 'the next lamp call');
          await waitFor(async () => JSON.stringify(await lampStyles(page)) === JSON.stringify(expected),
            JSON.stringify(expected)).catch(async e => { throw new Error(`${e.message}; have ${await lampStyles(page)}`); });
        }
      } finally {
        await page.close();
      }
    });

    it('stays usable without the shell API', async () => {
      const file = url.pathToFileURL(path.join(__dirname, '..', '..', 'ui', 'index.html')).href;
      const page = await openPage(env, {url: file});
      try {
        await page.clock.runFor(31000);
        assert.deepEqual(await lampStyles(page), [GREY, GREY, GREY]);
        assert.deepEqual(await labels(page), ['Ollama (Local)', '🔴 QuantAI']);
        await run(page, 'version');
        await waitFor(async () => (await outputText(page)).includes('Error: The shell API is not available'), 'the error');
        await run(page, 'hello');
        assert.ok((await outputText(page)).endsWith('Error: The shell API is not available (window.ostrelle.core.invoke is missing)'));
        await run(page, 'add openai sk-x');
        await waitFor(async () => (await outputText(page)).startsWith('> add openai'), 'the key note');
        assert.equal(await outputText(page), '> add openai\n\nError: OpenAI API key could not be saved: the key store of the shell is not available');
        assert.deepEqual(page.errors, []);
      } finally {
        await page.close();
      }
    });
  });
};

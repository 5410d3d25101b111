// The page's pure functions in node, without a browser: the Markdown converter, the result
// layout, the typo corrections and the key words. OSTRELLE_PAGE_DIR names the folder of the page's files as the
// build embeds them (default: ui/ of the source tree).
'use strict';
const {describe, it} = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const MARKDOWN_CASES = require('./markdown_cases');

const PAGE_DIR = process.env.OSTRELLE_PAGE_DIR || path.join(__dirname, '..', '..', 'ui');

// Runs page scripts as the page does (one global scope) and returns a reader of its names.
// They touch no element while they load.
function loadScripts(...files) {
  const context = vm.createContext({});
  for (const f of files) vm.runInContext(fs.readFileSync(path.join(PAGE_DIR, f), 'utf8'), context, {filename: f});
  return name => vm.runInContext(name, context);
}

const page = loadScripts('bridge.js', 'markdown.js', 'console.js');

describe('markdownToHtml', () => {
  const markdownToHtml = page('markdownToHtml');
  for (const [what, md, html] of MARKDOWN_CASES)
    it(what, () => assert.equal(markdownToHtml(md), html));
});

describe('formatResults', () => {
  const formatResults = page('formatResults');

  it('numbers the hits, rounds the score to three places and quotes the text', () => {
    assert.equal(formatResults('GraphRAG', 'q', [{score: 1, source: 's', text: 'a'}, {score: 0.0005, source: 't', text: ''}]),
      '## GraphRAG: q\n\n**[1]** Score: 1.000  `s`\n> a\n\n**[2]** Score: 0.001  `t`\n> \n\n');
    assert.equal(formatResults('BM25', 'none', []), '## BM25: none\n\n');
  });

  it('cuts the text after 150 characters, never inside one', () => {
    const CASES = [
      ['😀'.repeat(200), '😀'.repeat(150)],
      ['가'.repeat(149) + '😀x', '가'.repeat(149) + '😀'],
      ['x'.repeat(150), 'x'.repeat(150)],
      [12345, '12345'],
    ];
    for (const [text, shown] of CASES) {
      const md = formatResults('BM25', 'q', [{score: 0.5, source: 'a', text}]);
      assert.equal(md, '## BM25: q\n\n**[1]** Score: 0.500  `a`\n> ' + shown + '\n\n', String(text).slice(0, 20));
    }
  });
});

describe('typo corrections', () => {
  const correctTypo = page('correctTypo');
  const typoMap = page('typoMap');
  const knownCommands = page('knownCommands');

  it('correct the first word and keep the rest from the blank on', () => {
    const CASES = [
      ['hepl', 'help'],
      ['indx  stop', 'index  stop'],
      ['검색 two words', 'kb two words'],
      ['번역해줘 영어', 'translate 영어'],
      ['키워드추출', 'keywords'],
      ['help', null],
      ['Hepl', null],
      ['hepl\tx', null],
      ['xhepl', null],
      ['constructor', null],
      ['__proto__ x', null],
      ['hasOwnProperty', null],
      ['toString now', null],
    ];
    for (const [text, corrected] of CASES) assert.equal(correctTypo(text), corrected, text);
  });

  it('never shadow a command word and can all be typed as a first word', () => {
    for (const [typo, word] of typoMap) {
      assert.ok(!knownCommands.includes(typo), `${typo} is a command word`);
      assert.ok(!typo.includes(' ') && typo === typo.trim() && typo !== '', `"${typo}" cannot be a first word`);
      assert.notEqual(typo, word);
    }
  });
});

describe('key words', () => {
  const keyCommand = page('keyCommand');

  it('take the key words in any letter case and with any white space', () => {
    // [trimmed line, store name, key] (name null: not a key line)
    const CASES = [
      ['add openai sk-1', 'openai', 'sk-1'],
      ['Add OpenAI sk-2', 'openai', 'sk-2'],
      ['ADD CLAUDE sk-3', 'claude', 'sk-3'],
      ['add  openai sk-4', 'openai', 'sk-4'],
      ['add openai\tsk-5', 'openai', 'sk-5'],
      ['add\tclaude   sk-6', 'claude', 'sk-6'],
      ['add openai\u00a0sk-7', 'openai', 'sk-7'],
      ['add openai\u3000sk-8', 'openai', 'sk-8'],
      ['add claude sk a b', 'claude', 'sk a b'],
      ['add openai', null],
      ['Add OpenAI', null],
      ['addopenai sk', null],
      ['add openaisk', null],
      ['add ollama sk', null],
      ['please add openai sk', null],
    ];
    for (const [text, name, key] of CASES) {
      const got = keyCommand(text);
      if (name === null) {
        assert.equal(got, null, JSON.stringify(text));
        continue;
      }
      assert.equal(got.name, name, JSON.stringify(text));
      assert.equal(got.key, key, JSON.stringify(text));
      assert.equal(got.word, 'add ' + name);
      assert.equal(got.label, name === 'openai' ? 'OpenAI' : 'Claude');
    }
  });
});

// The Markdown converter, the output area, the completion handlers and the result layout.
'use strict';
const {describe, it} = require('node:test');
const assert = require('node:assert/strict');
const {openPage, waitFor, outputText, outputHtml, statusText} = require('./harness');

// [what, Markdown, HTML]
const CASES = [
  ['script tags are text', '<script>alert(1)</script>', '&lt;script&gt;alert(1)&lt;/script&gt;'],
  ['attributes are text', '<img src=x onerror="alert(1)">', '&lt;img src=x onerror="alert(1)"&gt;'],
  ['ampersands and entities', 'a & b &lt;', 'a &amp; b &amp;lt;'],
  ['angle brackets keep the word between', 'kb <query>', 'kb &lt;query&gt;'],
  ['code block keeps line feeds as breaks, strong still applies',
    '```\nx = <b>\n**y**\n```', '<pre><code><br>x = &lt;b&gt;<br><strong>y</strong><br></code></pre>'],
  ['code fence without its end stays', '```x', '```x'],
  ['two code blocks stay apart', '```a``` mid ```b```', '<pre><code>a</code></pre> mid <pre><code>b</code></pre>'],
  ['headings of three levels', '# A\n## B\n### C', '<h1>A</h1><br><h2>B</h2><br><h3>C</h3>'],
  ['number sign without blank stays text', '#word\n# ', '#word<br># '],
  ['rule of exactly three hyphens', '---\n----\n --- ', '<hr><br>----<br> --- '],
  ['block quote', '> quoted text', '<blockquote>quoted text</blockquote>'],
  ['command echo is strong, not a quote', '**> kb x**', '<strong>&gt; kb x</strong>'],
  ['three items make one list', '- a\n- b\n- c', '<ul><li>a</li><br><li>b</li><br><li>c</li></ul>'],
  ['a blank line makes two lists', '- a\n\n- b', '<ul><li>a</li><br></ul><br><ul><li>b</li></ul>'],
  ['indented dash stays text', ' - a', ' - a'],
  ['strong and emphasis', '**bold** and *em* and **x** *y*',
    '<strong>bold</strong> and <em>em</em> and <strong>x</strong> <em>y</em>'],
  ['strong does not span lines', '**a\nb**', '**a<br>b**'],
  ['lone markers stay', 'a ** b ` c', 'a ** b ` c'],
  ['a lone pair of stars is emphasis', 'a ** b * c', 'a <em>* b </em> c'],
  ['inline code may span lines', '`a\nb` c', '<code>a<br>b</code> c'],
  ['numbered lines and table rows stay text', '1. one\n2. two\n| a | b |', '1. one<br>2. two<br>| a | b |'],
  ['paragraph breaks', 'a\n\nb\nc', 'a<br><br>b<br>c'],
  ['empty text', '', ''],
];

module.exports = env => {
  describe('Markdown output', {concurrency: true}, () => {
    it('converts each input of the table', async () => {
      const page = await openPage(env);
      try {
        const got = await page.evaluate(cases => cases.map(c => markdownToHtml(c[1])), CASES);
        CASES.forEach((c, i) => assert.equal(got[i], c[2], c[0]));
      } finally {
        await page.close();
      }
    });

    it('never runs markup from shown text', async () => {
      const page = await openPage(env);
      try {
        await page.evaluate(() => {
          showMd('<img src=x onerror="window.pwned=1"><script>window.pwned=2</script>');
          appendMd('<svg onload="window.pwned=3"></svg><iframe src="javascript:window.pwned=4"></iframe>');
        });
        await page.waitForTimeout(200);
        assert.equal(await page.evaluate(() => window.pwned), undefined);
        assert.equal(await page.locator('#output img, #output script, #output svg, #output iframe').count(), 0);
        assert.match(await outputText(page), /<img src=x onerror="window.pwned=1">/);
      } finally {
        await page.close();
      }
    });

    it('showMd replaces the output, appendMd adds to it', async () => {
      const page = await openPage(env);
      try {
        await page.evaluate(() => { appendMd('*Thinking...*'); showMd('first'); appendMd('\n\nsecond'); });
        assert.equal(await outputHtml(page), 'first<br><br>second');
      } finally {
        await page.close();
      }
    });

    it('done and fail end a request', async () => {
      const page = await openPage(env);
      try {
        await page.evaluate(() => {
          showMd('');
          isBusy = true;
          document.getElementById('status').textContent = 'Processing...';
          done('');
        });
        assert.equal(await outputHtml(page), '<br><br>');
        assert.equal(await page.evaluate(() => isBusy), false);
        assert.equal(await statusText(page), 'Ready');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'prompt');

        // A back-end text shows unchanged; a fault of the page's own code shows its name.
        await page.evaluate(() => {
          showMd('');
          isBusy = true;
          fail('Command x not found');
          fail(new TypeError('bad thing'));
        });
        assert.equal(await outputText(page), '\n\nError: Command x not found\n\nError: TypeError: bad thing');
        assert.equal(await page.evaluate(() => isBusy), false);
      } finally {
        await page.close();
      }
    });

    it('lays out search results', async () => {
      const page = await openPage(env);
      try {
        const md = await page.evaluate(() => formatResults('BM25', 'needle', [
          {score: 0.5, source: '/docs/a.txt', text: 'x'.repeat(300)},
          {score: 12.34567, source: 'b <c>.md', text: 'first line\nsecond line'},
        ]));
        assert.equal(md,
          '## BM25: needle\n\n' +
          '**[1]** Score: 0.500  `/docs/a.txt`\n> ' + 'x'.repeat(150) + '\n\n' +
          '**[2]** Score: 12.346  `b <c>.md`\n> first line\nsecond line\n\n');
        await page.evaluate(m => showMd(m), md);
        assert.equal(await page.locator('#output blockquote').count(), 2);
        assert.equal(await page.locator('#output code').nth(1).innerText(), 'b <c>.md');
      } finally {
        await page.close();
      }
    });

    it('shows the help text with its brackets', async () => {
      const page = await openPage(env);
      try {
        const help = await page.evaluate(() => helpText());
        const lines = help.split('\n');
        assert.equal(lines.length, 34);
        assert.equal(lines[0], '# Ostrelle v2.0');
        assert.equal(lines[33], '- ↑/↓ arrow keys for history');
        await page.evaluate(() => showMd(helpText()));
        const text = await outputText(page);
        for (const s of ['kb <query>', 'index <path>', 'add openai <key>', '🟢 Ollama | 🟠 GPT-OSS'])
          assert.ok(text.includes(s), s);
      } finally {
        await page.close();
      }
    });
  });
};

// The Markdown converter, the output area, the completion handlers and the result layout.
'use strict';
const {describe, it} = require('node:test');
const assert = require('node:assert/strict');
const {openPage, waitFor, outputText, outputHtml, statusText} = require('./harness');
const MARKDOWN_CASES = require('./markdown_cases');

module.exports = env => {
  describe('Markdown output', {concurrency: true}, () => {
    it('converts each input of the table', async () => {
      const page = await openPage(env);
      try {
        const got = await page.evaluate(cases => cases.map(c => markdownToHtml(c[1])), MARKDOWN_CASES);
        MARKDOWN_CASES.forEach((c, i) => assert.equal(got[i], c[2], c[0]));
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
        assert.equal(await page.locator('#output img, #output script, #output svg, #output iframe').count(), 0);
        assert.match(await outputText(page), /<img src=x onerror="window.pwned=1">/);
        // A load of the same source, begun after the text was shown, has failed and said so: an
        // image made from the text would have run its handler by then.
        await page.evaluate(() => new Promise(resolve => {
          const probe = new Image();
          probe.addEventListener('error', resolve);
          probe.src = 'x';
        }));
        assert.equal(await page.evaluate(() => window.pwned), undefined);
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

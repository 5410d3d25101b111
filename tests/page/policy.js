// The page's files as served (media types, Content-Security-Policy) and what the policy lets run.
'use strict';
const {describe, it} = require('node:test');
const assert = require('node:assert/strict');
const {openPage, waitFor} = require('./harness');

const FILES = [
  ['', 'text/html; charset=utf-8'],
  ['style.css', 'text/css; charset=utf-8'],
  ['bridge.js', 'text/javascript; charset=utf-8'],
  ['markdown.js', 'text/javascript; charset=utf-8'],
  ['editor.js', 'text/javascript; charset=utf-8'],
  ['console.js', 'text/javascript; charset=utf-8'],
  ['providers.js', 'text/javascript; charset=utf-8'],
  ['start.js', 'text/javascript; charset=utf-8'],
];

// Resolves with the directive of the next policy violation the page reports; null when none
// comes within 20 seconds.
const nextViolation = page => Promise.race([
  page.evaluate(() => new Promise(resolve => {
    document.addEventListener('securitypolicyviolation', e => resolve(e.effectiveDirective), {once: true});
  })),
  new Promise(resolve => setTimeout(() => resolve(null), 20000)),
]);

module.exports = env => {
  describe('page policy', {concurrency: true}, () => {
    it('serves every file with its media type and the policy', async () => {
      for (const [file, type] of FILES) {
        const res = await fetch(env.bridge.url + file);
        assert.equal(res.status, 200, file);
        assert.equal(res.headers.get('content-type'), type, file);
        const policy = res.headers.get('content-security-policy') || '';
        for (const directive of ["default-src 'none'", "script-src 'self'", "style-src 'self'",
          "img-src 'self' data:", "frame-ancestors 'none'"])
          assert.ok(policy.split(/\s*;\s*/).includes(directive), `${file}: ${directive} in ${policy}`);
        assert.ok(!/script-src[^;]*unsafe/.test(policy), policy);
      }
      assert.equal((await fetch(env.bridge.url + 'nothing.js')).status, 404);
    });

    it('refuses inline script, event-handler attributes, script URLs and frames', async () => {
      const page = await openPage(env);
      try {
        const INJECTIONS = [
          ['a script element', () => {
            const s = document.createElement('script');
            s.textContent = 'window.injected = "script"';
            document.body.appendChild(s);
          }],
          ['an event-handler attribute', () => {
            const b = document.createElement('button');
            b.setAttribute('onclick', 'window.injected = "handler"');
            document.body.appendChild(b);
            b.click();
            b.remove();
          }],
          ['a javascript: link', () => {
            const a = document.createElement('a');
            a.href = 'javascript:window.injected = "url"';
            document.body.appendChild(a);
            a.click();
            a.remove();
          }],
          ['a frame', () => {
            const f = document.createElement('iframe');
            f.src = location.origin + '/style.css';
            document.body.appendChild(f);
          }],
        ];
        for (const [what, inject] of INJECTIONS) {
          const refused = nextViolation(page);
          await page.evaluate(inject);
          assert.ok(await refused, what);
          assert.equal(await page.evaluate(() => window.injected), undefined, what);
        }
        // The page goes on working.
        assert.equal(await page.evaluate(() => markdownToHtml('**ok**')), '<strong>ok</strong>');
      } finally {
        await page.close();
      }
    });

    it('keeps the formatting of pasted text, and no opened style sheet restyles the page', async () => {
      const page = await openPage(env);
      try {
        await page.click('#tab-editor');
        const pasted = await page.evaluate(() => {
          editor.innerHTML = '<p>x</p>';
          getSelection().selectAllChildren(editor.firstChild);
          document.execCommand('insertHTML', false, '<span style="color: rgb(200, 0, 0)">red</span>');
          return getComputedStyle(editor.querySelector('span')).color;
        });
        assert.equal(pasted, 'rgb(200, 0, 0)');

        const refused = nextViolation(page);
        await page.evaluate(() => editor.replaceChildren(safeFragment(
          '<html><head><style>body { display: none }</style></head><body><p style="color: rgb(0, 90, 0)">P</p></body></html>')));
        assert.equal(await refused, 'style-src-elem');
        await waitFor(() => page.evaluate(() => getComputedStyle(document.body).display === 'flex'), 'the page shown');
        assert.equal(await page.evaluate(() => getComputedStyle(editor.querySelector('p')).color), 'rgb(0, 90, 0)');
      } finally {
        await page.close();
      }
    });
  });
};

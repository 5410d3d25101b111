// Shared set-up of the page tests: one bridge process, one headless Chromium, a fresh page per test.
'use strict';
const {spawn} = require('node:child_process');
const readline = require('node:readline');
const {chromium} = require('playwright-core');

const CHROMIUM = process.env.OSTRELLE_CHROMIUM || '/usr/bin/chromium';

// Starts `ostrelle-bridge --port 0` and resolves with its base URL and a stop function.
function startBridge(bridgePath) {
  return new Promise((resolve, reject) => {
    const child = spawn(bridgePath, ['--port', '0'], {stdio: ['ignore', 'pipe', 'inherit']});
    child.on('error', reject);
    child.on('exit', code => reject(new Error(`bridge exited early with code ${code}`)));
    const lines = readline.createInterface({input: child.stdout});
    lines.once('line', line => {
      const port = Number(line.trim());
      if (!Number.isInteger(port) || port <= 0) return reject(new Error(`bridge printed "${line}"`));
      child.removeAllListeners('exit');
      lines.on('line', () => {});
      resolve({
        url: `http://127.0.0.1:${port}/`,
        stop: () => new Promise(done => {
          if (child.exitCode !== null) return done();
          child.once('exit', () => done());
          child.kill('SIGTERM');
        }),
      });
    });
  });
}

// Playwright gives the browser a fresh temporary profile of its own and removes it on close.
async function launchBrowser() {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-quic'],
  });
  return {browser, close: () => browser.close()};
}


// Opens the page for one test.
//   answers: command name (or "secret_get" / "secret_set") -> reply given instead of the back end's:
//            {ok: value} | {err: text} | 'hold' (kept until release()) | function(args) -> reply
//            (undefined: on to the bridge). Every other message goes on to the real bridge.
//   url:     another address than the bridge's page.
//   dialogAnswer: accept (true) or dismiss the page's dialogs.
// Returns the page with `calls` (every invoke the page sent, stubbed or not), `dialogs`, `errors`,
// `callsOf(cmd)`, `release(cmd, reply)` and `close()`.
//
// Pages are kept and loaded again for later tests (a new page costs a renderer process); each
// has its own browser context, and the page's timers run only when a test moves its clock.
const CLOCK_START = Date.parse('2026-01-01T00:00:00Z');
const MAX_PAGES = Number(process.env.OSTRELLE_PAGE_TESTS || 6);
const idlePages = [];
let openPages = 0;
const waiting = [];

async function newPooledPage(env) {
  const context = await env.browser.newContext({viewport: {width: 1200, height: 800}, acceptDownloads: true});
  const slot = {context, test: null};
  await context.route('**/message', async route => {
    const t = slot.test;
    const msg = route.request().postDataJSON();
    if (!t) return route.abort().catch(() => {});
    const key = msg.kind === 'invoke' ? msg.cmd : msg.kind;
    if (msg.kind === 'invoke') t.calls.push({cmd: msg.cmd, args: msg.args});
    let reply = t.answers[key];
    if (typeof reply === 'function') reply = await reply(msg.kind === 'invoke' ? msg.args : msg);
    if (reply === 'hold') {
      reply = await new Promise(resolve => {
        if (!t.held.has(key)) t.held.set(key, []);
        t.held.get(key).push(resolve);
      });
    }
    // A page loaded again meanwhile has dropped the request.
    if (reply === undefined) await route.continue().catch(() => {});
    else await route.fulfill({contentType: 'application/json', body: JSON.stringify(reply)}).catch(() => {});
  });
  slot.page = await context.newPage();
  slot.page.on('pageerror', e => slot.test && slot.test.errors.push(e));
  slot.page.on('dialog', d => {
    const t = slot.test;
    if (t) t.dialogs.push({type: d.type(), message: d.message()});
    (t && t.dialogAnswer ? d.accept() : d.dismiss()).catch(() => {});
  });
  await slot.page.clock.install({time: CLOCK_START});
  // The clock runs from CLOCK_START until the pause; on a loaded machine that can take a while,
  // and no page is loaded yet, so pause well ahead.
  await slot.page.clock.pauseAt(CLOCK_START + 600000);
  return slot;
}

async function takeSlot(env) {
  if (idlePages.length > 0) return idlePages.pop();
  if (openPages < MAX_PAGES) {
    openPages++;
    try {
      return await newPooledPage(env);
    } catch (e) {
      openPages--;
      throw e;
    }
  }
  return new Promise(resolve => waiting.push(resolve));
}

function giveSlot(slot) {
  slot.test = null;
  for (const event of ['download', 'filechooser', 'console']) slot.page.removeAllListeners(event);
  const next = waiting.shift();
  if (next) next(slot);
  else idlePages.push(slot);
}

async function openPage(env, {answers = {}, url, dialogAnswer = true} = {}) {
  const slot = await takeSlot(env);
  const t = {answers, dialogAnswer, calls: [], held: new Map(), dialogs: [], errors: []};
  const page = slot.page;
  try {
    await page.goto('about:blank');
    slot.test = t;
    await page.goto(url || env.bridge.url);
    if (!url) await waitFor(() => ['get_history', 'check_gpu_status'].every(c => t.calls.some(k => k.cmd === c)),
      'the calls made at load');
  } catch (e) {
    giveSlot(slot);
    throw e;
  }
  return Object.assign(page, {
    calls: t.calls,
    dialogs: t.dialogs,
    errors: t.errors,
    callsOf: cmd => t.calls.filter(c => c.cmd === cmd),
    // Answers the oldest held message of `cmd`.
    release: async (cmd, reply) => {
      await waitFor(() => t.held.has(cmd) && t.held.get(cmd).length > 0, `a held ${cmd}`);
      t.held.get(cmd).shift()(reply);
    },
    close: async () => giveSlot(slot),
  });
}

// Closes the kept pages.
async function closePages() {
  await Promise.all(idlePages.splice(0).map(s => s.context.close()));
}

// Polls `check` (sync or async) until it returns a truthy value, with real time.
async function waitFor(check, what, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise(r => setTimeout(r, 50));
  }
}

const outputText = page => page.evaluate(() => document.getElementById('output').innerText);
const outputHtml = page => page.evaluate(() => document.getElementById('output').innerHTML);
const statusText = page => page.evaluate(() => document.getElementById('status').textContent);
// Records what the page hands to done and fail, in page.results / page.failures.
const recordResults = page => page.evaluate(() => {
  window.results = [];
  window.failures = [];
  const d = done, f = fail;
  done = r => { results.push(r); d(r); };
  fail = e => { failures.push(String(e)); f(e); };
});

const idle = page => page.waitForFunction(() => !isBusy, null, {timeout: 20000, polling: 50});

// Types `text` into the input line and presses Enter.
async function enter(page, text) {
  await page.fill('#prompt', text);
  await page.press('#prompt', 'Enter');
}

// Runs a console command and waits until its request (if any) has ended.
async function run(page, text) {
  await enter(page, text);
  await idle(page);
}

module.exports = {startBridge, launchBrowser, openPage, closePages, waitFor, outputText, outputHtml, statusText, idle, enter, run,
  recordResults};

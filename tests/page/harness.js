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


// Opens the page in a fresh browser context (its own storage and downloads).
//   answers: command name (or "secret_get" / "secret_set") -> reply given instead of the back end's:
//            {ok: value} | {err: text} | 'hold' (kept until release()) | function(args) -> reply
//            (undefined: on to the bridge).
//            Every other message goes on to the real bridge.
//   url:     another address than the bridge's page.
// Returns the page with `calls` (every invoke the page sent, stubbed or not), `dialogs`,
// `release(cmd, reply)` and `close()`.
const CLOCK_START = Date.parse('2026-01-01T00:00:00Z');

async function openPage(env, {answers = {}, url, dialogAnswer = true} = {}) {
  const context = await env.browser.newContext({viewport: {width: 1200, height: 800}, acceptDownloads: true});
  const calls = [];
  const held = new Map();
  const errors = [];
  await context.route('**/message', async route => {
    const msg = route.request().postDataJSON();
    const key = msg.kind === 'invoke' ? msg.cmd : msg.kind;
    if (msg.kind === 'invoke') calls.push({cmd: msg.cmd, args: msg.args});
    let reply = answers[key];
    if (reply === undefined) return route.continue();
    if (typeof reply === 'function') reply = await reply(msg.kind === 'invoke' ? msg.args : msg);
    if (reply === undefined) return route.continue();
    if (reply === 'hold') {
      reply = await new Promise(resolve => {
        if (!held.has(key)) held.set(key, []);
        held.get(key).push(resolve);
      });
    }
    await route.fulfill({contentType: 'application/json', body: JSON.stringify(reply)});
  });
  const page = await context.newPage();
  page.on('pageerror', e => errors.push(e));
  const dialogs = [];
  page.on('dialog', d => {
    dialogs.push({type: d.type(), message: d.message()});
    (dialogAnswer ? d.accept() : d.dismiss()).catch(() => {});
  });
  // The page's timers (the provider fill, the lamps) run only when a test moves the clock.
  await page.clock.install({time: CLOCK_START});
  await page.clock.pauseAt(CLOCK_START + 1000);
  await page.goto(url || env.bridge.url);
  if (!url) await waitFor(() => ['get_history', 'check_gpu_status'].every(c => calls.some(k => k.cmd === c)),
    'the calls made at load');
  return Object.assign(page, {
    calls,
    dialogs,
    errors,
    callsOf: cmd => calls.filter(c => c.cmd === cmd),
    // Answers the oldest held message of `cmd`; resolves once the page has been sent the answer.
    release: async (cmd, reply) => {
      await waitFor(() => held.has(cmd) && held.get(cmd).length > 0, `a held ${cmd}`);
      held.get(cmd).shift()(reply);
    },
    close: () => context.close(),
  });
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

const idle = page => page.waitForFunction(() => !isBusy, null, {timeout: 20000});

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

module.exports = {startBridge, launchBrowser, openPage, waitFor, outputText, outputHtml, statusText, idle, enter, run,
  recordResults};

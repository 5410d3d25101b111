// Browser tests of the page: one bridge, one headless Chromium, a fresh context per test.
// OSTRELLE_BRIDGE names the ostrelle-bridge binary.
'use strict';
const {before, after, describe} = require('node:test');
const {startBridge, launchBrowser, closePages} = require('./harness');

const env = {};

before(async () => {
  if (!process.env.OSTRELLE_BRIDGE) throw new Error('OSTRELLE_BRIDGE is not set');
  env.bridge = await startBridge(process.env.OSTRELLE_BRIDGE);
  env.browser = (await launchBrowser()).browser;
});

after(async () => {
  await closePages();
  if (env.browser) await env.browser.close();
  if (env.bridge) await env.bridge.stop();
});

describe('page', {concurrency: true}, () => {
  require('./markdown')(env);
  require('./console')(env);
  require('./editor')(env);
  require('./providers')(env);
  require('./policy')(env);
});

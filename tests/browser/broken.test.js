// A panel that starts on a broken module, in a real browser: `gaugebench serve --watch` of a
// panel whose module faults at its first update. The other gauges run, the fault shows in
// its own place by its source line (the whole text a click away), and a good build, put in
// the module's place by this test, replaces it.
//   node broken.test.js http://127.0.0.1:PORT/ MODULE_FILE GOOD_DLL
'use strict';

const { launch } = require('./chromium.js');
const assert = require('node:assert/strict');
const fs = require('node:fs');

const [base, moduleFile, goodDll] = process.argv.slice(2);
if (!goodDll) {
  console.error('usage: node broken.test.js URL MODULE_FILE GOOD_DLL');
  process.exit(2);
}
const WAIT_MS = 20000;   // upper bound for the bench to reach a state; never a speed goal

async function poll(what, fn) {
  const until = Date.now() + WAIT_MS;
  for (;;) {
    const last = await fn();
    if (last) return last;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 40));
  }
}

function shown(page, id) {
  return page.evaluate((id) => {
    const box = document.querySelector(`#gauge-${CSS.escape(id)}`);
    const fault = box.querySelector('.fault');
    return { faulty: box.classList.contains('faulty'), hidden: fault.hidden,
             headline: fault.querySelector('summary').textContent,
             whole: fault.querySelector('.whole').textContent,
             wholeVisible: fault.open && fault.querySelector('.whole').checkVisibility(),
             reading: document.getElementById(`reading-${id}`)?.textContent ?? '' };
  }, id);
}

async function main() {
  const { page, pageErrors, close } = await launch();
  const missing = [];
  page.on('response', (r) => { if (r.status() === 404) missing.push(r.url()); });
  try {
    console.log('the panel starts with its module faulting at the first update');
    await page.goto(base);
    await page.locator('#gauge-ascending img.frame').waitFor();
    const bad = await poll('the fault in its place', async () => {
      const s = await shown(page, 'ascending');
      return s.faulty && !s.hidden ? s : null;
    });
    // The first line: the developer's file and line, the function, the rule.
    assert.match(bad.headline, /^fixture_gauges\.cpp:\d+ FaultRunaway: instruction budget exceeded$/);
    assert.match(bad.reading, /^fault: fixture_gauges\.cpp:\d+ FaultRunaway/);
    assert.equal(bad.wholeVisible, false, 'the whole text waits for a click');
    await page.click('#gauge-ascending .fault summary');
    const opened = await shown(page, 'ascending');
    assert.equal(opened.wholeVisible, true, 'a click shows the whole text');
    assert.match(opened.whole, /rule: instruction budget exceeded; at fixture_gauges\.cpp:\d+ in FaultRunaway.*hint: /);

    console.log('the other gauges run');
    for (const other of ['descending', 'knots']) {
      const s = await poll(`${other} to read`, async () => {
        const s = await shown(page, other);
        return /^\d/.test(s.reading) ? s : null;
      });
      assert.equal(s.faulty, false, `${other} is not marked`);
    }
    await page.fill('#num-1001', '40');
    await page.dispatchEvent('#num-1001', 'change');
    await poll('descending to follow its variable', async () => /^40\b/.test((await shown(page, 'descending')).reading));

    console.log('each variable names the part that reads it; each failure the parts it acts on');
    assert.match(await page.textContent('#shows-1001'), /^descending\.needle reads 40/);
    assert.match(await page.textContent('#shows-1000'), /^ascending\.needle reads fault: fixture_gauges/);
    assert.match(await page.textContent('label.check:has(#fail-20)'), /20: ascending\.needle, knots\.needle reads zero/);

    console.log('a good build replaces it');
    fs.copyFileSync(goodDll, `${moduleFile}.next`);
    fs.renameSync(`${moduleFile}.next`, moduleFile);
    await poll('the gauge to run', async () => {
      const s = await shown(page, 'ascending');
      return !s.faulty && s.hidden && /^\d/.test(s.reading);
    });
    await poll('the status line to clear', async () => !/fault|not reloaded/.test(await page.textContent('#status')));

    assert.deepEqual(missing, [], 'nothing the page asks for is missing (the favicon included)');
    assert.deepEqual(pageErrors, [], 'no script errors on the page');
    console.log('broken-module browser test passed');
  } finally {
    await close();
  }
}

main().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});

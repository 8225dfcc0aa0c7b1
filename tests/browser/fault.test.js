// A module that faults while it runs, in a real browser: `gaugebench serve --watch` of a
// panel whose module file this test swaps for a faulty build, deletes and restores.
//   node fault.test.js http://127.0.0.1:PORT/ MODULE_FILE GOOD_DLL FAULTY_DLL
'use strict';

const { launch } = require('./chromium.js');
const assert = require('node:assert/strict');
const fs = require('node:fs');

const [base, moduleFile, goodDll, faultyDll] = process.argv.slice(2);
if (!faultyDll) {
  console.error('usage: node fault.test.js URL MODULE_FILE GOOD_DLL FAULTY_DLL');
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

// The module file replaced whole, as a build leaves it.
function put(from) {
  fs.copyFileSync(from, `${moduleFile}.next`);
  fs.renameSync(`${moduleFile}.next`, moduleFile);
}

// What the page shows for a gauge: its fault line, whether it is marked, its reading.
function shown(page, id) {
  return page.evaluate((id) => {
    const box = document.querySelector(`#gauge-${CSS.escape(id)}`);
    const fault = box.querySelector('.fault');
    return { faulty: box.classList.contains('faulty'), fault: fault.hidden ? '' : fault.textContent,
             reading: document.getElementById(`reading-${id}`)?.textContent ?? '' };
  }, id);
}

async function main() {
  const { page, pageErrors, close } = await launch();
  try {
    const status = () => page.textContent('#status');

    console.log('the panel runs its good build');
    await page.goto(base);
    await page.locator('#gauge-ascending img.frame').waitFor();
    await poll('readings on the page', async () => (await shown(page, 'knots')).reading !== '');
    assert.equal((await shown(page, 'ascending')).faulty, false);

    console.log('a rebuild that faults at run time: the fault in its own place, the rest runs');
    put(faultyDll);
    const bad = await poll('the fault on the page', async () => {
      const s = await shown(page, 'ascending');
      return s.faulty ? s : null;
    });
    assert.match(bad.fault, /EBX/);
    assert.match(bad.reading, /^fault: /);
    for (const other of ['descending', 'knots']) {
      const s = await shown(page, other);
      assert.equal(s.faulty, false, `${other} is not marked`);
      assert.doesNotMatch(s.reading, /fault|no reading/, `${other} keeps its reading`);
    }
    await poll('the fault in the status line', async () => /gauge fault: ascending/.test(await status()));

    console.log('the file deleted: the page says so, not what it said before');
    fs.rmSync(moduleFile);
    await poll('the missing file in the status line', async () =>
      /module not reloaded: fx\.dll: No such file/.test(await status()));

    console.log('a good build again: the fault and the message go');
    put(goodDll);
    await poll('the gauge to run again', async () => !(await shown(page, 'ascending')).faulty);
    await poll('the status line to clear', async () => !/fault|not reloaded/.test(await status()));
    assert.equal((await shown(page, 'ascending')).fault, '');

    assert.deepEqual(pageErrors, [], 'no script errors on the page');
    console.log('fault browser test passed');
  } finally {
    await close();
  }
}

main().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});

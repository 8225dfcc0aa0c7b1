// The live panel in a real browser: Debian's chromium, driven by playwright-core, against
// a running `gaugebench serve` of the jet panel, and one of a panel of corpus modules built
// the ordinary way (their output in the log panels).
//   node panel.test.js http://127.0.0.1:PORT/ http://127.0.0.1:CORPUS_PORT/
'use strict';

const { launch } = require('./chromium.js');
const assert = require('node:assert/strict');

const [base, corpusBase] = process.argv.slice(2);
if (!corpusBase) {
  console.error('usage: node panel.test.js URL CORPUS_URL');
  process.exit(2);
}
const WAIT_MS = 20000;   // upper bound for the bench to reach a state; never a speed goal

// The knots needle turns about gauge pixel (118, 109): the face sits at (9, 0) and the
// needle's turning point is (109, 109) on it. Zero points up, 350 knots straight down.
const KNOTS_PIVOT = { x: 118, y: 109 };
const FUEL_EVENTS = [
  { id: 0x101A9, value: 0 }, { id: 0x101A5, value: 0 }, { id: 0x101A4, value: 0 },
  { id: 0x101A6, value: 0 }, { id: 0x101AA, value: 7 }, { id: 0x101A3, value: 0 },
];
const FUEL_POSITIONS = [6, 2, 1, 3, 7, 0];

async function poll(what, fn) {
  const until = Date.now() + WAIT_MS;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 40));
  }
}

async function state(page) {
  return page.evaluate(async () => (await fetch('/api/state')).json());
}

// Waits until a gauge has stopped moving with the given reading and the page shows that frame.
async function settled(page, id, reading) {
  const s = await poll(`${id} to settle at ${reading}`, async () => {
    const st = await state(page);
    const g = st.gauges[id];
    return g && !g.moving && Math.abs(g.reading - reading) < 1e-9 ? st : null;
  });
  const serial = s.gauges[id].serial;
  await poll(`${id} frame ${serial} on the page`, () => page.evaluate(({ id, serial }) => {
    const img = document.querySelector(`#gauge-${CSS.escape(id)} img.frame`);
    return img && img.src.includes(`serial=${serial}`) && img.complete && img.naturalWidth > 0;
  }, { id, serial }));
  return s;
}

// The frame the page shows for a gauge, as RGBA bytes.
async function frame(page, id) {
  return page.evaluate((id) => {
    const img = document.querySelector(`#gauge-${CSS.escape(id)} img.frame`);
    const c = document.createElement('canvas');
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const ctx = c.getContext('2d');
    ctx.drawImage(img, 0, 0);
    return { width: c.width, data: Array.from(ctx.getImageData(0, 0, c.width, c.height).data) };
  }, id);
}

// Mean brightness of the pixels along a ray from the pivot (degrees clockwise from 12 o'clock).
function ray(f, pivot, degrees) {
  const a = degrees * Math.PI / 180;
  let sum = 0, n = 0;
  for (let r = 30; r <= 95; r++) {
    const x = Math.round(pivot.x + r * Math.sin(a)), y = Math.round(pivot.y - r * Math.cos(a));
    const i = (y * f.width + x) * 4;
    sum += (f.data[i] + f.data[i + 1] + f.data[i + 2]) / 3 * f.data[i + 3] / 255;
    n++;
  }
  return sum / n;
}

async function setNumber(page, token, value) {
  await page.fill(`#num-${token}`, String(value));
  await page.press(`#num-${token}`, 'Enter');
  await page.locator(`#num-${token}`).blur();
}

async function main() {
  const { page, pageErrors, close } = await launch();
  try {

    console.log('the page loads with every gauge of the panel');
    await page.goto(base);
    const panel = await page.evaluate(async () => (await fetch('/api/panel')).json());
    for (const g of panel.gauges)
      await page.locator(`#gauge-${g.id} img.frame`).waitFor();
    assert.deepEqual(panel.gauges.map((g) => g.gauge).sort(),
      ['Fuel_Selector', 'QVX_ZK8.nozzle.1', 'afterburner', 'cn1', 'gforce', 'knots']);

    console.log('changes reach the page by push: it asks nothing while a script changes the bench, nor once the panel settles');
    const asked = [];
    const noteRequest = (r) => asked.push(new URL(r.url()).pathname);
    page.on('request', noteRequest);
    const byScript = await fetch(new URL('api/set', base), {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"token": "airspeed", "value": 123}' });
    assert.equal(byScript.status, 200);
    await poll('the page to show the airspeed a script set', () =>
      page.evaluate(() => /^123\b/.test(document.querySelector('#reading-knots')?.textContent || '')));
    await poll('the panel to settle on the page', () =>
      page.evaluate(() => ![...document.querySelectorAll('#readings dd')].some((d) => /moving/.test(d.textContent))));
    await new Promise((r) => setTimeout(r, 300));   // the last frames it fetched
    const whileMoving = asked.filter((p) => p !== '/api/frame');
    assert.deepEqual(whileMoving, [], 'the page asked for no state: it came pushed');
    asked.length = 0;
    await new Promise((r) => setTimeout(r, 1000));
    assert.deepEqual(asked, [], 'an open page on a settled panel makes no request');
    page.off('request', noteRequest);

    console.log('moving the airspeed control turns the needle');
    await setNumber(page, 61, 0);
    await settled(page, 'knots', 0);
    const atZero = await frame(page, 'knots');
    assert.ok(ray(atZero, KNOTS_PIVOT, 0) > 100, 'at 0 knots the needle points up');
    assert.ok(ray(atZero, KNOTS_PIVOT, 180) < 20, 'at 0 knots nothing is drawn at 6 o\'clock');

    await page.locator('#var-61').fill('350');
    await settled(page, 'knots', 350);
    const at350 = await frame(page, 'knots');
    assert.ok(ray(at350, KNOTS_PIVOT, 180) > 100, 'at 350 knots the needle points down');
    assert.ok(ray(at350, KNOTS_PIVOT, 0) < 20, 'at 350 knots nothing is drawn at 12 o\'clock');

    console.log('hovering shows the tooltip');
    await page.hover('#gauge-knots', { position: { x: 40, y: 180 } });
    const knots = panel.gauges.find((g) => g.id === 'knots');
    assert.ok(knots.tooltip.length > 0, 'the airspeed gauge has a tooltip text');
    await page.locator('#tooltip').waitFor({ state: 'visible' });
    assert.equal(await page.textContent('#tooltip'), knots.tooltip);
    await page.mouse.move(2, 2);
    await page.locator('#tooltip').waitFor({ state: 'hidden' });

    console.log('clicking the knob six times sends the six events and brings it back down');
    await setNumber(page, 307, 0);
    await settled(page, 'Fuel_Selector', 0);
    const knobDown = await frame(page, 'Fuel_Selector');
    await page.hover('#gauge-Fuel_Selector', { position: { x: 50, y: 50 } });
    assert.equal(await page.$eval('#gauge-Fuel_Selector', (e) => getComputedStyle(e).cursor), 'pointer');
    const before = (await state(page)).events.length;
    for (let i = 0; i < 6; i++) {
      await page.click('#gauge-Fuel_Selector', { position: { x: 50, y: 50 } });
      await poll(`fuel selector at ${FUEL_POSITIONS[i]}`, async () =>
        (await state(page)).values['307'] === FUEL_POSITIONS[i]);
      await settled(page, 'Fuel_Selector', FUEL_POSITIONS[i]);
    }
    const sent = (await state(page)).events.slice(before).map((e) => ({ id: e.id, value: e.value }));
    assert.deepEqual(sent, FUEL_EVENTS);
    await poll('the event log to list the six events', async () =>
      (await page.locator('#events li').count()) >= 6);
    const logged = await page.$$eval('#events li', (items) =>
      items.slice(0, 6).reverse().map((li) => ({ id: Number(li.dataset.event), value: Number(li.dataset.value) })));
    assert.deepEqual(logged, FUEL_EVENTS);
    const meanings = await page.$$eval('#events li', (items) => items.slice(0, 6).map((li) => li.textContent));
    for (const text of meanings)
      assert.match(text, /\(fuel selector to position \d\)$/, 'each key event shows what it does beside its id');
    assert.deepEqual((await frame(page, 'Fuel_Selector')).data, knobDown.data, 'the knob points down again');

    console.log('the G-load control shows the reading it produces');
    await setNumber(page, 351, 2420);
    await poll('the g-load control to show the gforce reading', async () =>
      /^gforce\.needle reads \d/.test(await page.textContent('#shows-351')));

    console.log('failure 20 drops the airspeed needle to zero');
    await page.check('#fail-20');
    await settled(page, 'knots', 0);
    const failed = await frame(page, 'knots');
    assert.ok(ray(failed, KNOTS_PIVOT, 0) > 100, 'with failure 20 the needle points at zero');
    assert.ok(ray(failed, KNOTS_PIVOT, 180) < 20);
    await page.uncheck('#fail-20');
    await settled(page, 'knots', 350);

    console.log('a bad value is refused with a message');
    const bad = await page.evaluate(async () => {
      const r = await fetch('/api/set', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                          body: '{"token": "warp", "value": 1}' });
      return { status: r.status, body: await r.json() };
    });
    assert.equal(bad.status, 400);
    assert.match(bad.body.error, /warp/);

    console.log('the page draws the whole panel; a page of another site cannot make it draw');
    const own = await page.evaluate(async () => {
      const r = await fetch('/api/panel.png');
      return { status: r.status, type: r.headers.get('Content-Type') };
    });
    assert.deepEqual(own, { status: 200, type: 'image/png' });
    // The bench's page at localhost is another site than 127.0.0.1: its browser marks the
    // request cross-site, as it would for an image tag on any page the user opens.
    const foreign = base.replace('127.0.0.1', 'localhost');
    await page.goto(foreign);
    const embedded = await page.evaluate(async (target) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve('drawn');
      img.onerror = () => resolve('refused');
      img.src = target;
    }), `${base}api/panel.png?cross=1`);
    assert.equal(embedded, 'refused', 'a cross-site image of the panel is refused');
    const sameSite = await page.evaluate(async () => (await fetch('/api/panel.png')).status);
    assert.equal(sameSite, 200, 'the page itself, at localhost, still draws');

    console.log('what a module built the ordinary way writes shows in its log panel, as it writes it');
    await page.goto(corpusBase);
    const logLines = (module) => page.$$eval(`#logs .log[data-module="${module}"] li`, (items) =>
      items.map((li) => ({ text: li.querySelector('.text').textContent, where: li.querySelector('.where').textContent })));
    const speedLog = await poll('the speed module\'s first line', async () => {
      const lines = await logLines('speed_static.gau');
      return lines.length ? lines : null;
    });
    assert.match(speedLog[0].text, /^speed_static: 3 settings from .*speed_static\.cfg: scale 1, offset 0, wobble 0$/);
    assert.match(speedLog[0].where, /^OutputDebugStringA at .*speed\.cpp:\d+/, 'each line names its function and source line');
    assert.match(await page.textContent('#logs .log[data-module="speed_static.gau"] h2'), /\(speed\)/,
      'the panel names the gauges of its module');
    await setNumber(page, 1001, 60);
    await poll('the line the callback writes for 60 knots', async () =>
      (await logLines('speed_static.gau')).some((l) => /^speed_static: 60\.0 kt \(peak /.test(l.text)));

    console.log('a module\'s text is shown as text, never as markup');
    const label = await poll('the settings needle\'s line', async () =>
      (await logLines('settings_needle.gau'))[0]);
    assert.equal(label.text, 'settings_needle: <img src=x onerror=document.body.dataset.injected=1>, stop at 80');
    assert.match(label.where, /^OutputDebugStringA at .*settings_needle\.cpp:\d+/);
    assert.equal(await page.locator('#logs img').count(), 0, 'no element made of the module\'s text');
    assert.equal(await page.evaluate(() => document.body.dataset.injected), undefined);

    assert.deepEqual(pageErrors, [], 'no script errors on the page');
    console.log('browser test passed');
  } finally {
    await close();
  }
}

main().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});

// replay --serve: a slider for the replay's position, in a section of its own above the
// panel. The panel at a new position is the server's (a move plays the recording there);
// the page learns of it as of any change of the state.
'use strict';
(() => {
  async function position(body) {
    const r = await fetch(body ? '/api/replay/seek' : '/api/replay', body
      ? {method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body)}
      : {});
    return r.ok ? r.json() : null;
  }
  async function start() {
    const p = await position(null);
    if (!p || !p.replay) return;   // not a replay: nothing of this on the page
    const section = document.createElement('section');
    section.id = 'replay';
    section.setAttribute('aria-label', 'replay');
    const label = document.createElement('label');
    label.textContent = 'Update ';
    const slider = document.createElement('input');
    slider.type = 'range';
    slider.id = 'replay-position';
    slider.min = String(p.first);
    slider.max = String(p.updates);
    slider.value = String(p.update);
    const shown = document.createElement('output');
    shown.id = 'replay-update';
    const note = document.createElement('span');
    note.id = 'replay-difference';
    label.append(slider, shown);
    section.append(label, note);
    const show = (q) => {
      shown.textContent = ` ${q.update} of ${q.updates}`;
      slider.value = String(q.update);
      note.textContent = q.difference ? `differs: ${q.difference}` : '';
    };
    show(p);
    slider.addEventListener('input', () => { shown.textContent = ` ${slider.value} of ${p.updates}`; });
    slider.addEventListener('change', async () => {
      slider.disabled = true;
      const q = await position({update: Number(slider.value)});
      slider.disabled = false;
      if (q) show(q);
    });
    const main = document.querySelector('main');
    main.parentNode.insertBefore(section, main);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();

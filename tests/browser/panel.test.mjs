// The control panel in Debian's chromium against the running program (started by
// browser_test inside the rig, card inserted, PIN not yet entered).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const BASE = process.env.KVIRN_PANEL_URL;
const ARTEFACTS = process.env.KVIRN_ARTEFACTS || join(tmpdir(), 'kvirn-browser-artefacts');
const PIN = process.env.KVIRN_CARD_PIN || '1234';
const MARKER = 'kvirn-panel';
const EVIL = '<img src=x onerror=alert(1)>';
const WAIT = 60_000;

assert.ok(BASE, 'KVIRN_PANEL_URL names the program');

let context;
let page;
let profile;
let messages;
const requests = [];
const dialogs = [];
const pageErrors = [];

// Polls fn until it gives a true value; the value.
async function eventually(fn, what, ms = WAIT) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('timed out waiting for ' + what + (last instanceof Error ? ': ' + last.message : ''));
}

async function call(method, path, body, headers = {}) {
  // fetch would send "Accept-Language: *", which the E-SDC API refuses.
  const h = { 'Accept-Language': 'sr-Cyrl-RS', ...headers };
  if (body !== undefined) h['Content-Type'] = 'application/json';
  const res = await fetch(BASE + path, { method, headers: h, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  let data = null;
  try { data = JSON.parse(text); } catch { data = text; }
  return { status: res.status, data };
}

// Loads the page afresh (a new query each time, so no fragment-only navigation) and waits
// until the named tab shows its data.
let loads = 0;
async function open(fragment) {
  loads += 1;
  await page.goto(BASE + '/ui/?load=' + loads + fragment);
  await page.waitForSelector('body[data-ready="true"]', { timeout: WAIT });
  const name = fragment.replace(/^#/, '').split('?')[0];
  const tab = ['status', 'report', 'invoices', 'pos', 'local-audit', 'update', 'notifications'].includes(name) ? name : 'status';
  await page.waitForSelector('body[data-loaded="' + tab + '"]', { timeout: WAIT });
}

async function visiblePages() {
  return page.$$eval('section.page', (all) => all.filter((s) => !s.hidden).map((s) => s.id));
}

async function shot(name) {
  await page.screenshot({ path: join(ARTEFACTS, name + '.png'), fullPage: true });
}

function invoice(i) {
  const name = i === 1 ? EVIL : 'Artikal ' + i;
  return {
    invoiceType: 'Normal',
    transactionType: 'Sale',
    invoiceNumber: 'POS-' + i,
    cashier: 'Ana',
    payment: [{ amount: 100 + i, paymentType: 'Cash' }],
    items: [{ name, quantity: 1, unitPrice: 100 + i, labels: ['A'], totalAmount: 100 + i }],
  };
}

before(async () => {
  mkdirSync(ARTEFACTS, { recursive: true });
  profile = mkdtempSync(join(tmpdir(), 'kvirn-chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.KVIRN_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 900 },
    // A zone far from the device's, whose times the panel shows whatever the browser's zone.
    timezoneId: 'Pacific/Kiritimati',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  page = context.pages()[0] || (await context.newPage());
  page.on('request', (r) => requests.push({ method: r.method(), url: r.url(), headers: r.headers() }));
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss().catch(() => {}); });
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  const m = await call('GET', '/ui/api/messages');
  assert.equal(m.status, 200);
  messages = m.data;
});

after(async () => {
  if (context) await context.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

test('every label is the catalogue text of its key', async () => {
  await open('#status');
  const labels = await page.$$eval('[data-key]', (all) => all.map((e) => [e.dataset.key, e.textContent]));
  assert.ok(labels.length > 60, 'labelled elements: ' + labels.length);
  for (const [key, text] of labels) {
    assert.ok(Object.hasOwn(messages, key), 'catalogue has ' + key);
    assert.equal(text, messages[key], key);
  }
  // The dynamic parts use the catalogue too: the state badge and the status rows.
  // The state may move on while the page reads it: compared until both agree.
  let state;
  await eventually(async () => {
    state = (await call('GET', '/ui/api/state')).data;
    return (await page.textContent('#state-badge')) === messages['appstate.code.' + state.state.code];
  }, 'the state badge');
  const rowKeys = async () => (await call('GET', '/ui/api/status')).data.map((r) => messages[r.key]);
  await eventually(async () => {
    const shown = await page.$$eval('#status-rows th', (all) => all.map((e) => e.textContent));
    return shown.length > 0 && JSON.stringify(shown) === JSON.stringify(await rowKeys());
  }, 'the status rows by their catalogue texts');
  const title = await page.textContent('#app-title');
  assert.ok(title.startsWith(state.appName + ' v' + state.version), title);
});

test('the fragment chooses the page', async () => {
  const cases = [
    ['#status', 'page-status'],
    ['#report', 'page-report'],
    ['#invoices', 'page-invoices'],
    ['#pos', 'page-pos'],
    ['#local-audit', 'page-local-audit'],
    ['#update', 'page-update'],
    ['#notifications', 'page-notifications'],
    ['#nowhere', 'page-status'],
    ['', 'page-status'],
  ];
  await open('#status');
  for (const [fragment, id] of cases) {
    await page.evaluate((f) => { location.hash = f; }, fragment);
    await eventually(async () => JSON.stringify(await visiblePages()) === JSON.stringify([id]), fragment + ' shows ' + id);
  }
  // A tab link moves the fragment and marks itself.
  await page.click('#tabs a[data-page="invoices"]');
  await eventually(async () => page.url().endsWith('#invoices'), 'the invoices fragment');
  assert.equal(await page.getAttribute('#tabs a[data-page="invoices"]', 'aria-current'), 'page');
  // Parameters after "?" reach the page; the tray opens the local audit this way.
  await open('#local-audit?dir=/media/usb%20stick%26co');
  assert.deepEqual(await visiblePages(), ['page-local-audit']);
  assert.equal(await page.inputValue('#audit-dir'), '/media/usb stick&co');
  // Opened again with another drive while the page is shown.
  await page.evaluate(() => { location.hash = '#local-audit?dir=E:%5C'; });
  await eventually(async () => (await page.inputValue('#audit-dir')) === 'E:\\', 'the new drive');
  // The POS tab is there while the POS service runs.
  assert.equal(await page.isVisible('#tab-pos'), true);
});

test('a notification shows the device\'s time, not the browser\'s', async () => {
  // An invoice before the PIN is refused with 1500 and raises a notification.
  assert.equal((await call('POST', '/api/v3/invoices', invoice(900))).status, 423);
  const list = await eventually(async () => {
    const r = await call('GET', '/ui/api/notifications');
    return r.status === 200 && r.data.length > 0 && r.data;
  }, 'a notification');
  const time = list[list.length - 1].time;
  const [, y, mo, d, h, mi, s] = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})/.exec(time);
  const want = d + '.' + mo + '.' + y + '. ' + h + ':' + mi + ':' + s;
  await open('#notifications');
  const shown = await eventually(async () => page.textContent('#notifications-list li:first-child time'), 'the list');
  assert.equal(shown, want, time);
  const browser = await page.evaluate((t) => {
    const x = new Date(t);
    const p = (n) => String(n).padStart(2, '0');
    return p(x.getDate()) + '.' + p(x.getMonth() + 1) + '.' + x.getFullYear() + '. ' +
      p(x.getHours()) + ':' + p(x.getMinutes()) + ':' + p(x.getSeconds());
  }, time);
  assert.notEqual(browser, want, 'the browser\'s zone is the device\'s here: the case shows nothing');
});

test('a build without an updater says that the update mode is not in force', async () => {
  await open('#update');
  const u = (await call('GET', '/ui/api/update')).data;
  assert.equal(u.enabled, false);
  assert.equal(await page.textContent('#update-message'), messages['update.disabled']);
  assert.equal(await page.isVisible('#update-mode-note'), true);
  assert.equal(await page.textContent('#update-mode-note'), messages['update.mode-not-in-force']);
});

test('a wrong PIN shows its text, the right one OK', async () => {
  await open('#status');
  await page.waitForSelector('#pin-form:not([hidden])', { timeout: WAIT });
  await shot('status-pin');
  await page.fill('#pin-input', PIN === '0000' ? '1111' : '0000');
  await page.click('#pin-form button[type="submit"]');
  await eventually(async () => (await page.textContent('#pin-result')) === messages['2100'], 'the wrong-PIN text');
  await page.fill('#pin-input', PIN);
  await page.click('#pin-form button[type="submit"]');
  await eventually(async () => (await page.textContent('#pin-result')) === 'OK', 'OK for the right PIN');
  await page.waitForSelector('#pin-form', { state: 'hidden', timeout: WAIT });
});

test('the report module is activated from the page', async () => {
  assert.equal((await call('GET', '/ui/api/reports')).data.activated, false, 'a fresh device');
  await open('#report');
  assert.equal(await page.isVisible('#report-inactive'), true);
  assert.equal(await page.isVisible('#report-active'), false);
  const question = await page.textContent('#report-inactive');
  assert.ok(question.includes(messages['report.message.not-activated']));
  await shot('report-inactive');
  await page.click('#report-activate');
  await page.waitForSelector('#report-active:not([hidden])', { timeout: WAIT });
  assert.equal((await call('GET', '/ui/api/reports')).data.activated, true);
});

test('120 invoices page as 50 + 50 + 20, newest first', async () => {
  for (let i = 1; i <= 120; i++) {
    const r = await call('POST', '/api/v3/invoices', invoice(i), { RequestId: 'browser-' + i });
    assert.equal(r.status, 200, 'invoice ' + i + ': ' + JSON.stringify(r.data));
  }
  await open('#invoices');
  const rows = () => page.$$eval('#invoices-table tbody tr', (all) => all.length);
  await eventually(async () => (await rows()) === 50, '50 rows');
  assert.equal(await page.isVisible('#invoices-more'), true);
  await page.click('#invoices-more');
  await eventually(async () => (await rows()) === 100, '100 rows');
  await page.click('#invoices-more');
  await eventually(async () => (await rows()) === 120, '120 rows');
  await page.waitForSelector('#invoices-more', { state: 'hidden' });
  const counters = await page.$$eval('#invoices-table tbody tr td:nth-child(2)', (all) => all.map((e) => e.textContent));
  const totals = counters.map((c) => parseInt(c.split('/').pop(), 10));
  assert.equal(new Set(counters).size, 120, 'no invoice twice');
  assert.deepEqual(totals, Array.from({ length: 120 }, (_, i) => 120 - i));
  const note = await page.textContent('#invoices-note');
  assert.ok(note === messages['invoices.keep-days-none'] || /\d/.test(note), note);
  await shot('invoices');
});

test('an item named as markup is shown as text', async () => {
  await open('#invoices');
  await page.fill('#invoices-filter input[name="number"]', (await firstInvoiceNumber()));
  await page.click('#invoices-filter button[type="submit"]');
  // One match opens at once.
  await page.waitForSelector('#invoices-detail-view:not([hidden])', { timeout: WAIT });
  const text = await page.textContent('#invoices-detail-view');
  assert.ok(text.includes(EVIL), 'the name appears as written');
  assert.equal(await page.$$eval('img[src="x"]', (all) => all.length), 0, 'no image element made from it');
  assert.equal(await page.isVisible('#invoice-qr'), true, 'the QR image');
  assert.deepEqual(dialogs, []);
  await shot('invoice-detail');
  await page.click('#invoice-back');
  await page.waitForSelector('#invoices-list-view:not([hidden])');
});

async function firstInvoiceNumber() {
  const r = await call('GET', '/api/v3/invoices/browser-1');
  assert.equal(r.status, 200);
  return r.data.invoiceNumber;
}

test('the day is closed from the page', async () => {
  await open('#report');
  await page.waitForSelector('#report-active:not([hidden])', { timeout: WAIT });
  const answer = page.waitForResponse((r) => r.url().endsWith('/ui/api/reports/run'), { timeout: WAIT });
  await page.click('#report-close-day');
  const run = await (await answer).json();
  assert.equal(run.report.total.invoiceCount, 120, 'the day holds the invoices made today');
  assert.equal(run.printError, undefined, 'nothing printed: no printer chosen');
  await page.waitForSelector('#report-journal:not([hidden])', { timeout: WAIT });
  assert.equal(await page.textContent('#report-journal'), run.report.journal);
  assert.equal(await page.isVisible('#page-error'), false, await page.textContent('#page-error'));
  await shot('report');
});

test('POS settings are saved and read back', async () => {
  await open('#pos');
  await page.waitForSelector('#pos-form [name="printer.type"]', { timeout: WAIT });
  await page.selectOption('#pos-form [name="printer.type"]', 'EscPosPrinter');
  await page.selectOption('#pos-form [name="printer.escpos.connection"]', 'network');
  assert.equal(await page.isVisible('#pos-form [name="printer.escpos.address"]'), true);
  assert.equal(await page.isVisible('#pos-form [name="printer.escpos.baud-rate"]'), false);
  assert.equal(await page.isVisible('#pos-form [name="printer.font-name"]'), false);
  await page.fill('#pos-form [name="printer.escpos.address"]', '127.0.0.1:9100');
  await page.selectOption('#pos-form [name="journal.row.length"]', '48');
  await page.check('#pos-form [name="journal.item.gtin-enabled"]');
  await page.fill('#pos-form [name="printer.escpos.print-width"]', '512');
  await page.click('#pos-save');
  await eventually(async () => (await page.textContent('#pos-result')) === messages['ui.saved'], 'saved');
  assert.equal(await page.isVisible('#page-error'), false, await page.textContent('#page-error'));

  const values = (await call('GET', '/ui/api/pos')).data.values;
  assert.equal(values['printer.type'], 'EscPosPrinter');
  assert.equal(values['printer.escpos.connection'], 'network');
  assert.equal(values['printer.escpos.address'], '127.0.0.1:9100');
  assert.equal(values['journal.row.length'], '48');
  assert.equal(values['journal.item.gtin-enabled'], 'true');
  assert.equal(values['printer.escpos.print-width'], '512');

  await page.reload();
  await page.waitForSelector('body[data-ready="true"]');
  await page.waitForSelector('#pos-form [name="printer.type"]', { timeout: WAIT });
  assert.equal(await page.inputValue('#pos-form [name="printer.type"]'), 'EscPosPrinter');
  assert.equal(await page.inputValue('#pos-form [name="printer.escpos.address"]'), '127.0.0.1:9100');
  assert.equal(await page.inputValue('#pos-form [name="journal.row.length"]'), '48');
  assert.equal(await page.isChecked('#pos-form [name="journal.item.gtin-enabled"]'), true);

  // A value the settings refuse comes back as the server's text.
  await page.evaluate(() => { document.querySelector('#pos-form [name="printer.escpos.print-width"]').type = 'text'; });
  await page.fill('#pos-form [name="printer.escpos.print-width"]', 'wide');
  await page.click('#pos-save');
  await page.waitForSelector('#page-error:not([hidden])');
  assert.equal(await page.textContent('#page-error'), messages['pos.error.invalid-value'].replace('{0}', 'printer.escpos.print-width'));
  await shot('pos');
});

test('the logo is uploaded at the chosen width, shown and deleted', async () => {
  await open('#pos');
  assert.equal(await page.isVisible('#pos-logo'), false, 'no logo on a fresh device');
  await page.fill('#pos-logo-width', '32');
  // The panel's own icon, 64 pixels wide, as the chosen file.
  await page.setInputFiles('#pos-logo-file', fileURLToPath(new URL('../../src/ui/web/client/icon.png', import.meta.url)));
  await page.waitForSelector('#pos-logo:not([hidden])', { timeout: WAIT });
  await eventually(async () => (await page.$eval('#pos-logo', (i) => i.complete && i.naturalWidth)) === 32, 'the logo 32 wide');
  assert.equal((await call('GET', '/ui/api/pos')).data.logo, true);
  await shot('pos-logo');
  await page.click('#pos-logo-delete');
  await page.waitForSelector('#pos-logo', { state: 'hidden', timeout: WAIT });
  assert.equal((await call('GET', '/ui/api/pos')).data.logo, false);
});

test('an error answer shows its catalogue text', async () => {
  await open('#local-audit');
  await page.fill('#audit-dir', '   ');
  await page.click('#audit-form button[type="submit"]');
  await page.waitForSelector('#page-error:not([hidden])', { timeout: WAIT });
  assert.equal(await page.textContent('#page-error'), messages['error.selection-not-directory']);
});

test('every request but GET carries the marker; a second origin is refused', async () => {
  await open('#update');
  await page.waitForSelector('#update-form select[name="mode"]');
  await page.selectOption('#update-form select[name="mode"]', 'manual');
  await page.click('#update-form button[type="submit"]');
  await eventually(async () => requests.some((r) => r.method === 'PUT' && r.url.endsWith('/ui/api/update/settings')),
    'the update settings request');
  const others = requests.filter((r) => r.method !== 'GET');
  const seen = new Set(others.map((r) => r.method + ' ' + new URL(r.url).pathname));
  for (const want of ['POST /api/v3/pin', 'POST /ui/api/reports/run', 'PUT /ui/api/pos', 'PUT /ui/api/update/settings']) {
    assert.ok(seen.has(want), 'the page sent ' + want + ' (saw ' + [...seen].join(', ') + ')');
  }
  for (const r of others) assert.equal(r.headers['x-requested-with'], MARKER, r.method + ' ' + r.url);

  // The same request without the marker, or from another origin, is refused.
  const bare = await call('PUT', '/ui/api/update/settings', { mode: 'manual', window: '' });
  assert.equal(bare.status, 403);
  const foreign = await call('PUT', '/ui/api/update/settings', { mode: 'manual', window: '' },
    { 'X-Requested-With': MARKER, Origin: 'http://evil.example' });
  assert.equal(foreign.status, 403);
  const own = await call('PUT', '/ui/api/update/settings', { mode: 'manual', window: '' },
    { 'X-Requested-With': MARKER, Origin: BASE });
  assert.equal(own.status, 200, JSON.stringify(own.data));
});

test('the header polls every 5 s, the status page every 15 s, nothing while hidden', async () => {
  const p = await context.newPage();
  const seen = [];
  p.on('request', (r) => seen.push(new URL(r.url()).pathname));
  const count = (path) => seen.filter((x) => x === path).length;
  try {
    await p.clock.install();
    await p.goto(BASE + '/ui/#status');
    await p.waitForSelector('body[data-ready="true"]', { timeout: WAIT });
    await eventually(async () => count('/ui/api/status') === 1, 'the first status read');
    const state0 = count('/ui/api/state');
    await p.clock.runFor(5000);
    await eventually(async () => count('/ui/api/state') === state0 + 1, 'one header read after 5 s');
    assert.equal(count('/ui/api/status'), 1);
    await p.clock.runFor(5000);
    await eventually(async () => count('/ui/api/state') === state0 + 2, 'a second header read');
    await p.clock.runFor(5000);
    await eventually(async () => count('/ui/api/status') === 2, 'the status page again after 15 s');

    // Hidden: no request at all, however long.
    await p.evaluate(() => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    const before = seen.length;
    await p.clock.runFor(60_000);
    // A request of the test's own goes out after anything the timers started.
    await p.evaluate(() => fetch('/ui/api/state?probe').then((r) => r.text()));
    await eventually(async () => seen.length > before, 'the probe');
    assert.deepEqual(seen.slice(before), ['/ui/api/state'], 'only the probe while hidden');

    // Visible again: read at once.
    await p.evaluate(() => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => false });
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await eventually(async () => count('/ui/api/status') === 3, 'a read when shown again');
  } finally {
    await p.close();
  }
});

test('screenshots of every tab, wide and narrow', async () => {
  for (const [width, suffix] of [[1280, ''], [420, '-narrow']]) {
    await page.setViewportSize({ width, height: 900 });
    for (const tab of ['status', 'report', 'invoices', 'pos', 'local-audit', 'update', 'notifications']) {
      await open('#' + tab);
      await page.waitForSelector('body[data-loaded="' + tab + '"]', { timeout: WAIT });
      assert.deepEqual(await visiblePages(), ['page-' + tab]);
      await shot('tab-' + tab + suffix);
    }
  }
  assert.deepEqual(pageErrors, []);
  assert.deepEqual(dialogs, []);
});

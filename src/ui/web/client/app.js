// The control panel's page: tabs by URL fragment, labels from the message catalogue, data
// from /ui/api. Every text that comes from the server is set with textContent.
'use strict';

(() => {
  // Sent with every request but GET; the server refuses such a request without it.
  const MARKER = 'kvirn-panel';
  const HEADER_EVERY_MS = 5000;
  const PAGE_EVERY_TICKS = 3;
  const PAGES = ['status', 'report', 'invoices', 'pos', 'local-audit', 'update', 'notifications'];
  const REFRESHED = new Set(['status', 'update', 'notifications']);

  let messages = {};
  let appState = null;
  let current = '';
  let params = new URLSearchParams();
  let ticks = 0;
  let timer = 0;

  const $ = (id) => document.getElementById(id);
  const el = (tag, text, cls) => {
    const e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = String(text);
    if (cls) e.className = cls;
    return e;
  };

  // The catalogue text of key with {0}, {1}, ... filled; an unknown key is its own text.
  function t(key, ...args) {
    let s = Object.prototype.hasOwnProperty.call(messages, key) ? messages[key] : String(key);
    args.forEach((a, i) => { s = s.split('{' + i + '}').join(String(a)); });
    return s;
  }

  function applyLabels(root) {
    for (const e of root.querySelectorAll('[data-key]')) e.textContent = t(e.dataset.key);
  }

  class ApiError extends Error {}

  async function api(method, path, body, opts = {}) {
    const headers = {};
    if (method !== 'GET') headers['X-Requested-With'] = MARKER;
    let payload;
    if (opts.raw !== undefined) {
      payload = opts.raw;
      if (opts.type) headers['Content-Type'] = opts.type;
    } else if (body !== undefined) {
      payload = JSON.stringify(body);
      headers['Content-Type'] = 'application/json';
    }
    let res;
    try {
      res = await fetch(path, { method, headers, body: payload, cache: 'no-store', credentials: 'same-origin' });
    } catch (e) {
      throw new ApiError(e.message || String(e));
    }
    const text = await res.text();
    let data = null;
    if (text.trim() !== '') {
      try { data = JSON.parse(text); } catch { data = null; }
    }
    if (!res.ok && !opts.keepStatus) {
      if (data && typeof data === 'object' && typeof data.error === 'string' && data.error !== '') {
        throw new ApiError(t(data.error));
      }
      throw new ApiError((res.status + ' ' + res.statusText).trim());
    }
    return opts.keepStatus ? { status: res.status, data } : data;
  }

  function showError(err) {
    const p = $('page-error');
    if (!err) { p.hidden = true; p.textContent = ''; return; }
    p.textContent = err instanceof Error ? err.message : String(err);
    p.hidden = false;
  }

  // Runs an action of the page; its failure is shown above the page.
  async function guarded(fn) {
    try {
      showError(null);
      await fn();
    } catch (e) {
      showError(e);
    }
  }

  function clear(e) { while (e.firstChild) e.removeChild(e.firstChild); }

  function fillRows(tbody, rows) {
    clear(tbody);
    for (const r of rows || []) {
      const tr = el('tr');
      tr.append(el('th', t(r.key)), el('td', r.value === '' || r.value == null ? '—' : r.value));
      tbody.append(tr);
    }
  }

  function fillSelect(select, values, selected, opts = {}) {
    clear(select);
    if (opts.empty) select.append(option('', '—'));
    const list = [...(values || [])];
    if (selected && !list.includes(selected)) list.unshift(selected);
    for (const v of list) select.append(option(v, opts.label ? opts.label(v) : v));
    select.value = selected || '';
  }

  function option(value, text) {
    const o = el('option', text);
    o.value = value;
    return o;
  }

  // ---------- header ----------

  async function readState() {
    const badge = $('state-badge');
    const warnings = $('state-warnings');
    try {
      const s = await api('GET', '/ui/api/state');
      appState = s;
      let title = s.appName + ' v' + s.version;
      if (s.env) title += ' ' + s.env.charAt(0).toUpperCase() + s.env.slice(1);
      $('app-title').textContent = title;
      document.title = title;
      const st = s.state || {};
      badge.textContent = t('appstate.code.' + st.code);
      badge.className = 'badge ' + (st.code === 'ok' ? 'ok' : st.operational ? 'warning' : 'error');
      warnings.textContent = (st.warnings || []).map((w) => t('appstate.warning.' + w)).join(' · ');
      $('tab-pos').hidden = !s.agentEnabled;
      if (current === 'status') $('pin-form').hidden = !(s.pinRequired && s.cardPresent);
    } catch {
      appState = null;
      badge.textContent = 'Offline';
      badge.className = 'badge error';
      warnings.textContent = '';
    }
  }

  // ---------- status ----------

  async function loadStatus() {
    await readState();
    $('pin-form').hidden = !(appState && appState.pinRequired && appState.cardPresent);
    fillRows($('status-rows').tBodies[0], await api('GET', '/ui/api/status'));
  }

  async function sendPIN(ev) {
    ev.preventDefault();
    const input = $('pin-input');
    const result = $('pin-result');
    result.textContent = '';
    result.className = 'result';
    await guarded(async () => {
      const r = await api('POST', '/api/v3/pin', input.value, { keepStatus: true });
      const code = typeof r.data === 'string' ? r.data : r.data && typeof r.data.error === 'string' ? r.data.error : '';
      input.value = '';
      if (code === '0100') {
        result.textContent = 'OK';
        result.className = 'result ok';
        await loadStatus();
      } else {
        result.textContent = code ? t(code) : (r.status + '');
        result.className = 'result error';
      }
    });
  }

  // ---------- reports ----------

  let reportInfo = null;

  async function loadReport() {
    reportInfo = await api('GET', '/ui/api/reports');
    const r = reportInfo;
    $('report-inactive').hidden = r.activated;
    $('report-active').hidden = !r.activated;
    if (!r.activated) return;
    fillSelect($('report-uid'), r.uids, r.uid);
    if (!$('report-start').value) $('report-start').value = r.today;
    if (!$('report-end').value) $('report-end').value = r.today;
    const p = r.print || {};
    fillSelect($('report-printer'), r.printers, p.printer, { empty: true });
    $('report-format').value = p.format === 'report.format.a4' ? 'report.format.a4' : 'report.format.receipt';
    fillSelect($('report-font'), r.fonts, p.fontName);
    const f = $('report-print');
    f.elements.fontSize.value = p.fontSize || '';
    f.elements.marginLeft.value = p.marginLeft || '';
    f.elements.marginTop.value = p.marginTop || '';
    showReceiptFields();
  }

  function showReceiptFields() {
    const receipt = $('report-format').value !== 'report.format.a4';
    for (const e of $('report-print').querySelectorAll('.receipt-only')) e.hidden = !receipt;
  }

  async function runReport(kind) {
    const f = $('report-print').elements;
    const print = f.printer.value === '' ? null : {
      printer: f.printer.value,
      format: f.format.value,
      fontName: f.fontName.value,
      fontSize: String(f.fontSize.value),
      marginLeft: String(f.marginLeft.value),
      marginTop: String(f.marginTop.value),
    };
    const body = { kind, uid: $('report-uid').value, start: $('report-start').value, end: $('report-end').value, print };
    const journal = $('report-journal');
    const printError = $('report-print-error');
    journal.hidden = true;
    printError.hidden = true;
    await guarded(async () => {
      const r = await api('POST', '/ui/api/reports/run', body);
      journal.textContent = (r.report && r.report.journal) || '';
      journal.hidden = journal.textContent === '';
      if (r.printError) {
        printError.textContent = r.printError;
        printError.hidden = false;
      }
    });
  }

  // ---------- invoices ----------

  let invoiceQuery = null;

  function invoiceParams(extra) {
    const q = new URLSearchParams();
    for (const [k, v] of Object.entries(invoiceQuery)) if (v !== '') q.set(k, v);
    for (const [k, v] of Object.entries(extra || {})) q.set(k, v);
    return q.toString();
  }

  async function loadInvoices() {
    showList();
    const f = $('invoices-filter').elements;
    invoiceQuery = { uid: f.uid.value, from: f.from.value, to: f.to.value, number: f.number.value.trim() };
    await listInvoices(false);
  }

  async function listInvoices(append) {
    const more = $('invoices-more');
    const extra = append ? { before: more.dataset.next } : {};
    const r = await api('GET', '/ui/api/invoices?' + invoiceParams(extra));
    fillSelect($('invoices-uid'), r.uids, r.uid);
    invoiceQuery.uid = r.uid || '';
    $('invoices-note').textContent = r.keepDays ? t('invoices.keep-days', r.keepDays) : t('invoices.keep-days-none');
    const tbody = $('invoices-table').tBodies[0];
    if (!append) clear(tbody);
    for (const inv of r.invoices || []) tbody.append(invoiceRow(inv));
    const empty = $('invoices-empty');
    empty.hidden = tbody.rows.length > 0;
    empty.textContent = invoiceQuery.number ? t('invoices.not-found') : t('invoices.none');
    $('invoices-table').hidden = tbody.rows.length === 0;
    more.hidden = !r.next;
    more.dataset.next = String(r.next || 0);
    if (!append && invoiceQuery.number && (r.invoices || []).length === 1) await openInvoice(r.invoices[0].number);
  }

  function invoiceRow(inv) {
    const tr = el('tr', undefined, inv.refund ? 'refund' : '');
    tr.tabIndex = 0;
    tr.append(el('td', inv.dateTime), el('td', inv.counter), el('td', inv.type), el('td', inv.total, 'num'),
      el('td', inv.posNumber));
    const open = () => guarded(() => openInvoice(inv.number));
    tr.addEventListener('click', open);
    tr.addEventListener('keydown', (e) => { if (e.key === 'Enter') open(); });
    return tr;
  }

  function showList() {
    $('invoices-list-view').hidden = false;
    $('invoices-detail-view').hidden = true;
  }

  async function openInvoice(number) {
    const d = await api('GET', '/ui/api/invoices/' + encodeURIComponent(number) + '?uid=' + encodeURIComponent(invoiceQuery.uid || ''));
    $('invoices-list-view').hidden = true;
    $('invoices-detail-view').hidden = false;

    // The QR code goes above the journal's last line.
    const journal = (d.journal || '').replace(/\s+$/, '');
    const cut = journal.lastIndexOf('\n');
    $('invoice-journal-head').textContent = cut >= 0 ? journal.slice(0, cut) : '';
    $('invoice-journal-tail').textContent = cut >= 0 ? journal.slice(cut + 1) : journal;
    $('invoice-journal-head').hidden = cut < 0;
    $('invoice-journal-tail').hidden = journal === '';
    const qr = $('invoice-qr');
    qr.hidden = !d.qrCode;
    if (d.qrCode) qr.src = 'data:image/gif;base64,' + d.qrCode;
    else qr.removeAttribute('src');
    $('invoice-no-journal').hidden = journal !== '';

    const link = $('invoice-verify');
    const url = d.verificationUrl || '';
    if (/^https?:\/\//i.test(url)) {
      link.href = url;
      link.hidden = false;
    } else {
      link.removeAttribute('href');
      link.hidden = true;
    }

    fillRows($('invoice-rows').tBodies[0], d.rows);
    const items = $('invoice-items');
    const itbody = items.tBodies[0];
    clear(itbody);
    for (const it of d.items || []) {
      const tr = el('tr');
      tr.append(el('td', it.name), el('td', it.quantity, 'num'), el('td', it.price, 'num'), el('td', it.total, 'num'),
        el('td', it.labels));
      itbody.append(tr);
    }
    items.hidden = !(d.items && d.items.length);
    const pays = $('invoice-payments');
    fillRows(pays.tBodies[0], d.payments || []);
    pays.hidden = !(d.payments && d.payments.length);
  }

  // ---------- POS settings ----------

  // The form's fields: key, label key, kind, and when it is shown (printer type and connection).
  const GENERIC = 'GenericPosPrinter';
  const A4 = 'StandardA4Printer';
  const ESCPOS = 'EscPosPrinter';
  const POS_FIELDS = [
    ['sdc.url', 'pos.sdc-url', 'url'],
    ['printer.printing-enabled', 'pos.label.print.enabled', 'switch'],
    ['printer.type', 'pos.label.print.printer.type', 'type'],
    ['printer.name', 'report.printer', 'printer', { types: [GENERIC, A4, ESCPOS], conn: ['queue'] }],
    ['printer.dpi', 'ui.dpi', 'number', { types: [GENERIC] }],
    ['printer.font-name', 'pos.label.print.printer.font-name', 'font', { types: [GENERIC] }],
    ['printer.font-size', 'pos.label.print.printer.font-size', 'number', { types: [GENERIC] }],
    ['printer.font-bold', 'pos.label.print.printer.font-bold', 'switch', { types: [GENERIC] }],
    ['printer.line-spacing-generic', 'pos.label.print.printer.line-spacing', 'number', { types: [GENERIC] }],
    ['printer.left-margin', 'pos.label.print.printer.margin-left', 'number', { types: [GENERIC] }],
    ['printer.top-margin', 'pos.label.print.printer.margin-top', 'number', { types: [GENERIC] }],
    ['printer.qr-code-size', 'pos.label.print.printer.qr-code-size', 'qr', { types: [GENERIC] }],
    ['printer.escpos.connection', 'pos.label.print.printer.escpos.connection', 'connection', { types: [ESCPOS] }],
    ['printer.escpos.serial-port', 'pos.label.print.printer.escpos.port', 'port', { types: [ESCPOS], conn: ['serial'] }],
    ['printer.escpos.baud-rate', 'pos.label.print.printer.escpos.baud', 'baud', { types: [ESCPOS], conn: ['serial'] }],
    ['printer.escpos.flow-control', 'pos.label.print.printer.escpos.flow-control', 'flow', { types: [ESCPOS], conn: ['serial'] }],
    ['printer.escpos.address', 'pos.label.print.printer.escpos.address', 'text', { types: [ESCPOS], conn: ['network'] }],
    ['printer.escpos.dpi', 'ui.dpi', 'number', { types: [ESCPOS] }],
    ['printer.escpos.print-width', 'pos.label.print.printer.escpos.print-width', 'number', { types: [ESCPOS] }],
    ['printer.escpos.qr-code-size', 'pos.label.print.printer.escpos.qr-code-size-mm', 'number', { types: [ESCPOS] }],
    ['printer.escpos.cut', 'pos.label.print.printer.escpos.cut', 'switch', { types: [ESCPOS] }],
    ['journal.row.length', 'pos.label.journal.row-length', 'rowLength'],
    ['journal.item.gtin-enabled', 'pos.label.journal.gtin-enabled', 'switch'],
  ];
  const BAUDS = ['1200', '2400', '4800', '9600', '19200', '38400', '57600', '115200', '230400'];
  const range = (a, b) => Array.from({ length: b - a + 1 }, (_, i) => String(a + i));

  async function loadPOS() {
    const info = await api('GET', '/ui/api/pos');
    buildPOSForm(info);
    showLogo(info.logo);
  }

  function buildPOSForm(info) {
    const form = $('pos-form');
    clear(form);
    const v = info.values || {};
    for (const [key, label, kind, when] of POS_FIELDS) {
      const wrap = el('label', undefined, kind === 'switch' ? 'check' : '');
      wrap.dataset.field = key;
      if (when) wrap.dataset.when = JSON.stringify(when);
      const caption = el('span', t(label));
      let input;
      const value = v[key] == null ? '' : String(v[key]);
      switch (kind) {
        case 'switch':
          input = el('input');
          input.type = 'checkbox';
          input.checked = value === 'true';
          break;
        case 'type':
          input = el('select');
          fillSelect(input, info.printerTypes, value, { empty: true });
          input.addEventListener('change', showPOSFields);
          break;
        case 'printer': input = el('select'); fillSelect(input, info.printers, value, { empty: true }); break;
        case 'font': input = el('select'); fillSelect(input, info.fonts, value); break;
        case 'port': input = el('select'); fillSelect(input, info.serialPorts, value, { empty: true }); break;
        case 'flow': input = el('select'); fillSelect(input, info.flowControls, value); break;
        case 'baud': input = el('select'); fillSelect(input, BAUDS, value); break;
        case 'qr': input = el('select'); fillSelect(input, ['Auto', ...range(1, 10)], value); break;
        case 'rowLength': input = el('select'); fillSelect(input, range(30, 60), value); break;
        case 'connection':
          input = el('select');
          fillSelect(input, ['queue', 'serial', 'network'], value, {
            label: (c) => t('pos.label.print.printer.escpos.connection.' + c),
          });
          input.addEventListener('change', showPOSFields);
          break;
        case 'number':
          input = el('input');
          input.type = 'number';
          input.step = '1';
          input.value = value;
          break;
        default:
          input = el('input');
          input.type = kind === 'url' ? 'url' : 'text';
          input.value = value;
          if (kind === 'url') input.placeholder = info.defaultSdcUrl || '';
      }
      input.name = key;
      if (kind === 'switch') wrap.append(input, caption);
      else wrap.append(caption, input);
      form.append(wrap);
    }
    showPOSFields();
  }

  function showPOSFields() {
    const form = $('pos-form');
    const type = form.elements['printer.type'].value;
    const conn = form.elements['printer.escpos.connection'].value;
    for (const wrap of form.querySelectorAll('[data-when]')) {
      const w = JSON.parse(wrap.dataset.when);
      let shown = w.types.includes(type);
      if (shown && w.conn && type === ESCPOS) shown = w.conn.includes(conn);
      wrap.hidden = !shown;
    }
  }

  function posValues() {
    const out = {};
    for (const e of $('pos-form').elements) {
      if (!e.name) continue;
      out[e.name] = e.type === 'checkbox' ? (e.checked ? 'true' : 'false') : String(e.value);
    }
    return out;
  }

  function posResult(text, ok) {
    const r = $('pos-result');
    r.textContent = text;
    r.className = 'result ' + (ok ? 'ok' : 'error');
  }

  async function savePOS() {
    posResult('', true);
    await api('PUT', '/ui/api/pos', posValues());
    posResult(t('ui.saved'), true);
  }

  function showLogo(exists) {
    const img = $('pos-logo');
    img.hidden = !exists;
    if (exists) img.src = '/ui/api/pos/logo?v=' + Date.now();
    else img.removeAttribute('src');
  }

  async function importLogo() {
    const file = $('pos-logo-file').files[0];
    if (!file) return;
    let width = parseInt($('pos-logo-width').value, 10);
    if (!(width >= 16 && width <= 1000)) width = 300;
    $('pos-logo-width').value = String(width);
    try {
      await api('PUT', '/ui/api/pos/logo?width=' + width, undefined, { raw: file, type: file.type || 'application/octet-stream' });
    } finally {
      $('pos-logo-file').value = '';
    }
    showLogo(true);
  }

  async function deleteLogo() {
    await api('DELETE', '/ui/api/pos/logo');
    showLogo(false);
  }

  // ---------- local audit ----------

  async function loadAudit() {
    if (params.has('dir')) $('audit-dir').value = params.get('dir');
    const r = await api('GET', '/ui/api/local-audit');
    const box = $('audit-drives');
    clear(box);
    for (const d of r.drives || []) {
      const b = el('button', d, 'drive');
      b.type = 'button';
      b.addEventListener('click', () => { $('audit-dir').value = d; });
      box.append(b);
    }
  }

  async function runAudit(ev) {
    ev.preventDefault();
    const errors = $('audit-errors');
    const infos = $('audit-infos');
    clear(errors);
    clear(infos);
    await guarded(async () => {
      const r = await api('POST', '/ui/api/local-audit', { dir: $('audit-dir').value });
      for (const e of r.errors || []) errors.append(el('li', e));
      for (const i of r.infos || []) infos.append(el('li', i));
    });
  }

  // ---------- update ----------

  function showUpdate(u, fillForm) {
    const m = $('update-message');
    m.textContent = u.message || '';
    m.className = 'alert ' + (u.ok ? 'info' : 'error');
    $('update-check').hidden = !u.enabled;
    $('update-install').hidden = !u.canInstall;
    $('update-actions').hidden = !u.enabled && !u.canInstall;
    // Without an updater the mode saved is not in force: said beside it.
    $('update-mode-note').hidden = !!u.enabled;
    const rel = $('update-release');
    rel.hidden = !u.release;
    if (u.release) {
      $('update-release-title').textContent = u.release.title || '';
      $('update-release-notes').textContent = u.release.notes || '';
    }
    fillRows($('update-rows').tBodies[0], u.rows);
    if (fillForm) {
      const f = $('update-form').elements;
      f.mode.value = u.mode || '';
      f.window.value = u.window || '';
    }
  }

  async function loadUpdate(fillForm) {
    showUpdate(await api('GET', '/ui/api/update'), fillForm);
  }

  // ---------- notifications ----------

  // An RFC 3339 time as the wall-clock time it carries (the device's zone, as every time the
  // panel shows), written as the panel writes times.
  function deviceTime(text) {
    const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})/.exec(String(text));
    if (!m) return String(text);
    return m[3] + '.' + m[2] + '.' + m[1] + '. ' + m[4] + ':' + m[5] + ':' + m[6];
  }

  async function loadNotifications() {
    const list = await api('GET', '/ui/api/notifications');
    const ul = $('notifications-list');
    clear(ul);
    for (const n of [...(list || [])].reverse()) {
      const li = el('li', undefined, 'n-' + String(n.type || '').toLowerCase());
      li.append(el('time', deviceTime(n.time)), el('strong', n.title), el('p', n.text));
      ul.append(li);
    }
  }

  // ---------- routing ----------

  const loaders = {
    status: loadStatus,
    report: loadReport,
    invoices: loadInvoices,
    pos: loadPOS,
    'local-audit': loadAudit,
    update: () => loadUpdate(true),
    notifications: loadNotifications,
  };

  function route() {
    const raw = location.hash.replace(/^#/, '');
    const q = raw.indexOf('?');
    let page = q >= 0 ? raw.slice(0, q) : raw;
    try { page = decodeURIComponent(page); } catch { page = ''; }
    params = new URLSearchParams(q >= 0 ? raw.slice(q + 1) : '');
    if (!PAGES.includes(page)) page = 'status';
    current = page;
    for (const p of PAGES) $('page-' + p).hidden = p !== page;
    for (const a of document.querySelectorAll('#tabs a')) {
      if (a.dataset.page === page) a.setAttribute('aria-current', 'page');
      else a.removeAttribute('aria-current');
    }
    // data-loaded names the page once its data is shown (or its error).
    delete document.body.dataset.loaded;
    guarded(loaders[page]).then(() => { if (current === page) document.body.dataset.loaded = page; });
  }

  async function tick() {
    if (document.hidden) return;
    await readState();
    ticks += 1;
    if (ticks % PAGE_EVERY_TICKS !== 0 || !REFRESHED.has(current)) return;
    try {
      if (current === 'status') await loadStatus();
      else if (current === 'update') await loadUpdate(false);
      else await loadNotifications();
    } catch (e) {
      showError(e);
    }
  }

  function startPolling() {
    if (!timer) timer = setInterval(tick, HEADER_EVERY_MS);
  }
  function stopPolling() {
    clearInterval(timer);
    timer = 0;
  }

  function wire() {
    $('pin-form').addEventListener('submit', sendPIN);
    $('report-activate').addEventListener('click', () => guarded(async () => {
      await api('POST', '/ui/api/reports/activate');
      await loadReport();
      await readState();
    }));
    $('report-close-day').addEventListener('click', () => runReport('close-day'));
    $('report-overview').addEventListener('click', () => runReport('overview'));
    $('report-periodic').addEventListener('submit', (e) => { e.preventDefault(); runReport('periodic'); });
    $('report-format').addEventListener('change', showReceiptFields);
    $('invoices-filter').addEventListener('submit', (e) => { e.preventDefault(); guarded(loadInvoices); });
    $('invoices-more').addEventListener('click', () => guarded(() => listInvoices(true)));
    $('invoice-back').addEventListener('click', showList);
    $('pos-save').addEventListener('click', () => guarded(savePOS));
    $('pos-test').addEventListener('click', () => guarded(async () => {
      await savePOS();
      await api('POST', '/ui/api/pos/test-print');
      posResult('OK', true);
    }));
    $('pos-logo-import').addEventListener('click', () => $('pos-logo-file').click());
    $('pos-logo-file').addEventListener('change', () => guarded(importLogo));
    $('pos-logo-delete').addEventListener('click', () => guarded(deleteLogo));
    $('audit-form').addEventListener('submit', runAudit);
    $('update-check').addEventListener('click', () => guarded(async () => showUpdate(await api('POST', '/ui/api/update/check'), false)));
    $('update-install').addEventListener('click', () => guarded(async () => showUpdate(await api('POST', '/ui/api/update/install'), false)));
    $('update-form').addEventListener('submit', (e) => {
      e.preventDefault();
      const f = $('update-form').elements;
      guarded(async () => showUpdate(await api('PUT', '/ui/api/update/settings', { mode: f.mode.value, window: f.window.value }), true));
    });
    window.addEventListener('hashchange', route);
    document.addEventListener('visibilitychange', () => {
      if (document.hidden) { stopPolling(); return; }
      readState();
      if (REFRESHED.has(current)) guarded(loaders[current]);
      startPolling();
    });
  }

  async function start() {
    try {
      messages = (await api('GET', '/ui/api/messages')) || {};
    } catch (e) {
      messages = {};
      showError(e);
    }
    applyLabels(document);
    wire();
    await readState();
    route();
    if (!document.hidden) startPolling();
    document.body.dataset.ready = 'true';
  }

  start();
})();

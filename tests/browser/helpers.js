// What the browser tests share: the built program, Debian's chromium driven
// by playwright-core, temporary trees, and reading the page's table.
'use strict';

const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const VARNOCK = process.env.VARNOCK_BINARY && path.resolve(process.env.VARNOCK_BINARY);
const CHROMIUM = process.env.CHROMIUM || 'chromium';

function chromiumPath() {
  if (CHROMIUM.includes('/')) return CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v "$1"', 'sh', CHROMIUM], { encoding: 'utf8' }).trim();
}

async function launch() {
  // playwright-core brings no browser of its own; it passes --no-sandbox
  // itself, which running as root needs.
  return chromium.launch({ executablePath: chromiumPath() });
}

// A new directory, removed when the test process ends.
const made = [];
process.on('exit', () => {
  for (const dir of made) fs.rmSync(dir, { recursive: true, force: true });
});
function temporaryDirectory() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'varnock-page-'));
  made.push(dir);
  return dir;
}

// Writes the files `entries` ([relative name, content] pairs; a name is a
// string, or a Buffer for bytes that are not UTF-8) under `root`.
function makeTree(root, entries) {
  fs.mkdirSync(root, { recursive: true });
  for (const [relative, content] of entries) {
    const name = Buffer.isBuffer(relative) ? relative : Buffer.from(relative);
    const slash = name.lastIndexOf(0x2f);
    if (slash > 0) fs.mkdirSync(path.join(root, name.subarray(0, slash).toString()), { recursive: true });
    fs.writeFileSync(Buffer.concat([Buffer.from(root + '/'), name]), content);
  }
}

// Runs the program; answers its standard output (a Buffer) and exit status.
function runVarnock(args, options = {}) {
  assert.ok(VARNOCK, 'VARNOCK_BINARY names the built program');
  const result = spawnSync(VARNOCK, args, { maxBuffer: 1 << 30, ...options });
  if (result.error) throw result.error;
  return { stdout: result.stdout, stderr: result.stderr.toString(), status: result.status };
}

// Opens `file` from file:// and fails the test on any page error, console
// error, dialog or request that leaves the file.
async function openPage(browser, file, viewport = { width: 1280, height: 900 }) {
  const page = await browser.newPage({ viewport });
  const trouble = [];
  page.on('pageerror', (error) => trouble.push('page error: ' + error.message));
  page.on('console', (message) => {
    if (message.type() === 'error') trouble.push('console error: ' + message.text());
  });
  page.on('dialog', (dialog) => {
    trouble.push('dialog: ' + dialog.message());
    dialog.dismiss();
  });
  page.on('request', (request) => {
    if (request.url() !== 'file://' + file) trouble.push('request: ' + request.url());
  });
  await page.goto('file://' + file);
  await page.waitForSelector('body[data-ready="true"]');
  return { page, trouble };
}

// The rows of the file table, first to last, read by scrolling through it:
// only the rows in view are in the document.
async function allRows(page) {
  return page.evaluate(async () => {
    const body = document.getElementById('files-body');
    const seen = new Map();
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
    for (let top = 0; ; top += body.clientHeight / 2) {
      body.scrollTop = top;
      await frame();
      await frame();
      for (const row of body.querySelectorAll('.row:not([hidden])')) {
        const cells = row.children;
        seen.set(Number(row.dataset.position), {
          rank: cells[0].textContent, density: cells[1].textContent, verdict: cells[3].textContent,
          path: cells[5].textContent,
        });
      }
      if (top + body.clientHeight >= body.scrollHeight) break;
    }
    body.scrollTop = 0;
    return [...seen.keys()].sort((a, b) => a - b).map((position) => seen.get(position));
  });
}

// The page's data element replaced by `data`, as the writer would write it;
// for the parts of the page that a run cannot make yet.
function withData(html, data) {
  const open = '<script type="application/json" id="varnock-data">';
  const start = html.indexOf(open) + open.length;
  const end = html.indexOf('</script>', start);
  const text = JSON.stringify(data).replace(/[<>&\u2028\u2029]/g,
    (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));
  return html.slice(0, start) + text + html.slice(end);
}

module.exports = { allRows, launch, makeTree, openPage, runVarnock, temporaryDirectory, withData };

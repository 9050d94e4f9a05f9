// How long a large HTML page takes to open and to scroll in Debian's chromium
// (a benchmark, not a test). Usage:
//   VARNOCK_BINARY=build/release/varnock node tests/browser/bench.js [FILES] [ROUNDS] [OPTION...]
// makes a tree of FILES small files (default 100,000) in a temporary
// directory, writes its page with --html, and prints the page's size and,
// per round, the time from the start of loading to the first rows drawn and
// the time of 20 jumps across the table, each until its rows are drawn.
// OPTIONs go to the program as well (such as --profile).
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch, runVarnock } = require('./helpers');

async function main() {
  const files = Number(process.argv[2] || 100000);
  const rounds = Number(process.argv[3] || 5);
  const options = process.argv.slice(4);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'varnock-page-bench-'));
  try {
    const perDir = 1000;
    for (let d = 0; d * perDir < files; d++) {
      const sub = path.join(dir, 'tree', 'd' + String(d).padStart(4, '0'));
      fs.mkdirSync(sub, { recursive: true });
      for (let f = 0; f < perDir && d * perDir + f < files; f++) {
        fs.writeFileSync(path.join(sub, 'file-' + f + '.bin'), 'x'.repeat(f % 97) + String(d * perDir + f));
      }
    }
    const started = process.hrtime.bigint();
    const run = runVarnock(['-d', '-r', '-a', ...options, '--html', 'page.html', 'tree'], { cwd: dir });
    const scanMs = Number(process.hrtime.bigint() - started) / 1e6;
    if (run.status !== 0) throw new Error('varnock failed: ' + run.stderr);
    const file = path.join(dir, 'page.html');
    console.log(`files: ${files} ${options.join(' ')}; page: ${fs.statSync(file).size} bytes;`
      + ` scan and page: ${scanMs.toFixed(0)} ms`);
    const browser = await launch();
    try {
      for (let round = 1; round <= rounds; round++) {
        const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
        const errors = [];
        page.on('pageerror', (error) => errors.push(error.message));
        const begin = Date.now();
        await page.goto('file://' + file);
        await page.waitForSelector('#files-body .row[data-position="0"]:not([hidden])');
        const openMs = Date.now() - begin;
        const scrollMs = await page.evaluate(async () => {
          const body = document.getElementById('files-body');
          const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
          const t0 = performance.now();
          for (let k = 1; k <= 20; k++) {
            body.scrollTop = (body.scrollHeight - body.clientHeight) * k / 20;
            await frame();
            await frame();
            if (!body.querySelector('.row:not([hidden])')) throw new Error('no rows drawn');
          }
          return performance.now() - t0;
        });
        const last = await page.$eval('#files-body', (body) =>
          Math.max(...[...body.querySelectorAll('.row:not([hidden])')].map((row) => Number(row.dataset.position))));
        console.log(`round ${round}: open to first rows ${openMs} ms; 20 jumps ${scrollMs.toFixed(0)} ms;`
          + ` last row drawn ${last + 1}; page errors ${errors.length}`);
        await page.close();
      }
    } finally {
      await browser.close();
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});

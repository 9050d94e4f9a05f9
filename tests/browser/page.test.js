// The HTML report (--html) of the built program, opened from file:// in
// Debian's chromium.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');
const { allRows, launch, makeTree, openPage, runVarnock, temporaryDirectory, withData } = require('./helpers');

// Bytes that look random, the same on every run.
function noise(length, seed) {
  const bytes = Buffer.alloc(length);
  let state = seed >>> 0 || 1;
  for (let i = 0; i < length; i++) {
    state ^= state << 13;
    state ^= state >>> 17;
    state ^= state << 5;
    state >>>= 0;
    bytes[i] = state & 0xff;
  }
  return bytes;
}

let browser;
before(async () => { browser = await launch(); });

// The paths of the file table's rows that take room on the page, top to
// bottom.
async function drawnPaths(page) {
  return page.$$eval('#files-body .row', (list) => list.filter((row) => row.getClientRects().length > 0)
    .sort((a, b) => Number(a.dataset.position) - Number(b.dataset.position))
    .map((row) => row.children[5].textContent));
}

// Clicks the file table's row of `shownPath`.
async function clickRowOf(page, shownPath) {
  const index = await page.$$eval('#files-body .row:not([hidden])', (list, wanted) =>
    list.find((row) => row.children[5].textContent === wanted).dataset.index, shownPath);
  await page.click('#files-body .row[data-index="' + index + '"]');
}
after(async () => { await browser.close(); });

// The text report's lines ("density|path", -d) without their CR LF.
function textReport(stdout) {
  return stdout.toString('latin1').split('\r\n').filter((line) => line !== '').map((line) => {
    const bar = line.indexOf('|');
    return { density: line.slice(0, bar), path: line.slice(bar + 1) };
  });
}

describe('a scanned tree', () => {
  let dir, rows, data, trouble, page;
  before(async () => {
    dir = temporaryDirectory();
    const entries = [];
    for (let i = 0; i < 40; i++) {
      const where = ['', 'sub/', 'sub/deeper/', 'other/'][i % 4];
      // Random, text and repeated bytes in several sizes.
      const content = i % 3 === 0 ? noise(2000 + i * 97, i + 1)
        : i % 3 === 1 ? Buffer.from(('line of text ' + i + '\n').repeat(i * 4)) : Buffer.alloc(100 + i, i);
      entries.push([where + 'file' + String(i).padStart(2, '0') + '.bin', content]);
    }
    entries.push(['empty.txt', Buffer.alloc(0)], ['sub/empty2', Buffer.alloc(0)]);
    makeTree(path.join(dir, 'tree'), entries);
    const run = runVarnock(['-d', '-a', '-r', '--html', 'page.html', 'tree'], { cwd: dir });
    assert.equal(run.status, 0, run.stderr);
    data = textReport(run.stdout);
    ({ page, trouble } = await openPage(browser, path.join(dir, 'page.html')));
    rows = await allRows(page);
  });
  after(async () => { await page.close(); });

  test('has one row per file, in the order of the text report, and no page error', () => {
    assert.equal(rows.length, 42);
    assert.deepEqual(rows.map((r) => r.path), data.map((line) => line.path));
    assert.deepEqual(rows.map((r) => r.density), data.map((line) => line.density));
    assert.deepEqual(rows.map((r) => r.rank), rows.map((_, k) => String(k + 1)));
    assert.deepEqual(trouble, []);
  });

  test('shows the classes of the JSON records', () => {
    const run = runVarnock(['--json', '-a', '-r', 'tree'], { cwd: dir });
    assert.equal(run.status, 0, run.stderr);
    const files = run.stdout.toString().trim().split('\n').map((line) => JSON.parse(line))
      .filter((record) => record.type === 'file').map((record) => record.data);
    const expected = files.map((file) => file.status === 'ok' ? file.class : file.status);
    assert.deepEqual(rows.map((r) => r.verdict), expected);
    assert.ok(expected.includes('unexplained') && expected.includes('structured') && expected.includes('constant'));
  });

  test('shows the run in its header and sums up the directories', async () => {
    const facts = await page.$$eval('#facts div', (pairs) => pairs.map((p) => p.textContent));
    assert.ok(facts.includes('Targettree'), facts.join(' | '));
    assert.ok(facts.includes('ModeABS'));
    assert.ok(facts.includes('Files42'));
    assert.ok(facts.includes('Problems0'));
    const dirs = await page.$$eval('#directories-body .row:not([hidden])',
      (list) => list.map((row) => [row.children[0].textContent, row.children[1].textContent]));
    const counts = Object.fromEntries(dirs);
    assert.deepEqual(counts, { 'tree/': '11', 'tree/sub/': '11', 'tree/sub/deeper/': '10', 'tree/other/': '10' });
    assert.equal(await page.$$eval('#histogram rect.bar', (bars) => bars.length > 0), true);
  });

  test('sorts by a column in both directions and back to the rank', async () => {
    const densityOf = (r) => (r.density.startsWith('*') ? Infinity : Number(r.density));
    await page.click('#files-head button[data-key="density"]');
    await page.click('#files-head button[data-key="density"]');
    const descending = await allRows(page);
    assert.equal(await page.getAttribute('#files-head button[data-key="density"]', 'aria-sort'), 'descending');
    const values = descending.map(densityOf);
    assert.deepEqual(values, [...values].sort((a, b) => b - a));
    await page.click('#files-head button[data-key="path"]');
    const byPath = (await allRows(page)).map((r) => r.path);
    assert.deepEqual(byPath, [...byPath].sort());
    await page.click('#files-head button[data-key="rank"]');
    assert.deepEqual((await allRows(page)).map((r) => r.path), data.map((line) => line.path));
  });

  test('filters by path and by class', async () => {
    await page.fill('#filter-text', 'SUB/DEEPER');
    await page.waitForFunction(() => document.getElementById('shown-count').textContent === '10 of 42 files');
    const deeper = await allRows(page);
    assert.equal(deeper.length, 10);
    assert.ok(deeper.every((r) => r.path.startsWith('tree/sub/deeper/')));
    // The rows the list no longer uses are out of sight, not left with what
    // they showed before.
    assert.deepEqual(await drawnPaths(page), deeper.map((r) => r.path));
    await page.fill('#filter-text', '');
    await page.selectOption('#filter-class', 'empty');
    const empties = await allRows(page);
    assert.deepEqual(empties.map((r) => r.path), ['tree/empty.txt', 'tree/sub/empty2']);
    await page.selectOption('#filter-class', '');
    assert.equal((await allRows(page)).length, 42);
    assert.deepEqual(trouble, []);
  });

  test('shows a file in detail on a click', async () => {
    await page.click('#files-body .row[data-position="2"]');
    assert.equal(await page.isVisible('#detail'), true);
    assert.equal(await page.textContent('#detail-path'), data[2].path);
    assert.equal(await page.isVisible('#detail-raw'), false);
  });
});

describe('a page of the changes since an earlier report', () => {
  test('lists each change with its kind, the gone files among them, and runs no name', async () => {
    const dir = temporaryDirectory();
    const tree = path.join(dir, 't');
    makeTree(tree, [['text.txt', Buffer.from('plain words\n'.repeat(400))],
      ['moves.bin', Buffer.alloc(3000, 7)], ['leaves.txt', Buffer.from('gone soon\n'.repeat(50))]]);
    const first = runVarnock(['-r', '--json', '-o', 'old.jsonl', 't'], { cwd: dir });
    assert.equal(first.status, 0, first.stderr);
    fs.writeFileSync(path.join(tree, 'text.txt'), noise(8000, 3));
    fs.renameSync(path.join(tree, 'moves.bin'), path.join(tree, 'moved.bin'));
    fs.unlinkSync(path.join(tree, 'leaves.txt'));
    fs.writeFileSync(path.join(tree, '<img src=x onerror=alert(1)>.txt'), 'new\n');
    const run = runVarnock(['-r', '--reuse', 'old.jsonl', '--changes-only', '--html', 'page.html', 't'],
      { cwd: dir });
    assert.equal(run.status, 0, run.stderr);
    const { page, trouble } = await openPage(browser, path.join(dir, 'page.html'));
    const items = await page.$$eval('#changes li', (list) => list.map((item) => [item.dataset.change, item.textContent]));
    assert.deepEqual(items.sort(), [
      ['gone', 'gone: t/leaves.txt'],
      ['new', 'new: t/<img src=x onerror=alert(1)>.txt'],
      ['renamed', 'renamed: t/moved.bin (was t/moves.bin)'],
      ['turned-random', 'turned-random: t/text.txt'],
    ]);
    assert.match(await page.textContent('#changes-note'), /^Since the earlier report: /);
    assert.equal(await page.$$eval('#changes-part img', (list) => list.length), 0);
    // The file table is drawn as on any page.
    assert.equal((await allRows(page)).length, 3);
    assert.deepEqual(trouble, []);
    await page.close();
  });
});

describe('hostile names', () => {
  test('show as text and run nothing', async (t) => {
    const dir = temporaryDirectory();
    const names = [
      '<img src=x onerror=alert(1)>',
      '"><script>window.__ran=1</script>',
      '</script><script>window.__ran=2</script>',
      '<!--',
      'a\u2028b\u2029c',
      '&lt;amp&amp;',
    ];
    const entries = names.map((name, i) => [name, 'content ' + i]);
    const invalid = Buffer.concat([Buffer.from('bad'), Buffer.from([0xff, 0xfe, 0xc0, 0xaf]), Buffer.from('<b>')]);
    entries.push([invalid, 'not UTF-8']);
    entries.push(['<svg onload=alert(3)>/inside', 'in a hostile directory']);
    makeTree(path.join(dir, 'tree'), entries);
    const run = runVarnock(['-d', '-r', '--html', 'page.html', 'tree'], { cwd: dir });
    assert.equal(run.status, 0, run.stderr);
    const { page, trouble } = await openPage(browser, path.join(dir, 'page.html'));
    const shown = (await allRows(page)).map((r) => r.path).sort();
    const expected = names.map((name) => 'tree/' + name)
      .concat(['tree/bad\ufffd\ufffd\ufffd\ufffd<b>', 'tree/<svg onload=alert(3)>/inside']).sort();
    assert.deepEqual(shown, expected);
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    assert.equal(await page.$$eval('img, svg[onload], b, #files-body script', (found) => found.length), 0);
    assert.equal(await page.$$eval('script', (found) => found.length), 2);
    // The invalid name's bytes are kept.
    const position = await page.$$eval('#files-body .row:not([hidden])',
      (list) => list.find((row) => row.children[5].textContent.startsWith('tree/bad')).dataset.position);
    await page.click('#files-body .row[data-position="' + position + '"]');
    assert.equal(await page.textContent('#detail-raw'),
      'Not valid UTF-8; the name\u2019s bytes: 74 72 65 65 2f 62 61 64 ff fe c0 af 3c 62 3e');
    assert.deepEqual(trouble, []);
    await page.close();
  });
});

describe('problems', () => {
  test('are listed with their reasons', async (t) => {
    const dir = temporaryDirectory();
    makeTree(path.join(dir, 'tree'), [['a.bin', 'a']]);
    const run = runVarnock(['-d', '--html', 'page.html', path.join(dir, 'missing<x>')], { cwd: dir });
    assert.equal(run.status, 1);
    const { page, trouble } = await openPage(browser, path.join(dir, 'page.html'));
    const listed = await page.$$eval('#problems li', (items) => items.map((item) => item.textContent));
    assert.deepEqual(listed, [path.join(dir, 'missing<x>') + ': No such file or directory']);
    assert.equal(await page.textContent('#shown-count'), '0 files');
    assert.deepEqual(trouble, []);
    await page.close();
  });
});

describe('profiles', () => {
  // A page made by hand in the form the writer writes, for what no run here
  // makes: a PE file whose section names are markup, with an overlay.
  const levels = '_'.repeat(8) + 'Q'.repeat(16) + '_'.repeat(8);
  const fixture = {
    schema: 1, program: 'varnock', mode: 'abs', target: 't', separator: '/', block_size: 4096,
    summary: { files: 2, ok: 2, empty: 0, errors: 0, bytes: 131072 + 10 },
    problems: [], dirs: ['t/'], dir: [0, 0], name: ['padded.bin', 'tiny'], status: 'oo',
    density: [0.9, 1.5], size: [131072, 10], verdict: 'r-',
    profiles: {
      0: {
        b: 4096, l: levels,
        r: [[0, 32768, 'c', 4080, 4080], [32768, 65536, 'r', 0.9, 1.1], [98304, 32768, 'c', 4080, 4080]],
        s: [['<b>.text</b>', 1024, 40960, 0.5, 3000], ['.data', 41984, 8192, 0.9, 1.0]],
        o: [98304, 32768, 1.99, 4080], f: 'pe', w: [0.5, 1.0],
      },
    },
  };

  async function fixturePage() {
    const dir = temporaryDirectory();
    makeTree(path.join(dir, 'tree'), [['a', 'a']]);
    assert.equal(runVarnock(['-d', '--html', 'made.html', 'tree'], { cwd: dir }).status, 0);
    const file = path.join(dir, 'page.html');
    fs.writeFileSync(file, withData(fs.readFileSync(path.join(dir, 'made.html'), 'utf8'), fixture));
    return openPage(browser, file);
  }

  // Reads the strip of the row of file `index` and where its cells lie.
  async function stripOf(page, index) {
    const row = '#files-body .row[data-index="' + index + '"] .strip';
    const cells = await page.$$eval(row + ' span', (spans) => spans.map((s) => {
      const box = s.getBoundingClientRect();
      return { level: s.dataset.level === undefined ? null : Number(s.dataset.level), left: box.left,
        right: box.right, height: box.height, kind: s.dataset.class || null, colour: s.style.background };
    }));
    const strip = await page.$eval(row, (s) => {
      const box = s.getBoundingClientRect();
      return { left: box.left, width: box.width };
    });
    return { cells, strip };
  }

  test('a strip shows the low segment of zeros, random bytes and zeros where it lies', async () => {
    const dir = temporaryDirectory();
    // 32 KiB + 64 KiB + 32 KiB: 32 blocks of 4 KiB, the random ones 8 to 23
    // (bytes whose 16 blocks all pass the test, which 1 % of random blocks
    // fail). A short file and one too even for random bytes are no random
    // data, and are not drawn as such.
    makeTree(path.join(dir, 'tree'), [
      ['padded.bin', Buffer.concat([Buffer.alloc(32768), noise(65536, 8), Buffer.alloc(32768)])],
      ['short.txt', 'too short for a profile of its own'],
      ['uniform.bin', Buffer.alloc(16384, 0).map((_, k) => k & 255)],
    ]);
    const run = runVarnock(['-d', '--profile', '--html', 'page.html', 'tree'], { cwd: dir });
    assert.equal(run.status, 0, run.stderr);
    const { page, trouble } = await openPage(browser, path.join(dir, 'page.html'));
    const index = await page.$$eval('#files-body .row', (rows) =>
      rows.find((row) => row.children[5].textContent === 'tree/padded.bin').dataset.index);
    const { cells, strip } = await stripOf(page, index);
    assert.equal(cells.length, 32);
    const low = cells.map((c, k) => [k, c]).filter(([, c]) => c.level <= 19).map(([k]) => k);
    assert.deepEqual(low, Array.from({ length: 16 }, (_, k) => k + 8));
    // The low cells are the middle half of the strip, and shorter.
    const lowCells = low.map((k) => cells[k]);
    const from = (Math.min(...lowCells.map((c) => c.left)) - strip.left) / strip.width;
    const to = (Math.max(...lowCells.map((c) => c.right)) - strip.left) / strip.width;
    assert.ok(Math.abs(from - 0.25) < 0.04 && Math.abs(to - 0.75) < 0.04, `low from ${from} to ${to}`);
    const high = cells.filter((c) => c.level > 19);
    assert.ok(Math.max(...lowCells.map((c) => c.height)) < Math.min(...high.map((c) => c.height)));
    // Each cell says the class of its block, as the records do.
    assert.deepEqual(cells.map((c) => c.kind), cells.map((_, k) => (k >= 8 && k < 24 ? 'random' : 'constant')));
    const red = cells[8].colour;
    for (const [name, kind] of [['tree/short.txt', 'short'], ['tree/uniform.bin', 'uniform']]) {
      const other = await page.$$eval('#files-body .row', (rows, wanted) =>
        rows.find((row) => row.children[5].textContent === wanted).dataset.index, name);
      const shown = (await stripOf(page, other)).cells;
      assert.ok(shown.every((c) => c.kind === kind), name + ': ' + shown.map((c) => c.kind).join(' '));
      assert.ok(shown.every((c) => c.colour !== red), name);
    }
    // The detail: three regions at their offsets.
    await page.click('#files-body .row[data-index="' + index + '"]');
    const regions = await page.$$eval('#profile-svg rect.region', (list) => list.map((r) =>
      [r.dataset.class, Number(r.getAttribute('x')) / 800, Number(r.getAttribute('width')) / 800]));
    assert.deepEqual(regions, [['constant', 0, 0.25], ['random', 0.25, 0.5], ['constant', 0.75, 0.25]]);
    assert.equal(await page.$$eval('#profile-svg rect.block', (r) => r.length), 32);
    assert.match(await page.textContent('#detail-note'), /^32 blocks of 4096 bytes/);
    assert.deepEqual(trouble, []);
    await page.close();
  });

  test('an ELF file shows the sections of its records', async () => {
    const dir = temporaryDirectory();
    fs.mkdirSync(path.join(dir, 'tree'));
    fs.copyFileSync(path.resolve(process.env.VARNOCK_BINARY), path.join(dir, 'tree', 'program'));
    const run = runVarnock(['-d', '--profile', '--html', 'page.html', 'tree'], { cwd: dir });
    assert.equal(run.status, 0, run.stderr);
    const json = runVarnock(['--json', '--profile', 'tree'], { cwd: dir });
    const record = json.stdout.toString().trim().split('\n').map((line) => JSON.parse(line))
      .find((r) => r.type === 'file').data;
    assert.equal(record.format, 'elf');
    const { page, trouble } = await openPage(browser, path.join(dir, 'page.html'));
    await page.click('#files-body .row[data-index="0"]');
    const bands = await page.$$eval('#profile-svg rect.section title',
      (list) => list.map((t) => t.textContent.split(', CHI')[0]));
    const ranges = record.sections.concat(record.overlay ? [{ name: 'overlay', ...record.overlay }] : []);
    assert.ok(ranges.length > 5);
    assert.deepEqual(bands, ranges.map((s) => s.name + ': ' + s.offset + ' + ' + s.length + ' bytes'));
    const facts = await page.$$eval('#detail-facts div', (pairs) => pairs.map((p) => p.textContent));
    assert.ok(facts.includes('FormatELF'), facts.join(' | '));
    assert.deepEqual(trouble, []);
    await page.close();
  });

  test('the detail names hostile sections as text, and the overlay', async () => {
    const { page, trouble } = await fixturePage();
    await page.click('#files-body .row[data-index="0"]');
    const names = await page.$$eval('#profile-svg text.section-name', (list) => list.map((n) => n.textContent));
    assert.deepEqual(names, ['<b>.text</b>', '.data', 'overlay']);
    assert.equal(await page.$$eval('#profile-svg rect.overlay-band', (r) => r.length), 1);
    assert.equal(await page.$$eval('#detail b', (b) => b.length), 0);
    const facts = await page.$$eval('#detail-facts div', (pairs) => pairs.map((p) => p.textContent));
    assert.ok(facts.includes('FormatPE') && facts.includes('CHI without overlay1.00000'), facts.join(' | '));
    assert.deepEqual(trouble, []);
    await page.close();
  });

});

describe('labels and layout', () => {
  // The header's facts and the detail's, as "termvalue" texts.
  const factsOf = (page, list) => page.$$eval(list + ' div', (pairs) => Object.fromEntries(
    pairs.map((p) => [p.children[0].textContent, p.children[1].textContent])));

  test('counts of one are in the singular, and the detail shows the measures as the table does', async () => {
    const dir = temporaryDirectory();
    makeTree(path.join(dir, 't'), [['a.bin', noise(3000, 3)]]);
    fs.symlinkSync('nowhere', path.join(dir, 't', 'dangling'));
    const run = runVarnock(['-d', '-r', '--profile=4K', '--html', 'page.html', 't'], { cwd: dir });
    assert.equal(run.status, 1, run.stderr);
    const { page, trouble } = await openPage(browser, path.join(dir, 'page.html'));
    assert.equal(await page.textContent('#problems-note'), '1 problem');
    assert.match(await page.textContent('#directories-note'), /^1 directory;/);
    assert.match(await page.textContent('#spread-caption'), /: 1 measured file$/);
    assert.equal(await page.textContent('#shown-count'), '1 file');
    const [row] = await allRows(page);
    await clickRowOf(page, 't/a.bin');
    assert.match(await page.textContent('#detail-note'), /^1 block of 4096 bytes;/);
    const facts = await factsOf(page, '#detail-facts');
    assert.equal(facts.Density, row.density);
    assert.equal(facts.ABS, row.density);
    assert.match(facts.CHI, /^[0-9.]{7}$/);
    assert.equal(facts.Size, '2.93 KiB (3000 bytes)');
    assert.deepEqual(trouble, []);
    await page.close();
  });

  test('a file without a profile says why', async () => {
    const dir = temporaryDirectory();
    makeTree(path.join(dir, 't'), [['a.bin', noise(3000, 3)], ['empty', '']]);
    fs.symlinkSync('nowhere', path.join(dir, 't', 'dangling'));
    const notes = {};
    for (const profile of [[], ['--profile']]) {
      const run = runVarnock(['-d', '-a', '-r', ...profile, '--html', 'page.html', 't'], { cwd: dir });
      assert.equal(run.status, 1, run.stderr);
      const { page, trouble } = await openPage(browser, path.join(dir, 'page.html'));
      for (const name of ['dangling', 'empty']) {
        await clickRowOf(page, 't/' + name);
        notes[name + profile.join('')] = await page.textContent('#detail-note');
      }
      assert.deepEqual(trouble, []);
      await page.close();
    }
    assert.deepEqual(notes, {
      dangling: 'No profile for this file (run with --profile).',
      empty: 'No profile for this file (run with --profile).',
      'dangling--profile': 'No profile: the file could not be read.',
      'empty--profile': 'No profile: the file is empty.',
    });
  });

  test('the histogram shows a count of 10,000 or more whole', async () => {
    const dir = temporaryDirectory();
    const root = path.join(dir, 'tree');
    fs.mkdirSync(root);
    for (let f = 0; f < 12000; f++) fs.writeFileSync(path.join(root, 'f' + f), 'the same text');
    const run = runVarnock(['-d', '--html', 'page.html', 'tree'], { cwd: dir });
    assert.equal(run.status, 0, run.stderr);
    const { page, trouble } = await openPage(browser, path.join(dir, 'page.html'));
    const { label, svgLeft, firstBar } = await page.$eval('#histogram svg', (svg) => {
      const count = [...svg.querySelectorAll('text')].find((t) => t.textContent === '12000');
      const bars = [...svg.querySelectorAll('rect.bar')].map((bar) => bar.getBoundingClientRect().left);
      const box = count.getBoundingClientRect();
      return { label: { left: box.left, right: box.right }, svgLeft: svg.getBoundingClientRect().left,
        firstBar: Math.min(...bars) };
    });
    assert.ok(label.left >= svgLeft, `the count begins at ${label.left}, the histogram at ${svgLeft}`);
    assert.ok(label.right <= firstBar, `the count ends at ${label.right}, the bars begin at ${firstBar}`);
    assert.deepEqual(trouble, []);
    await page.close();
  });

  test('the directories of every class fit a page 1000 px wide, and scroll within a narrower one', async () => {
    const dir = temporaryDirectory();
    makeTree(path.join(dir, 'tree'), [
      ['packed/random.bin', noise(20000, 9)], ['packed/uniform.bin', Buffer.alloc(16384, 0).map((_, k) => k & 255)],
      ['docs/a/rather/long/directory/name/text.txt', 'line of text\n'.repeat(400)], ['small', 'ab'],
      ['empty', ''],
    ]);
    fs.symlinkSync('nowhere', path.join(dir, 'tree', 'dangling'));
    const run = runVarnock(['-d', '-a', '-r', '--html', 'page.html', 'tree'], { cwd: dir });
    assert.equal(run.status, 1, run.stderr);
    const file = path.join(dir, 'page.html');
    for (const width of [1000, 700]) {
      const { page, trouble } = await openPage(browser, file, { width, height: 900 });
      const layout = await page.$eval('#directories', (table) => {
        const right = (node) => node.getBoundingClientRect().right;
        const head = [...table.querySelector('.head').children];
        const rows = [...table.querySelectorAll('.scroller .row')].filter((row) => row.getClientRects().length > 0);
        return {
          page: document.documentElement.scrollWidth, labels: head.map((cell) => cell.textContent),
          tableRight: table.getBoundingClientRect().right, headRight: Math.max(...head.map(right)),
          rowRights: rows.map((row) => right(row.lastElementChild)), lastHead: right(head[head.length - 1]),
          scrolls: table.scrollWidth > table.clientWidth,
        };
      });
      assert.deepEqual(layout.labels.slice(3), ['unexplained', 'damaged', 'encrypted', 'compressed',
        'structured', 'constant', 'empty', 'error']);
      assert.ok(layout.page <= width, `at ${width} px the page is ${layout.page} px wide`);
      assert.equal(layout.rowRights.length, 3);
      // Every row's last column lies under the heading's.
      for (const rowRight of layout.rowRights) assert.ok(Math.abs(rowRight - layout.lastHead) < 1);
      if (width === 1000) {
        assert.equal(layout.scrolls, false);
        assert.ok(layout.headRight <= layout.tableRight, `the heading ends at ${layout.headRight}, the table at ${layout.tableRight}`);
      } else {
        assert.equal(layout.scrolls, true);
      }
      assert.deepEqual(trouble, []);
      await page.close();
    }
  });
});

describe('a large page', () => {
  test('of 100,000 files draws its first and its last rows', async (t) => {
    const dir = temporaryDirectory();
    const root = path.join(dir, 'tree');
    for (let d = 0; d < 100; d++) {
      const sub = path.join(root, 'd' + String(d).padStart(3, '0'));
      fs.mkdirSync(sub, { recursive: true });
      for (let f = 0; f < 1000; f++) fs.writeFileSync(path.join(sub, 'f' + f), String(d * 1000 + f));
    }
    const run = runVarnock(['-d', '-r', '--html', 'page.html', 'tree'], { cwd: dir });
    assert.equal(run.status, 0, run.stderr);
    const report = textReport(run.stdout);
    assert.equal(report.length, 100000);
    const { page, trouble } = await openPage(browser, path.join(dir, 'page.html'));
    const first = await page.$$eval('#files-body .row:not([hidden])', (list) => list.map((row) =>
      [Number(row.dataset.position), row.children[5].textContent]).sort((a, b) => a[0] - b[0]));
    assert.ok(first.length > 10 && first.length < 100, 'rows in the document: ' + first.length);
    assert.deepEqual(first.slice(0, 3).map((r) => r[1]), report.slice(0, 3).map((line) => line.path));
    await page.$eval('#files-body', (body) => { body.scrollTop = body.scrollHeight; });
    await page.waitForSelector('#files-body .row[data-position="99999"]:not([hidden])');
    assert.equal(await page.textContent('#files-body .row[data-position="99999"] .path'), report[99999].path);
    assert.deepEqual(trouble, []);
    await page.close();
  });
});

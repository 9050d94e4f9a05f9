// The report page: reads the run's data from the JSON element above and draws
// the header, the overview, the ranked table, the detail of one file and the
// problems. Every text that comes from a file name or the system is put in
// with textContent, never as markup. Fields that a run did not record are
// simply absent from the data and shown as "-".
'use strict';

(function () {
  const data = JSON.parse(document.getElementById('varnock-data').textContent);
  const SVG = 'http://www.w3.org/2000/svg';
  const ROW_HEIGHT = 22;
  // Browsers cap an element's height near 2^25 px; longer lists scroll a
  // spacer of this height and map its position onto the rows.
  const MAX_SPACER = 15000000;
  const LEVELS = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
  const LEVEL_OF = {};
  for (let i = 0; i < LEVELS.length; i++) LEVEL_OF[LEVELS[i]] = i;

  const names = data.name || [];
  const count = names.length;
  const dirIndex = data.dir || [];
  const dirs = data.dirs || [];
  const status = data.status || '';
  const verdicts = typeof data.verdict === 'string' ? data.verdict : null;
  // Each file's class as a letter, and its container's name, where the run
  // worked them out.
  const fileClasses = typeof data['class'] === 'string' ? data['class'] : null;
  const containers = Array.isArray(data.container) ? data.container : null;
  const sizes = Array.isArray(data.size) ? data.size : null;
  // The density that the run's mode chose; a page may hold it as "density"
  // or as both measures.
  const densities = Array.isArray(data.density) ? data.density
    : Array.isArray(data[data.mode]) ? data[data.mode] : [];
  // The profiles of the files that have one, by the file's place: "b" the
  // block size, "l" a level per block, "r" the regions, and for ELF and PE
  // files "f" the format, "s" the sections, "o" the overlay, "w" the measures
  // without it, "p" a problem with the headers.
  const profiles = data.profiles && typeof data.profiles === 'object' ? data.profiles : {};

  // ---- texts ------------------------------------------------------------

  // A text of the data is a JSON string, or {"bytes": base64} for a name that
  // is not valid UTF-8: shown with U+FFFD for what does not decode, the raw
  // bytes kept for the detail view.
  function rawBytes(value) {
    if (!value || typeof value !== 'object' || typeof value.bytes !== 'string') return null;
    const binary = atob(value.bytes);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }
  const lossy = new TextDecoder('utf-8', { fatal: false });
  function textOf(value) {
    if (typeof value === 'string') return value;
    const bytes = rawBytes(value);
    return bytes ? lossy.decode(bytes) : '';
  }
  const dirTexts = dirs.map(textOf);
  function pathText(i) {
    const dir = dirIndex[i];
    return (dir === undefined ? '' : dirTexts[dir] || '') + textOf(names[i]);
  }
  function pathBytes(i) {
    const dirRaw = rawBytes(dirs[dirIndex[i]]);
    const nameRaw = rawBytes(names[i]);
    if (!dirRaw && !nameRaw) return null;
    const encoder = new TextEncoder();
    const a = dirRaw || encoder.encode(dirTexts[dirIndex[i]] || '');
    const b = nameRaw || encoder.encode(textOf(names[i]));
    const all = new Uint8Array(a.length + b.length);
    all.set(a, 0);
    all.set(b, a.length);
    return all;
  }
  function hex(bytes) {
    return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join(' ');
  }

  // ---- numbers ----------------------------------------------------------

  // The density as the text report shows it: the first 7 characters of its
  // ten-decimal form.
  function densityText(value) {
    if (value === null || value === undefined) return '-';
    return (value.toFixed(10) + '0000000').slice(0, 7);
  }
  function sizeInDetail(value) {
    if (value === null || value === undefined) return '-';
    return value < 1024 ? bytesText(value) : bytesText(value) + ' (' + value + ' bytes)';
  }
  function bytesText(value) {
    if (value === null || value === undefined) return '-';
    const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB', 'EiB'];
    let unit = 0;
    let shown = value;
    while (shown >= 1024 && unit < units.length - 1) {
      shown /= 1024;
      unit++;
    }
    return unit === 0 ? value + ' B' : shown.toFixed(shown < 10 ? 2 : 1) + ' ' + units[unit];
  }
  // "1 file", "2 files".
  function counted(n, one, many) {
    return n + ' ' + (n === 1 ? one : many);
  }

  // ---- classes ------------------------------------------------------------

  const VERDICT_NAMES = { r: 'random', u: 'uniform', s: 'structured', '-': 'small' };
  const FILE_CLASS_NAMES = { u: 'unexplained', d: 'damaged', e: 'encrypted', z: 'compressed',
    s: 'structured', c: 'constant' };
  const CLASS_ORDER = fileClasses
    ? ['unexplained', 'damaged', 'encrypted', 'compressed', 'structured', 'constant', 'empty', 'error']
    : ['random', 'uniform', 'structured', 'small', 'measured', 'empty', 'error'];
  function classOf(i) {
    const s = status[i];
    if (s === 'e') return 'empty';
    if (s === 'x') return 'error';
    if (fileClasses) return FILE_CLASS_NAMES[fileClasses[i]] || 'structured';
    if (!verdicts) return 'measured';
    return VERDICT_NAMES[verdicts[i]] || 'small';
  }
  function containerOf(i) {
    const name = containers ? containers[i] : null;
    return name === null || name === undefined ? '' : textOf(name);
  }
  const classes = CLASS_ORDER.filter((name) =>
    fileClasses || verdicts ? name !== 'measured' : ['measured', 'empty', 'error'].includes(name));
  const CLASS_RANK = {};
  CLASS_ORDER.forEach((name, rank) => { CLASS_RANK[name] = rank; });

  // A level is the CHI of a block on a log scale: floor(4 log2 CHI + 16.5),
  // 0 to 63, so random data sits near 16, an even spread at 0 and one
  // repeated byte at the top.
  function levelClass(level) {
    if (level < 12) return 'uniform';
    if (level <= 19) return 'random';
    return 'structured';
  }
  // The class of a block as its region has it ("k" of a profile), which
  // colours its bar and its cell of the strip.
  const BLOCK_CLASS_NAMES = { r: 'random', u: 'uniform', c: 'constant', s: 'structured',
    z: 'compressed', h: 'short' };
  const BLOCK_COLOURS = { random: '#c8322b', uniform: '#7b4bb7', constant: '#8a8a8a',
    compressed: '#d08a1e', short: '#c9c9c9' };
  function blockColour(blockClass, level) {
    return BLOCK_COLOURS[blockClass] || 'hsl(212, 55%, ' + Math.max(30, 78 - Math.max(0, level - 20) * 1.1).toFixed(1) + '%)';
  }
  function levelColour(level) {
    if (level < 12) return '#7b4bb7';
    if (level <= 19) return '#c8322b';
    const lightness = 78 - (level - 20) * 1.1;
    return 'hsl(212, 55%, ' + lightness.toFixed(1) + '%)';
  }

  // ---- small DOM helpers --------------------------------------------------

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }
  function svgEl(tag, attributes) {
    const node = document.createElementNS(SVG, tag);
    for (const name in attributes) node.setAttribute(name, attributes[name]);
    return node;
  }
  function addFact(list, term, value) {
    const pair = el('div');
    pair.appendChild(el('dt', '', term));
    const shown = el('dd', '', value);
    pair.appendChild(shown);
    list.appendChild(pair);
    return shown;
  }

  // A scrolled list that keeps only the rows in view in the DOM.
  function virtualList(body, makeRow, fillRow) {
    const spacer = el('div', 'spacer');
    body.appendChild(spacer);
    const pool = [];
    let rows = 0;
    let pending = false;
    function draw() {
      const viewport = body.clientHeight || 400;
      const natural = rows * ROW_HEIGHT;
      const spacerHeight = Math.min(natural, MAX_SPACER);
      const top = body.scrollTop;
      let firstExact = top / ROW_HEIGHT;
      let offset = 0;
      if (natural > spacerHeight) {
        const fraction = top / Math.max(1, spacerHeight - viewport);
        firstExact = Math.min(1, fraction) * Math.max(0, rows - viewport / ROW_HEIGHT);
        offset = top - firstExact * ROW_HEIGHT;
      }
      const first = Math.max(0, Math.floor(firstExact) - 4);
      const last = Math.min(rows, Math.ceil(firstExact + viewport / ROW_HEIGHT) + 4);
      while (pool.length < last - first) {
        const row = makeRow();
        body.appendChild(row);
        pool.push(row);
      }
      for (let k = 0; k < pool.length; k++) {
        const row = pool[k];
        const position = first + k;
        if (position < last) {
          row.hidden = false;
          row.style.transform = 'translateY(' + (offset + position * ROW_HEIGHT) + 'px)';
          row.dataset.position = String(position);
          row.classList.toggle('odd', position % 2 === 1);
          fillRow(row, position);
        } else {
          row.hidden = true;
        }
      }
    }
    body.addEventListener('scroll', () => {
      if (pending) return;
      pending = true;
      requestAnimationFrame(() => {
        pending = false;
        draw();
      });
    });
    window.addEventListener('resize', draw);
    return {
      setRows(n) {
        rows = n;
        spacer.style.height = Math.min(n * ROW_HEIGHT, MAX_SPACER) + 'px';
        draw();
      },
      redraw: draw,
    };
  }

  // Header buttons that sort a table; `onSort(key, direction)` reorders.
  function sortHeader(head, columns, onSort, initial) {
    const buttons = [];
    let current = initial;
    for (const column of columns) {
      if (!column.key) {
        head.appendChild(el('span', column.className || '', column.label));
        continue;
      }
      const button = el('button', column.className || '', column.label);
      button.type = 'button';
      button.dataset.key = column.key;
      button.addEventListener('click', () => {
        const direction = current.key === column.key && current.direction === 'ascending'
          ? 'descending' : 'ascending';
        current = { key: column.key, direction };
        mark();
        onSort(current.key, current.direction);
      });
      head.appendChild(button);
      buttons.push(button);
    }
    function mark() {
      for (const button of buttons) {
        if (button.dataset.key === current.key) button.setAttribute('aria-sort', current.direction);
        else button.removeAttribute('aria-sort');
      }
    }
    mark();
  }

  // ---- header -------------------------------------------------------------

  const summary = data.summary || {};
  const problems = Array.isArray(data.problems) ? data.problems : [];
  function totalBytes() {
    if (typeof summary.bytes === 'number') return summary.bytes;
    if (!sizes) return null;
    let sum = 0;
    for (const size of sizes) if (typeof size === 'number') sum += size;
    return sum;
  }
  (function drawHeader() {
    const facts = document.getElementById('facts');
    const targetText = textOf(data.target);
    addFact(facts, 'Target', targetText || '-').classList.add('path');
    addFact(facts, 'Mode', (data.mode || '-').toUpperCase());
    const measured = typeof summary.files === 'number' ? summary.files : count;
    addFact(facts, 'Files', measured === count ? String(count) : count + ' listed of ' + measured);
    addFact(facts, 'Bytes', bytesText(totalBytes()));
    addFact(facts, 'Problems', String(problems.length));
    // 0: each file's own, the smallest power of two from 4 KiB that gives
    // it at most 1024 blocks.
    const blockSize = data.block_size === 0 ? 'per file' : data.block_size ? bytesText(data.block_size) : 'no profile';
    addFact(facts, 'Block size', blockSize);
    if (targetText) document.title = 'Varnock report: ' + targetText;
  })();

  // ---- histogram ----------------------------------------------------------

  (function drawHistogram() {
    const logScale = data.mode === 'chi';
    const values = [];
    for (const value of densities) {
      if (typeof value !== 'number') continue;
      values.push(logScale ? Math.log10(Math.max(value, 1e-3)) : value);
    }
    const holder = document.getElementById('histogram');
    const caption = document.getElementById('spread-caption');
    caption.textContent = 'Spread of ' + (logScale ? 'CHI densities (log scale)' : 'ABS densities')
      + ': ' + counted(values.length, 'measured file', 'measured files');
    const width = 420, height = 160, bottom = 20, binCount = 40;
    const svg = svgEl('svg', { width, height, viewBox: '0 0 ' + width + ' ' + height,
      role: 'img', 'aria-label': 'Histogram of densities' });
    holder.appendChild(svg);
    if (values.length === 0) return;
    let low = Infinity, high = -Infinity;
    for (const value of values) {
      if (value < low) low = value;
      if (value > high) high = value;
    }
    if (!logScale) low = Math.min(0, low);
    if (high <= low) high = low + 1;
    const bins = new Array(binCount).fill(0);
    for (const value of values) {
      bins[Math.min(binCount - 1, Math.floor((value - low) / (high - low) * binCount))]++;
    }
    const tallest = Math.max(...bins);
    // The tallest bin's count stands left of the bars; the bars begin after
    // it, however many digits it has.
    const topLabel = svgEl('text', { y: 14, 'text-anchor': 'end' });
    topLabel.textContent = String(tallest);
    svg.appendChild(topLabel);
    const labelWidth = topLabel.getComputedTextLength() || topLabel.textContent.length * 7;
    const left = Math.max(36, Math.ceil(labelWidth) + 8);
    topLabel.setAttribute('x', String(left - 4));
    const plotWidth = width - left - 4, plotHeight = height - bottom - 6;
    const shownValue = (v) => (logScale ? Math.pow(10, v) : v).toPrecision(3);
    bins.forEach((binCountHere, bin) => {
      if (binCountHere === 0) return;
      const barHeight = Math.max(1, binCountHere / tallest * plotHeight);
      const bar = svgEl('rect', { class: 'bar', x: left + bin * plotWidth / binCount,
        y: height - bottom - barHeight, width: Math.max(1, plotWidth / binCount - 1), height: barHeight });
      const from = low + (high - low) * bin / binCount, to = low + (high - low) * (bin + 1) / binCount;
      const title = svgEl('title', {});
      title.textContent = shownValue(from) + ' to ' + shownValue(to) + ': ' + counted(binCountHere, 'file', 'files');
      bar.appendChild(title);
      svg.appendChild(bar);
    });
    const axis = [[left, 'start', low], [left + plotWidth, 'end', high]];
    for (const [x, anchor, value] of axis) {
      const label = svgEl('text', { x, y: height - 6, 'text-anchor': anchor });
      label.textContent = shownValue(value);
      svg.appendChild(label);
    }
  })();

  // ---- directories --------------------------------------------------------

  (function drawDirectories() {
    const table = document.getElementById('directories');
    table.style.setProperty('--classes', String(classes.length));
    // The eight columns of a run with classes are narrower, to fit 1000 px.
    if (classes.length > 6) table.style.setProperty('--class-width', '5.1em');
    const rows = dirs.map((_, d) => ({ dir: d, files: 0, bytes: 0, lowest: null, perClass: {} }));
    for (let i = 0; i < count; i++) {
      const row = rows[dirIndex[i]];
      if (!row) continue;
      const size = sizes && typeof sizes[i] === 'number' ? sizes[i] : 0;
      row.files++;
      row.bytes += size;
      const density = densities[i];
      if (typeof density === 'number' && (row.lowest === null || density < row.lowest)) row.lowest = density;
      const name = classOf(i);
      const cell = row.perClass[name] || (row.perClass[name] = { files: 0, bytes: 0 });
      cell.files++;
      cell.bytes += size;
    }
    const note = document.getElementById('directories-note');
    note.textContent = counted(rows.length, 'directory', 'directories') + '; each class shows files' + (sizes ? ' and bytes' : '')
      + '. Sorted by the lowest density in the directory until a heading is clicked.';
    const columns = [{ key: 'dir', label: 'Directory' }, { key: 'files', label: 'Files', className: 'num' },
      { key: 'lowest', label: 'Lowest', className: 'num' }]
      .concat(classes.map((name) => ({ key: 'class:' + name, label: name, className: 'num' })));
    let allBytes = 0;
    for (const r of rows) allBytes += r.bytes;
    const order = rows.map((_, k) => k);
    const body = document.getElementById('directories-body');
    const list = virtualList(body, () => {
      const row = el('div', 'row');
      for (const column of columns) row.appendChild(el('span', column.className || ''));
      return row;
    }, (row, position) => {
      const r = rows[order[position]];
      const cells = row.children;
      cells[0].textContent = dirTexts[r.dir] || '(none)';
      cells[0].className = 'path';
      cells[0].title = cells[0].textContent;
      cells[1].textContent = String(r.files);
      cells[2].textContent = densityText(r.lowest);
      classes.forEach((name, k) => {
        const cell = r.perClass[name];
        const text = !cell ? '' : sizes ? cell.files + ' \u00b7 ' + bytesText(cell.bytes) : String(cell.files);
        cells[3 + k].textContent = text;
        cells[3 + k].title = text;
      });
    });
    function sortBy(key, direction) {
      const sign = direction === 'descending' ? -1 : 1;
      const value = (r) => {
        if (key === 'dir') return dirTexts[r.dir] || '';
        if (key === 'files') return r.files;
        if (key === 'lowest') return r.lowest === null ? Infinity : r.lowest;
        // Files first; bytes, as a fraction below one, part equal counts.
        const cell = r.perClass[key.slice(6)];
        return cell ? cell.files + cell.bytes / (allBytes + 1) : 0;
      };
      order.sort((a, b) => {
        const x = value(rows[a]), y = value(rows[b]);
        if (x < y) return -sign;
        if (x > y) return sign;
        return a - b;
      });
      list.setRows(order.length);
    }
    sortHeader(document.getElementById('directories-head'), columns, sortBy,
      { key: 'lowest', direction: 'ascending' });
    sortBy('lowest', 'ascending');
  })();

  // ---- the ranked table ---------------------------------------------------

  let picked = -1;
  let sorted = new Int32Array(count);
  for (let i = 0; i < count; i++) sorted[i] = i;
  let view = sorted;
  const body = document.getElementById('files-body');

  // A row's strip: 32 cells, each the lowest level of the blocks in its 32nd
  // of the file (a file of fewer blocks repeats them), so that a short region
  // of low density is never lost.
  // Each cell also takes the class of that block (its "k" letter), so that
  // the strip says what the records say; a profile without classes is
  // coloured by level.
  function stripOf(i) {
    const profile = profiles[String(i)];
    const levels = profile && typeof profile.l === 'string' ? profile.l : '';
    const kinds = profile && typeof profile.k === 'string' ? profile.k : '';
    const blocks = levels.length;
    if (blocks === 0) return null;
    const strip = { levels: '', kinds: [] };
    for (let cell = 0; cell < 32; cell++) {
      const first = Math.floor(cell * blocks / 32);
      const end = Math.max(first + 1, Math.floor((cell + 1) * blocks / 32));
      let lowest = first;
      for (let b = first + 1; b < end; b++) {
        if (LEVEL_OF[levels[b]] < LEVEL_OF[levels[lowest]]) lowest = b;
      }
      strip.levels += levels[lowest];
      strip.kinds.push(kinds ? BLOCK_CLASS_NAMES[kinds[lowest]] || '' : '');
    }
    return strip;
  }

  function fillStrip(strip, shown) {
    const cells = strip.children;
    const text = shown ? shown.levels : '';
    for (let k = 0; k < cells.length; k++) {
      const level = text && k < text.length ? LEVEL_OF[text[k]] : undefined;
      const cell = cells[k];
      if (level === undefined) {
        cell.style.height = '0';
        cell.removeAttribute('data-level');
        cell.removeAttribute('data-class');
        continue;
      }
      const kind = shown.kinds[k];
      cell.dataset.level = String(level);
      if (kind) cell.dataset.class = kind;
      else cell.removeAttribute('data-class');
      cell.style.height = Math.max(2, Math.round((level + 1) / 64 * 16)) + 'px';
      cell.style.background = kind ? blockColour(kind, level) : levelColour(level);
    }
    strip.title = text ? 'Profile: the class and lowest block CHI across each 32nd of the file' : 'No profile';
  }

  const files = virtualList(body, () => {
    const row = el('div', 'row');
    row.appendChild(el('span', 'num rank'));
    row.appendChild(el('span', 'num density'));
    row.appendChild(el('span', 'num size'));
    row.appendChild(el('span', 'verdict'));
    const strip = el('div', 'strip');
    for (let k = 0; k < 32; k++) strip.appendChild(el('span'));
    row.appendChild(strip);
    row.appendChild(el('span', 'path'));
    row.addEventListener('click', () => showDetail(Number(row.dataset.index)));
    return row;
  }, (row, position) => {
    const i = view[position];
    const cells = row.children;
    row.dataset.index = String(i);
    row.classList.toggle('picked', i === picked);
    cells[0].textContent = String(i + 1);
    const s = status[i];
    cells[1].textContent = s === 'e' ? '**EMPTY**' : s === 'x' ? '!!ERROR!!' : densityText(densities[i]);
    cells[2].textContent = sizes ? bytesText(sizes[i]) : '-';
    const name = classOf(i);
    cells[3].textContent = name;
    cells[3].className = 'verdict verdict-' + name;
    const container = containerOf(i);
    cells[3].title = container ? name + ', ' + container : name;
    fillStrip(cells[4], stripOf(i));
    const text = pathText(i);
    cells[5].textContent = text;
    cells[5].title = text;
  });

  const fileColumns = [
    { key: 'rank', label: 'Rank', className: 'num' },
    { key: 'density', label: 'Density', className: 'num' },
    { key: 'size', label: 'Size', className: 'num' },
    { key: 'class', label: fileClasses ? 'Class' : 'Verdict' },
    { label: 'Profile' },
    { key: 'path', label: 'Path' },
  ];

  function sortFiles(key, direction) {
    const sign = direction === 'descending' ? -1 : 1;
    let value;
    if (key === 'density') {
      value = (i) => (typeof densities[i] === 'number' ? densities[i] : Infinity);
    } else if (key === 'size') {
      value = (i) => (sizes && typeof sizes[i] === 'number' ? sizes[i] : -1);
    } else if (key === 'class') {
      value = (i) => CLASS_RANK[classOf(i)];
    } else if (key === 'path') {
      const texts = new Array(count);
      for (let i = 0; i < count; i++) texts[i] = pathText(i);
      value = (i) => texts[i];
    } else {
      value = (i) => i;
    }
    const keys = new Array(count);
    for (let i = 0; i < count; i++) keys[i] = value(i);
    const next = new Int32Array(count);
    for (let i = 0; i < count; i++) next[i] = i;
    next.sort((a, b) => {
      const x = keys[a], y = keys[b];
      if (x < y) return -sign;
      if (x > y) return sign;
      return a - b;
    });
    sorted = next;
    applyFilter();
  }

  const filterText = document.getElementById('filter-text');
  const filterClass = document.getElementById('filter-class');
  const shownCount = document.getElementById('shown-count');
  filterClass.appendChild(el('option', '', 'all')).value = '';
  for (const name of classes) filterClass.appendChild(el('option', '', name)).value = name;

  function applyFilter() {
    const needle = filterText.value.toLowerCase();
    const wanted = filterClass.value;
    if (!needle && !wanted) {
      view = sorted;
    } else {
      const kept = new Int32Array(count);
      let n = 0;
      for (let k = 0; k < count; k++) {
        const i = sorted[k];
        if (wanted && classOf(i) !== wanted) continue;
        if (needle && !pathText(i).toLowerCase().includes(needle)) continue;
        kept[n++] = i;
      }
      view = kept.subarray(0, n);
    }
    const all = counted(count, 'file', 'files');
    shownCount.textContent = view.length === count ? all : view.length + ' of ' + all;
    body.scrollTop = 0;
    files.setRows(view.length);
  }
  let filterTimer = 0;
  filterText.addEventListener('input', () => {
    clearTimeout(filterTimer);
    filterTimer = setTimeout(applyFilter, count > 100000 ? 250 : 60);
  });
  filterClass.addEventListener('change', applyFilter);
  sortHeader(document.getElementById('files-head'), fileColumns, sortFiles,
    { key: 'rank', direction: 'ascending' });
  applyFilter();

  // ---- detail -------------------------------------------------------------

  const REGION_CLASSES = BLOCK_CLASS_NAMES;

  function drawProfile(holder, i, detail) {
    const levels = typeof detail.l === 'string' ? detail.l : '';
    const kinds = typeof detail.k === 'string' ? detail.k : '';
    const regions = Array.isArray(detail.r) ? detail.r : [];
    const sections = Array.isArray(detail.s) ? detail.s : [];
    const overlay = Array.isArray(detail.o) ? detail.o : null;
    let length = sizes && typeof sizes[i] === 'number' ? sizes[i] : 0;
    for (const region of regions) length = Math.max(length, region[0] + region[1]);
    const width = 800, barsHeight = 90, bandTop = 96, sectionTop = 114;
    const height = sections.length || overlay ? 136 : 112;
    const svg = svgEl('svg', { width, height, viewBox: '0 0 ' + width + ' ' + height, id: 'profile-svg' });
    const blockSize = detail.b || data.block_size || 0;
    for (let b = 0; b < levels.length; b++) {
      const level = LEVEL_OF[levels[b]];
      if (level === undefined) continue;
      const barHeight = Math.max(2, (level + 1) / 64 * barsHeight);
      const x = b / levels.length * width;
      const kind = kinds ? BLOCK_CLASS_NAMES[kinds[b]] || '' : '';
      const bar = svgEl('rect', { class: 'block', x, y: barsHeight - barHeight,
        width: Math.max(0.5, width / levels.length - (levels.length < 200 ? 1 : 0)), height: barHeight,
        fill: kind ? blockColour(kind, level) : levelColour(level), 'data-level': level,
        'data-class': kind || levelClass(level) });
      const title = svgEl('title', {});
      title.textContent = 'block ' + b + (blockSize ? ' at ' + b * blockSize : '') + ': ' + (kind || levelClass(level))
        + ', CHI about ' + Math.pow(2, (level - 16) / 4).toPrecision(2);
      bar.appendChild(title);
      svg.appendChild(bar);
    }
    const scale = (offset) => (length > 0 ? offset / length * width : 0);
    for (const region of regions) {
      const name = REGION_CLASSES[region[2]] || 'none';
      const rect = svgEl('rect', { class: 'region class-' + name, x: scale(region[0]), y: bandTop,
        width: Math.max(1, scale(region[1])), height: 12, 'data-class': name });
      const title = svgEl('title', {});
      title.textContent = name + ' from ' + region[0] + ', ' + region[1] + ' bytes'
        + (region.length > 4 ? ', CHI ' + region[3] + ' to ' + region[4] : '');
      rect.appendChild(title);
      svg.appendChild(rect);
    }
    const bands = sections.map((s) => ({ name: textOf(s[0]), offset: s[1], length: s[2], chi: s[4], cls: 'section-band' }));
    if (overlay) bands.push({ name: 'overlay', offset: overlay[0], length: overlay[1], chi: overlay[3], cls: 'overlay-band' });
    for (const band of bands) {
      const x = scale(band.offset), w = Math.max(1, scale(band.length));
      const rect = svgEl('rect', { class: 'section ' + band.cls, x, y: sectionTop, width: w, height: 18 });
      const title = svgEl('title', {});
      title.textContent = band.name + ': ' + band.offset + ' + ' + band.length + ' bytes'
        + (typeof band.chi === 'number' ? ', CHI ' + band.chi : '');
      rect.appendChild(title);
      svg.appendChild(rect);
      if (w > 24) {
        const label = svgEl('text', { x: x + 2, y: sectionTop + 13, class: 'section-name' });
        label.textContent = band.name;
        svg.appendChild(label);
      }
    }
    holder.appendChild(svg);
  }

  // Why a file has no profile: a page of a run without --profile has none;
  // on one with it, the file was empty or could not be read.
  function noProfileNote(i) {
    if (data.block_size === null || data.block_size === undefined) {
      return 'No profile for this file (run with --profile).';
    }
    if (status[i] === 'x') return 'No profile: the file could not be read.';
    if (status[i] === 'e') return 'No profile: the file is empty.';
    return 'No profile for this file.';
  }

  function showDetail(i) {
    if (!(i >= 0 && i < count)) return;
    picked = i;
    files.redraw();
    const part = document.getElementById('detail');
    part.hidden = false;
    document.getElementById('detail-path').textContent = pathText(i);
    const raw = pathBytes(i);
    const rawLine = document.getElementById('detail-raw');
    rawLine.hidden = !raw;
    rawLine.textContent = raw ? 'Not valid UTF-8; the name\u2019s bytes: ' + hex(raw) : '';
    const facts = document.getElementById('detail-facts');
    facts.textContent = '';
    addFact(facts, 'Rank', String(i + 1));
    addFact(facts, 'Class', classOf(i));
    if (containers) addFact(facts, 'Container', containerOf(i) || '-');
    // The measures as the table and the text report show them, the size
    // also to the byte.
    addFact(facts, 'Density', densityText(densities[i]));
    if (sizes) addFact(facts, 'Size', sizeInDetail(sizes[i]));
    if (Array.isArray(data.abs)) addFact(facts, 'ABS', densityText(data.abs[i]));
    if (Array.isArray(data.chi)) addFact(facts, 'CHI', densityText(data.chi[i]));
    const detail = profiles[String(i)] || {};
    if (detail.f) addFact(facts, 'Format', textOf(detail.f).toUpperCase());
    if (Array.isArray(detail.w)) addFact(facts, 'CHI without overlay', densityText(detail.w[1]));
    const holder = document.getElementById('detail-profile');
    holder.textContent = '';
    const note = document.getElementById('detail-note');
    const notes = [];
    if (typeof detail.l === 'string') {
      drawProfile(holder, i, detail);
      const blockSize = detail.b || data.block_size;
      notes.push(counted(detail.l.length, 'block', 'blocks') + (blockSize ? ' of ' + blockSize + ' bytes' : '')
        + '; bar height: block CHI on a log scale; bands: regions, then sections.');
    } else {
      notes.push(noProfileNote(i));
    }
    if (detail.p !== undefined) notes.push('Format problem: ' + textOf(detail.p));
    note.textContent = notes.join(' ');
    part.scrollIntoView({ block: 'nearest' });
  }
  document.getElementById('detail-close').addEventListener('click', () => {
    document.getElementById('detail').hidden = true;
    picked = -1;
    files.redraw();
  });

  // ---- problems -----------------------------------------------------------

  (function drawProblems() {
    const list = document.getElementById('problems');
    document.getElementById('problems-note').textContent =
      problems.length === 0 ? 'None: everything asked for was read.' : counted(problems.length, 'problem', 'problems');
    for (const problem of problems) {
      list.appendChild(el('li', '', textOf(problem[0]) + ': ' + textOf(problem[1])));
    }
  })();

  document.body.dataset.ready = 'true';
})();

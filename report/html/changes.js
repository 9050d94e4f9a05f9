// The changes since the earlier report (--reuse with --changes-only): a
// list under the file table, one line a change, the gone files among them.
// Every name is put in as text, never as markup.
(function () {
  'use strict';
  const data = JSON.parse(document.getElementById('varnock-data').textContent);
  const changes = Array.isArray(data.changes) ? data.changes : [];

  function textOf(value) {
    if (typeof value === 'string') return value;
    if (value && typeof value.bytes === 'string') {
      const raw = atob(value.bytes);
      const bytes = new Uint8Array(raw.length);
      for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
      return new TextDecoder('utf-8').decode(bytes);
    }
    return '';
  }

  const part = document.createElement('section');
  part.id = 'changes-part';
  const title = document.createElement('h2');
  title.textContent = 'Changes';
  const note = document.createElement('p');
  note.className = 'note';
  note.id = 'changes-note';
  const counts = {};
  for (const change of changes) counts[change[0]] = (counts[change[0]] || 0) + 1;
  const told = Object.keys(counts).map((kind) => counts[kind] + ' ' + kind);
  note.textContent = changes.length === 0 ? 'None since the earlier report.'
    : 'Since the earlier report: ' + told.join(', ') + '.';
  const list = document.createElement('ul');
  list.id = 'changes';
  for (const change of changes) {
    const item = document.createElement('li');
    item.className = 'change change-' + change[0];
    item.dataset.change = change[0];
    let text = change[0] + ': ' + textOf(change[1]);
    if (change.length > 2) text += ' (was ' + textOf(change[2]) + ')';
    item.textContent = text;
    list.appendChild(item);
  }
  part.append(title, note, list);
  const problems = document.getElementById('problems-part');
  problems.parentNode.insertBefore(part, problems);
})();

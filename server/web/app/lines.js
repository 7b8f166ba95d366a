// A transcript line as a row, for the live view and an open note alike.
import { el } from './dom.js';

// The server's label of a stored line ("You", "Them", "Them 2"); a live line is labelled the same way
// from its speaker number (0 is "Them", 1 is "Them 2", ...).
export function lineLabel(line) {
  if (typeof line.label === 'string' && line.label) return line.label;
  if (line.who === 'you') return 'You';
  const n = line.speaker;
  return Number.isInteger(n) && n >= 1 && n < 1000 ? 'Them ' + (n + 1) : 'Them';
}

export function lineRow(line, extraClass, tag) {
  const you = line.who === 'you';
  const row = el(tag || 'p', (you ? 'you' : 'them') + (extraClass ? ' ' + extraClass : ''));
  row.append(el('span', 'who', lineLabel(line) + ':'), document.createTextNode(' ' + String(line.text || '')));
  return row;
}

// The Library: the list of notes and its search.
import { api } from './backend.js';
import { clockText, dateText, $, el, errorText, show } from './dom.js';
import { openNote } from './note.js';
import { state } from './state.js';

const SEARCH_DELAY_MS = 250;

// The snippet the server marked: escaped text with <mark> around the hits. Shown as text nodes, never
// as markup.
function snippetNode(html) {
  const node = el('span', 'snippet');
  const decode = (t) => t.replace(/&(lt|gt|quot|#39|amp);/g, (m, e) =>
    ({ lt: '<', gt: '>', quot: '"', '#39': "'", amp: '&' })[e]);
  String(html).split(/(<mark>|<\/mark>)/).reduce((marked, part) => {
    if (part === '<mark>') return true;
    if (part === '</mark>') return false;
    if (part) node.append(marked ? el('mark', '', decode(part)) : document.createTextNode(decode(part)));
    return marked;
  }, false);
  return node;
}

export async function loadLibrary() {
  if (!state.token) return;
  const n = ++state.listed;
  const query = state.search.trim();
  try {
    const answer = await api('GET', '/api/library/notes' + (query ? '?q=' + encodeURIComponent(query) : ''));
    if (n !== state.listed) return;
    $('libraryError').textContent = '';
    const notes = Array.isArray(answer.notes) ? answer.notes : [];
    const list = $('notesList');
    list.textContent = '';
    for (const note of notes) {
      const li = el('li');
      const open = el('button', 'note');
      open.type = 'button';
      open.append(el('strong', '', note.title), el('span', 'muted', metaText(note)));
      if (typeof note.snippet === 'string' && note.snippet) open.append(snippetNode(note.snippet));
      open.addEventListener('click', () => openNote(note.id));
      li.append(open);
      list.append(li);
    }
    show('libraryEmpty', notes.length === 0 && !query);
    show('searchEmpty', notes.length === 0 && !!query);
  } catch (e) {
    if (n === state.listed) $('libraryError').textContent = errorText(e);
  }
}

export function onSearchInput() {
  clearTimeout(state.searchTimer);
  state.searchTimer = setTimeout(() => {
    state.search = $('searchBox').value;
    loadLibrary();
  }, SEARCH_DELAY_MS);
}

// A title that ends in the date ("Meeting on 5 January 2027 at 00:17", as the filing gives) names the
// date already.
export function metaText(note) {
  const dated = / on \d{1,2} \S+ \d{4} at \d\d:\d\d$/.test(String(note.title || ''));
  return (dated ? '' : dateText(note.created_at) + ' · ') + clockText((note.duration_sec || 0) * 1000) +
    (note.computer ? ' · ' + note.computer : '');
}

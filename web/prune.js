// History pruning: decides on the device which earlier turns a new question
// needs, by word-set overlap only, and tidies text without changing its words.
// Pure: no storage, no document, no network.

export const PRUNE_DEFAULTS = Object.freeze({
  topicShift: true,
  whitespace: true,
  requestTrim: true,
  handover: true,
  ctxPairs: 4,
});

const STOP_WORDS = new Set((
  'the a an and or but of to in on at for with is are was were be been being do does did this that these those ' +
  'it its i you he she we they them my your our their me us him her what which who whom whose when where why how ' +
  'not no yes can could would should will shall have has had off out up down over under again then than so as if ' +
  'about into der die das ein eine einen und oder aber von zu im am für mit ist sind war waren sein ich du er sie ' +
  'es wir ihr dies diese jener welche wer wann wo warum wie nicht kein haben hat hatte werden wird man auch noch ' +
  'nur schon sehr mehr als wenn dann dass den dem').split(' '));

const TERM_RUN = /[a-z0-9\u00e0-\u00ff]{3,}/g;

export function terms(text) {
  const out = new Set();
  const s = String(text ?? '').toLowerCase();
  for (const m of s.matchAll(TERM_RUN)) {
    if (!STOP_WORDS.has(m[0])) out.add(m[0]);
  }
  return out;
}

export function jaccard(a, b) {
  if (!a || !b || a.size === 0 || b.size === 0) return 0;
  let common = 0;
  for (const t of a) if (b.has(t)) common++;
  return common / (a.size + b.size - common);
}

const FOLLOWUP_WORD = new RegExp('\\b(?:' + [
  'it', 'its', 'that', 'this', 'these', 'those', 'they', 'them', 'he', 'she', 'him', 'her', 'there', 'then',
  'instead', 'also', 'too', 'more', 'another', 'again', 'tomorrow', 'yesterday', 'previous', 'above', 'earlier',
  'latter', 'former', 'same', 'und', 'dazu', 'davon', 'stattdessen', 'auch', 'nochmal', 'weiter', 'dann',
  'obige', 'selbe'].join('|') + ')\\b', 'i');

export function isFollowup(text) {
  const t = String(text ?? '').trim();
  const words = t === '' ? 0 : t.split(/\s+/).length;
  return words <= 4 || FOLLOWUP_WORD.test(t);
}

// A fence opens with three or more backticks or tildes at any indentation
// (list items indent theirs) and closes with the same character, at least as
// many, and nothing else on the line.
const FENCE_OPEN = /^[ \t]*(`{3,}|~{3,})/;
const closesFence = (line, mark) => {
  const m = /^[ \t]*(`{3,}|~{3,})[ \t]*\r?$/.exec(line);
  return !!m && m[1][0] === mark[0] && m[1].length >= mark.length;
};

// A text of one line is trimmed; a longer one loses only its blank lines at
// the ends and the white space after its last character, so its first line
// keeps its indentation as the others do.
export function trimEnds(t) {
  const lead = /^(?:[^\S\n]*\n)*/.exec(t)[0];
  const rest = t.slice(lead.length).trimEnd();
  return rest.includes('\n') ? rest : rest.trim();
}

// Four columns of indentation after a blank line open an indented code block.
const INDENTED_CODE = /^(?: {4}| {0,3}\t)/;
const BLANK = /^[ \t\u00a0]*\r?$/;

// Code inside a fence or an indented block and the indentation that starts a
// line carry meaning, so only runs between words, white space at line ends
// and extra blank lines go.
export function normalizeWhitespace(s) {
  const lines = trimEnds(String(s ?? '')).split('\n');
  const out = [];
  // A one-line text is no code block: it is trimmed as a whole. A block
  // opens where no paragraph goes on: at the start, after a blank line or a
  // fence.
  let fence = null, blank = false, code = false, held = 0, mayOpen = lines.length > 1;
  for (const line of lines) {
    if (fence) {
      out.push(line);
      if (closesFence(line, fence)) {
        fence = null;
        mayOpen = true;
      }
      continue;
    }
    if (code) {
      // Blank lines inside the block stay as written; after it they are tidied.
      if (BLANK.test(line)) {
        out.push(line);
        held++;
        continue;
      }
      if (INDENTED_CODE.test(line)) {
        out.push(line);
        held = 0;
        continue;
      }
      code = false;
      if (held) out.splice(out.length - held, held, '');
      blank = held > 0;
      held = 0;
    }
    const open = FENCE_OPEN.exec(line);
    if (open && !(open[1][0] === '`' && line.slice(open[0].length).includes('`'))) {
      fence = open[1];
    } else if (mayOpen && INDENTED_CODE.test(line) && !BLANK.test(line)) {
      code = true;
      blank = mayOpen = false;
      out.push(line);
      continue;
    }
    const indent = /^[ \t\u00a0]*/.exec(line)[0];
    const rest = line.slice(indent.length).replace(/[ \t\u00a0]+/g, ' ').replace(/ (?=\r?$)/, '');
    const tidy = rest === '' || rest === '\r' ? '' : indent + rest;
    if (tidy === '' && blank) continue;
    blank = mayOpen = tidy === '';
    out.push(tidy);
  }
  const text = out.join('\n');
  return lines.length > 1 ? text : text.trim();
}

// Leading filler: one phrase at the start, ending at an ASCII word boundary;
// one comma or colon and the white space after it go with it, up to the
// indentation of the next line.
const LEAD = new RegExp('^\\s*(?:(?:' + [
  'please', 'kindly', 'pls',
  'could\\s+you(?:\\s+please)?',
  'would\\s+you(?:\\s+kindly|\\s+please)?',
  'can\\s+you(?:\\s+please)?',
  "(?:i'm|i\\s+am|im)\\s+wondering\\s+if\\s+you\\s+(?:could|can)",
  'i\\s+was\\s+wondering\\s+if\\s+you\\s+(?:could|can)',
  "i'd\\s+like(?:\\s+you)?\\s+to",
  'i\\s+would\\s+like(?:\\s+you)?\\s+to',
  'i\\s+want\\s+you\\s+to',
  'bitte',
  'könntest\\s+du(?:\\s+bitte)?',
  'kannst\\s+du(?:\\s+bitte)?',
  'würdest\\s+du(?:\\s+bitte)?',
  'ich\\s+möchte(?:\\s+dass\\s+du|,\\s*dass\\s+du)?',
  'ich\\s+hätte\\s+gerne',
].join('|') + ")(?![A-Za-z0-9_])[,:]?|if\\s+you\\s+don'?t\\s+mind(?![A-Za-z0-9_])(?:,|[^\\S\\n])*)(?:\\s*\\n|[^\\S\\n]*)", 'i');

// Trailing filler: at the very end, no word boundary needed in front.
const TRAIL = new RegExp('[\\s,]*(?:' + [
  'please',
  'thanks?(?:\\s+a\\s+lot|\\s+in\\s+advance)?',
  'thank\\s+you',
  'thx',
  'danke(?:\\s+im\\s+voraus|\\s+dir|\\s+sehr)?',
  'vielen\\s+dank',
].join('|') + ')\\s*[.!]*\\s*$', 'i');

export function trimRequest(s) {
  const input = String(s ?? '');
  const out = trimEnds(input.replace(LEAD, '').replace(TRAIL, ''));
  return out === '' ? trimEnds(input) : out;
}

function copyMessage(m) {
  const c = m && typeof m === 'object' ? { ...m } : {};
  c.content = typeof c.content === 'string' ? c.content : (c.content == null ? '' : String(c.content));
  return c;
}

function count(v, fallback) {
  const n = Number(v);
  return Number.isFinite(n) && n > 0 ? Math.floor(n) : fallback;
}

export function pruneMessages(messages, opts = PRUNE_DEFAULTS, cfg = {}) {
  if (!Array.isArray(messages) || messages.length === 0) return [];
  const o = opts || PRUNE_DEFAULTS;
  const c = cfg || {};
  const copies = messages.map(copyMessage);
  const prompt = copies[copies.length - 1];
  if (o.requestTrim && prompt.role === 'user') prompt.content = trimRequest(prompt.content);
  if (o.whitespace) for (const m of copies) m.content = normalizeWhitespace(m.content);
  if (!o.topicShift || copies.length === 1) return copies;

  const keepRecentPairs = c.keepRecentPairs === undefined ? 1 : count(c.keepRecentPairs, 0);
  const minRecentPairs = c.minRecentPairs === undefined ? count(o.ctxPairs, 0) : count(c.minRecentPairs, 0);
  const threshold = Number.isFinite(Number(c.threshold)) && c.threshold !== null && c.threshold !== '' ? Number(c.threshold) : 0.08;

  // A failed send leaves a blank answer behind; it is no exchange.
  const prior = [];
  for (let i = 0; i < copies.length - 1; i++) if (copies[i].content.trim() !== '') prior.push(i);

  const groups = [];
  for (let k = 0; k < prior.length;) {
    const a = copies[prior[k]];
    const b = k + 1 < prior.length ? copies[prior[k + 1]] : null;
    if (a.role === 'user' && b && b.role === 'assistant') {
      groups.push({ idx: [prior[k], prior[k + 1]], pair: true });
      k += 2;
    } else {
      groups.push({ idx: [prior[k]], pair: false });
      k += 1;
    }
  }

  const promptTerms = terms(prompt.content);
  const kept = new Set();
  for (const g of groups) {
    const joined = g.idx.map((i) => copies[i].content).join(' ');
    if (jaccard(terms(joined), promptTerms) >= threshold) g.idx.forEach((i) => kept.add(i));
  }
  const pairs = groups.filter((g) => g.pair);
  const addLastPairs = (n) => {
    for (const g of pairs.slice(Math.max(0, pairs.length - n))) g.idx.forEach((i) => kept.add(i));
  };
  if (![...kept].some((i) => copies[i].role === 'assistant')) addLastPairs(keepRecentPairs);
  if (minRecentPairs > 0) addLastPairs(minRecentPairs);

  const out = [...kept].sort((x, y) => x - y).map((i) => copies[i]);
  out.push(prompt);
  return out;
}

export function pruneForHandover(messages, opts = PRUNE_DEFAULTS) {
  if (!Array.isArray(messages)) return [];
  const o = opts || PRUNE_DEFAULTS;
  if (!o.handover) return messages.map((m) => (m && typeof m === 'object' ? { ...m } : {}));
  return messages.map((m) => {
    const c = copyMessage(m);
    if (o.whitespace) c.content = normalizeWhitespace(c.content);
    if (o.requestTrim && c.role === 'user') c.content = trimRequest(c.content);
    return c;
  });
}

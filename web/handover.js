// The portable conversation file "handover.md": front matter, then one
// section per question and answer. Pure: no storage, no document.
import { trimEnds } from './prune.js';

export const SCHEMA = 'tolvenmark/handover@1';

const HEADER = /^## (user|assistant)[ \t]*$/;
// A message line that would read as a section header is written behind a
// backslash (as Markdown escapes it too), and the front matter says so, so
// that files written before, which have no such key, read as they did.
const ESCAPABLE = /^\\*## (?:user|assistant)[ \t]*$/;
const ESCAPED = /^\\+## (?:user|assistant)[ \t]*$/;
const ESCAPE_KEY = 'escape';

function titleLine(title) {
  return /[:#"\n\r]/.test(title) ? JSON.stringify(title) : title;
}

// A model or a stamp, which is written as it is, keeps to its one line.
const oneLine = (v) => String(v).replace(/[\r\n\u2028\u2029\u0085]+/g, ' ');

export function serialize(session) {
  const s = session && typeof session === 'object' ? session : {};
  const lines = ['---', 'schema: ' + SCHEMA, 'created: ' + (s.created ? oneLine(s.created) : new Date().toISOString()),
    'model: ' + (s.model ? oneLine(s.model) : 'unknown')];
  const title = typeof s.title === 'string' ? s.title : '';
  if (title) lines.push('title: ' + titleLine(title));
  const msgs = (Array.isArray(s.messages) ? s.messages : []).filter((m) => m && (m.role === 'you' || m.role === 'ai'));
  // The import turns "\r\n" into "\n", so a line is judged without its "\r".
  const texts = msgs.map((m) => trimEnds(String(m.text ?? '')).split('\n'));
  const escape = texts.some((t) => t.some((line) => HEADER.test(line.replace(/\r$/, ''))));
  if (escape) lines.push(ESCAPE_KEY + ': \\');
  lines.push('---');
  const sections = msgs.map((m, i) => {
    const text = texts[i].map((line) => (escape && ESCAPABLE.test(line.replace(/\r$/, '')) ? '\\' + line : line));
    return '## ' + (m.role === 'you' ? 'user' : 'assistant') + '\n\n' + text.join('\n');
  });
  return lines.join('\n') + '\n' + sections.join('\n\n') + '\n';
}

export function parse(text) {
  const src = String(text ?? '').replace(/\r\n/g, '\n');
  const meta = {};
  let body = src;
  if (src.startsWith('---\n')) {
    const close = src.indexOf('\n---', 3);
    if (close >= 0) {
      for (const line of src.slice(4, close).split('\n')) {
        const at = line.indexOf(':');
        if (at >= 0) meta[line.slice(0, at).trim()] = line.slice(at + 1).trim();
      }
      body = src.slice(close + 4).replace(/^\n+/, '');
    }
  }
  const unescape = meta[ESCAPE_KEY] === '\\';
  const messages = [];
  let role = null, buf = [];
  const flush = () => {
    if (role) {
      const t = trimEnds(buf.join('\n'));
      if (t) messages.push({ role, text: t });
    }
    buf = [];
  };
  for (const line of body.split('\n')) {
    const h = HEADER.exec(line);
    if (h) {
      flush();
      role = h[1] === 'user' ? 'you' : 'ai';
    } else if (role) {
      buf.push(unescape && ESCAPED.test(line) ? line.slice(1) : line);
    }
  }
  flush();
  let title = meta.title;
  if (typeof title === 'string' && title.length >= 2 && title.startsWith('"') && title.endsWith('"')) {
    try {
      const t = JSON.parse(title);
      if (typeof t === 'string') title = t;
    } catch (_) {
      // kept as written
    }
  }
  return { title, model: meta.model, created: meta.created, messages };
}

export const Handover = Object.freeze({ serialize, parse, SCHEMA });

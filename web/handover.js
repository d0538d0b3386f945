// The portable conversation file "handover.md": front matter, then one
// section per question and answer. Pure: no storage, no document.
export const SCHEMA = 'tolvenmark/handover@1';

const HEADER = /^## (user|assistant)[ \t]*$/;

function titleLine(title) {
  return /[:#"\n\r]/.test(title) ? JSON.stringify(title) : title;
}

export function serialize(session) {
  const s = session && typeof session === 'object' ? session : {};
  const lines = ['---', 'schema: ' + SCHEMA, 'created: ' + (s.created ? String(s.created) : new Date().toISOString()),
    'model: ' + (s.model ? String(s.model) : 'unknown')];
  const title = typeof s.title === 'string' ? s.title : '';
  if (title) lines.push('title: ' + titleLine(title));
  lines.push('---');
  const msgs = Array.isArray(s.messages) ? s.messages : [];
  const sections = [];
  for (const m of msgs) {
    if (!m || (m.role !== 'you' && m.role !== 'ai')) continue;
    sections.push('## ' + (m.role === 'you' ? 'user' : 'assistant') + '\n\n' + String(m.text ?? '').trim());
  }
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
  const messages = [];
  let role = null, buf = [];
  const flush = () => {
    if (role) {
      const t = buf.join('\n').trim();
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
      buf.push(line);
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
